#pragma once
// Half-open rectangle of tile indices at one level: [timeStart, timeEnd) x [freqStart, freqEnd).

#include <cstdint>
#include <string>

struct TileIndexBox {
  int64_t timeStart = 0;
  int64_t freqStart = 0;
  int64_t timeEnd = 0;
  int64_t freqEnd = 0;

  // "time({}, {}) x freq({}, {})" with timeStart, timeEnd, freqStart, freqEnd.
  std::string toString() const;
};
