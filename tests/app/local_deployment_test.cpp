// scripts/local_deployment.py, the deployment behind scripts/run: it starts the
// servers, then runs this executable again as its command, which checks from
// the inside what the application will find.
#include "common/deployment_settings.h"
#include "common/hash.h"
#include "platform/aws/cloud_config.h"
#include "platform/aws/credentials_provider.h"
#include "platform/aws/dynamodb_client.h"
#include "platform/aws/s3_client.h"
#include "records/open_data_archive_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs the inner tests `filter` inside the deployment kept in `state`.
int run_inside(const fs::path& state, const std::string& filter, const std::string& log) {
  // Resolved here, in the test process: /proc/self read from the shell or from Python would name
  // that program instead.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The variable tells the inner tests that they run inside a deployment. Their names start with
  // DISABLED_, so the extra GoogleTest flag is needed for the filter to run them. Output is
  // appended, so that several launches can share one log.
  std::string cmd = "SKYVANE_LOCAL_DEPLOYMENT_INNER=1 python3 '" SKYVANE_SOURCE_DIR "/scripts/local_deployment.py' --build '" +
                    std::string(SKYVANE_BINARY_DIR) + "' --state '" + state.string() + "' -- '" + self +
                    "' --gtest_also_run_disabled_tests --gtest_filter='" + filter + "' >> " + log + " 2>&1";
  // A wait status rather than a plain exit code, so callers only compare it with zero.
  return std::system(cmd.c_str());
}

TEST(LocalDeployment, SeedsTheArchiveAndServesItsFiles) {
  fs::path tool = fs::path(SKYVANE_BINARY_DIR) / "bench" / "make_guppi";
  if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool << " (benchmarks are not built)";
  TempDir state;
  // run_inside() appends, so an old log is removed first.
  fs::remove("local_deployment.log");
  EXPECT_EQ(run_inside(state.path(), "LocalDeploymentInner.DISABLED_WhatTheApplicationFinds", "local_deployment.log"), 0)
      << "see build/tests/local_deployment.log";
  // Everything it started has stopped: nginx removed its pid file.
  EXPECT_FALSE(fs::exists(state / "nginx" / "nginx.pid"));
}

// As a deployment's back end does, a collection record reaches the key
// table; and the database outlives the launch.
TEST(LocalDeployment, CopiesCollectionRecordsAndKeepsTheDatabase) {
  fs::path tool = fs::path(SKYVANE_BINARY_DIR) / "bench" / "make_guppi";
  if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool << " (benchmarks are not built)";
  TempDir state;
  const std::string log = "local_deployment_database.log";
  fs::remove(log);
  // ASSERT, because the relaunch below has nothing to find unless this launch stored the record.
  ASSERT_EQ(run_inside(state.path(), "LocalDeploymentInner.DISABLED_ACollectionRecordBecomesAKeyItem", log), 0)
      << "see build/tests/" << log;
  EXPECT_TRUE(fs::exists(state / "database.json"));
  // The same state directory as before, so this launch starts from the database.json left by the
  // first.
  EXPECT_EQ(run_inside(state.path(), "LocalDeploymentInner.DISABLED_TheKeyItemIsThereAfterARelaunch", log), 0)
      << "see build/tests/" << log;
  // A file that cannot be restored stops the start and stays as it was.
  std::ofstream(state / "database.json", std::ios::trunc) << "{not json";
  EXPECT_NE(run_inside(state.path(), "LocalDeploymentInner.DISABLED_TheKeyItemIsThereAfterARelaunch", log), 0);
  // Read after the failed launch has ended, so a rewrite at start or at shutdown would show.
  std::ifstream in(state / "database.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

// Disabled: only the outer test runs it, inside the deployment.
TEST(LocalDeploymentInner, DISABLED_WhatTheApplicationFinds) {
  const char* file = std::getenv("SKYVANE_DEPLOYMENT");
  // Skips when started by hand with disabled tests enabled, as there are no servers to talk to
  // then.
  if (!std::getenv("SKYVANE_LOCAL_DEPLOYMENT_INNER") || !file) GTEST_SKIP() << "run by the outer test";
  DeploymentLoad load = load_deployment_settings_file(file);
  ASSERT_TRUE(load.settings) << load.error;
  // Refers into `load`, which has to live as long as `d` is used.
  const DeploymentSettings& d = *load.settings;
  EXPECT_EQ(check_deployment_settings(d), "");

  S3Client s3(make_cloud_config(d), std::make_shared<StaticCredentialsProvider>(AwsCredentials{"testing", "testing", ""}));
  auto list = s3.get_object(d.archive_list_bucket, "oda_file_lists/oda_files_valid.fb");
  ASSERT_TRUE(list) << list.message();
  // The checksum stored with the object has to match the bytes served.
  EXPECT_EQ(list.value().info.metadata["md5"], md5_hex(list.value().body));
  auto sw = s3.get_object(d.archive_list_bucket, d.switch_object_key);
  ASSERT_TRUE(sw) << sw.message();
  EXPECT_EQ(sw.value().body, d.switch_text);

  auto files = read_oda_file_list(list.value().body.data(), list.value().body.size());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 5u);
  std::set<std::string> objects;
  for (const auto& f : *files) {
    objects.insert(f->object);
    // rfind with position 0 matches only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(f->downlink_link.rfind("https://127.0.0.1:", 0), 0u) << f->downlink_link;
    EXPECT_GT(f->duration, 0);
    // An MD5 sum written in hex: 16 bytes, 32 characters.
    EXPECT_EQ(f->md5_sum.size(), 32u);
  }
  // The set folds duplicates, so five files come down to two object names.
  EXPECT_EQ(objects, (std::set<std::string>{"SYNTH-BEACON", "SYNTH-PULSAR"}));
  // Neighbours in time: the second file of an object starts where the first ends.
  EXPECT_NEAR((*files)[1]->start_utc, (*files)[0]->start_utc + (*files)[0]->duration, 1e-6);
}

}  // namespace

