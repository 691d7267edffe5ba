/*
 * Computes channel centre frequencies in MHz, spaced evenly around the header's band centre and
 * mirrored when the channel order is inverted.
 */
#include "server/level_0/guppi_block.h"

GuppiBlock::GuppiBlock(bool inverted_channel_order) : channel_sign(inverted_channel_order ? -1.0f : 1.0f) {}

double GuppiBlock::get_channel_frequency(int64_t n) const {
  const double s = channel_sign;
  // With OBSFREQ 100, four channels and CHAN_BW 1, channel 0 lies at 98.5 and channel 3 at 101.5;
  // a sign of -1 swaps them.
  return header.OBSFREQ - static_cast<double>(header.OBSNCHAN - 1) * s * header.CHAN_BW / 2 +
         static_cast<double>(n) * s * header.CHAN_BW;
}
