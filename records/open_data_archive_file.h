#pragma once
// One raw file of the outside archive with its header values and download
// facts, its three stored forms (archive list element, YAML map, database
// item), the order of file sets and the identity hash of a selection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/aws/attribute_value.h"

struct OdaFileTable;
namespace YAML { class Node; }

class OpenDataArchiveFile {
 public:
  // Each reader first resets the record (numbers 0, texts empty, flags
  // false), fills it and computes the outline; `id` is the caller's.
  void fromFlatBuffer(const OdaFileTable& table);
  // Throws the YAML library's error for a missing key or a bad conversion.
  void fromYaml(const YAML::Node& node);
  // Throws std::out_of_range("map::at") for a missing attribute and the
  // conversion's error ("stod", "stoul") for a number that does not parse.
  void fromDynamo(const AttributeMap& item);

  // Closed rectangle of five points: times (s, e, e, s, s) and frequencies
  // (lo, lo, hi, hi, lo) in MHz, from start_utc, duration, center_frequency, bandwidth.
  void updateOutline();
  const double* outlineTimes() const { return outline_times.data(); }
  const double* outlineFreqs() const { return outline_freqs.data(); }

  // object (byte-wise), then center_frequency, then start_utc, then id.
  bool operator<(const OpenDataArchiveFile& other) const;

  uint64_t id = 0; // position in the list it was read from
  double azimuth = 0.0;
  double center_frequency = 0.0; // MHz
  double declination = 0.0;
  std::string downlink_link;
  std::string file_type;
  std::string md5_sum;
  double mjd_time = 0.0;
  std::string object;
  std::string observer;
  uint64_t packet_index = 0;
  uint64_t packet_size = 0;
  double right_ascension = 0.0;
  uint64_t scan = 0;
  double scan_remaining = 0.0;
  double scan_length = 0.0;
  uint64_t size_bytes = 0;
  std::string telescope;
  std::string utc_time;
  double zenith_angle = 0.0;
  double duration = 0.0;  // s
  double start_utc = 0.0; // s on the archive map's UTC axis
  double bandwidth = 0.0; // MHz
  double tbin = 0.0;      // s per sample
  std::string header_errs;
  std::array<double, 5> outline_times{};
  std::array<double, 5> outline_freqs{};
  bool selected = false;
  bool allowed = false;
  bool previous_job = false;
  bool downloaded = false;
};

struct ODAFileCompare {
  bool operator()(const std::shared_ptr<OpenDataArchiveFile>& a,
                  const std::shared_ptr<OpenDataArchiveFile>& b) const {
    return *a < *b;
  }
  bool operator()(const OpenDataArchiveFile& a, const OpenDataArchiveFile& b) const {
    return a < b;
  }
};

using ODAFileSet = std::set<std::shared_ptr<OpenDataArchiveFile>, ODAFileCompare>;
using ODAFileList = std::vector<std::shared_ptr<OpenDataArchiveFile>>;

// The archive list buffer, verified whole before any element is read; the
// records come in list order with `id` set to their position. Nothing when
// the buffer does not verify (an element without `object` fails the list),
// or when copying it would take far more than its size: a text over 4096
// bytes, or texts shared so widely that the copies outgrow the list (logged).
// Both readers skip (and log) an element whose centre frequency or start time
// is NaN: the set order cannot place it.
std::optional<ODAFileList> read_oda_file_list(const void* data, size_t size);
// The YAML list "oda_files_valid.yaml": a sequence of maps with all 24 keys.
// Throws the YAML library's error on a missing key or a bad value.
ODAFileList read_oda_file_list_yaml(const std::string& text);

// MurmurHash64A, seed 0xc70f6907, of every downlink_link in set order without
// separators; an empty set hashes the empty text.
uint64_t hash_file_selection(const ODAFileSet& files);
