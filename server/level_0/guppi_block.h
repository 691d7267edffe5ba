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
  // From a reader that keeps 8-bit data as read (GuppiReader::keep_8bit_bytes):
  // the bytes of the samples, (I, Q) each in the order of `samples` ((Q, I)
  // with raw8SwapIq), and `samples` left empty; otherwise empty.
  std::vector<uint8_t> raw8;  // signed bytes
  bool raw8SwapIq = false;
  float channel_sign = 1.0f; // -1 with inverted channel order
};
