/*
 * Runs the engine's checkpoint, preparation, clean-up and finalize steps directly on the test's
 * own thread, with no job thread between. Apart from the clean-up test, each case attaches an
 * Engine to a fresh EngineFixture and works on the descriptor held by the engine's job params, so
 * attach has to come before that descriptor is read. The finalize cases bring the descriptor
 * through run_to_stage_three and then call finalize_and_cleanup, judging it by the public files
 * and, once it succeeds, by the checkpoint left in prep.
 */
#include "engine_fixture.h"

#include "common/hash.h"
#include "records/checkpoint_file.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "server/engine/checkpoint_stages.h"
#include "server/engine/engine.h"
#include "common/loggers.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace fs = std::filesystem;

namespace {

// Gives the stage of the checkpoint in prep, or -100 when none loads, a value apart from the
// stages used here (-2, 0 and 3). If asked for, step becomes the finalize step, or -1 when the
// checkpoint has no finalize part. root points into buffer, so both numbers are read before buffer
// goes away.
int8_t checkpoint_stage(const EngineFixture& f, const std::shared_ptr<SDCMetadata>& d, int* step = nullptr) {
  std::vector<uint8_t> buffer;
  const CheckpointTable* root = load_checkpoint_file(f.prep.string(), d, buffer, named_logger("Engine"));
  if (!root) return -100;
  if (step) *step = root->finalize() ? root->finalize()->step() : -1;
  return static_cast<int8_t>(root->stage());
}

TEST(CheckpointStages, WrittenAndReadBack) {
  EngineFixture f;
  Engine e(nullptr);
  f.attach(e);
  auto d = e.progress.job_params.sdc_metadata();
  ASSERT_TRUE(generate_key_and_iv(d->encryptionKey.data(), d->encryptionIv.data()));
  struct Case {
    bool finalize;
    int8_t value;
    int8_t stage;
    int step;
  };
  // The cases share one descriptor, so each save must replace the one before. A simple save comes
  // back as its own stage without a step: -2 gives stage -2, step -1. A finalize save comes back
  // as stage 3 with its value as the step.
  for (const Case c : {Case{false, 0, 0, -1}, Case{false, -2, -2, -1}, Case{true, 0, 3, 0}, Case{true, 1, 3, 1},
                       Case{true, 2, 3, 2}}) {
    if (c.finalize) {
      save_finalize_checkpoint(f.prep.string(), d, c.value, e.logger);
    } else {
      save_simple_checkpoint(f.prep.string(), d, c.value, e.logger);
    }
    // No case expects -5, so a step that was left unwritten shows up.
    int step = -5;
    EXPECT_EQ(checkpoint_stage(f, d, &step), c.stage);
    EXPECT_EQ(step, c.step);
  }
}

TEST(Preparation, ExtentsSettingsTotalAndNfft) {
  EngineFixture f;
  Engine e(nullptr);
  f.attach(e);
  auto d = e.progress.job_params.sdc_metadata();
  const JobParams params = e.progress.job_params_copy();
  Engine::initialize_sdc_metadata(params, f.downloads, e.progress.prep_progress, d, e.logger);
  // stage1_params: 2 files x 8 blocks x 200 samples at 1 MHz from 100 s; 4 channels round 1000.1 MHz.
  EXPECT_EQ(d->nfft, 64u);
  // 1 MHz over the wanted 25 kHz is 40, which rounds up to the power of two 64; the overlap is
  // half of that.
  EXPECT_EQ(d->overlap, 32u);
  EXPECT_DOUBLE_EQ(d->bounds.time_min, 100.0);
  EXPECT_NEAR(d->bounds.time_max, 100.0 + 3200e-6, 1e-9);
  EXPECT_DOUBLE_EQ(d->bounds.freq_min, 998.1e6);
  EXPECT_DOUBLE_EQ(d->bounds.freq_max, 1002.1e6);
  EXPECT_EQ(d->timestamp, 100);
  EXPECT_EQ(d->provider, BackendKind::LOCAL);
  EXPECT_EQ(d->description, "TEST-OBJECT");
  EXPECT_EQ(d->bounds.power_min, DBL_MAX);
  EXPECT_EQ(d->bounds.power_max, DBL_MIN);
  ASSERT_EQ(d->frontEndSettings.size(), 2u);
  // The second file begins 8 x 200 = 1600 samples of 1 us after the first.
  EXPECT_NEAR(d->frontEndSettings[1].timeSec.min, 100.0016, 1e-9);
  EXPECT_EQ(d->frontEndSettings[0].channelsHz.size(), 4u);
  EXPECT_NEAR(d->frontEndSettings[0].channelsHz[0].min, 998.1e6, 1e-3);
  EXPECT_EQ(e.progress.prep_progress.file_index.load(), 1);
  // Two files, each 4 MHz wide and 1600 us long: 2 x 4e6 x 0.0016 = 12800.
  EXPECT_NEAR(e.progress.prep_progress.total.load(), 2 * 4e6 * 1600e-6, 1e-3);
  const double h = d->hzPerPixel();
  EXPECT_DOUBLE_EQ(d->uiFreqSpanHz.min, 5 * h);
  EXPECT_DOUBLE_EQ(d->uiTimeSpanSec.max, d->bounds.time_max - d->bounds.time_min);

  // A resumed job keeps the power range stage ONE measured.
  d->bounds.power_min = -3;
  d->bounds.power_max = 40;
  // The trailing 1 marks the resumption. The first call, made without it, left the range at its
  // starting values.
  Engine::initialize_sdc_metadata(params, f.downloads, e.progress.prep_progress, d, e.logger, 1);
  EXPECT_EQ(d->bounds.power_min, -3);
  EXPECT_EQ(d->bounds.power_max, 40);

  // An FFT limit past the data stays at the data's end; a short one cuts it.
  JobParams limited = params;
  limited.limit_num_ffts = 10;
  Engine::initialize_sdc_metadata(limited, f.downloads, e.progress.prep_progress, d, e.logger);
  // FFTs start 64 - 32 = 32 samples apart, so ten of them end the bounds at 320 us.
  EXPECT_NEAR(d->bounds.time_max, 100.0 + 10 * 32e-6, 1e-9);
  // The limit cuts the bounds but leaves the largest UI time span at the full length of the data.
  EXPECT_NEAR(d->uiTimeSpanSec.max, 3200e-6, 1e-9);
  LogCapture log({"Engine"});
  limited.limit_num_ffts = 1000;
  Engine::initialize_sdc_metadata(limited, f.downloads, e.progress.prep_progress, d, e.logger);
  EXPECT_TRUE(log.has("Limiting number of FFTs to 1000 exceeds the available data"));
  EXPECT_NEAR(d->bounds.time_max, 100.0 + 3200e-6, 1e-9);
}

TEST(Preparation, RefusesInconsistentFiles) {
  struct Case {
    const char* what;
    double tbin_scale;
    int32_t npol;
    std::string error;
  };
  // Each error is compared as a prefix. The space after the first one's "!" tells it from the
  // check made when a job starts, whose whole text ends at the "!".
  for (const Case& c : {Case{"rate", 1.0 / (1.0 + 2e-11), 2, "Sample rate is inconsistent! "},
                        Case{"npol", 1.0, 1, "NPOLS != 2"}}) {
    GuppiFileParams g = stage1_params(40);
    g.npol = c.npol;
    EngineFixture f(g);
    Engine e(nullptr);
    // The files are already written, and their records are scaled alike: the records still agree
    // with one another and differ only from the files. The relative error in the rate is 2e-11, or
    // 0.00002 Hz at 1 MHz, and even that must be refused.
    for (auto& file : f.files) file->tbin *= c.tbin_scale;
    f.attach(e);
    auto d = e.progress.job_params.sdc_metadata();
    try {
      Engine::initialize_sdc_metadata(e.progress.job_params_copy(), f.downloads, e.progress.prep_progress, d,
                                      e.logger);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()).rfind(c.error, 0), 0u) << c.what << ": " << err.what();
    }
  }
}

