// Whole jobs on the job thread: synthetic GUPPI files served by a real nginx
// over HTTPS, with and without a login against moto.
#include "engine_fixture.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/engine.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <cstdlib>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Serves the fixture's raw files and points the archive records at them.
struct ServedJob {
  // Nothing is put in downloads, so a job has to fetch its files. With an empty base URL each link
  // starts as "/" plus the file name, from which the constructor takes the name.
  explicit ServedJob(const GuppiFileParams& guppi = stage1_params(40)) : f(guppi, false, "") {
    fs::create_directories(nginx_dir.path());
    nginx = std::make_unique<NginxServer>(nginx_dir.path());
    ODAFileSet served;
    for (const auto& file : f.files) {
      const std::string name = file->downlink_link.substr(1);
      nginx->put_file(name, file_text(f.raw / name));
      // The records are shared pointers, so the files passed to Engine::start carry the new links.
      file->downlink_link = nginx->url("/files/" + name);
    }
  }

  // Local-only downloads read the deployment of the share directory: one
  // that trusts the test CA and names no cloud.
  void local_deployment() {
    // Call this before Engine::start when the engine has no authenticator. The account and pool
    // ids only fill the fields, and the chat link is the one that comes back in the text shown to
    // users after a failure.
    DeploymentSettings d;
    d.account_id = "000000000000";
    d.identity_pool_id = "us-east-1:11111111-2222-4333-8444-555555555555";
    d.ca_file = nginx->ca_file().string();
    d.chat_invite_link = "https://chat.invalid/invite";
    const fs::path path = f.dir / "deployment.yml";
    write_deployment_file(d, path);
    setenv("SKYVANE_DEPLOYMENT", path.c_str(), 1);
  }

  // The variable belongs to the whole process. Left set, it would point later tests at a file in a
  // scratch directory that is about to be removed.
  ~ServedJob() { unsetenv("SKYVANE_DEPLOYMENT"); }

  // A fresh cloud deployment whose downloads trust the test CA.
  DeploymentSettings cloud_deployment() const {
    DeploymentSettings d = CloudFake::instance().make_deployment();
    d.ca_file = nginx->ca_file().string();
    return d;
  }

  // Members are destroyed in reverse order, so the server goes before the directory it serves
  // from.
  TempDir nginx_dir;
  EngineFixture f;
  std::unique_ptr<NginxServer> nginx;
};

// Starts a job, polls until it ends and joins its thread before reading the state, so nothing is
// still being written when the caller looks at the files.
JobState run_to_end(Engine& e, const EngineFixture& f) {
  EXPECT_TRUE(e.start(f.files, f.params));
  while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (e.job_thread && e.job_thread->joinable()) e.job_thread->join();
  return e.progress.state.load();
}

// The tiles and metadata among a public directory's files: a collection minus
// what differs per run (uuid, descriptor bytes).
std::map<std::string, std::string> tiles_of(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : files) {
    if (name.ends_with(".sdm") || name.ends_with(".sds")) out[name] = bytes;
  }
  return out;
}

AttributeMap item_of(const DeploymentSettings& dep, const std::string& table, AttributeMap key) {
  GetItemRequest get;
  get.table = table;
  get.key = std::move(key);
  // A consistent read is sure to see the job's last write; DynamoDB's default read may lag behind
  // it.
  get.consistent_read = true;
  auto got = CloudFake::instance().dynamodb(dep).get_item(get);
  // A failed request and a missing item both give an empty map, which the callers test for.
  return got.ok() && got.value().found ? got.value().item : AttributeMap{};
}

TEST(Job, LocalOnlyJobPublishesTheCollection) {
  ServedJob job;
  job.local_deployment();
  Engine e(nullptr);
  LogCapture log({"Engine"});
  ASSERT_EQ(run_to_end(e, job.f), JobState::COMPLETED) << log.dump();
  EXPECT_EQ(e.progress.stage.load(), JobStage::FINALIZE);
  expect_public_collection(job.f, e.progress.collection_id_copy());
  EXPECT_TRUE(log.has("Starting with no checkpoint"));
  // Finished stages show their end values.
  EXPECT_DOUBLE_EQ(e.progress.two_progress.progress.load(), 100.0);
  EXPECT_DOUBLE_EQ(e.progress.three_progress.progress.load(), 100.0);
  // Stage ONE does not count in percent: at its end it equals prep_progress.total, so this test
  // just asks that it moved.
  EXPECT_GT(e.progress.one_progress.progress.load(), 0.0);
  // A second start while one runs is refused.
}

