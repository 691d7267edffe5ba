/*
 * Pins down what the job records promise to the rest of the engine: enum values and names, option
 * checks and derived sizes, the database form, progress resets and transfer figures. The JobParams
 * cases build their input from in-memory archive records, whose links are plain text here. Failing
 * options are tried in tables, with a fragment of the expected message for each row. The last test
 * creates the process-wide configuration and removes it again.
 */
#include "server/engine/engine.h"

#include "common/config.h"
#include "records/sdc_metadata.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The part of the link after the last slash is the file name that prepare checks. Callers that put
// two files in one job give them different start times, which fixes their order in the set.
std::shared_ptr<OpenDataArchiveFile> archive_file(const std::string& name, double tbin, double cf = 1000.0,
                                                  double start = 0.0) {
  auto f = std::make_shared<OpenDataArchiveFile>();
  f->downlink_link = "https://archive.example/data/" + name;
  f->md5_sum = "0123456789abcdef0123456789abcdef";
  f->object = "OBJ";
  f->tbin = tbin;
  f->center_frequency = cf;
  f->start_utc = start;
  return f;
}

// The result is not prepared: its uuid and collection id stay empty until the test calls prepare.
JobParams params_with(std::initializer_list<std::shared_ptr<OpenDataArchiveFile>> files) {
  JobParams p;
  for (const auto& f : files) p.files.insert(f);
  return p;
}

TEST(JobRecordNames, ValuesAndNames) {
  // The numbers are spelled out so that renumbering an enumerator fails here. A value without a
  // name keeps its number, so -3 gives "UNKNOWN--3", a hyphen followed by the minus sign.
  const std::vector<std::pair<int, std::string>> states = {
      {0, "NOT_STARTED"}, {1, "IDLE"},  {2, "RUNNING"}, {3, "FAILED"},
      {4, "STOPPED"},     {5, "COMPLETED"}, {6, "PREVENT_DAV_DOWNLOADS"},
      {7, "THROTTLE_DAV_DOWNLOADS"}, {8, "LOW_DISK_SPACE"}, {9, "UNKNOWN-9"}, {-3, "UNKNOWN--3"}};
  for (const auto& [v, name] : states) EXPECT_EQ(job_state_name(static_cast<JobState>(v)), name) << v;

  const std::vector<std::pair<int, std::string>> stages = {
      {0, "DOWNLOAD"}, {1, "VERIFY_MD5"}, {2, "PREP"}, {3, "ONE"},
      {4, "TWO"},      {5, "THREE"},      {6, "FINALIZE"}, {7, "UNKNOWN-7"}};
  for (const auto& [v, name] : stages) EXPECT_EQ(job_stage_name(static_cast<JobStage>(v)), name) << v;

  // Unlike states and stages, an unnamed stop reason gives a plain "UNKNOWN" without its number.
  const std::vector<std::pair<int, std::string>> reasons = {
      {0, "CONTINUE"}, {1, "LOW_DISK_SPACE"}, {2, "USER_REQUEST"}, {3, "ENGINE_DESTRUCT"},
      {4, "PREVENT_SWITCH"}, {5, "THROTTLE_SWITCH"}, {6, "UNKNOWN"}};
  for (const auto& [v, name] : reasons) EXPECT_EQ(stop_reason_name(static_cast<StopReason>(v)), name) << v;

  // The values have gaps: 0 and 5 belong to no state and share the name of -1.
  const std::vector<std::pair<int, std::string>> downloads = {
      {-1, "UNKNOWN"}, {1, "SUCCESS"}, {2, "SIZE_MISMATCH"}, {3, "MD5_MISMATCH"},
      {4, "CURL_ERROR"}, {6, "HTTP_ERROR"}, {0, "UNKNOWN"}, {5, "UNKNOWN"}};
  for (const auto& [v, name] : downloads) {
    EXPECT_EQ(download_file_state_name(static_cast<DownloadFileState>(v)), name) << v;
  }
  EXPECT_EQ(kNoCheckpoint, -2147483648LL);
}

