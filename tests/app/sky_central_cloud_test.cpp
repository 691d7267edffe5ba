// The browser logged in against the test cloud (moto on 127.0.0.1): the
// archive list refresh from object storage and the earlier-job flags from
// the collections' key records.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "browser_fixture.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "server/engine/anon_aws_authenticator.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// The two lists differ in their object name, so the names published after a query tell which list
// was read.
const char* const kOldList = R"({"oda_files": [
  {"object": "OLD", "center_frequency": 1000.0, "bandwidth": 187.5, "duration": 10.0, "downlink_link": "https://h/o.raw", "md5_sum": "0"}]})";
const char* const kNewList = R"({"oda_files": [
  {"object": "NEW", "center_frequency": 1000.0, "bandwidth": 187.5, "duration": 10.0, "downlink_link": "https://h/n0.raw", "md5_sum": "0"},
  {"object": "NEW", "center_frequency": 1187.5, "bandwidth": 187.5, "duration": 10.0, "downlink_link": "https://h/n1.raw", "md5_sum": "1"}]})";

}  // namespace

class SkyCentralCloud : public BrowserFixture {
 protected:
  // A fresh deployment and a login to it, without the seeded archive list.
  void log_in() {
    // With no seeded list, the bucket holds a list only if the test puts one there.
    CloudSeed seed;
    seed.archive_list = std::nullopt;
    deployment = CloudFake::instance().make_deployment(seed);
    auto auth = std::make_shared<AnonAwsAuthenticator>("browser", deployment);
    // The login finishes on its own time, so the state is polled until it leaves LOGGING_IN. A
    // failed login ends only this helper, through the assertion below, and leaves the fixture's
    // login as it was.
    auth->login(AnonAwsCredentials(), YAML::Node());
    while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(auth->get_state(), LOGGED_IN);
    login = auth;
  }

  // Without a digest the md5 entry is left out altogether, which the query treats differently from
  // an object that is not there. The digest is stored as given, so a test can publish one that
  // does not fit the body.
  void put_list(const std::string& body, const std::optional<std::string>& md5) {
    std::map<std::string, std::string> metadata;
    if (md5) metadata["md5"] = *md5;
    const auto put = CloudFake::instance().s3(deployment).put_object(
        {deployment.archive_list_bucket, kArchiveListObjectKey, body, "binary/octet-stream", metadata});
    ASSERT_TRUE(put) << put.message();
  }

  // Gives an empty vector when no object list has been published, which is how the cases below
  // write "none".
  std::vector<std::string> object_names() {
    std::vector<std::string> names;
    if (const auto objects = browser().objects())
      for (const auto& o : *objects) names.push_back(o->name);
    return names;
  }

  // An earlier job's collection of one input in the prep directory: its
  // encrypted descriptor, its uuid file and its key record (with or without
  // the key). The collection id follows the inputs' digests, not their names.
  std::string make_collection(const std::string& input, const std::string& md5, const std::string& uuid,
                              bool with_key) {
    const fs::path prep = data / "prep";
    auto d = std::make_shared<SDCMetadata>(std::vector<IQFile>{IQFile(input, md5)}, false, false, false, 0, 1.0, 1.0,
                                           64, 32, TileSize{16, 16});
    d->uuid = uuid;
    EXPECT_TRUE(generate_key_and_iv(d->encryptionKey.data(), d->encryptionIv.data()));
    EXPECT_TRUE(write_collection_details(prep.string(), d, named_logger("SkyCentral"), true));
    write_file(uuid_file_path(prep.string(), d->basename), uuid);
    AttributeMap item;
    item.emplace("uuid", AttributeValue::make_s(uuid));
    item.emplace("collection_id", AttributeValue::make_s(d->basename));
    if (with_key) {
      AttributeMap metadata;
      metadata.emplace("encryption_key", AttributeValue::make_s(key_to_hex(d->encryptionKey.data())));
      metadata.emplace("encryption_iv", AttributeValue::make_s(iv_to_hex(d->encryptionIv.data())));
      item.emplace("metadata", AttributeValue::make_m(std::move(metadata)));
    }
    const auto put = CloudFake::instance().dynamodb(deployment).put_item({.table = deployment.key_table, .item = item});
    EXPECT_TRUE(put) << put.message();
    return d->basename;
  }

  DeploymentSettings deployment;
};

