// Stage 3 resumed after a stop or a crash ends byte-identical to a run that
// was never interrupted; damaged state is refused with its own text.

#include "pyramid_helpers.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/checkpoint_file.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "server/level_n/tile_n_writer.h"
#include "server/level_n/tiler_n.h"
#include "support/log_capture.h"
#include "support/cv_threads.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace {

namespace fs = std::filesystem;
// Tile side used only to size the memory budget; the collection itself is built from
// PyramidFixtureSpec's defaults.
constexpr int kRows = 16;
constexpr int kCols = 16;
// Goes into overrideForTiles as the memory budget counted in tiles, and is not the size of the
// collection, which has 81 level-0 tiles. The expected texts below depend on it: the rejected
// checkpoint reports "max pile size 9".
constexpr uint64_t kTiles = 9;  // many small piles

// Calls `on` with every message of one named logger while it lives.
class LogHook {
 public:
  // The sink is added to the logger's own list without a lock, so create and destroy a hook only
  // while no other thread logs through that logger. The callback must not log through the same
  // logger either: the sink's mutex is held during the call and is not recursive.
  LogHook(const std::string& name, std::function<void(const std::string&)> on)
      : logger_(named_logger(name)), sink_(std::make_shared<Sink>(std::move(on))) {
    sink_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  // Removes just this hook's sink, matched by pointer, so sinks added by a LogCapture or a second
  // hook stay in place.
  ~LogHook() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::function<void(const std::string&)> on) : on_(std::move(on)) {}

   protected:
    // Passes on the bare message without time or level, which is why callbacks can match a prefix
    // at position 0. The payload is not null-terminated, hence the explicit size. base_sink holds
    // its mutex here, so plain counters in one callback need no atomics even when pool threads
    // log.
    void sink_it_(const spdlog::details::log_msg& msg) override { on_(std::string(msg.payload.data(), msg.payload.size())); }
    void flush_() override {}

   private:
    std::function<void(const std::string&)> on_;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

// One whole stage 3 run under the small budget. The tiler is destroyed on return, so a caller can
// read or copy the files straight afterwards.
void runStage3(const std::shared_ptr<SDCMetadata>& sdc, const std::string& prep,
               TilerN::Options options = {}) {
  StageProgress progress;
  TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols), std::move(options));
  tiler.process(progress);
}

// Each test interrupts or damages a run in its own directory, resumes it and compares the result
// with expected_, the files of a run that went through without a stop.
class TilerNResume : public ::testing::Test {
 protected:
  // Runs before every test, so each one pays for a full reference run. The loggers must exist
  // before the tiler and the hooks look them up.
  void SetUp() override {
    ensure_loggers();
    reference_ = std::make_unique<TempDir>();
    auto sdc = mergedCollection(reference_->path().string(), PyramidFixtureSpec{});
    runStage3(sdc, reference_->path().string());
    expected_ = snapshot(reference_->path().string());
  }

  // A fresh copy of the merged collection, as stage 2 leaves it.
  std::shared_ptr<SDCMetadata> fresh(TempDir& dir) { return mergedCollection(dir.path().string(), PyramidFixtureSpec{}); }

  // The descriptor as the engine reads it back before resuming.
  std::shared_ptr<SDCMetadata> fromDisk(TempDir& dir, const SDCMetadata& like) {
    return loadFixtureDescriptor(dir.path().string(), like);
  }

  // Equal counts together with every expected name being found prove that the two sets of names
  // are the same, so a leftover file fails too. The ASSERTs leave just this helper; the calling
  // test goes on with its next case.
  void expectSameAsUninterrupted(TempDir& dir, const std::string& why) {
    const auto got = snapshot(dir.path().string());
    ASSERT_EQ(got.size(), expected_.size()) << why;
    for (const auto& [name, bytes] : expected_) {
      const auto it = got.find(name);
      ASSERT_NE(it, got.end()) << why << ": " << name;
      // Compared inside EXPECT_TRUE so that a mismatch does not print whole files.
      EXPECT_TRUE(it->second == bytes) << why << ": " << name << " differs";
    }
  }

  std::unique_ptr<TempDir> reference_;
  std::map<std::string, std::vector<uint8_t>> expected_;
};

