// The job panel drawn every frame while another thread moves a job through
// its stages the way the engine writes its progress block. Run under
// ThreadSanitizer by `scripts/test --tsan`.
#include "app/job_panel_view.h"

#include "common/config.h"
#include "gui_actions.h"
#include "server/engine/engine.h"
#include "support/test_support.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

// Writes as the job thread and the download step do: numbers as atomics,
// texts under the progress mutex, lists and result fields under the transfer mutex.
void play_job(EngineProgress& progress, std::atomic<int>& frames) {
  // Blocks the job thread until the drawing thread has finished n more frames. The target counts
  // from the moment of the call: at 7 frames, wait_frames(2) returns at 9. A frame already under
  // way may be the first one counted, so only a wait of 2 covers a frame begun after the call.
  auto wait_frames = [&](int n) {
    const int target = frames.load() + n;
    while (frames.load() < target) std::this_thread::yield();
  };
  {
    std::lock_guard lock(progress.mutex);
    progress.collection_id = "0123456789abcdef0123456789abcdef";
    progress.prep_dir = "/data/prep";
    progress.public_dir = "/data/public";
  }
  progress.file_count = 2;
  progress.start_time = seconds_since(0);
  progress.set_state(JobState::RUNNING);
  for (int64_t file = 1; file <= 2; ++file) {
    // The raw pointer outlives the lock because the unique_ptr keeps the transfer at a fixed heap
    // address, and only this thread clears the list.
    ActiveTransfer* transfer = nullptr;
    {
      std::lock_guard lock(progress.transfer_mutex);
      progress.active_transfers.push_back(std::make_unique<ActiveTransfer>());
      transfer = progress.active_transfers.back().get();
      transfer->file_number = file;
    }
    for (int64_t bytes = 0; bytes <= 1000; bytes += 250) {
      {
        std::lock_guard lock(transfer->mutex);
        transfer->dl_total = 1000;
        transfer->dl_now = bytes;
        transfer->last_update = std::chrono::steady_clock::now();
      }
      wait_frames(1);
    }
    // The transfer leaves and its result arrives under one lock, so a reader holding
    // transfer_mutex finds one or the other, not a gap between them.
    std::lock_guard lock(progress.transfer_mutex);
    progress.active_transfers.clear();
    DownloadResult result;
    result.file_number = file;
    result.expected_md5 = "aa";
    result.md5_progress = 1;
    progress.results.push_back(std::move(result));
  }
  wait_frames(2);
  {
    std::lock_guard lock(progress.transfer_mutex);
    for (auto& result : progress.results) {
      result.computed_md5 = "aa";
      result.md5_progress = 100;
    }
  }
  progress.set_stage(JobStage::PREP);
  progress.prep_progress.total = 100.0;
  progress.prep_progress.file_index = 1;
  for (auto stage : {JobStage::ONE, JobStage::TWO, JobStage::THREE}) {
    StageProgress& record = stage == JobStage::ONE   ? progress.one_progress
                            : stage == JobStage::TWO ? progress.two_progress
                                                     : progress.three_progress;
    // Set before the stage is announced, so that a frame which sees the new stage also finds its
    // start time.
    record.start_time = seconds_since(0);
    progress.set_stage(stage);
    for (int step = 0; step <= 4; ++step) {
      // The last step leaves 100.0 and a count of 4, which the test looks for in the stage 3 text.
      record.progress = 25.0 * step;
      record.count = step;
      wait_frames(1);
    }
  }
  progress.finalize_progress.start_time = seconds_since(0);
  progress.finalize_progress.file_count = 3;
  progress.set_stage(JobStage::FINALIZE);
  for (uint64_t f = 0; f < 3; ++f) {
    progress.finalize_progress.file_index = f;
    wait_frames(1);
  }
  progress.set_error_msg("");
  // Written last because it ends the drawing loop; a wait_frames() after it could spin forever.
  progress.set_state(JobState::COMPLETED);
}

TEST(JobPanelConcurrency, PanelDrawnWhileTheJobWrites) {
  ensure_loggers();
  Config::reset();
  Config::create_instance();
  forget_markdown_fonts();
  {
    HeadlessGui gui{kLargeDisplay};
    Engine engine(nullptr);
    JobStatusTexts texts;
    std::atomic<int> frames{0};
    std::thread job([&] { play_job(engine.progress, frames); });
    while (engine.progress.state.load() != JobState::COMPLETED) {
      gui.window_frame([&] { draw_job_status(engine, "/data", texts); });
      ++frames;
    }
    job.join();
    // Reads the block once more after the join, as the last frame drawn may have begun before the
    // final writes. This also refreshes the texts checked below.
    std::vector<JobStatusLine> shown = job_status_lines(engine.progress, "/data", texts, '|');
    EXPECT_EQ(shown.back().text, "Job complete!");
    EXPECT_EQ(texts.stage3.rfind("100.00000%. 4 checkpoints.", 0), 0u) << texts.stage3;
    EXPECT_EQ(texts.finalize.rfind("file 3 of 3.", 0), 0u) << texts.finalize;
  }
  Config::reset();
}

}  // namespace
