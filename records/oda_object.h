#pragma once
// All archive files of one observed object, with their total size and the
// time x frequency extent they cover.

#include <cstdint>
#include <memory>
#include <string>

#include "records/open_data_archive_file.h"

class ODAObject {
 public:
  // The extents start as those of `first`.
  explicit ODAObject(const std::shared_ptr<OpenDataArchiveFile>& first);

  // Adds a file (one not yet in the set) and widens the extents.
  void add_file(const std::shared_ptr<OpenDataArchiveFile>& file);

  std::string name;
  uint64_t num_files = 0;
  uint64_t total_size_bytes = 0;  // saturates at 2^64 - 1
  std::string description;  // the archive gives none; shown as is
  std::shared_ptr<ODAFileSet> files;
  double time_start = 0.0; // smallest start_utc
  double time_end = 0.0;   // largest start_utc + duration
  double freq_low = 0.0;   // MHz, smallest center_frequency - bandwidth / 2
  double freq_high = 0.0;  // MHz, largest center_frequency + bandwidth / 2
};
