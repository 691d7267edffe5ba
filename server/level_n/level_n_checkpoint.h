#pragma once
// Where a stage-3 run resumes: the last top tile whose pile was completed.

#include <cstdint>
#include <memory>

#include "server/level_n/zoom_range.h"

class SkyMetadatum;

struct LevelNCheckpoint {
  std::shared_ptr<SkyMetadatum> topTile;  // key only; other fields zero
  ZoomRange zoomRange;                    // range of that pile
  uint64_t maxPileSize = 0;               // its pile tile count
};