TEST(Job, SecondStartWhileRunningIsRefused) {
  ServedJob job;
  job.local_deployment();
  Engine e(nullptr);
  LogCapture log({"Engine"});
  ASSERT_TRUE(e.start(job.f.files, job.f.params));
  // The refused call returns false without throwing, and the first job runs on.
  EXPECT_FALSE(e.start(job.f.files, job.f.params));
  EXPECT_TRUE(log.has("Engine::start() already running"));
  while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Job, StartErrorsReachTheCallerAndClearTheRunningFlag) {
  ServedJob job;
  Engine e(nullptr);
  auto files = job.f.files;
  (*files.begin())->tbin *= 1.001;
  try {
    // The options are checked on the caller's thread before the job gets going, so the error is
    // thrown here and does not end up in the job's state.
    e.start(files, job.f.params);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Sample rate is inconsistent!");
  }
  // If the flag stayed set after the throw, the next start would be refused as already running.
  EXPECT_FALSE(e.is_running());
  JobParams bad = job.f.params;
  bad.desired_bin_size = 0.0f;
  EXPECT_THROW(e.start(job.f.files, bad), std::runtime_error);
  EXPECT_FALSE(e.is_running());
}

// A start right after a job's end returns at once: the last job's disk
// monitor used to loop on the running flag that the new start had just set
// again, while that start joined it.
TEST(Job, StartRightAfterAJobEndsReturnsAtOnce) {
  struct Case {
    const char* what;
    bool download_only = false;
    int npol = 2;       // 1: FAILED in PREP ("NPOLS != 2")
    bool stop = false;  // a stop requested right after the start
    JobState end;
  };
  const Case cases[] = {
      {.what = "download only", .download_only = true, .end = JobState::COMPLETED},
      {.what = "failed at once", .npol = 1, .end = JobState::FAILED},
      {.what = "stopped", .stop = true, .end = JobState::STOPPED},
  };
  for (const Case& c : cases) {
    GuppiFileParams g = stage1_params(40);
    g.npol = c.npol;
    ServedJob job(g);
    job.local_deployment();
    job.f.params.download_only = c.download_only;
    Engine e(nullptr);
    ASSERT_TRUE(e.start(job.f.files, job.f.params)) << c.what;
    if (c.stop) e.request_stop(StopReason::USER_REQUEST);
    while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // After a stopped download the end state follows the flag at once.
    while (e.progress.state.load() == JobState::RUNNING) std::this_thread::yield();
    EXPECT_EQ(e.progress.state.load(), c.end) << c.what;

    auto second = std::async(std::launch::async, [&] { return e.start(job.f.files, job.f.params); });
    const bool returned = second.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!returned) e.running.store(false);  // lets a stuck start go, so the test ends
    EXPECT_TRUE(returned) << c.what;
    EXPECT_TRUE(second.get()) << c.what;
    e.request_stop(StopReason::USER_REQUEST);
    while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The monitor finds too little space just as its job ends: the end state
// the job thread has set stands (the running flag clears right after it).
TEST(Job, DiskMonitorNeverReplacesAnEndState) {
  struct Case {
    JobState before, after;
  };
  const Case cases[] = {
      {JobState::RUNNING, JobState::LOW_DISK_SPACE},
      {JobState::COMPLETED, JobState::COMPLETED},
      {JobState::FAILED, JobState::FAILED},
      {JobState::STOPPED, JobState::STOPPED},
  };
  EngineFixture f;
  std::vector<std::unique_ptr<Engine>> engines;
  std::vector<std::thread> monitors;
  for (const Case& c : cases) {
    auto& e = *engines.emplace_back(std::make_unique<Engine>(nullptr));
    f.attach(e);
    e.job_settings.min_disk_space_GB = 1e12f;
    e.progress.state.store(c.before);
    e.running.store(true);
    monitors.emplace_back([&e] { e.disk_space_monitor(); });
  }
  for (size_t i = 0; i < monitors.size(); ++i) {
    monitors[i].join();
    engines[i]->running.store(false);
    EXPECT_EQ(engines[i]->progress.state.load(), cases[i].after) << job_state_name(cases[i].before);
    EXPECT_EQ(engines[i]->stop_reason.load(), StopReason::LOW_DISK_SPACE);
  }
}

TEST(Job, FailureInPrepEndsFailedWithTheUserText) {
  GuppiFileParams g = stage1_params(40);
  // One polarisation passes the checks in start and fails in PREP, on the job thread, where no
  // caller can catch the exception. It has to show up as the FAILED state.
  g.npol = 1;
  ServedJob job(g);
  job.local_deployment();
  Engine e(nullptr);
  LogCapture log({"Engine"});
  ASSERT_EQ(run_to_end(e, job.f), JobState::FAILED);
  EXPECT_TRUE(log.has("Engine::engine_thread_func() exception: NPOLS != 2")) << log.dump();
  EXPECT_EQ(e.progress.stage_state(JobStage::PREP), JobState::FAILED);
  // The exception's own text goes to the log alone. The user gets this general text with the chat
  // link taken from the deployment file.
  EXPECT_EQ(e.progress.error_msg_copy(),
            "An error occurred. Alpha logging is disabled, so the issue won't be addressed unless you notify the "
            "Skyvane team. You can post details on the [Skyvane Discord channel](https://chat.invalid/invite). "
            "Thanks for your help!");
}

// A user text that points at one of the deployment's links leaves that
// sentence out when the deployment sets no such link (an empty link target
// rendered as a broken link); with the links set the texts are as always.
TEST(Job, ErrorTextsLeaveOutTheSentenceOfALinkNotSet) {
  const std::string chat = "https://chat.invalid/invite";
  const std::string search = "https://search.invalid/find";
  const std::string failed = "A 404 HTTP error occurred while downloading [https://h/f.raw](https://h/f.raw).";
  const std::string visit =
      " Please visit the [Skyvane Discord channel](https://chat.invalid/invite) if you'd like to help investigate "
      "the issue further.";
  const std::string directly =
      " Or try downloading the file directly from [https://search.invalid/find](https://search.invalid/find)";
  const std::string error =
      "An error occurred. Alpha logging is disabled, so the issue won't be addressed unless you notify the Skyvane "
      "team.";
  const std::string post = " You can post details on the [Skyvane Discord channel](https://chat.invalid/invite).";
  const std::string thanks = " Thanks for your help!";
  struct Case {
    const char* what;
    std::string chat_invite_link, archive_search_link;
    std::string http, job;
  };
  const Case cases[] = {
      {"both links", chat, search, failed + visit + directly, error + post + thanks},
      {"no chat link", "", search, failed + directly, error + thanks},
      {"no search link", chat, "", failed + visit, error + post + thanks},
      {"neither", "", "", failed, error + thanks},
  };
  EngineFixture f;
  for (const Case& c : cases) {
    DeploymentSettings d;
    d.chat_invite_link = c.chat_invite_link;
    d.archive_search_link = c.archive_search_link;
    EXPECT_EQ(http_error_text(404, "https://h/f.raw", d), c.http) << c.what;
    Engine e(nullptr);
    e.deployment = d;
    EXPECT_EQ(e.job_error_text(true), c.job) << c.what;
  }
}

TEST(Job, WithLoginRecordsTheCollectionAndItsProgress) {
  ServedJob job;
  DeploymentSettings dep = job.cloud_deployment();
  auto auth = logged_in(dep);
  Engine e(auth);
  LogCapture log({"Engine"});
  ASSERT_EQ(run_to_end(e, job.f), JobState::COMPLETED) << log.dump();
  const std::string id = e.progress.collection_id_copy();
  expect_public_collection(job.f, id);
  const auto record = item_of(dep, dep.collections_table, {{"collection_id", AttributeValue::make_s(id)}});
  ASSERT_TRUE(record.count("plain_sdc_hash"));
  const std::string sdc = file_text(job.f.pub / (id + ".sdc"));
  uint8_t digest[32];
  blake3_digest(sdc.data(), sdc.size(), digest);
  EXPECT_EQ(record.at("plain_sdc_hash").get_s(), blake3_to_hex(digest));
  const auto item =
      item_of(dep, dep.progress_table, {{"uuid", AttributeValue::make_s(e.progress.job_params_copy().uuid)}});
  ASSERT_FALSE(item.empty());
  EXPECT_EQ(item.at("state").get_s(), "COMPLETED");
  EXPECT_EQ(item.at("stage").get_s(), "FINALIZE");
}

// The progress item that ends a failed job carries the job's user text; the
// failure's own words (which may name a uuid, the way to a key) stay local.
TEST(Job, TheFailedProgressItemCarriesTheUserText) {
  enum class Failure { InPrep, KeyNotInTheDatabase, DownloadNotFound };
  struct Case {
    const char* what;
    Failure failure;
    std::string text_start;  // of the user text
  };
  const Case cases[] = {
      {"a header PREP refuses", Failure::InPrep, "An error occurred."},
      {"a key not in the database", Failure::KeyNotInTheDatabase, kKeyNotFoundText},
      {"a file the server does not have", Failure::DownloadNotFound, "A 404 HTTP error occurred"},
  };
  for (const Case& c : cases) {
    GuppiFileParams g = stage1_params(40);
    if (c.failure == Failure::InPrep) g.npol = 1;
    ServedJob job(g);
    if (c.failure == Failure::DownloadNotFound) (*job.f.files.begin())->downlink_link = job.nginx->url("/files/gone.raw");
    DeploymentSettings dep = job.cloud_deployment();
    Engine e(logged_in(dep));
    if (c.failure == Failure::KeyNotInTheDatabase) {
      // An earlier job's key step; no back end copied its record into the key table.
      job.f.attach(e);
      auto d = e.progress.job_params.sdc_metadata();
      e.progress.collection_id = d->basename;
      e.gen_and_save_encryption_key(d);
    }
    ASSERT_EQ(run_to_end(e, job.f), JobState::FAILED) << c.what;
    const std::string text = e.progress.error_msg_copy();
    EXPECT_TRUE(text.starts_with(c.text_start)) << c.what << ": " << text;
    const auto item =
        item_of(dep, dep.progress_table, {{"uuid", AttributeValue::make_s(e.progress.job_params_copy().uuid)}});
    ASSERT_TRUE(item.count("error_msg")) << c.what;
    EXPECT_EQ(item.at("state").get_s(), "FAILED") << c.what;
    EXPECT_EQ(item.at("error_msg").get_s(), text) << c.what;
    const std::string cause = e.progress.error_cause_copy();
    if (!cause.empty()) {
      EXPECT_EQ(text.find(cause), std::string::npos) << c.what;
    }
  }
}

// A collection whose key the database does not hold: with work in progress
// the job ends saying so and how to start over, which Force Clean then does;
// a failed request is no such answer.
TEST(Job, AKeyNotInTheDatabaseEndsTheJobWithWhatToDo) {
  struct Case {
    const char* what;
    bool finished;            // a whole job ran before (its uuid file lies in public)
    bool checkpoint;          // the key step's checkpoint stays beside the uuid file
    bool missing_key_table;   // every key lookup is a failed request
    JobState end;
    bool force_clean_completes;  // a second start with Force Clean
  };
  const Case cases[] = {
      {"work in progress", false, true, false, JobState::FAILED, true},
      {"finished collection", true, true, false, JobState::FAILED, true},
      {"uuid file without a checkpoint", false, false, false, JobState::COMPLETED, false},
      {"failed request", false, true, true, JobState::FAILED, false},
  };
  for (const Case& c : cases) {
    ServedJob job;
    DeploymentSettings dep = job.cloud_deployment();
    if (c.missing_key_table) dep.key_table += "-missing";
    auto auth = logged_in(dep);
    Engine e(auth);
    if (c.finished) {
      ASSERT_EQ(run_to_end(e, job.f), JobState::COMPLETED) << c.what;
    } else {
      // The key step of an earlier job; no back end copied its record into the key table.
      job.f.attach(e);
      auto d = e.progress.job_params.sdc_metadata();
      e.progress.collection_id = d->basename;
      e.gen_and_save_encryption_key(d);
      if (!c.checkpoint) fs::remove(job.f.prep / (d->basename + ".chk"));
    }
    LogCapture log({"Engine"});
    ASSERT_EQ(run_to_end(e, job.f), c.end) << c.what << "\n" << log.dump();
    const std::string text = e.progress.error_msg_copy();
    if (c.end == JobState::FAILED && !c.missing_key_table) {
      EXPECT_EQ(text, kKeyNotFoundText) << c.what;
    } else {
      EXPECT_NE(text, kKeyNotFoundText) << c.what;
    }
    if (c.missing_key_table) {
      EXPECT_TRUE(text.starts_with("An error occurred.")) << text;
    }
    if (c.force_clean_completes) {
      job.f.params.force_clean = true;
      EXPECT_EQ(run_to_end(e, job.f), JobState::COMPLETED) << c.what << "\n" << log.dump();
      expect_public_collection(job.f, e.progress.collection_id_copy());
    }
  }
}

// Stops the job from a log line on the job thread itself: exactly between
// two steps, with no timing involved.
// No lock of its own: request_stop logs through the same logger, re-entering it.
class StopOnLine : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Holds a plain reference to the engine, so the sink must be off the logger before the engine is
  // destroyed.
  StopOnLine(Engine& e, std::string line) : engine(e), text(std::move(line)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The whole line must match. request_stop logs while this call is still active and so enters
    // it again, but its own line differs from the text and the nesting ends there.
    if (std::string_view(msg.payload.data(), msg.payload.size()) == text) engine.request_stop(StopReason::USER_REQUEST);
  }
  void flush_() override {}

 private:
  Engine& engine;
  std::string text;
};

