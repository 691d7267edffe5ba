/*
 * Sends item operations to DynamoDB as JSON and turns the replies into typed results. Each
 * operation builds a body, passes it through call(), and returns a service or transport error
 * unchanged. Operations that need the reply read it with reply_json() and map_member(), which turn
 * an unexpected shape into kErrorBadResponse. The client keeps no state from one operation to the
 * next; paging in scan_all() is carried by the key that each page returns.
 */
#include "platform/aws/dynamodb_client.h"

#include "platform/aws/attribute_json.h"
#include "platform/aws/json_reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

// Two levels per attribute level ({"M":{...}}, {"L":[...]}), the reply's own
// two and the first level past the attribute limit, so that its refusal names
// where it is; what nests deeper is left out while parsing.
constexpr int kMaxDatabaseReplyDepth = 2 * static_cast<int>(kMaxAttributeDepth) + 4;

// Leaves out whatever is empty, because DynamoDB rejects an empty expression or an empty map of
// values or names. Scan shares this helper by passing "" as the condition, since it has a filter
// instead.
void add_expressions(nlohmann::json& body, const std::string& condition, const AttributeMap& values,
                     const ExpressionNames& names) {
  if (!condition.empty()) body["ConditionExpression"] = condition;
  if (!values.empty()) body["ExpressionAttributeValues"] = attribute_map_to_json(values);
  if (!names.empty()) body["ExpressionAttributeNames"] = names;
}

// The reply's JSON, or a malformed-response error naming the operation.
Outcome<nlohmann::json> reply_json(const std::string& operation, const HttpResponse& response) {
  auto json = parse_json_reply(response.body, kMaxDatabaseReplyDepth, PastDepth::LeftOut);
  if (!json.is_object()) return CloudError{kErrorBadResponse, fmt::format("{} returned no JSON object", operation),
                                           response.status};
  return json;
}

Outcome<AttributeMap> map_member(const std::string& operation, const nlohmann::json& json, const char* member,
                                 long status) {
  // An absent member is a normal answer, not an error: GetItem leaves out Item when the key does
  // not exist, and Scan leaves out LastEvaluatedKey on its last page. It also guards operator[],
  // which is undefined for a missing key on a const object.
  if (!json.contains(member)) return AttributeMap{};
  try {
    // The parser reports problems by throwing; they are caught here so that a bad reply reaches
    // the caller as an Outcome.
    return attribute_map_from_json(json[member]);
  } catch (const std::exception& e) {
    return CloudError{kErrorBadResponse, fmt::format("{} returned a malformed {}: {}", operation, member, e.what()),
                      status};
  }
}

}  // namespace

DynamoDbClient::DynamoDbClient(CloudConfig config, std::shared_ptr<CredentialsProvider> provider)
    : ServiceClient(std::move(config), "dynamodb", std::move(provider)) {}

Outcome<HttpResponse> DynamoDbClient::call(const std::string& operation, const std::string& body) const {
  return post_target("DynamoDB_20120810." + operation, "application/x-amz-json-1.0", body);
}

// A value of kind NotSet in the item or the expression values throws std::runtime_error while the
// body is built, before anything is sent. Success is judged by the response alone; its body is not
// parsed.
Outcome<void> DynamoDbClient::put_item(const PutItemRequest& request) const {
  nlohmann::json body{{"TableName", request.table}, {"Item", attribute_map_to_json(request.item)}};
  add_expressions(body, request.condition_expression, request.expression_attribute_values,
                  request.expression_attribute_names);
  auto response = call("PutItem", body.dump());
  if (!response) return response.error();
  return {};
}

