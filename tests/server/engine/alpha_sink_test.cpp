// The remote log sink against moto: what is buffered, when it uploads, and
// the object it writes.
#include "server/engine/alpha_sink.h"

#include "common/loggers.h"
#include "server/engine/anon_aws_authenticator.h"
#include "support/cloud_fake.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

namespace {

// Records the lines exactly as the sink formats them (the library's default formatter).
class FormattedLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    lines.emplace_back(out.data(), out.size());
  }
  void flush_() override {}
};

// Short, so tests of uploads in a row do not wait the real interval.
constexpr std::chrono::milliseconds kTestInterval{50};

class AlphaSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    d = cloud.make_deployment();
    auth = std::make_shared<AnonAwsAuthenticator>("alpha", d);
  }
  void log_in() {
    auth->login(AnonAwsCredentials(), YAML::Node());
    while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(auth->get_state(), LOGGED_IN);
  }
  // A private logger carrying a fresh sink and the line recorder.
  std::shared_ptr<spdlog::logger> make_logger(std::chrono::milliseconds interval = kTestInterval) {
    sink = std::make_shared<alpha_sink_mt>(100, auth, interval);
    sink->set_level(spdlog::level::debug);
    recorder = std::make_shared<FormattedLines>();
    recorder->set_level(spdlog::level::debug);
    auto logger = std::make_shared<spdlog::logger>("alpha_test", spdlog::sinks_init_list{sink, recorder});
    logger->set_level(spdlog::level::trace);
    return logger;
  }
  // Runs `log` and waits until the upload threads it starts have ended.
  template <class F>
  void logging(uint64_t uploads, F log) {
    uint64_t before = alpha_uploads_finished();
    log();
    ASSERT_TRUE(wait_for_alpha_uploads(before + uploads, std::chrono::seconds(60)));
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    S3Client s3 = cloud.s3(d);
    for (const auto& key : cloud.object_keys(d.log_bucket)) out.push_back(s3.get_object(d.log_bucket, key).value().body);
    return out;
  }
  static std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string out;
    for (; from != to; ++from) out += *from;
    return out;
  }

  CloudFake& cloud = CloudFake::instance();
  DeploymentSettings d;
  std::shared_ptr<AnonAwsAuthenticator> auth;
  std::shared_ptr<alpha_sink_mt> sink;
  std::shared_ptr<FormattedLines> recorder;
};

TEST_F(AlphaSinkTest, OneErrorAfter150DebugLinesUploadsTheLast100) {
  log_in();
  auto logger = make_logger();
  logging(1, [&] {
    for (int i = 0; i < 150; ++i) logger->debug("debug line {}", i);
    logger->error("the error");
  });
  auto keys = cloud.object_keys(d.log_bucket);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(std::regex_match(keys[0], std::regex(R"(^logs/skyvane/2\.4\.0/\d{8}_\d{6}-[0-9a-f-]{36}\.txt$)")))
      << keys[0];
  auto object = cloud.s3(d).get_object(d.log_bucket, keys[0]);
  ASSERT_TRUE(object);
  EXPECT_EQ(object.value().info.content_type, kAlphaLogContentType);
  ASSERT_EQ(recorder->lines.size(), 151u);
  EXPECT_EQ(object.value().body, joined(recorder->lines.end() - 100, recorder->lines.end()));
  EXPECT_NE(recorder->lines.back().find("the error"), std::string::npos);
}

TEST_F(AlphaSinkTest, TraceIsNeverBufferedAndWarningsStartNoUpload) {
  log_in();
  auto logger = make_logger();
  uint64_t before = alpha_uploads_finished();
  logger->trace("not kept");
  logger->warn("kept");
  logger->critical("crit");  // a critical line uploads too
  ASSERT_TRUE(wait_for_alpha_uploads(before + 1, std::chrono::seconds(60)));
  auto all = bodies();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], joined(recorder->lines.begin(), recorder->lines.end()));
  EXPECT_EQ(all[0].find("not kept"), std::string::npos);
  EXPECT_NE(all[0].find("kept"), std::string::npos);
}

TEST_F(AlphaSinkTest, TwoErrorsInARowUploadTwice) {
  log_in();
  auto logger = make_logger();
  logging(2, [&] {
    logger->info("before");
    logger->error("first");
    logger->error("second");
  });
  auto all = bodies();
  ASSERT_EQ(all.size(), 2u);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(all[0], recorder->lines[0] + recorder->lines[1]);
  EXPECT_EQ(all[1], recorder->lines[2]);
}