// The observer asks for the stop from inside the run, right after checkpoint k was saved. The run
// must then end with exactly k counted and the stored metadata still matching the descriptor's
// hash.
TEST_F(TilerNResume, StopAfterCheckpointK) {
  for (const uint64_t k : {1u, 2u, 7u}) {
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = fresh(dir);
    {
      LogCapture log({"Stage3"});
      StageProgress progress;
      TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols));
      tiler.setCheckpointObserver([&](uint64_t saved) {
        if (saved == k) tiler.requestStop();
      });
      tiler.process(progress);
      EXPECT_EQ(progress.count.load(), k);
      EXPECT_TRUE(log.has("Stop requested"));
      // Nothing is stored after the last checkpoint.
      EXPECT_EQ(blake3_file_hex(sdm_file_path(prep, sdc->basename, false)), sdc->sdmHash) << k;
      EXPECT_EQ(sdc->maxTimeZoom, 2);  // written after a stop too
    }
    // A second capture, so the messages looked for can come only from the resumed run. Without
    // them a run that silently started over would also pass the byte comparison.
    LogCapture log({"Stage3"});
    runStage3(fromDisk(dir, *sdc), prep);
    EXPECT_TRUE(log.has("Loaded checkpoint")) << k;
    EXPECT_TRUE(log.has("skipped to head of checkpoint")) << k;
    expectSameAsUninterrupted(dir, "stop after checkpoint " + std::to_string(k));
  }
}

TEST_F(TilerNResume, StopInsideAPile) {
  // Records written after the last checkpoint are leftovers; the first case
  // stops before any level-N checkpoint exists.
  for (const int n : {2, 40, 150}) {
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = fresh(dir);
    {
      StageProgress progress;
      TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols));
      int written = 0;
      LogHook hook("Stage3Writer", [&](const std::string& text) {
        // rfind with position 0 is a starts-with test. The counter moves only on matching
        // messages, and the equality makes the stop request happen once, at the n-th tile.
        if (text.rfind("saveTileToDisk writing tile", 0) == 0 && ++written == n) tiler.requestStop();
      });
      tiler.process(progress);
    }
    const uint64_t sdmSize = fs::file_size(sdm_file_path(prep, sdc->basename, false));
    // Metadata records take 88 bytes and 81 of them belong to level 0. For n = 40 the file must
    // hold at least (81 + 40) * 88 = 10648 bytes, which shows that records really were left behind
    // by the stopped run. It is a lower bound because tiles may still be appended before the stop
    // takes effect.
    EXPECT_GE(sdmSize, (81u + n) * 88u) << n;
    runStage3(fromDisk(dir, *sdc), prep);
    expectSameAsUninterrupted(dir, "stop after tile " + std::to_string(n));
  }
}

TEST_F(TilerNResume, StopWhileDecodingAPileEndsBeforeTheNextTile) {
  // A pile decodes many stored children before it writes anything; the stop
  // flag is read before each of them. One thread, so that no other decode is
  // already under way when the stop comes.
  const ScopedCvThreads serial(1);
  for (const int n : {1, 5}) {
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = fresh(dir);
    int decoded = 0;
    int afterStop = 0;
    int writtenAfterStop = 0;
    {
      StageProgress progress;
      TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols));
      bool stop = false;
      // The check of stop comes before the count, so the n-th message itself is not held against
      // the tiler. With n = 1 the first decode sets stop, and a second decode message would make
      // afterStop 1.
      LogHook hook("Stage3", [&](const std::string& text) {
        if (text.rfind("Attempting to inflate tile", 0) != 0) return;
        if (stop) ++afterStop;
        if (++decoded == n) {
          tiler.requestStop();
          stop = true;
        }
      });
      // Watches the writer's logger with the same flag: a pile cut short while decoding must not
      // write tiles made from incomplete input.
      LogHook writes("Stage3Writer", [&](const std::string& text) {
        if (stop && text.rfind("saveTileToDisk writing tile", 0) == 0) ++writtenAfterStop;
      });
      tiler.process(progress);
    }
    EXPECT_EQ(afterStop, 0) << n;
    EXPECT_EQ(writtenAfterStop, 0) << n;
    runStage3(fromDisk(dir, *sdc), prep);
    expectSameAsUninterrupted(dir, "stop while decoding tile " + std::to_string(n));
  }
}

