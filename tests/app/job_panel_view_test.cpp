/*
 * Checks the job panel at two levels: the text it composes and the controls it draws. The text
 * tests fill an EngineProgress by hand, pass it through job_status_lines and compare the returned
 * lines, so no engine or window is involved. The frame tests draw the panel in a headless Dear
 * ImGui window, press items by ID and look at popups, the engine's flags and the parameters
 * afterwards. Time-dependent texts are compared by prefix, because the code under test reads the
 * clock itself. In both fixtures the state carries over from one call to the next within a test,
 * so the order of steps matters.
 */
#include "app/job_panel_view.h"

#include "common/config.h"
#include "gui_actions.h"
#include "server/engine/engine.h"
#include "support/test_support.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Style = JobStatusLine::Style;

// The second argument is the spinner character, and only RUNNING hands it back as its glyph. The
// value 42 matches none of the named states and must still give a visible icon, a red "?", rather
// than an empty one.
TEST(JobPanel, StageStatusIcons) {
  struct Case {
    JobState state;
    std::string glyph;
    Rgba colour;
  };
  const Case cases[] = {
      {JobState::NOT_STARTED, "\uF28B", kStatusBlue},
      {JobState::IDLE, "\uF068", kStatusBlue},
      {JobState::RUNNING, "/", kStatusGreen},
      {JobState::FAILED, "\uF714", kStatusRed},
      {JobState::STOPPED, "\uF619", kStatusBlue},
      {JobState::COMPLETED, "\uF091", kStatusBlue},
      {JobState::PREVENT_DAV_DOWNLOADS, "\uF06D", kStatusRed},
      {JobState::THROTTLE_DAV_DOWNLOADS, "\uF134", kStatusRed},
      {JobState::LOW_DISK_SPACE, "\uF071", kStatusRed},
      {static_cast<JobState>(42), "?", kStatusRed},
  };
  for (const auto& c : cases) {
    StatusIcon icon = stage_status_icon(c.state, '/');
    EXPECT_EQ(icon.glyph, c.glyph) << static_cast<int>(c.state);
    EXPECT_EQ(icon.colour, c.colour) << static_cast<int>(c.state);
  }
}

TEST(JobPanel, FrequencyResolutionMustBePositive) {
  struct Case {
    float bin_size;
    bool refused;
  };
  // NaN compares false with every number, so a plain "<= 0" check would let it through; infinity
  // is greater than 0 and is refused all the same. The smallest accepted value here, 0.001, shows
  // that there is no lower limit of 1 Hz.
  const Case cases[] = {
      {10.0f, false}, {0.001f, false}, {0.0f, true}, {-3.0f, true},
      {std::numeric_limits<float>::quiet_NaN(), true}, {std::numeric_limits<float>::infinity(), true},
  };
  for (const auto& c : cases) {
    JobParams params;
    params.desired_bin_size = c.bin_size;
    EXPECT_EQ(check_job_options(params), c.refused ? "Frequency Resolution (Hz) must be a number greater than 0." : "")
        << c.bin_size;
  }
}

// A progress block filled by hand, as the job thread and the download step
// would leave it.
class JobStatusLines : public ::testing::Test {
 protected:
  // Also called directly by EndStates, to replace the progress block between its cases. It does
  // not touch texts_, so a caller that needs empty stage texts has to clear them itself.
  void SetUp() override {
    ensure_loggers();
    progress_ = std::make_unique<EngineProgress>(nullptr);
    progress_->collection_id = "0123456789abcdef0123456789abcdef";
    progress_->prep_dir = "/data/prep";
    progress_->public_dir = "/data/public";
    for (int i = 0; i < 3; ++i) {
      auto file = std::make_shared<OpenDataArchiveFile>();
      file->id = i;
      file->downlink_link = "https://example.invalid/blc00_guppi_" + std::to_string(i) + ".raw";
      progress_->job_params.files.insert(file);
    }
    progress_->file_count = 3;
  }

