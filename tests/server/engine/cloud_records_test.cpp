// Collection records, keys and progress items against moto.
#include "engine_fixture.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/checkpoint_file.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/checkpoint_stages.h"
#include "server/engine/engine.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A fresh deployment on the cloud fake, logged in, and the engine's data directories.
struct LoggedInSetup {
  // The order of these members matters, since they are initialised as declared: the deployment is
  // made from the cloud, and the login needs the deployment.
  CloudFake& cloud = CloudFake::instance();
  const DeploymentSettings dep = cloud.make_deployment();
  std::shared_ptr<AnonAwsAuthenticator> auth = logged_in(dep);
  EngineFixture f;
};

}  // namespace

namespace {

// Does by hand what the tests need before calling single engine steps: takes the job's descriptor
// and enters its basename as the collection id. Both happen under the progress mutex, which is
// free again when this returns.
std::shared_ptr<SDCMetadata> job_descriptor(Engine& e) {
  std::lock_guard lock(e.progress.mutex);
  auto d = e.progress.job_params.sdc_metadata();
  e.progress.collection_id = d->basename;
  return d;
}

// Reads through a client of its own, not the engine's. A failed request and a missing item both
// give an empty map, so callers check for that before using at().
AttributeMap get_item(const DeploymentSettings& dep, const std::string& table, AttributeMap key) {
  GetItemRequest get;
  get.table = table;
  get.key = std::move(key);
  // A strongly consistent read, so a write that has just succeeded is seen.
  get.consistent_read = true;
  auto got = CloudFake::instance().dynamodb(dep).get_item(get);
  if (!got.ok() || !got.value().found) return {};
  return got.value().item;
}

TEST(CollectionKeys, NewCollectionThenSecondRunAdoptsTheStoredKey) {
  LoggedInSetup setup;
  auto& [cloud, dep, auth, f] = setup;
  std::array<uint8_t, 32> first_key{};
  std::string id, first_uuid;
  {
    Engine e(auth);
    f.attach(e);
    auto d = job_descriptor(e);
    LogCapture log({"Engine"});
    e.gen_and_save_encryption_key(d);
    EXPECT_TRUE(log.has("Saved .sdc details to DynamoDB"));
    id = d->basename;
    first_key = d->encryptionKey;
    first_uuid = d->uuid;
    const auto item = get_item(dep, dep.collections_table, {{"collection_id", AttributeValue::make_s(id)}});
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(item.at("uuid").get_s(), d->uuid);
    const std::string& key_hex = item.at("metadata").get_m().at("encryption_key").get_s();
    EXPECT_EQ(key_hex.size(), 64u);
    EXPECT_EQ(key_hex, key_to_hex(d->encryptionKey.data()));
    EXPECT_EQ(item.at("metadata").get_m().at("encryption_iv").get_s().size(), 32u);
    EXPECT_EQ(file_text(f.prep / (id + ".uuid")), d->uuid);
    // Keys are never written to a log.
    EXPECT_FALSE(log.mentions(key_hex)) << log.dump();
  }
  {
    // A second job of the same collection without a checkpoint.
    std::filesystem::remove(f.prep / (id + ".chk"));
    Engine e(auth);
    f.attach(e);
    auto d = job_descriptor(e);
    LogCapture log({"Engine"});
    e.gen_and_save_encryption_key(d);
    EXPECT_TRUE(log.has(fmt::format("Collection {} already exists in DynamoDB {}", id, dep.collections_table)))
        << log.dump();
    EXPECT_EQ(d->encryptionKey, first_key);
    // With the record's uuid, which the key table finds the key by.
    EXPECT_EQ(d->uuid, first_uuid);
    // The checkpoint decrypts with the adopted key.
    std::vector<uint8_t> buffer;
    const CheckpointTable* root = load_checkpoint_file(f.prep.string(), d, buffer, e.logger);
    ASSERT_TRUE(root);
    EXPECT_EQ(static_cast<int>(root->stage()), -2);
    EXPECT_EQ(file_text(f.prep / (id + ".uuid")), d->uuid);
  }
}

TEST(CollectionKeys, LookupThroughTheUuidFileAndRefusedKeys) {
  LoggedInSetup setup;
  auto& [cloud, dep, auth, f] = setup;
  Engine e(auth);
  f.attach(e);
  auto d = job_descriptor(e);
  e.gen_and_save_encryption_key(d);
  cloud.mirror_collection_records(dep);

  std::string uuid;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  // The uuid leads to the key: never at debug or above, which may leave the
  // machine, whatever the lookup's outcome.
  const auto expect_uuid_only_at_trace = [](const LogCapture& log, const std::string& uuid, const char* what) {
    for (const auto& line : log.lines()) {
      if (line.text.find(uuid) != std::string::npos) {
        EXPECT_EQ(line.level, 0) << what << ": " << line.text;
      }
    }
  };
  {
    auto log = capture_every_logger();
    ASSERT_TRUE(e.load_existing_encryption_key(uuid, key, iv, f.prep.string(), d->basename));
    EXPECT_EQ(uuid, d->uuid);
    EXPECT_EQ(key, d->encryptionKey);
    EXPECT_EQ(iv, d->encryptionIv);
    expect_uuid_only_at_trace(*log, uuid, "found");
  }
  {
    // A request that fails: the error line names the collection.
    DeploymentSettings missing = dep;
    missing.key_table += "-missing";
    Engine other(logged_in(missing));
    auto log = capture_every_logger();
    EXPECT_THROW(other.load_existing_encryption_key(uuid, key, iv, f.prep.string(), d->basename),
                 std::runtime_error);
    EXPECT_TRUE(log->mentions(fmt::format("GetItem {} from {}-missing failed: ", d->basename, dep.key_table)))
        << log->dump();
    expect_uuid_only_at_trace(*log, d->uuid, "failed request");
  }
  // No uuid file: false, no request.
  EXPECT_FALSE(e.load_existing_encryption_key(uuid, key, iv, f.pub.string(), d->basename));

  // Stored keys of the wrong length are refused, not read as zeros.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"abcd", std::string(32, 'a')}, {std::string(64, 'a'), "12"}, {std::string(66, 'a'), std::string(32, 'a')}};
  for (const auto& [k, v] : bad) {
    PutItemRequest put;
    put.table = dep.key_table;
    put.item = {{"uuid", AttributeValue::make_s(d->uuid)},
                {"collection_id", AttributeValue::make_s(d->basename)},
                {"metadata", AttributeValue::make_m({{"encryption_key", AttributeValue::make_s(k)},
                                                     {"encryption_iv", AttributeValue::make_s(v)}})}};
    ASSERT_TRUE(cloud.dynamodb(dep).put_item(put).ok());
    EXPECT_THROW(e.load_existing_encryption_key(uuid, key, iv, f.prep.string(), d->basename), std::runtime_error)
        << k << " " << v;
  }
  // A uuid with no record.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  write_bytes(f.prep / (d->basename + ".uuid"), unknown);
  auto log = capture_every_logger();
  try {
    e.load_existing_encryption_key(uuid, key, iv, f.prep.string(), d->basename);
    ADD_FAILURE();
  } catch (const CollectionKeyNotFound& err) {
    EXPECT_STREQ(err.what(), "Failed to get existing .sdc details from DynamoDB: not found");
  }
  EXPECT_TRUE(log->has(fmt::format("GetItem {} from {} failed: item not found", d->basename, dep.key_table)))
      << log->dump();
  expect_uuid_only_at_trace(*log, unknown, "not found");
}

// A link planted in the preparation directory, at the uuid file's name or at
// its temporary name, is replaced, never written through; the file is the
// owner's alone.
TEST(CollectionKeys, UuidFileIsPrivateAndNeverWrittenThroughALink) {
  for (const char* planted : {".uuid", ".uuid.tmp"}) {
    EngineFixture f;
    Engine e(nullptr);
    f.attach(e);
    auto d = job_descriptor(e);
    const auto outside = f.dir / "outside.txt";
    write_bytes(outside, "keep");
    std::filesystem::create_symlink(outside, f.prep / (d->basename + planted));
    e.gen_and_save_encryption_key(d);
    EXPECT_EQ(file_text(outside), "keep") << planted;
    const auto path = f.prep / (d->basename + ".uuid");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << planted;
    EXPECT_EQ(file_text(path), d->uuid) << planted;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << planted;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.prep / (d->basename + ".uuid.tmp"))));
  }
}