// Rebuilds the state by hand: keep a copy of checkpoint k, let the run reach k + 1, then put the
// copy back. With k = 4 the observer copies at 4 and stops at 5, leaving descriptor 5 beside
// checkpoint 4.
TEST_F(TilerNResume, KilledBetweenDescriptorAndCheckpoint) {
  // The descriptor of checkpoint k + 1 is on disk, the checkpoint is still k's.
  for (const uint64_t k : {0u, 1u, 4u}) {
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = fresh(dir);
    const std::string chk = chk_file_path(prep, sdc->basename);
    const std::string kept = chk + ".kept";
    fs::copy_file(chk, kept);  // stage 2's checkpoint, for k = 0
    std::string hashAtK = sdc->sdmHash;
    {
      StageProgress progress;
      TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols));
      tiler.setCheckpointObserver([&](uint64_t saved) {
        if (saved == k) {
          fs::copy_file(chk, kept, fs::copy_options::overwrite_existing);
          // The tiler updates this same descriptor object as it runs, so the hash has to be taken
          // now, before the next checkpoint changes it.
          hashAtK = sdc->sdmHash;
        }
        if (saved == k + 1) tiler.requestStop();
      });
      tiler.process(progress);
    }
    // Replaces the newer checkpoint and removes the .kept file in one step. A copy would leave the
    // extra file behind, and the comparison of file counts at the end would fail.
    fs::rename(kept, chk);
    auto disk = fromDisk(dir, *sdc);
    // Makes sure the two files really disagree; otherwise the resume below would be an ordinary
    // one and prove nothing.
    ASSERT_NE(disk->sdmHash, hashAtK) << "the descriptor names a later state than the checkpoint";
    runStage3(disk, prep);
    expectSameAsUninterrupted(dir, "killed after descriptor " + std::to_string(k + 1));
  }
}

// Three runs share a directory: the first stops at checkpoint 3, the second must reject that state
// and stops at its first new checkpoint, and the third runs to the end.
TEST_F(TilerNResume, RejectedCheckpointStartsOverAfterLevel0) {
  const struct {
    const char* why;
    std::function<void(const std::string& prep, const std::string& id)> damage;
    // Memory reported to the resumed runs. 100 GB leaves the cut file as the sole reason for the
    // rejection, while 1e-9 GB, about one byte, cannot hold any pile.
    double availableGb;
    std::string log;
  } cases[] = {
      {"data file cut below the checkpoint",
       [](const std::string& prep, const std::string& id) {
         const std::string path = sds_file_path(prep, id, 0, false);
         fs::resize_file(path, fs::file_size(path) - 1);  // it ended at the checkpoint's position
       },
       100.0, "is too small to have offset"},
      {"pile too large for the memory", [](const std::string&, const std::string&) {}, 1e-9,
       "Checkpoint insatiable: max pile size 9 is too large for available memory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = fresh(dir);
    {
      StageProgress progress;
      TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols));
      tiler.setCheckpointObserver([&](uint64_t saved) {
        if (saved == 3) tiler.requestStop();
      });
      tiler.process(progress);
    }
    c.damage(prep, sdc->basename);
    {
      LogCapture log({"Stage3Writer"});
      TilerN::Options options;
      const double gb = c.availableGb;
      options.availableMemoryGb = [gb] { return gb; };
      auto disk = fromDisk(dir, *sdc);
      StageProgress progress;
      TilerN tiler(disk, prep, overrideForTiles(kTiles, kRows, kCols), options);
      // Stop at once: the rejected state must already be cut back to level 0.
      tiler.setCheckpointObserver([&](uint64_t) { tiler.requestStop(); });
      tiler.process(progress);
      EXPECT_TRUE(log.mentions(c.log)) << c.why << "\n" << log.dump();
      // All 81 level-0 records of stage 2 are kept; only the level-N part is thrown away and made
      // again.
      EXPECT_TRUE(log.has("Appending after 81 level 0 records")) << c.why;
    }
    // Again with the stale checkpoint still on disk, then to the end.
    TilerN::Options options;
    const double gb = c.availableGb;
    // The third run sees the same memory as the second, so the outcome may not depend on the limit
    // having been lifted.
    options.availableMemoryGb = [gb] { return gb; };
    runStage3(fromDisk(dir, *sdc), prep, options);
    expectSameAsUninterrupted(dir, c.why);
  }
}

