/*
 * Keeps a running summary of one object's files: the first file sets the name, total and extents,
 * and each later file the set accepts widens them, so nothing is recomputed over the whole set.
 */
#include "records/oda_object.h"

#include <algorithm>
#include <limits>

ODAObject::ODAObject(const std::shared_ptr<OpenDataArchiveFile>& first)
    : name(first->object),
      num_files(1),
      total_size_bytes(first->size_bytes),
      files(std::make_shared<ODAFileSet>()),
      time_start(first->start_utc),
      time_end(first->start_utc + first->duration),
      freq_low(first->center_frequency - 0.5 * first->bandwidth),
      freq_high(first->center_frequency + 0.5 * first->bandwidth) {
  files->insert(first);
}

void ODAObject::add_file(const std::shared_ptr<OpenDataArchiveFile>& file) {
  // The set compares records by value, not by pointer; a file equal to a stored one returns here,
  // before its bytes could be counted twice.
  if (!files->insert(file).second) return;
  num_files = files->size();
  // Sizes come from outside: a sum past 2^64 - 1 stays at the largest value
  // instead of wrapping to a small one.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - total_size_bytes;
  total_size_bytes += std::min(room, file->size_bytes);
  time_start = std::min(time_start, file->start_utc);
  time_end = std::max(time_end, file->start_utc + file->duration);
  freq_low = std::min(freq_low, file->center_frequency - 0.5 * file->bandwidth);
  freq_high = std::max(freq_high, file->center_frequency + 0.5 * file->bandwidth);
}
