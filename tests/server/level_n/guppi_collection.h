#pragma once
// The collection of the tests that run the stages from raw voltages: two
// synthetic GUPPI files in root/downloads (4 channels of 1 MHz, 3200 samples
// each, a tone in channel 2: 16 frequency tiles by 7 time tiles), an empty
// root/prep, and the descriptor the engine's preparation would hand to stage 1
// (nfft 64, 16 x 16 tiles, a fresh key). With secondGroup a third file, a
// second file group 3.2 MHz higher over the same time, overlaps the band of
// the first: stage 1 saves the tiles the two groups share in two fragments.

#include <filesystem>
#include <memory>

class SDCMetadata;
struct StageProgress;

// Stage one's memory budget for these collections: every channel in one pass.
inline constexpr float kGuppiCollectionBudgetGb = 0.25f;

struct GuppiCollection {
  std::filesystem::path downloads;
  std::filesystem::path prep;
  std::shared_ptr<SDCMetadata> sdc;
  int tile = 16;  // tile width and height
};

GuppiCollection guppiCollection(const std::filesystem::path& root, bool secondGroup = false);

// Stage 1 (a 0.01 GB budget, so it takes several passes) and then stage 2, in
// prep, as the engine runs them.
void runStages1And2(const GuppiCollection& collection, StageProgress& one, StageProgress& two);
