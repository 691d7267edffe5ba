/*
 * Turns an archive file's header values, held as a list element, a YAML map or a database item,
 * into one in-memory record. Each reader resets the record, copies the fields and computes the
 * outline last, from the values just read. The two list readers then number the records by
 * position and drop those the set order cannot place. The binary list is verified and its copying
 * cost bounded before a record is built. The ordering defined here also fixes the sequence in
 * which a selection's links are hashed.
 */
#include "records/open_data_archive_file.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cmath>

#include "common/loggers.h"

#include "records/murmur_hash.h"
#include "records/schemas/oda_file_list_generated.h"

namespace {

// Part of every selection's identity: another seed would give the same files a different hash.
constexpr uint64_t kSelectionSeed = 0xc70f6907;

// Elements may share one table and tables one string, so a small list can ask
// for any number of copies: no text may pass kMaxFieldBytes, and the records
// and texts together at most kCopiesPerListByte per byte of the list (plus
// kCopyFloorBytes for small lists). Real lists stay far below both.
constexpr size_t kMaxFieldBytes = 4096;
// A list of 1,000,000 bytes may thus expand to 8 * 1,000,000 + 16,777,216 = 24,777,216 bytes.
constexpr uint64_t kCopiesPerListByte = 8;
constexpr uint64_t kCopyFloorBytes = 16u << 20;

// An absent optional string arrives as a null pointer and becomes empty text.
std::string text_of(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// The set order compares centre frequency and start time; a NaN there is no
// strict weak order and could drop or misplace other records of the set.
bool orderable(const OpenDataArchiveFile& f, uint64_t position) {
  // Only the two floating-point sort keys matter here; a NaN in another field, such as duration,
  // does not exclude the record. Infinities pass, since they still compare consistently.
  if (!std::isnan(f.center_frequency) && !std::isnan(f.start_utc)) return true;
  named_logger("SkyCentral")
      ->warn("Skipped archive list element {}: centre frequency {} and start time {} cannot be ordered", position,
             f.center_frequency, f.start_utc);
  return false;
}

// Pairs a text field's accessor with its name for the error message, so that one loop can check
// them all.
struct Text {
  const char* name;
  const flatbuffers::String* (OdaFileTable::*get)() const;
};
// Must list every string that fromFlatBuffer copies: a field left out would escape both the length
// limit and the total.
constexpr Text kTexts[] = {
    {"downlink_link", &OdaFileTable::downlink_link}, {"file_type", &OdaFileTable::file_type},
    {"md5_sum", &OdaFileTable::md5_sum},             {"object", &OdaFileTable::object},
    {"observer", &OdaFileTable::observer},           {"telescope", &OdaFileTable::telescope},
    {"utc_time", &OdaFileTable::utc_time},           {"header_errs", &OdaFileTable::header_errs},
};

// Why the verified list must not be copied, or "" when it may.
std::string copy_problem(const flatbuffers::Vector<flatbuffers::Offset<OdaFileTable>>& elements, size_t list_bytes) {
  const uint64_t allowed = kCopiesPerListByte * list_bytes + kCopyFloorBytes;
  // Counts what the copies will take, not what the list holds: a string shared by 1000 elements is
  // added 1000 times, once per record that will own it.
  uint64_t total = 0;
  for (flatbuffers::uoffset_t i = 0; i < elements.size(); ++i) {
    const OdaFileTable& table = *elements.Get(i);
    total += sizeof(OpenDataArchiveFile);
    for (const auto& text : kTexts) {
      const auto* s = (table.*text.get)();
      if (!s) continue;
      // Checked before adding, so one element raises the total by at most the record size plus 8 *
      // 4096 = 32768 bytes of text.
      if (s->size() > kMaxFieldBytes)
        return fmt::format("element {} has a {} of {} bytes, more than {}", i, text.name, s->size(), kMaxFieldBytes);
      total += s->size();
    }
    // Tested after each element, so an oversized list is refused early instead of being walked to
    // its end.
    if (total > allowed)
      return fmt::format("its records would take more than {} bytes, from a list of {} bytes", allowed, list_bytes);
  }
  return "";
}

} // namespace

// The reset also clears id and the flags, so a caller assigns them afterwards. Scalars absent from
// the table read as their schema defaults.
void OpenDataArchiveFile::fromFlatBuffer(const OdaFileTable& t) {
  *this = OpenDataArchiveFile();
  azimuth = t.azimuth();
  center_frequency = t.center_frequency();
  declination = t.declination();
  downlink_link = text_of(t.downlink_link());
  file_type = text_of(t.file_type());
  md5_sum = text_of(t.md5_sum());
  mjd_time = t.mjd_time();
  object = text_of(t.object());
  observer = text_of(t.observer());
  packet_index = t.packet_index();
  packet_size = t.packet_size();
  right_ascension = t.right_ascension();
  scan = t.scan();
  scan_remaining = t.scan_remaining();
  scan_length = t.scan_length();
  size_bytes = t.size_bytes();
  telescope = text_of(t.telescope());
  utc_time = text_of(t.utc_time());
  zenith_angle = t.zenith_angle();
  duration = t.duration();
  start_utc = t.start_utc();
  bandwidth = t.bandwidth();
  tbin = t.tbin();
  header_errs = text_of(t.header_errs());
  updateOutline();
}

// Every key is required, as no conversion has a fallback. A throw partway leaves the record reset
// and partly filled, its outline still zero.
void OpenDataArchiveFile::fromYaml(const YAML::Node& node) {
  *this = OpenDataArchiveFile();
  const YAML::Node& n = node;
  azimuth = n["azimuth"].as<double>();
  center_frequency = n["center_frequency"].as<double>();
  declination = n["declination"].as<double>();
  downlink_link = n["downlink_link"].as<std::string>();
  file_type = n["file_type"].as<std::string>();
  md5_sum = n["md5_sum"].as<std::string>();
  mjd_time = n["mjd_time"].as<double>();
  object = n["object"].as<std::string>();
  observer = n["observer"].as<std::string>();
  packet_index = n["packet_index"].as<uint64_t>();
  packet_size = n["packet_size"].as<uint64_t>();
  right_ascension = n["right_ascension"].as<double>();
  scan = n["scan"].as<uint64_t>();
  scan_remaining = n["scan_remaining"].as<double>();
  scan_length = n["scan_length"].as<double>();
  size_bytes = n["size_bytes"].as<uint64_t>();
  telescope = n["telescope"].as<std::string>();
  utc_time = n["utc_time"].as<std::string>();
  zenith_angle = n["zenith_angle"].as<double>();
  duration = n["duration"].as<double>();
  start_utc = n["start_utc"].as<double>();
  bandwidth = n["bandwidth"].as<double>();
  tbin = n["tbin"].as<double>();
  header_errs = n["header_errs"].as<std::string>();
  updateOutline();
}

// Numbers are held as decimal text in the item, so each is parsed here; at() makes a missing
// attribute throw instead of reading as zero.
void OpenDataArchiveFile::fromDynamo(const AttributeMap& item) {
  *this = OpenDataArchiveFile();
  auto s = [&](const char* name) { return item.at(name).get_s(); };
  auto d = [&](const char* name) { return std::stod(item.at(name).get_n()); };
  auto u = [&](const char* name) {
    return static_cast<uint64_t>(std::stoul(item.at(name).get_n(), nullptr, 10));
  };
  azimuth = d("azimuth");
  center_frequency = d("center_frequency");
  declination = d("declination");
  downlink_link = s("downlink_link");
  file_type = s("file_type");
  md5_sum = s("md5_sum");
  mjd_time = d("mjd_time");
  object = s("object");
  observer = s("observer");
  packet_index = u("packet_index");
  packet_size = u("packet_size");
  right_ascension = d("right_ascension");
  scan = u("scan");
  scan_remaining = d("scan_remaining");
  scan_length = d("scan_length");
  size_bytes = u("size_bytes");
  telescope = s("telescope");
  utc_time = s("utc_time");
  zenith_angle = d("zenith_angle");
  duration = d("duration");
  start_utc = d("start_utc");
  bandwidth = d("bandwidth");
  tbin = d("tbin");
  header_errs = s("header_errs");
  updateOutline();
}

// Start 100 s, duration 300 s, centre 1420 MHz and bandwidth 20 MHz give times 100, 400, 400, 100,
// 100 and frequencies 1410, 1410, 1430, 1430, 1410; the fifth point repeats the first to close the
// shape. Changing any of the four inputs later needs another call.
void OpenDataArchiveFile::updateOutline() {
  const double s = start_utc;
  const double e = start_utc + duration;
  const double lo = center_frequency - 0.5 * bandwidth;
  const double hi = center_frequency + 0.5 * bandwidth;
  outline_times = {s, e, e, s, s};
  outline_freqs = {lo, lo, hi, hi, lo};
}

// These fields are set keys, so they must not change while the record is in an ODAFileSet.
bool OpenDataArchiveFile::operator<(const OpenDataArchiveFile& other) const {
  // std::string compares as unsigned bytes, a prefix first.
  if (object != other.object) return object < other.object;
  // A NaN makes the values "differ" and the comparison false.
  if (center_frequency != other.center_frequency) return center_frequency < other.center_frequency;
  if (start_utc != other.start_utc) return start_utc < other.start_utc;
  // The tie-break keeps two list entries with the same object, frequency and start time as
  // separate set members.
  return id < other.id;
}

std::optional<ODAFileList> read_oda_file_list(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  flatbuffers::Verifier verifier(bytes, size);
  // Must come first: the generated accessors below follow offsets in the buffer without checking
  // them.
  if (!VerifyOdaFileListTableBuffer(verifier)) return std::nullopt;
  ODAFileList files;
  const auto* root = GetOdaFileListTable(bytes);
  // A list without the vector is valid and gives an empty result, distinct from the nullopt of a
  // refused buffer.
  if (const auto* elements = root->oda_files()) {
    if (const std::string problem = copy_problem(*elements, size); !problem.empty()) {
      named_logger("SkyCentral")->error("Refused the archive list: {}", problem);
      return std::nullopt;
    }
    files.reserve(elements->size());
    for (flatbuffers::uoffset_t i = 0; i < elements->size(); ++i) {
      auto file = std::make_shared<OpenDataArchiveFile>();
      file->fromFlatBuffer(*elements->Get(i));
      // Set after fromFlatBuffer, whose reset would zero it. Skipped elements still use up their
      // position: if element 1 of three is dropped, the ids are 0 and 2.
      file->id = i;
      if (orderable(*file, i)) files.push_back(std::move(file));
    }
  }
  return files;
}

ODAFileList read_oda_file_list_yaml(const std::string& text) {
  const YAML::Node root = YAML::Load(text);
  ODAFileList files;
  uint64_t position = 0;
  for (const auto& element : root) {
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->fromYaml(element);
    // Advances for skipped elements too, so ids match those positions in the YAML sequence.
    file->id = position++;
    if (orderable(*file, file->id)) files.push_back(std::move(file));
  }
  return files;
}

// Walking the set makes the hash independent of the order in which files were selected.
uint64_t hash_file_selection(const ODAFileSet& files) {
  std::string links;
  for (const auto& file : files) links += file->downlink_link;
  return murmur_hash64a(links.data(), links.size(), kSelectionSeed);
}