TEST(JobParamsTest, DefaultsAndPrepare) {
  JobParams p;
  EXPECT_FALSE(p.swap_iq);
  EXPECT_FALSE(p.inv_chan_order);
  EXPECT_FALSE(p.download_only);
  EXPECT_FALSE(p.force_clean);
  EXPECT_FLOAT_EQ(p.desired_bin_size, 10.0f);
  EXPECT_EQ(p.limit_num_ffts, 0);
  EXPECT_TRUE(p.uuid.empty());
  EXPECT_TRUE(p.collection_id.empty());

  p = params_with({archive_file("a.0000.raw", 1.0 / 3e6), archive_file("a.0001.raw", 1.0 / 3e6, 1000.0, 10.0)});
  p.prepare();
  EXPECT_EQ(p.uuid.size(), 36u);
  EXPECT_EQ(p.collection_id.size(), 32u);
  // 3e6 / 10 = 300000 -> 2^19
  EXPECT_EQ(p.nfft(), uint64_t{1} << 19);
  const auto& d = p.sdc_metadata();
  EXPECT_EQ(d->basename, p.collection_id);
  EXPECT_EQ(d->nfft, uint64_t{1} << 19);
  // The overlap is half the transform: 2^18 = 262144 of 524288 points.
  EXPECT_EQ(d->overlap, uint64_t{1} << 18);
  EXPECT_EQ(d->version, "2.4.0");
  EXPECT_EQ(static_cast<int>(d->provider), -1);
  // One bin is 3e6 / 524288, about 5.72 Hz, and 1024 of them make a grid step of 5859.375 Hz.
  EXPECT_DOUBLE_EQ(d->gridHz, 3e6 / (1 << 19) * 1024);
  EXPECT_EQ(&p.sdc_metadata(), &p.sdc);  // the holder itself, made once
  // A copy is needed because the next prepare overwrites the uuid. Ids read before a repeated
  // prepare no longer match the job.
  const std::string first_uuid = p.uuid;
  p.prepare();
  EXPECT_NE(p.uuid, first_uuid);
}

