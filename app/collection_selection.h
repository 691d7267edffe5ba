#pragma once
// The rules of the next collection, apart from any window: which files of the
// viewed object may join it, and what a job over it would download and store.

#include "records/open_data_archive_file.h"

#include <string>

namespace spdlog { class logger; }

// Recomputes `allowed` on every file of `object_files` (one object, in its
// set order) from the files already in `next_collection`:
// - an empty collection allows every file;
// - a file just before or after a member in the object's order with exactly
//   the same centre frequency is allowed (the recording next to it in time);
// - a file recorded during the middle 80 % of a member, in a band that
//   overlaps the member's band when both are widened to half-width
//   bandwidth / 1.8, is allowed (a member always allows itself).
// Members are looked up by the order, so records of an earlier query still
// find their equals.
void mark_allowed_files(const ODAFileSet& object_files, const ODAFileSet& next_collection,
                        spdlog::logger& logger);

struct CollectionSizeEstimate {
  double download_gb = 0.0;
  double collection_gb = 0.0;
};

// Download size is the files' bytes. With c = 4 bytes per complex sample of
// one file (duration in s x bandwidth in Hz), a processed file takes its raw
// bytes plus 4 c of tiles, and 2 c more with IQ tiles; download-only keeps
// only the raw files. GB are 1e9 bytes.
CollectionSizeEstimate estimate_collection_size(const ODAFileSet& files, bool download_only,
                                                bool enable_iq);

// Sizes come from the archive list: a sum of hostile values may be infinite,
// not a number or below zero, which no size is.
bool size_is_known(double gb);
// "%1.3f GB", or "N/A" for a size that is not known.
std::string format_gb(double gb);

// What a file's rectangle on the plot is filled with, first match wins.
enum class FileFill { Selected, PreviousJob, Downloaded, Unselected, NotAllowed };
FileFill file_fill(const OpenDataArchiveFile& file);

// The first file in set order whose rectangle (edges included) holds the
// point: frequency in MHz, time in seconds.
std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet& files, double freq_mhz, double time_s);