TEST_F(TilerNResume, DamagedStateIsRefused) {
  // XOR with a nonzero value is certain to change the byte while the file keeps its size, so a
  // hash has to find the damage and not a length check. A file stream needs the seekp between
  // reading and writing, and the read has also moved the position on by one.
  const auto flipByte = [](const std::string& path, uint64_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&c, 1);
  };
  const struct {
    const char* why;
    uint64_t stopAt;  // checkpoints before the damage; 0: stage 2's checkpoint only
    std::function<void(const std::string& prep, const SDCMetadata& sdc)> damage;
    std::string text;  // exact, or the start of it
  } cases[] = {
      {"level-0 tile record altered", 0,
       [&](const std::string& prep, const SDCMetadata& sdc) { flipByte(sds_file_path(prep, sdc.basename, 0, false), 200); },
       "Stage3Writer::getSDSDataFromFile failed to verify chunk."},
      {"level-0 metadata altered", 0,
       [&](const std::string& prep, const SDCMetadata& sdc) { flipByte(sdm_file_path(prep, sdc.basename, false), 88 * 3 + 60); },
       "Level 0 metadata " },
      {"metadata altered inside the checkpointed part", 2,
       [&](const std::string& prep, const SDCMetadata& sdc) { flipByte(sdm_file_path(prep, sdc.basename, false), 88 * 82 + 70); },
       "Checkpoint invalid: meta hash "},
      {"checkpoint under another key", 2,
       [&](const std::string& prep, const SDCMetadata& sdc) {
         // Works on a copy so that the caller's descriptor keeps its real key. The file saved
         // under the changed key and IV then cannot be decrypted by the resumed run.
         SDCMetadata other(sdc);
         auto copy = std::make_shared<SDCMetadata>(other);
         copy->encryptionKey.fill(0x42);
         copy->encryptionIv.fill(0x24);
         flatbuffers::FlatBufferBuilder fbb(1024);
         fbb.Finish(CreateCheckpointTable(fbb, CheckpointStage::LevelN));
         save_checkpoint_file(prep, copy, fbb, nullptr);
       },
       "Failed to decrypt checkpoint file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string prep = dir.path().string();
    auto sdc = fresh(dir);
    if (c.stopAt > 0) {
      StageProgress progress;
      TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols));
      tiler.setCheckpointObserver([&](uint64_t saved) {
        if (saved == c.stopAt) tiler.requestStop();
      });
      tiler.process(progress);
    }
    c.damage(prep, *sdc);
    // Taken after the damage, so the later comparison covers just what the refused run did to the
    // files.
    const auto before = snapshot(prep);
    try {
      runStage3(fromDisk(dir, *sdc), prep);
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.why << ": expected " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << c.why << ": " << e.what();
    }
    // A refusal loses nothing that was stored.
    if (c.stopAt > 0) {
      EXPECT_EQ(snapshot(prep), before) << c.why;
    }
  }
}

TEST(TilerNProgress, APassWithoutProgressIsAnError) {
  ensure_loggers();
  TempDir dir;
  const std::string prep = dir.path().string();
  auto sdc = mergedCollection(prep, PyramidFixtureSpec{});
  {
    // A checkpoint whose last top tile lies past every tile of its range: the
    // pass skips them all and would be planned again for ever.
    TileNWriter writer(prep, sdc);
    // The calls follow the order of a real run: prepare, try to load, then save. Loading must
    // report false here because only stage 2's checkpoint exists. The block ends the writer before
    // the tiler opens the same files.
    auto index = writer.prepare();
    auto none = std::make_shared<SkyMetadataSet>();
    ASSERT_FALSE(writer.loadCheckpoint(none, index));
    writer.saveCheckpoint(std::make_shared<SkyMetadatum>(1000, 0, 1, 0), ZoomRange{0, 1, 0, 0}, 3);
  }
  StageProgress progress;
  TilerN tiler(sdc, prep, overrideForTiles(kTiles, kRows, kCols));
  try {
    tiler.process(progress);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // The whole text is compared, so the number of planned tiles, 208 for this collection, is part
    // of the check.
    EXPECT_STREQ(e.what(), "Stage 3 made no progress: 208 planned tiles were not generated");
  }
}

}  // namespace