  // Not a pure read: the call refreshes durations in progress_ while a job runs, and updates the
  // stage texts kept in texts_. The spinner is fixed to '|', so the row of a running stage begins
  // with " | ".
  std::vector<JobStatusLine> lines() { return job_status_lines(*progress_, "/data", texts_, '|', chat_link_); }
  // The line that begins with `prefix`, or an empty one.
  JobStatusLine line(const std::string& prefix) {
    // Each lookup composes all lines again, so it shows the progress as it is now, and the first
    // match wins. A missing prefix records a failure but lets the test go on with an empty line.
    for (const auto& l : lines()) {
      if (l.text.rfind(prefix, 0) == 0) return l;
    }
    ADD_FAILURE() << "no line begins with \"" << prefix << '"';
    return {};
  }
  void add_result(int64_t file_number, double md5_progress, bool matches) {
    DownloadResult result;
    result.file_number = file_number;
    result.md5_progress = md5_progress;
    result.expected_md5 = "aa";
    // The computed sum exists only once the check has reached 100 percent. Below that it stays
    // empty and `matches` has no effect, as in add_result(2, 1, false).
    result.computed_md5 = md5_progress >= 100 ? (matches ? "aa" : "bb") : "";
    progress_->results.push_back(std::move(result));
  }

  std::unique_ptr<EngineProgress> progress_;
  JobStatusTexts texts_;
  std::string chat_link_ = "https://chat.invalid/invite x";  // the deployment's; the space must not end the link
};

TEST_F(JobStatusLines, NotStartedShowsOnlyTheOutputDirectory) {
  auto shown = lines();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Output Directory: /data");
  EXPECT_EQ(shown[1].text, "No job started");
}

