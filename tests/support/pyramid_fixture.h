#pragma once
// Level-0 tiles for stage-3 tests: a grid of tiles with varied dB ranges,
// seeded noise and some partly covered tiles, as stage-1 fragments (one per
// tile) that stage 2 then merges into the collection's level-0 files.

#include "support/fragment_fixture.h"

#include <cstdint>
#include <utility>
#include <vector>

struct PyramidFixtureSpec {
  int rows = 16;  // time
  int cols = 16;  // frequency
  int64_t t0 = 0; // first time index
  int64_t f0 = 0; // first frequency index
  int64_t timeTiles = 9;
  int64_t freqTiles = 9;
  std::vector<std::pair<int64_t, int64_t>> holes;  // (ti, fi) left out
  uint64_t seed = 7;
};

FragmentFixtureSpec pyramidFragments(const PyramidFixtureSpec& spec);
