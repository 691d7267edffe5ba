#pragma once
// The database (JSON 1.0, X-Amz-Target DynamoDB_20120810.*). A failed
// condition comes back as error type "ConditionalCheckFailedException".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/attribute_value.h"
#include "platform/aws/service_client.h"

inline constexpr const char* kConditionalCheckFailed = "ConditionalCheckFailedException";

using ExpressionNames = std::map<std::string, std::string>;  // "#name" -> attribute name

struct PutItemRequest {
  std::string table{};
  AttributeMap item{};
  std::string condition_expression{};        // empty: unconditional
  AttributeMap expression_attribute_values{};  // ":value" -> value
  ExpressionNames expression_attribute_names{};
};

struct GetItemRequest {
  std::string table{};
  AttributeMap key{};
  bool consistent_read = false;
};

struct GetItemResult {
  bool found = false;  // the reply held an "Item"
  AttributeMap item{};
};

struct UpdateItemRequest {
  std::string table{};
  AttributeMap key{};
  std::string update_expression{};
  std::string condition_expression{};
  AttributeMap expression_attribute_values{};
  ExpressionNames expression_attribute_names{};
  std::string return_values{};  // "NONE" (empty), "ALL_NEW", "UPDATED_NEW", ...
};

struct UpdateItemResult {
  AttributeMap attributes{};  // as asked for by return_values
};

struct ScanRequest {
  std::string table{};
  int64_t limit = 0;  // 0: no limit
  AttributeMap exclusive_start_key{};
  std::string filter_expression{};
  AttributeMap expression_attribute_values{};
  ExpressionNames expression_attribute_names{};
};

struct ScanResult {
  std::vector<AttributeMap> items{};
  AttributeMap last_evaluated_key{};  // empty on the last page
  int64_t scanned_count = 0;
};

class DynamoDbClient : public ServiceClient {
 public:
  DynamoDbClient(CloudConfig config, std::shared_ptr<CredentialsProvider> provider);

  Outcome<void> put_item(const PutItemRequest& request) const;
  Outcome<GetItemResult> get_item(const GetItemRequest& request) const;
  Outcome<UpdateItemResult> update_item(const UpdateItemRequest& request) const;
  Outcome<ScanResult> scan(const ScanRequest& request) const;  // one page
  // Every page from request.exclusive_start_key on; request.limit bounds each page.
  Outcome<std::vector<AttributeMap>> scan_all(const ScanRequest& request) const;

 private:
  Outcome<HttpResponse> call(const std::string& operation, const std::string& body) const;
};