TEST_F(JobStatusLines, DownloadingWithATransfer) {
  progress_->state = JobState::RUNNING;
  progress_->stage = JobStage::DOWNLOAD;
  // 3661 s is 1 h 1 min 1 s. The expected text stops at "01:01:0", which leaves the last digit
  // free for the seconds that pass before the lines are composed.
  progress_->start_time = seconds_since(0) - 3661;
  add_result(1, 100, true);
  auto transfer = std::make_unique<ActiveTransfer>();
  transfer->file_number = 2;
  transfer->dl_total = 4000;
  transfer->dl_now = 1000;
  // Measured from the transfer's own start time, not from the clock, so rate and ETA are exact:
  // 1000 bytes in 10 s are 100 B/s or 800 bps, and the remaining 3000 bytes take 30 s.
  transfer->last_update = transfer->start_time + std::chrono::seconds(10);  // 100 B/s, 30 s left
  progress_->active_transfers.push_back(std::move(transfer));

  auto shown = lines();
  // Must be fatal: the checks below index up to shown[11], and reading past the end of a vector is
  // undefined behaviour.
  ASSERT_GE(shown.size(), 12u);
  EXPECT_EQ(shown[0].text, "Prep Directory: /data/prep");
  EXPECT_EQ(shown[1].text, "Public Directory: /data/public");
  EXPECT_EQ(shown[2].text, "Collection ID: 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(shown[3].text, " | Download: 25.000% (file 2 of 3) 800 bps ETA 30s");
  EXPECT_EQ(shown[3].colour, kStatusGreen);
  // One mark per file of the job: a tick for the verified file and a dot for each of the two that
  // have no result yet.
  EXPECT_EQ(shown[4].text, " |  Verify MD5: \uF00C..");
  EXPECT_EQ(shown[5].text, " \uF068 Prep: ");  // not reached yet
  EXPECT_EQ(shown[5].colour, kStatusBlue);
  EXPECT_EQ(shown[6].text, " \uF068 Stage 1: ");
  EXPECT_EQ(shown[9].text, " \uF068 Finalize: ");
  EXPECT_GE(progress_->duration.load(), 3661);  // refreshed while running
  EXPECT_EQ(shown[10].text.rfind("Total Time: 01:01:0", 0), 0u) << shown[10].text;
  EXPECT_EQ(shown[11].text, "Job running!");
}

TEST_F(JobStatusLines, DownloadCountWithoutTransfers) {
  progress_->state = JobState::RUNNING;
  add_result(1, 100, true);
  add_result(2, 1, false);
  // A result counts as downloaded even while its MD5 check is still at 1 percent. That check shows
  // in the row below as the spinner, between the tick of the first file and the dot of the third.
  EXPECT_EQ(line(" | Download:").text, " | Download: 2 of 3 files downloaded");
  JobStatusLine md5 = line(" |  Verify MD5:");
  EXPECT_EQ(md5.text, " |  Verify MD5: \uF00C|.");
  EXPECT_EQ(md5.colour, kStatusGreen);
}

// Stage one with a PREP total of 0 has no percent to show.
TEST_F(JobStatusLines, StageOneBeforeItsTotalIsKnown) {
  progress_->state = JobState::RUNNING;
  progress_->stage = JobStage::ONE;
  // The index counts from 0 and the row from 1, so 2 reads "file 3 of 3".
  progress_->prep_progress.file_index = 2;
  progress_->one_progress.start_time = seconds_since(0) - 60;
  EXPECT_EQ(line(" \uF068 Prep:").text, " \uF068 Prep: file 3 of 3");
  JobStatusLine stage1 = line(" | Stage 1:");
  EXPECT_EQ(stage1.text.rfind(" | Stage 1: N/A. 0 checkpoints. 00:01:0", 0), 0u) << stage1.text;
  EXPECT_EQ(stage1.text.substr(stage1.text.size() - 6), " T-N/A");
  EXPECT_GE(progress_->one_progress.elapsed.load(), 60);

  // Stage one's progress is measured against PREP's total: 250 of 1000 is 25 percent. About 60 s
  // for a quarter leaves 60 x 750 / 250 = 180 s, hence "T-00:03:0". Each second of delay adds
  // three to that estimate, so this prefix has less slack than the elapsed time.
  progress_->prep_progress.total = 1000.0;
  progress_->one_progress.progress = 250.0;
  stage1 = line(" | Stage 1:");
  EXPECT_EQ(stage1.text.rfind(" | Stage 1: 25.00000%. 0 checkpoints. 00:01:0", 0), 0u) << stage1.text;
  EXPECT_NE(stage1.text.find(" T-00:03:0"), std::string::npos) << stage1.text;
}

TEST_F(JobStatusLines, EndStates) {
  struct Case {
    JobState state;
    JobStage stage;
    std::string stage_line;  // the line of the stage the job ended in
    std::vector<JobStatusLine> closing;
  };
  const Case cases[] = {
      {JobState::FAILED, JobStage::TWO, " \uF714 Stage 2: 40.00000%. 7 checkpoints. 00:01:40 T-00:02:30",
       {{Style::Plain, "Job failed!"}, {Style::Markdown, "**Job failed**: disk error"}}},
      {JobState::STOPPED, JobStage::THREE, " \uF619 Stage 3: 40.00000%. 7 checkpoints. 00:01:40 T-00:02:30",
       {{Style::Plain, "Job stopped!"}}},
      {JobState::COMPLETED, JobStage::FINALIZE, " \uF091 Finalize: file 3 of 3. 00:00:05",
       {{Style::Plain, "Job complete!"}}},
      {JobState::PREVENT_DAV_DOWNLOADS, JobStage::DOWNLOAD, " \uF06D Download: 0 of 3 files downloaded",
       {{Style::Markdown,
         "Bad news... no more downloads! Skyvane had to hit the stop button. Please follow the "
         "[skyvane Discord channel](https://chat.invalid/invite%20x) for more details."}}},
      {JobState::THROTTLE_DAV_DOWNLOADS, JobStage::DOWNLOAD, " \uF134 Download: 0 of 3 files downloaded",
       {{Style::Wrapped, "Sorry, we're at the maximum number of concurrent downloads. Please try again later."}}},
      {JobState::LOW_DISK_SPACE, JobStage::ONE, " \uF071 Stage 1: 40.00000%. 7 checkpoints. 00:01:40 T-00:02:30",
       {{Style::Wrapped,
         "Sorry, you're running out of disk space. Please look at Tools -> View/Edit Configuration to check the "
         "status of your active local backend, and the Min Disk Space setting."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(job_state_name(c.state));
    // All cases share one fixture, so the progress block is rebuilt and the texts cleared here;
    // otherwise a case could find a stage line that an earlier one had filled.
    SetUp();
    texts_ = {};
    progress_->state = c.state;
    progress_->stage = c.stage;
    progress_->error_msg = "**Job failed**: disk error";
    progress_->duration = 125;
    progress_->prep_progress.total = 250.0;
    for (StageProgress* record : {&progress_->one_progress, &progress_->two_progress, &progress_->three_progress}) {
      // Stage one holds an amount, 100 of the PREP total 250, while stages two and three hold a
      // percentage; all three come to 40 percent. With 100 s elapsed, the rest takes 100 x 60 / 40
      // = 150 s, shown as 00:02:30.
      record->progress = record == &progress_->one_progress ? 100.0 : 40.0;
      record->count = 7;
      record->elapsed = 100;
    }
    progress_->finalize_progress.file_index = 2;
    progress_->finalize_progress.file_count = 3;
    progress_->finalize_progress.elapsed = 5;

    auto shown = lines();
    bool found = false;
    for (const auto& l : shown) {
      if (l.text == c.stage_line) {
        found = true;
        EXPECT_EQ(l.colour, stage_status_icon(c.state, '|').colour);
      }
    }
    EXPECT_TRUE(found) << "missing " << c.stage_line;
    EXPECT_EQ(line("Total Time:").text, "Total Time: 00:02:05");  // not refreshed after the end
    // The closing lines are compared from the end, and the subtraction below is unsigned: with
    // fewer lines than expected it would wrap round to a huge index. Since error_msg is set in
    // every case, this also shows that only FAILED prints it.
    ASSERT_GE(shown.size(), c.closing.size());
    for (std::size_t i = 0; i < c.closing.size(); ++i) {
      const JobStatusLine& got = shown[shown.size() - c.closing.size() + i];
      EXPECT_EQ(got.style, c.closing[i].style);
      EXPECT_EQ(got.text, c.closing[i].text);
    }
  }
}

// A finished job's lines stay filled; the next job's rows start empty, also
// after a job that was stopped half-way.
TEST_F(JobStatusLines, StageTextsBelongToTheirJob) {
  progress_->job_params.uuid = "job-1";
  progress_->state = JobState::COMPLETED;
  progress_->stage = JobStage::FINALIZE;
  progress_->two_progress.progress = 100.0;
  // Called for its effect on texts_, which keeps the text of stage two for later calls.
  lines();
  const std::string stage2 = texts_.stage2;
  EXPECT_EQ(stage2.rfind("100.00000%.", 0), 0u) << stage2;
  EXPECT_EQ(line(" \uF068 Stage 2:").text, " \uF068 Stage 2: " + stage2);  // still job 1

  // texts_ is carried over uncleared, so job_status_lines itself has to drop the old job's texts
  // once the progress is reset and the uuid is new.
  progress_->reset();
  progress_->job_params.uuid = "job-2";
  progress_->state = JobState::RUNNING;
  for (const char* row : {" \uF068 Prep: ", " \uF068 Stage 1: ", " \uF068 Stage 2: ", " \uF068 Stage 3: ",
                          " \uF068 Finalize: "}) {
    // The lookup matches by prefix, while the comparison demands equality: nothing may follow the
    // row's label.
    EXPECT_EQ(line(row).text, row);
  }
  progress_->stage = JobStage::ONE;
  progress_->state = JobState::STOPPED;
  lines();
  progress_->reset();
  progress_->job_params.uuid = "job-3";
  progress_->state = JobState::RUNNING;
  EXPECT_EQ(line(" \uF068 Stage 1: ").text, " \uF068 Stage 1: ");
}

// Without a chat link the sentence that would point there is left out.
TEST_F(JobStatusLines, PreventDownloadsWithoutAChatLink) {
  chat_link_.clear();
  progress_->state = JobState::PREVENT_DAV_DOWNLOADS;
  EXPECT_EQ(lines().back().text, "Bad news... no more downloads! Skyvane had to hit the stop button.");
}

// A failure's own message is shown as text: its markup characters are escaped.
TEST_F(JobStatusLines, FailureCauseFollowsTheErrorText) {
  progress_->state = JobState::FAILED;
  progress_->stage = JobStage::PREP;
  progress_->error_msg = "An error occurred.";
  progress_->error_cause = "Failed to read [x](y) in *prep*";
  // The general text goes through as Markdown, while the cause is escaped. The cause comes last,
  // so the three lines are counted from the end.
  const auto shown = lines();
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[shown.size() - 3].text, "Job failed!");
  EXPECT_EQ(shown[shown.size() - 2].text, "An error occurred.");
  EXPECT_EQ(shown.back().style, Style::Markdown);
  EXPECT_EQ(shown.back().text, "Failed to read \\[x\\]\\(y\\) in \\*prep\\*");
}

TEST_F(JobStatusLines, FailedWithoutErrorTextEndsWithItsState) {
  progress_->state = JobState::FAILED;
  progress_->stage = JobStage::PREP;
  auto shown = lines();
  EXPECT_EQ(shown.back().text, "Job failed!");
}

// Every state drawn in a window: the panel's Begin/End pairs balance.
class JobPanelFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    Config::reset();
    Config::create_instance();
    engine_ = std::make_unique<Engine>(nullptr);
    // StatusInEveryState draws a Markdown heading. A heading font left by an earlier test would
    // belong to a context that no longer exists.
    forget_markdown_fonts();
  }
  void TearDown() override {
    // The engine goes first, while the configuration it was created under still exists.
    engine_.reset();
    Config::reset();
  }

  JobStartContext context(std::function<bool()> start) {
    // Drawing the controls writes into params_, which is how the tests see a pressed checkbox. The
    // last callback only counts, so they can also tell how often a new size was asked for.
    return JobStartContext{.params = params_,
                           .selection_mutex = selection_mutex_,
                           .next_collection = files_,
                           .local_backend_enabled = backend_enabled_,
                           .start = std::move(start),
                           .update_collection_size = [this] { ++size_updates_; }};
  }
  void draw_controls(const std::function<bool()>& start) {
    gui_.window_frame([&] { draw_job_controls(controls_, context(start)); });
  }
  void press_start(const std::function<bool()>& start) {
    // The window has to be drawn once before its items can be found by ID. The press then takes
    // effect in the next frame, and one more frame draws the popup it opened.
    draw_controls(start);
    ASSERT_TRUE(press_item(kTestWindow, controls_.start_label.c_str()));
    draw_controls(start);
    draw_controls(start);
  }

  HeadlessGui gui_{kLargeDisplay};
  std::unique_ptr<Engine> engine_;
  JobParams params_;
  std::mutex selection_mutex_;
  ODAFileSet files_;
  bool backend_enabled_ = true;
  JobControlsState controls_;
  int size_updates_ = 0;
};

TEST_F(JobPanelFrames, StatusInEveryState) {
  JobStatusTexts texts;
  for (int s = 0; s <= 8; ++s) {
    engine_->progress.state = static_cast<JobState>(s);
    engine_->progress.error_msg = "# Failed\nA *Markdown* text";
    // There is nothing to compare: an unbalanced Begin/End pair trips Dear ImGui's own checks. The
    // second frame runs with whatever the first one left behind.
    for (int i = 0; i < 2; ++i) gui_.window_frame([&] { draw_job_status(*engine_, "/data", texts); });
  }
}

TEST_F(JobPanelFrames, AbortChoices) {
  JobStatusTexts texts;
  auto draw = [&] { gui_.window_frame([&] { draw_job_status(*engine_, "/data", texts); }); };
  engine_->progress.state = JobState::RUNNING;
  engine_->running = true;  // as Engine::start leaves it
  draw();
  ASSERT_TRUE(press_item(kTestWindow, "Abort"));
  draw();
  draw();
  ASSERT_TRUE(popup_open("Abort?"));
  ASSERT_TRUE(press_item("Abort?", "Don't Abort"));
  draw();
  draw();
  EXPECT_FALSE(popup_open("Abort?"));
  EXPECT_EQ(engine_->stop_reason.load(), StopReason::CONTINUE);

  ASSERT_TRUE(press_item(kTestWindow, "Abort"));
  draw();
  draw();
  ASSERT_TRUE(press_item("Abort?", "Request Stop"));
  draw();
  draw();
  EXPECT_FALSE(popup_open("Abort?"));
  // Request Stop only records the reason. `running` stays true, so the Abort button is still there
  // to be pressed again below.
  EXPECT_EQ(engine_->stop_reason.load(), StopReason::USER_REQUEST);

  // The job ends while the dialog is open: the dialog goes with it.
  ASSERT_TRUE(press_item(kTestWindow, "Abort"));
  draw();
  draw();
  ASSERT_TRUE(popup_open("Abort?"));
  // The state remains RUNNING; clearing this flag alone has to close the dialog.
  engine_->running = false;
  draw();
  draw();
  EXPECT_FALSE(popup_open("Abort?"));
}

TEST_F(JobPanelFrames, StartRefusals) {
  int starts = 0;
  auto counting_start = [&] {
    ++starts;
    return true;
  };
  struct Case {
    const char* name;
    bool backend_enabled;
    bool with_files;
    float bin_size;
    std::function<bool()> start;
    const char* popup;
    std::string refusal;
  };
  // Each case breaks one condition and keeps the others valid. The popups about the backend, the
  // files and another running job say everything in their title, so `refusal` stays empty; "Job
  // not started" needs it for the reason, which is either the option check's text or the message
  // of the engine's exception.
  const Case cases[] = {
      {"backend disabled, files selected", false, true, 10.0f, counting_start, "Local backend missing", ""},
      {"no files", true, false, 10.0f, counting_start, "No files selected", ""},
      {"resolution 0", true, true, 0.0f, counting_start, "Job not started",
       "Frequency Resolution (Hz) must be a number greater than 0."},
      {"another job runs", true, true, 10.0f, [] { return false; }, "Cannot start.", ""},
      {"the engine refuses the options", true, true, 10.0f,
       []() -> bool { throw std::runtime_error("Sample rate is inconsistent!"); }, "Job not started",
       "Sample rate is inconsistent!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A popup left by the previous case would still count as open, and two cases expect the same
    // title, so a leftover could satisfy the wrong one.
    ImGui::ClosePopupsOverWindow(nullptr, false);
    backend_enabled_ = c.backend_enabled;
    files_.clear();
    if (c.with_files) files_.insert(std::make_shared<OpenDataArchiveFile>());
    params_.desired_bin_size = c.bin_size;
    press_start(c.start);
    EXPECT_TRUE(popup_open(c.popup));
    EXPECT_EQ(controls_.refusal, c.refusal);
  }
  // The cases that use counting_start must be turned down before the engine is asked at all; the
  // other two bring their own start functions, which do not count.
  EXPECT_EQ(starts, 0);

  ImGui::ClosePopupsOverWindow(nullptr, false);
  params_.desired_bin_size = 10.0f;
  press_start(counting_start);
  EXPECT_EQ(starts, 1);
  // The last case left the engine's message here, so this also shows that a successful start
  // clears it.
  EXPECT_EQ(controls_.refusal, "");
}

TEST_F(JobPanelFrames, DownloadOnlyRelabelsTheStartButton) {
  auto start = [] { return true; };
  draw_controls(start);
  ASSERT_TRUE(press_item(kTestWindow, "Download only"));
  draw_controls(start);
  EXPECT_TRUE(params_.download_only);
  EXPECT_EQ(controls_.start_label, "Start Download");
  // One update per toggle: switching "Download only" on and off makes two, and the raw data option
  // brings the count to 3.
  EXPECT_EQ(size_updates_, 1);
  ASSERT_TRUE(press_item(kTestWindow, "Download only"));
  draw_controls(start);
  EXPECT_EQ(controls_.start_label, "Start Download & Process");
  ASSERT_TRUE(press_item(kTestWindow, "Enable Raw Data Processing"));
  draw_controls(start);
  EXPECT_EQ(size_updates_, 3);
}

}  // namespace