namespace {

// One inner test writes with this pair and another reads with it in a later process, so both must
// use the same constants.
const char* const kRecordUuid = "00000000-0000-4000-8000-00000000abcd";
const char* const kRecordId = "0123456789abcdef0123456789abcdef";

// Returns the client and hands the settings out through `d`, since callers need the table names as
// well.
DynamoDbClient deployment_database(DeploymentSettings& d) {
  const char* file = std::getenv("SKYVANE_DEPLOYMENT");
  DeploymentLoad load = load_deployment_settings_file(file ? file : "");
  if (load.settings) d = *load.settings;
  return DynamoDbClient(make_cloud_config(d),
                        std::make_shared<StaticCredentialsProvider>(AwsCredentials{"testing", "testing", ""}));
}

// The item is looked up by uuid and collection_id together, the same two values that the
// collection record carries.
GetItemRequest key_item_request(const DeploymentSettings& d) {
  GetItemRequest get;
  get.table = d.key_table;
  get.key.emplace("uuid", AttributeValue::make_s(kRecordUuid));
  get.key.emplace("collection_id", AttributeValue::make_s(kRecordId));
  // DynamoDB reads are eventually consistent by default and may miss a write just made.
  get.consistent_read = true;
  return get;
}

// Bounded in tries: the copy is made by a thread of the deployment.
bool key_item_found(const DynamoDbClient& db, const DeploymentSettings& d) {
  // Up to 100 tries with 50 ms between them, about 5 seconds plus the time of the requests. A
  // failed request counts as not found yet and is tried again.
  for (int i = 0; i < 100; ++i) {
    auto got = db.get_item(key_item_request(d));
    if (got.ok() && got.value().found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(LocalDeploymentInner, DISABLED_ACollectionRecordBecomesAKeyItem) {
  if (!std::getenv("SKYVANE_LOCAL_DEPLOYMENT_INNER")) GTEST_SKIP() << "run by the outer test";
  DeploymentSettings d;
  DynamoDbClient db = deployment_database(d);
  PutItemRequest put;
  // Written to the collections table, while key_item_found() reads the key table: the item can
  // appear there only if the deployment copies it.
  put.table = d.collections_table;
  put.item.emplace("uuid", AttributeValue::make_s(kRecordUuid));
  put.item.emplace("collection_id", AttributeValue::make_s(kRecordId));
  AttributeMap metadata;
  metadata.emplace("encryption_key", AttributeValue::make_s(std::string(64, 'a')));
  put.item.emplace("metadata", AttributeValue::make_m(std::move(metadata)));
  ASSERT_TRUE(db.put_item(put));
  // Waiting here also keeps the deployment running until the copy is made, as it stops once this
  // command ends.
  EXPECT_TRUE(key_item_found(db, d));
}

// Writes nothing itself, so the item can come only from the database kept by the earlier launch.
TEST(LocalDeploymentInner, DISABLED_TheKeyItemIsThereAfterARelaunch) {
  if (!std::getenv("SKYVANE_LOCAL_DEPLOYMENT_INNER")) GTEST_SKIP() << "run by the outer test";
  DeploymentSettings d;
  DynamoDbClient db = deployment_database(d);
  // A single read without retries: the saved items must be restored before the command starts.
  auto got = db.get_item(key_item_request(d));
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(got.value().found);
  // Compares the nested value too, so an item restored with its key but without its contents would
  // fail.
  EXPECT_EQ(got.value().item.at("metadata").get_m().at("encryption_key").get_s(), std::string(64, 'a'));
}