TEST(ForceClean, RemovesOnlyTheCollectionsPrepFiles) {
  TempDir dir;
  fs::create_directories(dir / "prep/fragmented");
  // abc and abd differ in the last letter alone, so a match on less than the whole name would
  // remove the wrong files.
  for (const char* name : {"prep/abc.sdm", "prep/abc-0.sds", "prep/abd.sdm", "prep/fragmented/abc.sdm",
                           "prep/fragmented/abc-0.sds", "prep/fragmented/abd-0.sds"}) {
    write_bytes(dir / name, "x");
  }
  ensure_loggers();
  Engine::force_clean((dir / "prep").string(), "abc", named_logger("Engine"));
  EXPECT_FALSE(fs::exists(dir / "prep/abc.sdm"));
  EXPECT_FALSE(fs::exists(dir / "prep/abc-0.sds"));
  EXPECT_FALSE(fs::exists(dir / "prep/fragmented/abc.sdm"));
  EXPECT_FALSE(fs::exists(dir / "prep/fragmented/abc-0.sds"));
  EXPECT_TRUE(fs::exists(dir / "prep/abd.sdm"));
  EXPECT_TRUE(fs::exists(dir / "prep/fragmented/abd-0.sds"));
}

// The public layout of a finished collection, checked whole.
void expect_published(const EngineFixture& f, const std::shared_ptr<SDCMetadata>& d) {
  expect_public_collection(f, d->basename);
  int step = -1;
  // The checkpoint outlives the clean-up of prep; stage 3 with step 2 is what marks a collection
  // as finished.
  EXPECT_EQ(checkpoint_stage(f, d, &step), 3);
  EXPECT_EQ(step, 2);
}