TEST(ProgressItems, WrittenOnEveryChangeWithTheirKinds) {
  LoggedInSetup setup;
  auto& [cloud, dep, auth, f] = setup;
  Engine e(auth);
  // Set before attach() hands the parameters to the engine. Zero must reach the table as "0" and
  // not be left out.
  f.params.limit_num_ffts = 0;
  f.attach(e);
  const std::string uuid = e.progress.job_params_copy().uuid;
  e.progress.set_state(JobState::RUNNING);
  e.progress.set_stage(JobStage::PREP);
  // Read straight after the setters with no waiting, so the test relies on each write being
  // finished when its setter returns.
  auto item = get_item(dep, dep.progress_table, {{"uuid", AttributeValue::make_s(uuid)}});
  ASSERT_FALSE(item.empty());
  EXPECT_EQ(item.at("state").get_s(), "RUNNING");
  EXPECT_EQ(item.at("stage").get_s(), "PREP");
  // An empty message is still stored as a string, not as a null or a missing attribute.
  EXPECT_EQ(item.at("error_msg").kind(), AttributeKind::S);
  EXPECT_EQ(item.at("error_msg").get_s(), "");
  EXPECT_EQ(item.at("start_time").kind(), AttributeKind::N);
  EXPECT_EQ(item.at("duration").kind(), AttributeKind::N);
  const auto& p = item.at("job_params").get_m();
  // DynamoDB numbers travel as text, so the exact format counts: the bin size carries six
  // decimals, the integer limit none.
  EXPECT_EQ(p.at("desired_bin_size").get_n(), "25000.000000");
  EXPECT_EQ(p.at("limit_num_ffts").get_n(), "0");
  EXPECT_EQ(p.at("uuid").get_s(), uuid);
  EXPECT_EQ(p.at("files").get_l().size(), f.files.size());
  EXPECT_EQ(p.at("files").get_l()[0].get_m().at("md5_sum").get_s(), (*f.files.begin())->md5_sum);

  e.progress.set_error_msg("An error occurred.");
  e.progress.set_state(JobState::FAILED);
  // One read shows both changes: the later state write must not wipe out the message set before
  // it.
  item = get_item(dep, dep.progress_table, {{"uuid", AttributeValue::make_s(uuid)}});
  EXPECT_EQ(item.at("state").get_s(), "FAILED");
  EXPECT_EQ(item.at("error_msg").get_s(), "An error occurred.");
}

}  // namespace

