/*
 * Fills an archive record from a raw file on disk, its header parameters and the caller's link and
 * start time.
 */
#include "support/archive_record.h"

#include "common/hash.h"

#include <cmath>

std::shared_ptr<OpenDataArchiveFile> archive_record_of(const std::filesystem::path& raw_file,
                                                       const GuppiFileParams& params, const std::string& link,
                                                       double start_utc) {
  auto f = std::make_shared<OpenDataArchiveFile>();
  f->downlink_link = link;
  f->md5_sum = md5_file_hex(raw_file);
  f->size_bytes = std::filesystem::file_size(raw_file);
  f->object = "TEST-OBJECT";
  f->center_frequency = params.obsfreq;
  f->bandwidth = params.chan_bw * static_cast<double>(params.obsnchan);
  // chan_bw is in MHz and may be negative, so the magnitude is used: -2 gives 1 / 2e6 = 5e-7
  // seconds. The bandwidth above keeps its sign.
  f->tbin = 1.0 / (std::abs(params.chan_bw) * 1e6);
  f->start_utc = start_utc;
  return f;
}
