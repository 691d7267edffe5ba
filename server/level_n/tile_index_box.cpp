/*
 * Formats a box of tile indices as text, giving time before frequency.
 */
#include "server/level_n/tile_index_box.h"

#include <fmt/format.h>

std::string TileIndexBox::toString() const {
  return fmt::format("time({}, {}) x freq({}, {})", timeStart, timeEnd, freqStart, freqEnd);
}
