#pragma once
// Shared steps of the stage-3 tests: a merged level-0 collection made by the
// fragment fixture and stage 2, stored tiles read back independently of the
// stage's own reader, and whole-directory snapshots for byte comparisons.

#include "records/sky_metadatum.h"
#include "support/pyramid_fixture.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SDCMetadata;

// A grid of timeTiles x freqTiles level-0 tiles from (t0, f0), 16 x 16 pixels.
PyramidFixtureSpec grid(int64_t timeTiles, int64_t freqTiles, int64_t t0 = 0, int64_t f0 = 0);

// Stage 1 (fixture) then stage 2 in prepDir; the descriptor as stage 2 leaves it.
std::shared_ptr<SDCMetadata> mergedCollection(const std::string& prepDir, const PyramidFixtureSpec& spec,
                                              uint64_t mergedDataFileLimit = 2147483647);

// A memory override in GB that gives exactly `tiles` tiles per chunk.
float overrideForTiles(uint64_t tiles, int rows, int cols);

struct StoredTile {
  SkyMetadatum key{0, 0, 0, 0};
  float scale = 0, offset = 0;
  cv::Mat meanDb, peakDb;  // CV_64F, (pixel - offset) / scale
  cv::Mat mean8, peak8, weights;
};

// Every record of the collection's .sdm with its decoded images; fails the
// test (via exceptions) when a digest does not hold.
std::map<std::vector<int64_t>, StoredTile> readPyramid(const std::string& prepDir, const std::string& id);

// Path relative to `dir` -> bytes, for every regular file below it.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir);