namespace {

// Finalize with a login: the final record carries the digest of the public
// descriptor; a refused put fails the step and a rerun completes it.
TEST(FinalRecord, PlainDescriptorDigestAndRerunAfterARefusedPut) {
  LoggedInSetup setup;
  auto& [cloud, dep, auth, f] = setup;
  Engine e(auth);
  f.attach(e);
  auto d = run_to_stage_three(e);
  const AttributeMap key = {{"collection_id", AttributeValue::make_s(d->basename)}};
  // The record has to exist before finalizing, because the final put is conditional on it.
  const AttributeMap first = get_item(dep, dep.collections_table, key);
  ASSERT_FALSE(first.empty());

  e.finalize_and_cleanup(d);
  const AttributeMap final_item = get_item(dep, dep.collections_table, key);
  // The digest is recomputed from the published file's bytes, so the record must describe exactly
  // what lies in the public directory.
  const std::string sdc = file_text(f.pub / (d->basename + ".sdc"));
  uint8_t digest[32];
  blake3_digest(sdc.data(), sdc.size(), digest);
  ASSERT_TRUE(final_item.count("plain_sdc_hash"));
  EXPECT_EQ(final_item.at("plain_sdc_hash").get_s(), blake3_to_hex(digest));
  EXPECT_EQ(final_item.at("uuid").get_s(), d->uuid);
}

}  // namespace

