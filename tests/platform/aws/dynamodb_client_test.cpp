// The database against moto.
#include "platform/aws/dynamodb_client.h"

#include "support/cloud_fake.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// GoogleTest builds a new fixture for each test, so each one calls make_deployment() for itself
// while the CloudFake instance is shared. Members are initialised in the order of declaration: d
// needs cloud, and db needs both, so these lines must not be reordered.
class DynamoDbClientTest : public ::testing::Test {
 protected:
  CloudFake& cloud = CloudFake::instance();
  DeploymentSettings d = cloud.make_deployment();
  DynamoDbClient db = cloud.dynamodb(d);

  // The record mixes a string, a nested map, a number and a false boolean, so comparing a whole
  // item checks that each of these kinds survives the trip. The value argument marks which write
  // is stored.
  AttributeMap record(const std::string& id, const std::string& value) {
    return {{"collection_id", AttributeValue::make_s(id)},
            {"metadata", AttributeValue::make_m({{"encryption_key", AttributeValue::make_s(value)},
                                                  {"nfft", AttributeValue::make_n("4096")}})},
            {"done", AttributeValue::make_bool(false)}};
  }
  AttributeMap key(const std::string& id) { return {{"collection_id", AttributeValue::make_s(id)}}; }
};

TEST_F(DynamoDbClientTest, ConditionalPutThenGet) {
  // The condition on the key attribute turns the put into a pure insert: it passes only while no
  // record with this key exists.
  PutItemRequest put{.table = d.collections_table, .item = record("c1", "first"),
                     .condition_expression = "attribute_not_exists(collection_id)"};
  ASSERT_TRUE(db.put_item(put));
  auto got = db.get_item({.table = d.collections_table, .key = key("c1")});
  ASSERT_TRUE(got) << got.message();
  EXPECT_TRUE(got.value().found);
  EXPECT_EQ(got.value().item, record("c1", "first"));

  // The same condition now fails with the service's own error type.
  put.item = record("c1", "second");
  auto again = db.put_item(put);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_type(), kConditionalCheckFailed);
  EXPECT_EQ(again.http_status(), 400);
  // A refused put must leave the stored record as it was, so "first" is read back and not
  // "second".
  EXPECT_EQ(db.get_item({.table = d.collections_table, .key = key("c1")}).value().item, record("c1", "first"));

  // "collection_id = :collection_id" passes for an existing record.
  PutItemRequest update{.table = d.collections_table, .item = record("c1", "final"),
                        .condition_expression = "collection_id = :collection_id",
                        .expression_attribute_values = {{":collection_id", AttributeValue::make_s("c1")}}};
  ASSERT_TRUE(db.put_item(update));
  EXPECT_EQ(db.get_item({.table = d.collections_table, .key = key("c1")}).value().item, record("c1", "final"));
  // No record c2 exists, so there is no collection_id to compare and the condition fails. This
  // form of put can replace a record but not create one.
  update.item = record("c2", "none");
  update.expression_attribute_values = {{":collection_id", AttributeValue::make_s("c2")}};
  EXPECT_EQ(db.put_item(update).error_type(), kConditionalCheckFailed);
}

TEST_F(DynamoDbClientTest, MissingItemIsNotFoundAndMissingTableAnError) {
  auto got = db.get_item({.table = d.collections_table, .key = key("absent")});
  // An absent item is a successful outcome with found set to false. Callers have to check both the
  // outcome and the flag. A missing table, below, is a failed outcome.
  ASSERT_TRUE(got) << got.message();
  EXPECT_FALSE(got.value().found);
  EXPECT_TRUE(got.value().item.empty());
  auto table = db.get_item({.table = "NoSuchTable", .key = key("x")});
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error_type(), "ResourceNotFoundException");
}

TEST_F(DynamoDbClientTest, UpdateExpressionReturnsUpdatedValues) {
  ASSERT_TRUE(db.put_item({.table = d.download_slots_table,
                           .item = {{"id", AttributeValue::make_s("i")},
                                    {"num_downloads", AttributeValue::make_n("1")},
                                    {"max_downloads", AttributeValue::make_n("3")}}}));
  // UPDATED_NEW asks for only the attributes that the expression changed, with their new values.
  // The count goes from 1 to 2 and is returned as text, while max_downloads is stored but not part
  // of the reply.
  UpdateItemRequest update{.table = d.download_slots_table, .key = {{"id", AttributeValue::make_s("i")}},
                           .update_expression = "SET num_downloads = num_downloads + :val",
                           .expression_attribute_values = {{":val", AttributeValue::make_n("1")}},
                           .return_values = "UPDATED_NEW"};
  auto result = db.update_item(update);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result.value().attributes.at("num_downloads").get_n(), "2");
  EXPECT_EQ(result.value().attributes.count("max_downloads"), 0u);
  // The update expression is still in place and shares :val with the condition. The stored count
  // of 2 is not above 5, so the condition fails and nothing is added.
  update.condition_expression = "num_downloads > :val";
  update.expression_attribute_values = {{":val", AttributeValue::make_n("5")}};
  EXPECT_EQ(db.update_item(update).error_type(), kConditionalCheckFailed);
}

TEST_F(DynamoDbClientTest, ScanPagesWithLimit) {
  // Seven items with a limit of 3 take at least three pages, so reading them all needs more than
  // one follow-up request.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(db.put_item({.table = d.collections_table, .item = key("c" + std::to_string(i))}));
  auto first = db.scan({.table = d.collections_table, .limit = 3});
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(first.value().items.size(), 3u);
  // A key that is not empty says that the scan stopped early and where the next page starts.
  EXPECT_FALSE(first.value().last_evaluated_key.empty());
  auto all = db.scan_all({.table = d.collections_table, .limit = 3});
  ASSERT_TRUE(all) << all.message();
  std::set<std::string> ids;
  // A scan promises no order, so the ids are gathered in a set. Seven different ids show that no
  // page was left out.
  for (const auto& item : all.value()) ids.insert(item.at("collection_id").get_s());
  EXPECT_EQ(ids.size(), 7u);
  // Nothing was written to this table. The empty last key marks the end of the scan, which is what
  // lets a paging loop stop.
  auto empty = db.scan({.table = d.progress_table, .limit = 100});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().items.empty());
  EXPECT_TRUE(empty.value().last_evaluated_key.empty());
}

TEST_F(DynamoDbClientTest, MirrorCopiesCollectionRecordsIntoTheKeyTable) {
  AttributeMap item = record("c9", "k");
  // The key table is looked up by uuid and collection_id together, so the record needs a uuid
  // before it is mirrored.
  item["uuid"] = AttributeValue::make_s("u9");
  ASSERT_TRUE(db.put_item({.table = d.collections_table, .item = item}));
  // The client writes only to the collections table; this call makes the fake carry the record
  // over to the key table.
  cloud.mirror_collection_records(d);
  auto got = db.get_item({.table = d.key_table,
                          .key = {{"uuid", AttributeValue::make_s("u9")}, {"collection_id", AttributeValue::make_s("c9")}}});
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(got.value().item, item);
}

}  // namespace