// A finished collection started again, as the back end leaves its key: the
// job resumes from the finalisation checkpoint and ends at once, the public
// collection as it was (its descriptor's digest names the public metadata,
// which the prep copy does not match).
TEST(Job, AFinishedCollectionStartedAgainEndsCompletedAsItWas) {
  // 16 channels at nfft 1024: 16 tiles across, whose pyramid stage three
  // stores pile by pile, in another order than the public metadata's.
  GuppiFileParams g = stage1_params(40);
  g.obsnchan = 16;
  for (uint64_t c = g.channels.size(); c < 16; ++c) g.channels.push_back(GuppiSignal::noise(12.0, 40 + c));
  ServedJob job(g);
  job.f.params.desired_bin_size = 1000.0f;
  DeploymentSettings dep = job.cloud_deployment();
  auto auth = logged_in(dep);
  Engine e(auth);
  ASSERT_EQ(run_to_end(e, job.f), JobState::COMPLETED);
  CloudFake::instance().mirror_collection_records(dep);
  const auto first = job.f.public_files();
  LogCapture log({"Engine"});
  ASSERT_EQ(run_to_end(e, job.f), JobState::COMPLETED) << log.dump() << e.progress.error_cause_copy();
  EXPECT_TRUE(log.has("chkpt found. Resuming step 4")) << log.dump();
  EXPECT_EQ(e.progress.one_progress.count.load(), 0u);
  EXPECT_TRUE(job.f.public_files() == first);
  // The finalisation line counts the published data files.
  uint64_t data_files = 0;
  for (const auto& [name, bytes] : first) data_files += name.ends_with(".sds");
  EXPECT_EQ(e.progress.finalize_progress.file_count.load(), data_files);
  EXPECT_GT(data_files, 0u);
}

