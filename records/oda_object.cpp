/*
 * Keeps the totals and the outer time and frequency limits of a growing set of files; the
 * constructor seeds them from one file and add_file updates them without rescanning the set.
 */
#include "records/oda_object.h"

#include <algorithm>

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
  // A file that the set order holds equal to a stored one changes nothing, so its size is not
  // counted twice.
  if (!files->insert(file).second) return;
  num_files = files->size();
  total_size_bytes += file->size_bytes;
  time_start = std::min(time_start, file->start_utc);
  time_end = std::max(time_end, file->start_utc + file->duration);
  // A file centred at 1400 with bandwidth 100 covers 1350 to 1450.
  freq_low = std::min(freq_low, file->center_frequency - 0.5 * file->bandwidth);
  freq_high = std::max(freq_high, file->center_frequency + 0.5 * file->bandwidth);
}