TEST_F(SkyCentralCloud, RefreshReplacesTheListOnlyWithTheWholePublishedOne) {
  const std::string old_list = list_bytes(kOldList);
  const std::string new_list = list_bytes(kNewList);
  enum class Remote { Published, WrongDigest, NoDigest, Missing };
  struct Case {
    const char* name;
    bool local;  // the old list lies in the share directory
    Remote remote;
    std::vector<std::string> objects;  // published; empty: none
    bool local_is_new;                 // the share directory's list afterwards
    std::string line;                  // logged by SkyCentral ({} = the list's path)
    int downloads;                     // bodies fetched
  };
  const Case cases[] = {
      {"no local list", false, Remote::Published, {"NEW"}, true, "Downloaded {key} to {path}", 1},
      {"changed list", true, Remote::Published, {"NEW"}, true, "Downloaded {key} to {path}", 1},
      // The object's digest does not match its body: each of the three
      // downloads is refused before anything is replaced, then the query
      // ends; the old list stays.
      {"digest of another body", true, Remote::WrongDigest, {}, false, "{path} download failed. Cannot perform query",
       3},
      {"no digest", true, Remote::NoDigest, {}, false,
       "Exception in handle_queries: s3_md5sum: {key} in {bucket} has no md5 metadata", 0},
      // A request that fails ends the query at once.
      {"no remote list", true, Remote::Missing, {}, false, "{path} download failed. Cannot perform query", 1},
      // Both digests empty count as equal: nothing is fetched, nothing to read.
      {"no list anywhere", false, Remote::Missing, {}, false, "Failed to open {path}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_in();
    config->server.skyvane_public.local = "prevent";
    fs::remove(list_path());
    if (c.local) write_file(list_path(), old_list);
    switch (c.remote) {
      case Remote::Published: put_list(new_list, md5_bytes_hex(new_list.data(), new_list.size())); break;
      case Remote::WrongDigest: put_list(new_list, md5_bytes_hex(old_list.data(), old_list.size() - 1)); break;
      case Remote::NoDigest: put_list(new_list, std::nullopt); break;
      case Remote::Missing: break;
    }
    LogCapture log({"SkyCentral"});
    run_query();
    EXPECT_EQ(object_names(), c.objects);
    std::string line = c.line;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{path}", list_path().string()},
                                   {"{key}", kArchiveListObjectKey},
                                   {"{bucket}", deployment.archive_list_bucket}}) {
      if (const auto at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
    }
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
    int downloads = 0;
    for (const auto& l : log.lines()) downloads += l.text.rfind("Downloading ", 0) == 0;
    EXPECT_EQ(downloads, c.downloads) << log.dump();
    if (c.local_is_new || c.local) {
      ASSERT_TRUE(fs::exists(list_path()));
      EXPECT_EQ(read_file(list_path()) == new_list, c.local_is_new);
    }
    EXPECT_FALSE(fs::exists(list_path().string() + ".tmp"));
    central.reset();
  }
}

TEST_F(SkyCentralCloud, UpToDateListIsNotFetched) {
  log_in();
  config->server.skyvane_public.local = "prevent";
  const std::string list = list_bytes(kNewList);
  write_file(list_path(), list);
  // The digest is taken from the very bytes written to disk, so local and remote agree and the
  // query has no reason to download.
  put_list(list, md5_bytes_hex(list.data(), list.size()));
  LogCapture log({"SkyCentral"});
  run_query();
  EXPECT_EQ(object_names(), (std::vector<std::string>{"NEW"}));
  EXPECT_FALSE(log.mentions("Downloading")) << log.dump();
  EXPECT_TRUE(log.has("oda_file_valid.fb md5sum matches"));
}

// An earlier job's inputs are found through its descriptor, decrypted with
// the key its record holds; a record without the key, or none at all, costs
// only that collection.
TEST_F(SkyCentralCloud, EarlierJobInputsAreFlaggedPerCollection) {
  log_in();
  write_list(kNewList);
  const fs::path prep = data / "prep";
  make_collection("n0.raw", "0", "00000000-0000-4000-8000-000000000001", true);
  const std::string keyless = make_collection("n1.raw", "1", "00000000-0000-4000-8000-000000000002", false);

  LogCapture log({"SkyCentral"});
  run_query();
  const auto objects = browser().objects();
  ASSERT_TRUE(objects) << log.dump();
  ASSERT_EQ(objects->size(), 1u);
  const auto& files = *(*objects)[0]->files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE((*files.begin())->previous_job) << log.dump();
  EXPECT_FALSE((*std::next(files.begin()))->previous_job);
  EXPECT_TRUE(log.has("Failed to load encryption key for " + sdc_file_path(prep.string(), keyless))) << log.dump();
}

// The query thread reads earlier jobs' keys while a job prepares its
// downloads on the job thread: nothing of the engine that the key lookup
// reads may be rewritten by a job (a ThreadSanitizer test; the job's step runs
// again and again beside the queries).
TEST_F(SkyCentralCloud, EarlierJobKeysAreReadWhileAJobPreparesItsDownloads) {
  log_in();
  write_list(kNewList);
  make_collection("n0.raw", "0", "00000000-0000-4000-8000-000000000001", true);
  SkyCentral& sky = browser();
  run_query();
  const auto objects = sky.objects();
  ASSERT_TRUE(objects);
  auto input = std::make_shared<OpenDataArchiveFile>(**(*objects)[0]->files->begin());
  input->tbin = 1.0 / 3.0e6;  // 3 MHz channels
  sky.engine.set_job_params(ODAFileSet{input}, sky.job_params);
  std::atomic<bool> querying{true};
  std::thread job([&] {
    while (querying.load()) sky.engine.prepare_downloads();
  });
  for (int round = 0; round < 5; ++round) {
    run_query();
    const auto marked = sky.objects();
    EXPECT_TRUE(marked && (*(*marked)[0]->files->begin())->previous_job) << round;
  }
  querying.store(false);
  job.join();
}