TEST(Finalize, PublishesTheCollection) {
  EngineFixture f;
  Engine e(nullptr);
  f.attach(e);
  auto d = run_to_stage_three(e);
  e.finalize_and_cleanup(d);
  expect_published(f, d);
  EXPECT_EQ(e.progress.finalize_progress.file_count.load(), 1u);
  // A second finalize over the finished collection ends the same.
  const auto before = f.public_files();
  // This call starts from the step 2 checkpoint. The comparison covers the bytes of the descriptor
  // and uuid files too, so neither may be made anew.
  e.finalize_and_cleanup(d);
  EXPECT_EQ(f.public_files(), before);
}

TEST(Finalize, AlteredTileFailsValidationAndMovesNothing) {
  EngineFixture f;
  Engine e(nullptr);
  f.attach(e);
  auto d = run_to_stage_three(e);
  const auto sds = f.prep / (d->basename + "-0.sds");
  std::string bytes = file_text(sds);
  // XOR with a non-zero value is certain to change the byte, while the file keeps its size, so the
  // content hash has to catch it.
  bytes[bytes.size() / 2] ^= 0x55;
  write_bytes(sds, bytes);
  LogCapture log({"Engine"});
  EXPECT_THROW(
      {
        try {
          e.finalize_and_cleanup(d);
        } catch (const std::runtime_error& err) {
          // The text is checked here and the exception thrown on, so that EXPECT_THROW still sees
          // its type.
          EXPECT_STREQ(err.what(), ".sds hashes failed validation");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(log.has("Hash mismatch in validate sds"));
  EXPECT_FALSE(fs::exists(f.pub / (d->basename + "-0.sds")));
}

// A failure after each step, then a rerun from the same descriptor: the same
// public files as a finalize that never failed.
TEST(Finalize, RerunAfterEachFailureEndsTheSame) {
  std::map<std::string, std::string> reference;
  {
    EngineFixture f;
    Engine e(nullptr);
    f.attach(e);
    auto d = run_to_stage_three(e);
    e.finalize_and_cleanup(d);
    // The first 32 characters of a name are the collection id, which differs between fixtures;
    // without them "<id>-0.sds" becomes "-0.sds". The .sdc bytes differ as well and are blanked,
    // which leaves the file's presence to be compared.
    for (const auto& [name, bytes] : f.public_files()) reference[name.substr(32)] = name.find(".sdc") != std::string::npos ? "" : bytes;
  }
  enum class Fault { PublicSdmUnwritable, AfterMove, PublicSdcUnwritable, FragmentsUnreadable };
  for (const Fault fault :
       {Fault::PublicSdmUnwritable, Fault::AfterMove, Fault::PublicSdcUnwritable, Fault::FragmentsUnreadable}) {
    EngineFixture f;
    Engine e(nullptr);
    f.attach(e);
    auto d = run_to_stage_three(e);
    const std::string id = d->basename;
    fs::path blocker;
    switch (fault) {
      case Fault::PublicSdmUnwritable: blocker = f.pub / (id + ".sdm"); break;
      case Fault::PublicSdcUnwritable: blocker = f.pub / (id + ".sdc"); break;
      case Fault::AfterMove: blocker = f.pub / (id + ".uuid"); break;
      case Fault::FragmentsUnreadable: blocker = f.prep / "fragmented"; break;
    }
    fs::path moved_aside;
    if (fault == Fault::FragmentsUnreadable) {
      moved_aside = f.dir / "fragments-aside";
      fs::rename(blocker, moved_aside);
      // A regular file in place of the directory makes listing the fragments fail, while the real
      // ones wait under another name.
      write_bytes(blocker, "not a directory");
    } else {
      // A directory where the file must go makes its write or rename fail.
      fs::create_directories(blocker / "x");
    }
    EXPECT_THROW(e.finalize_and_cleanup(d), std::exception);
    if (fault == Fault::PublicSdmUnwritable) {
      // The .sdm is written before any tile moves, so a failure there must leave the tiles out of
      // the public directory.
      EXPECT_FALSE(fs::exists(f.pub / (id + "-0.sds")));
    }
    // The blocker must go first: a directory cannot be renamed onto a regular file.
    fs::remove_all(blocker);
    if (!moved_aside.empty()) fs::rename(moved_aside, blocker);
    e.finalize_and_cleanup(d);
    expect_published(f, d);
    std::map<std::string, std::string> got;
    for (const auto& [name, bytes] : f.public_files()) got[name.substr(32)] = name.find(".sdc") != std::string::npos ? "" : bytes;
    // The uuid differs per collection run; the rest must match.
    got.erase(".uuid");
    auto ref = reference;
    ref.erase(".uuid");
    EXPECT_EQ(got, ref) << static_cast<int>(fault);
  }
}

}  // namespace
