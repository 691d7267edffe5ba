// The remote log sink against moto: what is buffered, when it uploads, and
// the object it writes.
#include "server/engine/alpha_sink.h"

#include "common/loggers.h"
#include "server/engine/anon_aws_authenticator.h"
#include "support/cloud_fake.h"
#include "support/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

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
  std::shared_ptr<spdlog::logger> make_logger() {
    sink = std::make_shared<alpha_sink_mt>(100, auth);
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
  // The refused call attached the sink to the loggers before the missing name; start from a clean count.
  size_t before = named_logger("Engine")->sinks().size();
  enable_alpha_logging(auth);
  EXPECT_TRUE(alpha_logs_enabled());
  EXPECT_EQ(named_logger("Engine")->sinks().size(), before + 1);
  EXPECT_EQ(named_logger("Stage3Writer")->sinks().size(), named_logger("Engine")->sinks().size());
  // The authenticator's own logger carries the sink too; the sink must not keep
  // it alive, or its initialisation thread would still run when the process exits.
  EXPECT_EQ(named_logger("AnonAwsAuth_alpha_enable")->sinks().size(), named_logger("Engine")->sinks().size());
  std::weak_ptr<AnonAwsAuthenticator> watched = auth;
  auth.reset();
  EXPECT_TRUE(watched.expired());
}

void check_enabling_in_child() {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    check_enabling();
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
  EXPECT_EXIT(check_enabling_in_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
