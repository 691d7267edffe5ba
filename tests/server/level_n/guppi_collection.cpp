/*
 * Writes synthetic GUPPI recordings to disk, builds the matching collection descriptor and runs
 * the first two processing stages over it. guppiCollection has to come first, because
 * runStages1And2 takes both directories and the shared descriptor from the struct it returns. Both
 * stages work with that same descriptor.
 */
#include "guppi_collection.h"

#include "common/hash.h"
#include "records/backend_kind.h"
#include "records/sdc_metadata.h"
#include "common/stage_progress.h"
#include "server/level_0/tiler0.h"
#include "server/level_n/tile0_merger.h"
#include "support/guppi_writer.h"

#include <cfloat>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

GuppiCollection guppiCollection(const fs::path& root, bool secondGroup) {
  GuppiCollection c;
  c.downloads = root / "downloads";
  c.prep = root / "prep";
  fs::create_directories(c.downloads);
  fs::create_directories(c.prep);

  GuppiFileParams p = stage1_params(40);
  p.channels[2] = GuppiSignal::tone(5.0, 64, 40.0);
  std::vector<IQFile> files;
  for (const auto& path : write_guppi_files(c.downloads, "e2e", p))
    files.emplace_back(path.filename().string(), md5_hex(path.filename().string()));
  if (secondGroup) {
    // p is reused, so the second group keeps the tone and the other settings; the frequency and
    // the file count change.
    p.obsfreq = 1003.3;
    p.files = 1;
    for (auto& path : write_guppi_files(c.downloads, "e2e-b", p))
      files.emplace_back(path.filename().string(), md5_hex(path.filename().string()));
  }

  const int64_t nfft = 64;
  const double fs_ = 1e6;
  // With 16 x 16 tiles the two extents are 1e6 / 64 * 16 = 250000 Hz and 32 / 1e6 * 16 = 0.000512
  // s.
  c.sdc = std::make_shared<SDCMetadata>(files, false, false, false, 0, fs_ / nfft * c.tile,
                                        static_cast<double>(nfft / 2) / fs_ * c.tile, nfft, nfft / 2,
                                        TileSize{c.tile, c.tile});
  if (!generate_key_and_iv(c.sdc->encryptionKey.data(), c.sdc->encryptionIv.data()))
    throw std::runtime_error("no random key for the test collection");
  c.sdc->provider = BackendKind::LOCAL;
  c.sdc->bounds.power_min = DBL_MAX;
  c.sdc->bounds.power_max = DBL_MIN;
  return c;
}

void runStages1And2(const GuppiCollection& c, StageProgress& one, StageProgress& two) {
  {
    // The block destroys the tiler before stage 2 is built, so whatever it holds until destruction
    // is released by then.
    Tiler0 stage1(c.downloads.string(), c.prep.string(), c.sdc, false, kGuppiCollectionBudgetGb);
    stage1.process(&one);
  }
  Tile0Merger stage2(c.prep.string(), c.prep.string(), c.sdc);
  stage2.process(two);
}