TEST(Job, StopDuringPrepOrAPauseEndsBeforeTheNextStage) {
  struct Case {
    const char* what;
    std::string trigger_line;  // stop when the job thread logs it
    JobStage stage;            // or when the job reaches this stage (its pause)
    std::string must_not_log;
  };
  // The first case stops from a log line inside PREP. The rest have no trigger line: the loop
  // below polls for the stage and relies on the job pausing before that stage's work begins.
  const std::vector<Case> cases = {
      {"PREP", "Engine::initialize_sdc_metadata()", JobStage::PREP, "Engine::process_level_0()"},
      {"pause before TWO", "", JobStage::TWO, "Engine::process_level_0_merge()"},
      {"pause before THREE", "", JobStage::THREE, "Engine::process_level_N()"},
      {"pause before FINALIZE", "", JobStage::FINALIZE, "Engine::finalize_and_cleanup()"},
  };
  for (const Case& c : cases) {
    ServedJob job;
    job.local_deployment();
    Engine e(nullptr);
    LogCapture log({"Engine"});
    auto engine_logger = named_logger("Engine");
    std::shared_ptr<StopOnLine> sink;
    if (!c.trigger_line.empty()) {
      sink = std::make_shared<StopOnLine>(e, c.trigger_line);
      // Sinks are added before the start and taken off after the join, because spdlog's list of
      // sinks may not change while another thread logs.
      engine_logger->sinks().push_back(sink);
    }
    ASSERT_TRUE(e.start(job.f.files, job.f.params));
    while (e.is_running()) {
      // The request repeats on each pass until the job ends, which does no harm as it stores the
      // same reason again.
      if (c.trigger_line.empty() && e.progress.stage.load() == c.stage) e.request_stop(StopReason::USER_REQUEST);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (e.job_thread->joinable()) e.job_thread->join();
    if (sink) {
      auto& sinks = engine_logger->sinks();
      // Named loggers outlive the loop, and this sink refers to an engine that dies with the
      // iteration.
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    EXPECT_EQ(e.progress.state.load(), JobState::STOPPED) << c.what;
    EXPECT_TRUE(log.has("Processing stopped")) << c.what;
    EXPECT_FALSE(log.has(c.must_not_log)) << c.what;
  }
}

TEST(Job, ResumeAfterAStopInTwoEndsLikeAnUninterruptedRun) {
  auto& cloud = CloudFake::instance();
  std::map<std::string, std::string> reference;
  {
    ServedJob job;
    DeploymentSettings dep = job.cloud_deployment();
    Engine e(logged_in(dep));
    ASSERT_EQ(run_to_end(e, job.f), JobState::COMPLETED);
    reference = tiles_of(job.f.public_files());
  }
  ServedJob job;
  DeploymentSettings dep = job.cloud_deployment();
  auto auth = logged_in(dep);
  {
    // Stopped inside the merge, once it has saved its first checkpoint.
    Engine e(auth);
    auto stage2 = named_logger("Stage2");
    auto sink = std::make_shared<StopOnLine>(e, "process start");
    stage2->sinks().push_back(sink);
    ASSERT_TRUE(e.start(job.f.files, job.f.params));
    while (e.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    e.job_thread->join();
    stage2->sinks().pop_back();
    ASSERT_EQ(e.progress.state.load(), JobState::STOPPED);
    ASSERT_EQ(e.progress.stage.load(), JobStage::TWO);
  }
  // The maker's back end copies collection records into the key table.
  cloud.mirror_collection_records(dep);
  Engine e(auth);
  LogCapture log({"Engine"});
  ASSERT_EQ(run_to_end(e, job.f), JobState::COMPLETED) << log.dump();
  EXPECT_TRUE(log.has("chkpt found. Resuming step 2")) << log.dump();
  EXPECT_FALSE(log.has("Engine::process_level_0()"));
  EXPECT_DOUBLE_EQ(e.progress.one_progress.progress.load(), e.progress.prep_progress.total.load());
  EXPECT_EQ(tiles_of(job.f.public_files()), reference);
  expect_public_collection(job.f, e.progress.collection_id_copy());

  // A finished collection started again resumes at its finalisation and ends the same.
  cloud.mirror_collection_records(dep);
  Engine again(auth);
  LogCapture log2({"Engine"});
  ASSERT_EQ(run_to_end(again, job.f), JobState::COMPLETED) << log2.dump();
  EXPECT_TRUE(log2.has("Finalize chkpt found with sdc in clear")) << log2.dump();
  EXPECT_TRUE(log2.has("chkpt found. Resuming step 4"));
  EXPECT_EQ(tiles_of(job.f.public_files()), reference);
}

TEST(Job, LowDiskSpaceStopsTheJob) {
  ServedJob job;
  job.local_deployment();
  // The threshold is far beyond the size of any disk, so the check fails wherever the test runs.
  Config::config_struct()->server.engine.min_disk_space_GB = 1e12f;
  Engine e(nullptr);
  LogCapture log({"Engine"});
  const JobState end = run_to_end(e, job.f);
  // The configuration is shared by the whole process. The limit is lifted before the first
  // assertion, so that a failing one can't leave it in force for later tests.
  Config::config_struct()->server.engine.min_disk_space_GB = 0.0f;
  EXPECT_EQ(end, JobState::LOW_DISK_SPACE) << log.dump();
  bool warned = false;
  // The number of free bytes varies, so just the start and the end of the line are compared.
  for (const auto& line : log.lines()) warned |= line.text.starts_with("Low disk space: ") && line.text.ends_with(" bytes");
  EXPECT_TRUE(warned);
  EXPECT_FALSE(fs::exists(job.f.pub / (e.progress.collection_id_copy() + ".sdm")));
}

// Flags a log line for the test thread, which cannot destroy the engine from
// inside the job thread's own logging.
class FlagOnLine : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FlagOnLine(std::string line) : text(std::move(line)) {}
  // Atomic because the logging thread sets it while the test thread polls it.
  std::atomic<bool> seen{false};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A prefix is enough here, unlike in StopOnLine, so the line may go on after the given text.
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with(text)) seen = true;
  }
  void flush_() override {}

 private:
  std::string text;
};