Outcome<GetItemResult> DynamoDbClient::get_item(const GetItemRequest& request) const {
  nlohmann::json body{{"TableName", request.table}, {"Key", attribute_map_to_json(request.key)}};
  if (request.consistent_read) body["ConsistentRead"] = true;
  auto response = call("GetItem", body.dump());
  if (!response) return response.error();
  auto json = reply_json("GetItem", response.value());
  if (!json) return json.error();
  GetItemResult result;
  // Recorded separately because map_member() returns an empty map for a missing Item, which the
  // caller could not tell from an Item without attributes.
  result.found = json.value().contains("Item");
  auto item = map_member("GetItem", json.value(), "Item", response.value().status);
  if (!item) return item.error();
  result.item = std::move(item).value();
  return result;
}

Outcome<UpdateItemResult> DynamoDbClient::update_item(const UpdateItemRequest& request) const {
  nlohmann::json body{{"TableName", request.table},
                      {"Key", attribute_map_to_json(request.key)},
                      {"UpdateExpression", request.update_expression}};
  add_expressions(body, request.condition_expression, request.expression_attribute_values,
                  request.expression_attribute_names);
  // Left out when empty, in which case DynamoDB returns no attributes and the result holds an
  // empty map.
  if (!request.return_values.empty()) body["ReturnValues"] = request.return_values;
  auto response = call("UpdateItem", body.dump());
  if (!response) return response.error();
  auto json = reply_json("UpdateItem", response.value());
  if (!json) return json.error();
  auto attributes = map_member("UpdateItem", json.value(), "Attributes", response.value().status);
  if (!attributes) return attributes.error();
  return UpdateItemResult{std::move(attributes).value()};
}

Outcome<ScanResult> DynamoDbClient::scan(const ScanRequest& request) const {
  nlohmann::json body{{"TableName", request.table}};
  // DynamoDB applies Limit to the items it reads, before the filter. With a limit of 100 and a
  // filter matching 3 of them, the page holds 3 items and may still have a successor.
  if (request.limit > 0) body["Limit"] = request.limit;
  if (!request.exclusive_start_key.empty())
    body["ExclusiveStartKey"] = attribute_map_to_json(request.exclusive_start_key);
  if (!request.filter_expression.empty()) body["FilterExpression"] = request.filter_expression;
  add_expressions(body, "", request.expression_attribute_values, request.expression_attribute_names);
  auto response = call("Scan", body.dump());
  if (!response) return response.error();
  auto json = reply_json("Scan", response.value());
  if (!json) return json.error();
  const auto& reply = json.value();
  ScanResult result;
  if (reply.contains("Items")) {
    if (!reply["Items"].is_array())
      return CloudError{kErrorBadResponse, "Scan returned malformed Items", response.value().status};
    try {
      // One malformed item fails the whole page, so a caller does not mistake a partial page for a
      // complete one.
      for (const auto& item : reply["Items"]) result.items.push_back(attribute_map_from_json(item));
    } catch (const std::exception& e) {
      return CloudError{kErrorBadResponse, fmt::format("Scan returned a malformed item: {}", e.what()),
                        response.value().status};
    }
  }
  auto last = map_member("Scan", reply, "LastEvaluatedKey", response.value().status);
  if (!last) return last.error();
  result.last_evaluated_key = std::move(last).value();
  if (reply.contains("ScannedCount") && reply["ScannedCount"].is_number_integer())
    result.scanned_count = reply["ScannedCount"].get<int64_t>();
  return result;
}

// Repeats scan() with the same request, moving only the start key. If the first two pages return
// keys and the third returns none, three requests are made. An error on a later page discards the
// items gathered so far.
Outcome<std::vector<AttributeMap>> DynamoDbClient::scan_all(const ScanRequest& request) const {
  ScanRequest page = request;
  std::vector<AttributeMap> items;
  while (true) {
    auto result = scan(page);
    if (!result) return result.error();
    for (auto& item : result.value().items) items.push_back(std::move(item));
    // The key decides, not the number of items, since a filtered page can be empty in mid-table.
    // This test must precede the assignment below: scan() omits an empty start key, so the loop
    // would begin again at the first item.
    if (result.value().last_evaluated_key.empty()) return items;
    page.exclusive_start_key = std::move(result.value().last_evaluated_key);
  }
}