TEST_F(AlphaSinkTest, ARepeatedErrorUploadsOnceAnIntervalOneAtATime) {
  // An error every 2 ms, as a failing frame logs it: before, each line
  // started an upload thread of its own.
  log_in();
  constexpr auto kInterval = std::chrono::milliseconds(300);
  auto logger = make_logger(kInterval);
  const uint64_t before = alpha_uploads_finished();
  const auto start = std::chrono::steady_clock::now();
  int lines = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    logger->error("error line {}", lines++);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto burst = std::chrono::steady_clock::now() - start;
  // The last lines go out with the upload after the burst; then nothing more.
  const std::string last = fmt::format("error line {}", lines - 1);
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) {
    all = bodies();
    if (std::any_of(all.begin(), all.end(), [&](const std::string& b) { return b.find(last) != std::string::npos; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const uint64_t uploads = alpha_uploads_finished() - before;
  EXPECT_GE(uploads, 2u);
  EXPECT_LE(uploads, static_cast<uint64_t>(burst / kInterval) + 2) << lines << " error lines";
  EXPECT_EQ(all.size(), uploads);
  EXPECT_EQ(alpha_uploads_most_in_flight(), 1u);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& b) { return b.find(last) != std::string::npos; }))
      << "the lines logged while an upload was in flight were never sent";
  // Every upload carries at most the ring's 100 lines, each an error line.
  for (const auto& body : all) EXPECT_LE(std::count(body.begin(), body.end(), '\n'), 100);
}

TEST_F(AlphaSinkTest, NotLoggedInDropsTheLinesAndAnEmptyFlushUploadsAnEmptyObject) {
  auto logger = make_logger();
  logging(1, [&] {
    logger->info("dropped");
    logger->error("while logged out");
  });
  EXPECT_TRUE(cloud.object_keys(d.log_bucket).empty());
  log_in();
  logging(1, [&] { logger->flush(); });  // the buffer was emptied by the error
  auto all = bodies();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], "");
}

TEST_F(AlphaSinkTest, AnErrorAfterTheLoginIsReleasedUploadsNothing) {
  log_in();
  auto logger = make_logger();
  std::weak_ptr<AnonAwsAuthenticator> watched = auth;
  auth.reset();
  EXPECT_TRUE(watched.expired()) << "the sink alone keeps no login alive";
  logging(1, [&] { logger->error("after the login went"); });
  EXPECT_TRUE(cloud.object_keys(d.log_bucket).empty());
}

TEST(AlphaLogKey, FormatsTheUtcTimeAndUuid) {
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 24;
  utc.tm_hour = 10;
  utc.tm_min = 15;
  utc.tm_sec = 30;
  EXPECT_EQ(alpha_log_key(utc, "0e9c6c5e-1f6a-4d4b-9b8e-2a3b4c5d6e7f"),
            "logs/skyvane/2.4.0/20260324_101530-0e9c6c5e-1f6a-4d4b-9b8e-2a3b4c5d6e7f.txt");
}

// Enabling cannot be undone (the flag stays set and the sink stays on every
// logger), and the other tests of this process expect alpha logging off: the
// checks run in a child process, whose exit code and stderr carry their outcome.
void check_enabling() {
  ensure_loggers();
  EXPECT_FALSE(alpha_logs_enabled());
  auto auth = std::make_shared<AnonAwsAuthenticator>("alpha_enable", std::nullopt);  // never logged in: nothing is sent
  {
    std::lock_guard lock(logger_names_mutex);
    logger_names.push_back("NoSuchLoggerForAlpha");
  }
  EXPECT_THROW(
      {
        try {
          enable_alpha_logging(auth);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Logger NoSuchLoggerForAlpha not found");
          throw;
        }
      },
      std::runtime_error);
  {
    std::lock_guard lock(logger_names_mutex);
    logger_names.pop_back();
  }
  // The refused call added nothing.
  EXPECT_TRUE(shared_sinks().empty());
  EXPECT_FALSE(alpha_logs_enabled());
  const auto own_sinks = named_logger("Engine")->sinks();
  enable_alpha_logging(auth);
  EXPECT_TRUE(alpha_logs_enabled());
  ASSERT_EQ(shared_sinks().size(), 1u);
  EXPECT_NE(dynamic_cast<alpha_sink_mt*>(shared_sinks()[0].get()), nullptr);
  // Every logger reaches it through the sink list it had from the start.
  EXPECT_EQ(named_logger("Engine")->sinks(), own_sinks);
  EXPECT_EQ(named_logger("Stage3Writer")->sinks(), own_sinks);
  // The authenticator's own logger carries the sink too; the sink must not keep
  // it alive, or its initialisation thread would still run when the process exits.
  EXPECT_EQ(named_logger("AnonAwsAuth_alpha_enable")->sinks(), own_sinks);
  std::weak_ptr<AnonAwsAuthenticator> watched = auth;
  auth.reset();
  EXPECT_TRUE(watched.expired());
}

// Runs `checks` with every failure recorded, prints the failures and ends
// the (child) process with 1 when there were any.
void run_in_child(void (*checks)()) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    checks();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
  }
  std::_Exit(failed ? 1 : 0);
}

TEST(AlphaLogging, EnablingAttachesToEveryLoggerAndSetsTheFlag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of a threaded one
  EXPECT_EXIT(run_in_child(check_enabling), ::testing::ExitedWithCode(0), "");
}