TEST(Job, DestroyingTheEngineDuringAStageStopsIt) {
  GuppiFileParams g = stage1_params(40);
  g.blocks_per_file = 200;  // a stage ONE long enough to be caught running
  ServedJob job(g);
  job.local_deployment();
  auto e = std::make_unique<Engine>(nullptr);
  LogCapture log({"Engine", "Stage1"});
  auto stage1 = named_logger("Stage1");
  auto flag = std::make_shared<FlagOnLine>("active channels: [0, 4)");
  stage1->sinks().push_back(flag);
  ASSERT_TRUE(e->start(job.f.files, job.f.params));
  while (e->is_running() && !flag->seen) std::this_thread::yield();
  e.reset();  // stops the stage, joins the job and monitor threads
  stage1->sinks().pop_back();
  EXPECT_TRUE(log.has("Engine::request_stop(ENGINE_DESTRUCT)"));
  EXPECT_TRUE(log.has("Processing stopped")) << log.dump();
  EXPECT_FALSE(log.has("Engine::process_level_0_merge()"));
}

#ifdef SKYVANE_JOB_TOOL
// bench/job as a child killed with SIGKILL at moments spread over the whole
// job, each followed by a rerun to the end.
// `share`: the child's share directory instead of the tests' own.
pid_t spawn_job(const fs::path& job_file, const fs::path& out, const fs::path& share = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!share.empty()) setenv("SKYVANE_SHARE", share.c_str(), 1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(SKYVANE_JOB_TOOL, SKYVANE_JOB_TOOL, job_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// kill_at: the job kills itself right after logging that line (empty: never).
void write_job_file(const fs::path& path, const EngineFixture& f, const fs::path& deployment,
                    const fs::path& data = {}, const std::string& kill_at = "") {
  // The machine's free disk must not end the job LOW_DISK_SPACE.
  std::string yaml = fmt::format("data_directory: {}\ndeployment: {}\nmin_disk_gb: 0\noptions: {{desired_bin_size: {}}}\n",
                                 (data.empty() ? f.data : data).string(), deployment.string(),
                                 f.params.desired_bin_size);
  if (!kill_at.empty()) yaml += fmt::format("kill_at: \"{}\"\n", kill_at);
  yaml += "files:\n";
  for (const auto& file : f.files) {
    yaml += fmt::format("  - {{url: \"{}\", md5: {}, size: {}, tbin: {:.17g}, center_frequency: {}, start_utc: {}, "
                        "object: {}}}\n",
                        file->downlink_link, file->md5_sum, file->size_bytes, file->tbin, file->center_frequency,
                        file->start_utc, file->object);
  }
  write_bytes(path, yaml);
}

TEST(Job, KilledAnywhereAndRerunEndsLikeAnUninterruptedRun) {
  auto& cloud = CloudFake::instance();
  ServedJob job;
  const fs::path dep_file = job.f.dir / "dep.yml";
  const fs::path job_file = job.f.dir / "job.yml";
  const fs::path out = job.f.dir / "out.txt";
  // Each round is a new collection record: a fresh deployment.
  DeploymentSettings dep;
  const auto new_deployment = [&] {
    dep = job.cloud_deployment();
    write_deployment_file(dep, dep_file);
    write_job_file(job_file, job.f, dep_file);
  };
  new_deployment();

  const auto run = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = spawn_job(job_file, out);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const double whole = run();
  const auto reference = tiles_of(job.f.public_files());
  ASSERT_FALSE(reference.empty());

  std::mt19937 random(1234);
  std::uniform_real_distribution<double> moment(0.0, whole);
  for (int i = 0; i < 10; ++i) {
    // Each round processes the collection anew.
    fs::remove_all(job.f.pub);
    fs::remove_all(job.f.prep);
    fs::create_directories(job.f.pub);
    fs::create_directories(job.f.prep / "fragmented");
    if (i % 2 == 1) fs::remove_all(job.f.downloads), fs::create_directories(job.f.downloads);
    new_deployment();
    const pid_t pid = spawn_job(job_file, out);
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    cloud.mirror_collection_records(dep);
    run();
    EXPECT_EQ(tiles_of(job.f.public_files()), reference) << "round " << i << "\n" << file_text(out);
  }
}
// A collection id names one content: another machine's, account's or
// reinstall's share directory (here two empty ones) stores the same tiles.
TEST(Job, TwoEmptyShareDirectoriesStoreTheSameTiles) {
  ServedJob job;
  std::vector<std::map<std::string, std::string>> stored;
  for (int run = 0; run < 2; ++run) {
    const fs::path share = job.f.dir / fmt::format("share{}", run);
    const fs::path data = job.f.dir / fmt::format("data{}", run);
    const fs::path dep_file = job.f.dir / fmt::format("dep{}.yml", run);
    const fs::path job_file = job.f.dir / "job.yml";
    const fs::path out = job.f.dir / "out.txt";
    fs::create_directories(share);
    DeploymentSettings dep = job.cloud_deployment();
    write_deployment_file(dep, dep_file);
    write_job_file(job_file, job.f, dep_file, data);
    int status = 0;
    waitpid(spawn_job(job_file, out, share), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(out);
    stored.push_back(tiles_of(regular_files_in(data / "public")));
  }
  ASSERT_FALSE(stored[0].empty());
  EXPECT_TRUE(stored[0] == stored[1]) << "the .sds and .sdm differ between the share directories";
}

// A collection already in the database, killed at the steps of its key and
// rerun: the uuid file must lead to the key that the record holds (it used to
// hold the job's new uuid, and every rerun failed "not found").
TEST(Job, KilledAtItsKeyStepsACollectionResumesWithTheRecordedKey) {
  auto& cloud = CloudFake::instance();
  ServedJob job;
  const fs::path job_file = job.f.dir / "job.yml";
  const fs::path out = job.f.dir / "out.txt";
  const auto deployment = [&](const fs::path& file) {
    DeploymentSettings dep = job.cloud_deployment();
    write_deployment_file(dep, file);
    return dep;
  };
  // Exit code, or -signal for a killed job.
  const auto run = [&](const fs::path& dep_file, const fs::path& data, const std::string& kill_at) {
    write_job_file(job_file, job.f, dep_file, data, kill_at);
    const pid_t pid = spawn_job(job_file, out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  };

  const fs::path recorded_file = job.f.dir / "recorded.yml";
  const DeploymentSettings recorded = deployment(recorded_file);
  ASSERT_EQ(run(recorded_file, job.f.data, ""), 0) << file_text(out);
  cloud.mirror_collection_records(recorded);
  const auto reference = regular_files_in(job.f.pub);
  ASSERT_FALSE(tiles_of(reference).empty());

  struct Case {
    const char* what;
    bool recorded;                   // the collection was completed before, in another data directory
    std::vector<std::string> kills;  // one killed run per line, then a run to the end
  };
  const std::vector<Case> cases = {
      {"recorded, killed after its uuid file", true, {"save_simple_checkpoint start"}},
      {"recorded, killed in stage ONE", true, {"Engine::process_level_0()"}},
      // The put went through, then the rerun adopted the record's key.
      {"new, killed between the put and the uuid file twice, then after the uuid file", false,
       {"Saved .sdc details to DynamoDB", "Key and IV of collection", "save_simple_checkpoint start"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path data = job.f.dir / fmt::format("data{}", n);
    const fs::path dep_file = job.f.dir / fmt::format("dep{}.yml", n++);
    const DeploymentSettings dep = c.recorded ? recorded : deployment(dep_file);
    const fs::path& use = c.recorded ? recorded_file : dep_file;
    for (const std::string& line : c.kills) {
      EXPECT_EQ(run(use, data, line), -SIGKILL) << c.what << ": " << line << "\n" << file_text(out);
      // As the maker's back end does after a collection record is written.
      cloud.mirror_collection_records(dep);
    }
    ASSERT_EQ(run(use, data, ""), 0) << c.what << "\n" << file_text(out);
    const auto published = regular_files_in(data / "public");
    if (c.recorded) {
      EXPECT_EQ(published, reference) << c.what;
    } else {
      EXPECT_EQ(tiles_of(published), tiles_of(reference)) << c.what;
    }
  }
}
#endif

}  // namespace
