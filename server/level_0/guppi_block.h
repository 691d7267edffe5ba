#pragma once
// One GUPPI block as read: its header, the complex samples of the channels
// read, and the channel-order sign of the collection.

#include "server/level_0/guppi_header.h"

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

class GuppiBlock {
 public:
  explicit GuppiBlock(bool inverted_channel_order);

  // Centre frequency of channel n, MHz, from this block's own header.
  double get_channel_frequency(int64_t n) const;

  GuppiHeader header;
  // (channels read, samples_per_block, NPOL)
  std::array<int64_t, 3> shape{0, 0, 0};
  // Channel-major, then time, then polarisation:
  // element ((c * samples_per_block + t) * NPOL + p).
  std::vector<std::complex<float>> samples;
  float channel_sign = 1.0f; // -1 with inverted channel order
};
