/*
 * Decides which files of the viewed object may still join the next collection, and what a job over
 * that collection would take in bytes. mark_allowed_files writes its answer into the shared file
 * records, where file_fill reads it back to pick a fill, and file_at turns a point on the plot
 * into the file drawn there. The functions keep no state of their own, so the marks are only as
 * fresh as the last call of mark_allowed_files.
 */
#include "app/collection_selection.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <iterator>
#include <vector>

namespace {

// A member's window: its band widened to half-width bandwidth / 1.8 and its
// time span narrowed to the middle 80 %.
struct MemberWindow {
  double freq_lo;
  double freq_hi;
  double time_lo;
  double time_hi;
};

// Wider than the true half-width of bandwidth / 2, so bands that merely touch still overlap
// despite rounding. At 9 MHz the half-width is 5, and two such files overlap up to 10 MHz between
// centres: the adjoining band is in, the next but one at 18 MHz is out.
constexpr double kHalfWidthDivisor = 1.8;

}  // namespace

void mark_allowed_files(const ODAFileSet& object_files, const ODAFileSet& next_collection,
                        spdlog::logger& logger) {
  const bool empty = next_collection.empty();
  for (const auto& file : object_files) file->allowed = empty;
  if (empty) return;

  std::vector<MemberWindow> windows;
  windows.reserve(next_collection.size());
  for (const auto& s : next_collection) {
    const MemberWindow w{s->center_frequency - s->bandwidth / kHalfWidthDivisor,
                         s->center_frequency + s->bandwidth / kHalfWidthDivisor,
                         s->start_utc + 0.1 * s->duration, s->start_utc + 0.9 * s->duration};
    logger.debug("item {} freq_range = ({}, {}) time_range = ({}, {})", s->id, w.freq_lo, w.freq_hi,
                 w.time_lo, w.time_hi);
    windows.push_back(w);
  }

  // A member missing from this object yields no neighbours here, but it still counts below through
  // its window, which was built from the whole collection.
  for (const auto& s : next_collection) {
    const auto it = object_files.find(s);
    if (it == object_files.end()) {
      logger.error("item not found in selected_object->files");
      continue;
    }
    if (const auto next = std::next(it); next != object_files.end()) {
      if ((*next)->center_frequency == s->center_frequency)
        (*next)->allowed = true;
      else
        logger.debug("next {} has different center frequencies", (*next)->id);
    }
    if (it != object_files.begin()) {
      const auto prev = std::prev(it);
      if ((*prev)->center_frequency == s->center_frequency)
        (*prev)->allowed = true;
      else
        logger.debug("prev {} has different center frequencies", (*prev)->id);
    }
  }

  for (const auto& f : object_files) {
    const double f_lo = f->center_frequency - f->bandwidth / kHalfWidthDivisor;
    const double f_hi = f->center_frequency + f->bandwidth / kHalfWidthDivisor;
    const double t_lo = f->start_utc;
    const double t_hi = f->start_utc + f->duration;
    for (const auto& w : windows) {
      // A member of 100 s that starts at 1000 reaches files whose full span touches 1010 to 1090.
      if (f_lo <= w.freq_hi && w.freq_lo <= f_hi && t_lo <= w.time_hi && w.time_lo <= t_hi) {
        f->allowed = true;
        break;
      }
    }
  }
}

CollectionSizeEstimate estimate_collection_size(const ODAFileSet& files, bool download_only,
                                                bool enable_iq) {
  CollectionSizeEstimate size;
  for (const auto& file : files) {
    const double d = static_cast<double>(file->size_bytes) * 1e-9;
    size.download_gb += d;
    if (download_only) continue;
    // Bandwidth is in MHz, hence the 1e6. 100 s at 10 MHz give c = 4 GB, so a 1 GB file counts 17
    // GB, or 25 GB with IQ.
    const double c = 4.0 * file->duration * file->bandwidth * 1e6 * 1e-9;
    size.collection_gb += d + 4.0 * c + (enable_iq ? 2.0 * c : 0.0);
  }
  // The loop left this sum at zero for download-only.
  if (download_only) size.collection_gb = size.download_gb;
  return size;
}

bool size_is_known(double gb) { return std::isfinite(gb) && gb >= 0.0; }

std::string format_gb(double gb) { return size_is_known(gb) ? fmt::format("{:1.3f} GB", gb) : "N/A"; }

FileFill file_fill(const OpenDataArchiveFile& file) {
  if (file.selected) return FileFill::Selected;
  if (file.previous_job) return FileFill::PreviousJob;
  if (file.downloaded) return FileFill::Downloaded;
  if (file.allowed) return FileFill::Unselected;
  return FileFill::NotAllowed;
}

std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet& files, double freq_mhz, double time_s) {
  for (const auto& file : files) {
    // The true half-width, not the widened one, so that a click hits what is drawn.
    const double lo = file->center_frequency - file->bandwidth / 2.0;
    const double hi = file->center_frequency + file->bandwidth / 2.0;
    if (lo <= freq_mhz && freq_mhz <= hi && file->start_utc <= time_s && time_s <= file->start_utc + file->duration)
      return file;
  }
  return nullptr;
}