TEST(JobParamsTest, PrepareRefusesUnusableOptions) {
  const double rate = 3e6;
  struct Case {
    const char* what;
    float bin;
    double tbin2;  // tbin of the second file
    std::string error;
  };
  // The NaN row matters because NaN compares false with everything, so a plain "bin <= 0" test
  // would let it through. The "just too fine" row asks for about 0.089 Hz, which at 3 MHz takes
  // 2^25 points. The last row differs from the first file's rate by just 1 Hz.
  const std::vector<Case> cases = {
      {"zero bin", 0.0f, 1 / rate, "Frequency resolution 0 Hz is not a positive number"},
      {"negative bin", -5.0f, 1 / rate, "Frequency resolution -5 Hz is not a positive number"},
      {"NaN bin", std::numeric_limits<float>::quiet_NaN(), 1 / rate, "is not a positive number"},
      {"infinite bin", std::numeric_limits<float>::infinity(), 1 / rate, "is not a positive number"},
      {"tiny bin", 1e-30f, 1 / rate, "is too fine: it must be above"},
      {"just too fine", static_cast<float>(rate / (1 << 24) / 2), 1 / rate, "is too fine"},
      {"bin above the rate", 4e6f, 1 / rate, "the largest usable bin size is 3000000 Hz"},
      {"zero tbin", 10.0f, 0.0, "has no usable time per sample (tbin 0)"},
      {"negative tbin", 10.0f, -1.0, "has no usable time per sample (tbin -1)"},
      {"other rate", 10.0f, 1 / (rate + 1.0), "Sample rate is inconsistent!"},
  };
  for (const auto& c : cases) {
    // The first file is good in each row, so a bad tbin is found only if prepare looks past the
    // first file.
    JobParams p = params_with({archive_file("a.0000.raw", 1 / rate), archive_file("a.0001.raw", c.tbin2, 1000.0, 10)});
    p.desired_bin_size = c.bin;
    try {
      p.prepare();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // The coarsest and finest accepted bins.
  JobParams p = params_with({archive_file("a.0000.raw", 1 / rate)});
  // A bin as wide as the sample rate gives a ratio of 1, yet the transform has 2 points, the
  // smallest size.
  p.desired_bin_size = static_cast<float>(rate);
  EXPECT_EQ(p.nfft(), 2u);
  // About 0.358 Hz, a ratio of 2^23. Only the upper limit is checked, not the exact power of two.
  p.desired_bin_size = static_cast<float>(rate / (1 << 23));
  EXPECT_LE(p.nfft(), kMaxNfft);
}

TEST(JobParamsTest, LinksMustEndInPlainFileNames) {
  for (const std::string& link : std::vector<std::string>{"https://h/d/", "https://h/d/..", "https://h/d/.", "https://h/a b",
                                 std::string("https://h/x\0y", 13)}) {
    JobParams p;
    auto f = archive_file("x", 1 / 3e6);
    f->downlink_link = link;
    p.files.insert(f);
    try {
      p.prepare();
      ADD_FAILURE() << link << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("does not end in a usable file name"), std::string::npos) << e.what();
    }
  }
}

TEST(JobParamsTest, DynamoForm) {
  // The later file is inserted first, so the order checked below cannot come from insertion.
  JobParams p = params_with({archive_file("b.raw", 1 / 3e6, 1000.0, 5), archive_file("a.raw", 1 / 3e6, 1000.0, 1)});
  p.prepare();
  const AttributeValue v = p.toDynamo();
  ASSERT_EQ(v.kind(), AttributeKind::M);
  const auto& m = v.get_m();
  // Nine entries: the bin size, the FFT limit, the uuid, five switches and the file list. The
  // collection id is not among them.
  EXPECT_EQ(m.size(), 9u);
  EXPECT_EQ(m.at("desired_bin_size").kind(), AttributeKind::N);
  // Numbers travel as text in DynamoDB, so the exact digits matter; the float is written with six
  // decimals.
  EXPECT_EQ(m.at("desired_bin_size").get_n(), "10.000000");
  EXPECT_EQ(m.at("limit_num_ffts").get_n(), "0");
  EXPECT_EQ(m.at("uuid").get_s(), p.uuid);
  for (const char* b : {"swap_iq", "inv_chan_order", "enable_iq", "download_only", "force_clean"}) {
    EXPECT_EQ(m.at(b).kind(), AttributeKind::BOOL) << b;
  }
  const auto& files = m.at("files").get_l();
  ASSERT_EQ(files.size(), 2u);
  // set order: start time
  EXPECT_EQ(files[0].get_m().at("download_link").get_s(), "https://archive.example/data/a.raw");
  EXPECT_EQ(files[1].get_m().at("download_link").get_s(), "https://archive.example/data/b.raw");
  EXPECT_EQ(files[0].get_m().size(), 2u);
}

TEST(EngineProgressTest, StageStateAndReset) {
  ensure_loggers();
  EngineProgress p(nullptr);
  p.set_stage(JobStage::TWO);
  p.set_state(JobState::RUNNING);
  EXPECT_EQ(p.stage_state(JobStage::TWO), JobState::RUNNING);
  // Only the current stage reports the job's state. Others read IDLE, even ONE, which comes before
  // TWO.
  EXPECT_EQ(p.stage_state(JobStage::ONE), JobState::IDLE);
  p.set_state(JobState::FAILED);
  EXPECT_EQ(p.stage_state(JobStage::TWO), JobState::FAILED);
  EXPECT_EQ(p.stage_state(JobStage::THREE), JobState::IDLE);

  // These lines give each checked field a value other than its default, so that a reset which
  // skips one is noticed.
  p.set_error_msg("boom");
  p.two_progress.progress = 50;
  p.prep_progress.file_index = 3;
  p.active_transfers.push_back(std::make_unique<ActiveTransfer>());
  p.active_transfers.back()->rate = 5.0;
  p.results.emplace_back(DownloadRequest{"u", "p", 1, "m", 1});
  EXPECT_DOUBLE_EQ(p.total_download_rate(), 5.0);
  p.reset();
  EXPECT_EQ(p.state.load(), JobState::NOT_STARTED);
  EXPECT_EQ(p.stage.load(), JobStage::DOWNLOAD);
  EXPECT_EQ(p.error_msg_copy(), "");
  EXPECT_EQ(p.two_progress.progress.load(), 0.0);
  EXPECT_EQ(p.prep_progress.file_index.load(), -1);  // before the first header
  EXPECT_TRUE(p.active_transfers.empty());
  EXPECT_TRUE(p.results.empty());
  EXPECT_DOUBLE_EQ(p.total_download_rate(), 0.0);
}

TEST(DownloadRecordsTest, ResultFromRequestAndFirstStats) {
  DownloadRequest req{"https://h/f.raw", "/d/f.raw", 1234, "abc", 2};
  DownloadResult r(req);
  EXPECT_EQ(r.url, req.url);
  EXPECT_EQ(r.path, req.path);
  EXPECT_EQ(r.expected_size, 1234u);
  EXPECT_EQ(r.file_number, 2);
  EXPECT_EQ(r.curl_code, 0);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_DOUBLE_EQ(r.percent, 100.0);
  EXPECT_DOUBLE_EQ(r.md5_progress, 0.0);
  EXPECT_FALSE(r.md5_task.valid());
  EXPECT_EQ(r.state, DownloadFileState::UNKNOWN);

  ActiveTransfer t(req);
  // With no time passed, elapsed is raised to 1e-6 s, which keeps the rate's divisor above zero.
  // An eta of -1 means there is no estimate yet.
  t.last_update = t.start_time;
  t.update_stats();
  EXPECT_DOUBLE_EQ(t.elapsed.load(), 1e-6);
  EXPECT_DOUBLE_EQ(t.rate.load(), 0.0);
  EXPECT_DOUBLE_EQ(t.eta.load(), -1.0);
  EXPECT_DOUBLE_EQ(t.percent.load(), 0.0);

  t.dl_total = 1000;
  t.dl_now = 250;
  // Moving the time stamp by hand gives exact figures without waiting: 250 bytes in 2 s are 125
  // bytes/s, the remaining 750 bytes need 6 s, and 250 of 1000 is 25 percent.
  t.last_update = t.start_time + std::chrono::seconds(2);
  t.update_stats();
  EXPECT_DOUBLE_EQ(t.elapsed.load(), 2.0);
  EXPECT_DOUBLE_EQ(t.rate.load(), 125.0);
  EXPECT_DOUBLE_EQ(t.eta.load(), 6.0);
  EXPECT_DOUBLE_EQ(t.percent.load(), 25.0);
}

TEST(EngineTest, StopWithoutStageOnlyStoresTheReason) {
  ensure_loggers();
  Config::create_instance();
  {
    // The inner scope destroys the engine before the configuration is reset below.
    Engine e(nullptr);
    EXPECT_FALSE(e.is_running());
    e.request_stop(StopReason::USER_REQUEST);
    EXPECT_EQ(e.stop_reason.load(), StopReason::USER_REQUEST);
    // A later request replaces the earlier reason, so the last one counts.
    e.request_stop(StopReason::LOW_DISK_SPACE);
    EXPECT_EQ(e.stop_reason.load(), StopReason::LOW_DISK_SPACE);
  }
  // Leaves no configuration behind, so a later test has to create its own.
  Config::reset();
}

}  // namespace