// As the login dialog does it: the authenticator's initialisation thread
// logs at once, and other threads log and make child loggers, while the sink
// is attached, twice (a second login after a failed one). Before, the sink was
// pushed into sink lists that those threads were walking.
void check_enabling_while_threads_log() {
  ensure_loggers();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lines{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop, &lines, t] {
      const char* names[] = {"Engine", "AnonAwsAuth", "Stage1", "SkyCentral"};
      auto logger = named_logger(names[t]);
      for (uint64_t i = 0; !stop || i < 200; ++i) {
        logger->debug("line {} of thread {}", i, t);
        if (i % 64 == 0) get_child_logger(names[t], fmt::format("t{}_{}", t, i))->info("child {}", i);
        ++lines;
      }
    });
  }
  while (lines < 100) std::this_thread::yield();
  auto first = std::make_shared<AnonAwsAuthenticator>("alpha_race_1", std::nullopt);
  enable_alpha_logging(first);
  auto second = std::make_shared<AnonAwsAuthenticator>("alpha_race_2", std::nullopt);
  enable_alpha_logging(second);
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_EQ(shared_sinks().size(), 2u);
  EXPECT_EQ(named_logger("Engine")->sinks().size(), 2u);  // the console and the shared sink, as created
  EXPECT_TRUE(end_alpha_uploads(std::chrono::seconds(10)));
}

TEST(AlphaLogging, EnablingWhileOtherThreadsLogChangesNoSinkListTheyWalk) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_child(check_enabling_while_threads_log), ::testing::ExitedWithCode(0), "");
}

// Ending the uploads is for the end of the process: in a child process too.
void check_ending_uploads() {
  ensure_loggers();
  auto auth = std::make_shared<AnonAwsAuthenticator>("alpha_end", std::nullopt);
  auto sink = std::make_shared<alpha_sink_mt>(100, auth, std::chrono::hours(1));
  sink->set_level(spdlog::level::debug);
  auto logger = std::make_shared<spdlog::logger>("alpha_end_test", sink);
  logger->error("first");   // an upload now (dropped: not logged in)
  logger->error("second");  // waits an hour for the next
  ASSERT_TRUE(wait_for_alpha_uploads(1, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(end_alpha_uploads(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(alpha_uploads_finished(), 1u) << "the waiting lines were dropped, not sent";
  logger->error("third");  // no upload starts any more
  EXPECT_FALSE(wait_for_alpha_uploads(2, std::chrono::milliseconds(200)));
}

TEST(AlphaLogging, EndingUploadsDropsWaitingLinesAndJoinsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_child(check_ending_uploads), ::testing::ExitedWithCode(0), "");
}

// What a thread leaves to its exit (OpenSSL's per-thread cleanup among it) is
// ordered before the library's global cleanup only by a join. Here a login
// released while its upload is held ends on the upload thread, and marks that
// thread with a thread-local whose destructor runs slowly at the thread's exit.
std::atomic<bool> login_ended_on_another_thread{false};
std::atomic<bool> ending_thread_exited{false};
std::thread::id test_thread;

struct SlowExit {
  bool armed = false;
  ~SlowExit() {
    if (!armed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ending_thread_exited = true;
  }
};

class MarksTheThreadEndingTheLogin : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()) != "AnonAwsAuthenticator destructor complete") return;
    if (std::this_thread::get_id() == test_thread) return;
    thread_local SlowExit mark;
    mark.armed = true;
    login_ended_on_another_thread = true;
  }
  void flush_() override {}
};

void check_ending_waits_for_thread_exits() {
  ensure_loggers();
  test_thread = std::this_thread::get_id();
  // Before the login exists, so no thread logs through it while the sink is added.
  get_child_logger("AnonAwsAuth", "alpha_exit")->sinks().push_back(std::make_shared<MarksTheThreadEndingTheLogin>());
  ScriptedHttpServer storage;
  storage.set_default({.status = 200, .hold = true});
  DeploymentSettings d = CloudFake::instance().make_deployment();
  d.endpoints["s3"] = storage.url();
  auto auth = std::make_shared<AnonAwsAuthenticator>("alpha_exit", d);
  auth->login(AnonAwsCredentials(), YAML::Node());
  while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(auth->get_state(), LOGGED_IN);
  auto sink = std::make_shared<alpha_sink_mt>(100, auth, std::chrono::hours(1));
  auto logger = std::make_shared<spdlog::logger>("alpha_exit_test", sink);
  logger->error("an upload that outlives its login's last other handle");
  storage.wait_for_requests(1);
  auth.reset();  // the upload now holds the only one
  storage.release();
  EXPECT_TRUE(end_alpha_uploads(std::chrono::seconds(10)));
  EXPECT_TRUE(login_ended_on_another_thread) << "the login ended on the test's thread: nothing was checked";
  EXPECT_TRUE(ending_thread_exited) << "end_alpha_uploads returned while an upload thread was still exiting";
}

TEST(AlphaLogging, EndingUploadsReturnsOnceTheirThreadsHaveExited) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_child(check_ending_waits_for_thread_exits), ::testing::ExitedWithCode(0), "");
}

}  // namespace