namespace {

TEST(FinalRecord, RefusedPutFailsTheStepAndARerunCompletes) {
  LoggedInSetup setup;
  auto& [cloud, dep, auth, f] = setup;
  // The collection was processed without a login, so no record exists and
  // the final record's conditional put is refused.
  std::shared_ptr<SDCMetadata> d;
  {
    // No authenticator means no cloud writes. The scope ends this engine before the next one
    // attaches to the same directories.
    Engine local(nullptr);
    f.attach(local);
    d = run_to_stage_three(local);
  }
  Engine e(auth);
  f.attach(e);
  {
    std::lock_guard lock(e.progress.mutex);
    // This engine did not run the earlier stages, so the collection id has to be entered by hand.
    e.progress.collection_id = d->basename;
  }
  LogCapture log({"Engine"});
  try {
    e.finalize_and_cleanup(d);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Failed to save .sdc details to DynamoDB in finalize");
  }
  // The exception has a fixed text; the collection, the table and the service's reason are found
  // only in the log.
  EXPECT_TRUE(log.mentions(fmt::format("Failed to put {} in {} during finalize: ", d->basename,
                                       dep.collections_table)));
  // Starts at -1 so that the 0 expected below can only come from the checkpoint.
  int step = -1;
  {
    std::vector<uint8_t> buffer;
    const CheckpointTable* root = load_checkpoint_file(f.prep.string(), d, buffer, e.logger);
    ASSERT_TRUE(root);
    // Copied out here because root is no longer valid once buffer goes out of scope.
    step = root->finalize()->step();
  }
  // The refused put left no finalize step recorded as done, so a rerun starts again from the
  // first.
  EXPECT_EQ(step, 0);
  // Creates the record whose absence caused the refusal; the same finalize call can then pass its
  // condition.
  ASSERT_TRUE(e.put_collection_record(*d).ok());
  e.finalize_and_cleanup(d);
  const AttributeMap item = get_item(dep, dep.collections_table, {{"collection_id", AttributeValue::make_s(d->basename)}});
  EXPECT_TRUE(item.count("plain_sdc_hash"));
  EXPECT_TRUE(std::filesystem::exists(f.pub / (d->basename + ".uuid")));
}

}  // namespace

namespace {

TEST(CheckpointResume, StageByteAndDescriptorChecks) {
  LoggedInSetup setup;
  auto& [cloud, dep, auth, f] = setup;
  Engine e(auth);
  f.attach(e);
  auto d = job_descriptor(e);
  e.gen_and_save_encryption_key(d);
  cloud.mirror_collection_records(dep);
  // Makes a new descriptor for the same job. Without the reset the copied parameters could hand
  // back the descriptor they already hold, and the comparison with d would prove nothing.
  const auto fresh = [&] {
    JobParams p = e.progress.job_params_copy();
    p.sdc.reset();
    return p.sdc_metadata();
  };
  {
    LogCapture log({"Engine"});
    auto mine = fresh();
    EXPECT_EQ(e.get_stage_from_checkpoint(mine), -2);
    EXPECT_TRUE(log.has("chkpt found. Resuming PrepSdc"));
    EXPECT_EQ(mine->encryptionKey, d->encryptionKey);  // the stored descriptor replaced the new one
  }
  // Overwrites the checkpoint with a stage the engine does not know, under the right key. The file
  // still decrypts, so the error below comes from the stage value alone.
  save_simple_checkpoint(f.prep.string(), d, 5, e.logger);
  {
    auto mine = fresh();
    try {
      e.get_stage_from_checkpoint(mine);
      ADD_FAILURE();
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), "Impossible condition");
    }
  }
  // Without the uuid file there is no checkpoint, whatever lies beside it.
  std::filesystem::rename(f.prep / (d->basename + ".uuid"), f.dir / "aside.uuid");
  {
    LogCapture log({"Engine"});
    auto mine = fresh();
    // The checkpoint with stage 5 is still in place. Had it been read, the call would have thrown
    // "Impossible condition" instead of returning kNoCheckpoint.
    EXPECT_EQ(e.get_stage_from_checkpoint(mine), kNoCheckpoint);
    EXPECT_TRUE(log.has("Failed to load existing encryption key, start over"));
  }
}

}  // namespace
