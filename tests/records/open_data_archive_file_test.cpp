/*
 * Checks that an archive file record comes out the same from a FlatBuffers list, a YAML list and a
 * DynamoDB item, then that such records sort, hash and group as expected. sample_files supplies
 * the records, a helper for each format serialises them, the reader parses the result and
 * expect_same_record compares it with the source. The binary list reader also gets input it must
 * refuse as a whole, while the YAML and DynamoDB readers must throw on a missing or malformed
 * value. Ids are stored in none of the formats: the list readers take them from the list position.
 */
#include "records/open_data_archive_file.h"
#include "records/oda_object.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include "records/schemas/oda_file_list_generated.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Two archive files with every field set to a distinct value.
std::vector<OpenDataArchiveFile> sample_files() {
  OpenDataArchiveFile a;
  a.azimuth = 12.5;
  a.center_frequency = 1500.0;
  a.declination = -5.25;
  a.downlink_link = "https://archive.example/data/blc00_guppi_0001.raw";
  a.file_type = "GUPPI RAW";
  a.md5_sum = "0123456789abcdef0123456789abcdef";
  a.mjd_time = 58000.5;
  a.object = "M31";
  a.observer = "observer-a";
  // The largest 64-bit value, 2^64 - 1. A reader that went through int64_t or double could not
  // give it back exactly.
  a.packet_index = 18446744073709551615ULL;
  a.packet_size = 8192;
  a.right_ascension = 10.75;
  a.scan = 7;
  a.scan_remaining = 280.0;
  a.scan_length = 300.0;
  a.size_bytes = 3221225472ULL; // above 2^31
  a.telescope = "GBT";
  a.utc_time = "2017-09-04T12:00:00";
  a.zenith_angle = 33.0;
  a.duration = 20.0;
  a.start_utc = 100.0;
  a.bandwidth = 200.0;
  // Needs 17 significant digits in a text format to come back as the same double, which the exact
  // comparisons below demand.
  a.tbin = 3.4133333333333334e-07;
  a.header_errs = "";
  OpenDataArchiveFile b = a;
  b.downlink_link = "https://archive.example/data/blc00_guppi_0002.raw";
  b.md5_sum = "fedcba9876543210fedcba9876543210";
  b.object = "M4";
  b.packet_index = 0;
  b.start_utc = 120.0;
  b.header_errs = "Missing DIRECTIO";
  return {a, b};
}

// Doubles are compared for exact equality, so a serialiser that rounds makes this fail. The id is
// passed apart from the wanted record because the sample records carry none of their own.
void expect_same_record(const OpenDataArchiveFile& got, const OpenDataArchiveFile& want,
                        uint64_t id) {
  EXPECT_EQ(got.id, id);
  EXPECT_EQ(got.azimuth, want.azimuth);
  EXPECT_EQ(got.center_frequency, want.center_frequency);
  EXPECT_EQ(got.declination, want.declination);
  EXPECT_EQ(got.downlink_link, want.downlink_link);
  EXPECT_EQ(got.file_type, want.file_type);
  EXPECT_EQ(got.md5_sum, want.md5_sum);
  EXPECT_EQ(got.mjd_time, want.mjd_time);
  EXPECT_EQ(got.object, want.object);
  EXPECT_EQ(got.observer, want.observer);
  EXPECT_EQ(got.packet_index, want.packet_index);
  EXPECT_EQ(got.packet_size, want.packet_size);
  EXPECT_EQ(got.right_ascension, want.right_ascension);
  EXPECT_EQ(got.scan, want.scan);
  EXPECT_EQ(got.scan_remaining, want.scan_remaining);
  EXPECT_EQ(got.scan_length, want.scan_length);
  EXPECT_EQ(got.size_bytes, want.size_bytes);
  EXPECT_EQ(got.telescope, want.telescope);
  EXPECT_EQ(got.utc_time, want.utc_time);
  EXPECT_EQ(got.zenith_angle, want.zenith_angle);
  EXPECT_EQ(got.duration, want.duration);
  EXPECT_EQ(got.start_utc, want.start_utc);
  EXPECT_EQ(got.bandwidth, want.bandwidth);
  EXPECT_EQ(got.tbin, want.tbin);
  EXPECT_EQ(got.header_errs, want.header_errs);
  // The outline is derived, not stored, so it is recomputed here from the source record. For the
  // first sample the times run from 100 to 100 + 20 = 120 and the frequencies from 1500 - 100 =
  // 1400 to 1600.
  const double s = want.start_utc, e = want.start_utc + want.duration;
  const double lo = want.center_frequency - 0.5 * want.bandwidth;
  const double hi = want.center_frequency + 0.5 * want.bandwidth;
  // Read pairwise, the two arrays walk the rectangle's corners: start/low, end/low, end/high,
  // start/high, and start/low again to close the loop.
  EXPECT_EQ(got.outline_times, (std::array<double, 5>{s, e, e, s, s}));
  EXPECT_EQ(got.outline_freqs, (std::array<double, 5>{lo, lo, hi, hi, lo}));
  // Selection and job flags belong to the session, not to the source formats. The DynamoDB test
  // sets one beforehand, so this also shows that reading clears it.
  EXPECT_FALSE(got.selected || got.allowed || got.previous_job || got.downloaded);
}

// The arguments are positional and many neighbours share a type, so two swapped doubles would
// still compile; keep them in the schema's order. The returned offset is meaningful only inside
// the builder that made it, so the same fbb must go on to finish_list.
flatbuffers::Offset<OdaFileTable> build_element(flatbuffers::FlatBufferBuilder& fbb,
                                                const OpenDataArchiveFile& f,
                                                int64_t reserved = 0) {
  return CreateOdaFileTableDirect(
      fbb, reserved, f.azimuth, f.center_frequency, f.declination, f.downlink_link.c_str(),
      f.file_type.c_str(), f.md5_sum.c_str(), f.mjd_time, f.object.c_str(), f.observer.c_str(),
      f.packet_index, f.packet_size, f.right_ascension, f.scan, f.scan_remaining, f.scan_length,
      f.size_bytes, f.telescope.c_str(), f.utc_time.c_str(), f.zenith_angle, f.duration,
      f.start_utc, f.bandwidth, f.tbin, f.header_errs.c_str());
}

// Call it once per builder, with offsets from that builder. The bytes are copied out, so the
// result stays usable after the builder is gone.
std::vector<uint8_t> finish_list(flatbuffers::FlatBufferBuilder& fbb,
                                 const std::vector<flatbuffers::Offset<OdaFileTable>>& elements) {
  fbb.Finish(CreateOdaFileListTableDirect(fbb, &elements));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST(OdaFileList, ReadsEveryFieldInListOrder) {
  const auto files = sample_files();
  flatbuffers::FlatBufferBuilder fbb(1024);
  std::vector<flatbuffers::Offset<OdaFileTable>> elements;
  for (const auto& f : files) elements.push_back(build_element(fbb, f));
  const auto bytes = finish_list(fbb, elements);

  const auto list = read_oda_file_list(bytes.data(), bytes.size());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The index is also the expected id: 0 for M31 and 1 for M4.
  for (uint64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expect_same_record(*(*list)[i], files[i], i);
  }
}

// The list built by flatc from JSON with our schema: an independent writer.
TEST(OdaFileList, ReadsListBuiltByFlatc) {
  // Three steps up from this source file lead to the repository root. The path comes from compile
  // time, so the source tree must still be there when the test runs.
  const std::filesystem::path schema =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "records" /
      "schemas" / "oda_file_list.fbs";
  TempDir dir;
  {
    // The inner scope closes the stream, which puts the JSON on disk before flatc opens it.
    std::ofstream json(dir / "list.json");
    // The size is 2^34, so it would not survive a 32-bit field. The second element sets only its
    // object, leaving the rest to the reader's defaults.
    json << R"({"oda_files": [{"reserved": 99, "object": "Voyager1", "center_frequency": 8420.5,
               "size_bytes": 17179869184, "md5_sum": "00ff", "scan": 3}, {"object": "A"}]})";
  }
  // flatc names its output after the JSON file, hence list.bin in the same directory.
  run_command(fmt::format("flatc -b -o '{}' '{}' '{}' 2>&1", dir.path().string(), schema.string(),
                          (dir / "list.json").string()));
  std::ifstream in(dir / "list.bin", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const auto list = read_oda_file_list(bytes.data(), bytes.size());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->object, "Voyager1");
  EXPECT_EQ((*list)[0]->center_frequency, 8420.5);
  EXPECT_EQ((*list)[0]->size_bytes, 17179869184ULL);
  EXPECT_EQ((*list)[0]->md5_sum, "00ff");
  EXPECT_EQ((*list)[0]->scan, 3u);
  // The JSON has no id: this one is the element's position. The two checks on absent fields below
  // expect an empty text and zero.
  EXPECT_EQ((*list)[1]->id, 1u);
  EXPECT_EQ((*list)[1]->object, "A");
  EXPECT_EQ((*list)[1]->downlink_link, "");
  EXPECT_EQ((*list)[1]->bandwidth, 0.0);
}

// The first element is complete in each case and only the second varies. A refusal therefore shows
// that one bad element costs the whole list, rather than being dropped from it.
TEST(OdaFileList, VerificationDecidesForTheWholeList) {
  const auto files = sample_files();
  struct Case {
    const char* name;
    bool second_has_object;
    bool second_has_md5;
    int64_t reserved;
    bool verifies;
  };
  const Case cases[] = {
      {"complete", true, true, 0, true},
      {"slot 0 set reads like slot 0 absent", true, true, 123456789, true},
      {"md5_sum is optional", true, false, 0, true},
      {"object is required", false, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flatbuffers::FlatBufferBuilder fbb(1024);
    std::vector<flatbuffers::Offset<OdaFileTable>> elements{build_element(fbb, files[0])};
    // Built by hand: the generated builder refuses a missing required field.
    const auto link = fbb.CreateString(files[1].downlink_link);
    // Strings have to be finished before StartTable, since FlatBuffers does not allow one object
    // to be built inside another. A string that no field refers to merely takes up space in the
    // buffer.
    const auto md5 = fbb.CreateString(files[1].md5_sum);
    const auto object = fbb.CreateString(files[1].object);
    const auto start = fbb.StartTable();
    // AddElement writes nothing when the value equals the default given last. A reserved value of
    // 0 thus leaves the slot absent, while 123456789 really fills it.
    fbb.AddElement<int64_t>(OdaFileTable::VT_RESERVED, c.reserved, 0);
    fbb.AddElement<double>(OdaFileTable::VT_START_UTC, files[1].start_utc, 0.0);
    fbb.AddOffset(OdaFileTable::VT_DOWNLINK_LINK, link);
    if (c.second_has_md5) fbb.AddOffset(OdaFileTable::VT_MD5_SUM, md5);
    if (c.second_has_object) fbb.AddOffset(OdaFileTable::VT_OBJECT, object);
    elements.push_back(flatbuffers::Offset<OdaFileTable>(fbb.EndTable(start)));
    const auto bytes = finish_list(fbb, elements);

    const auto list = read_oda_file_list(bytes.data(), bytes.size());
    ASSERT_EQ(list.has_value(), c.verifies);
    // A refused list holds no value, so the element checks below must not be reached.
    if (!c.verifies) continue;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1]->md5_sum, c.second_has_md5 ? files[1].md5_sum : "");
    EXPECT_EQ((*list)[1]->object, files[1].object);
    EXPECT_EQ((*list)[1]->start_utc, files[1].start_utc);
    // packet_size was not added to the table, so the reader has to supply the default.
    EXPECT_EQ((*list)[1]->packet_size, 0u);
  }
}

// ru_maxrss is the process's high-water mark, in kilobytes on Linux. It does not fall when memory
// is freed, so the difference between two calls tells how far the process rose above its earlier
// peak.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Lists that verify yet would make the reader copy far more than they hold:
// elements sharing one table, tables sharing texts, texts past any real one.
// Each is refused before anything is copied, naming why.
TEST(OdaFileList, CopiesBeyondTheListAreRefusedUpFront) {
  ensure_loggers();
  const std::string page(4096, 'p');
  struct Case {
    const char* what;
    size_t link_bytes;  // of the one shared table
    size_t texts_bytes; // of each of its other seven texts
    size_t entries;     // list entries, all pointing at that table
    std::string refusal;  // "" when the list is read; "copies": too many copies
  } cases[] = {
      {"a link of 4096 bytes", 4096, 10, 1, ""},
      {"a link of 4097 bytes", 4097, 10, 1, "element 0 has a downlink_link of 4097 bytes, more than 4096"},
      {"texts of a megabyte", 10, 1 << 20, 1, "element 0 has a file_type of 1048576 bytes, more than 4096"},
      // Real lists share short texts between their elements.
      {"10000 entries sharing short texts", 100, 10, 10000, ""},
      // About 200 kB that would copy its texts 45000 times (1.5 GB).
      {"45000 entries sharing one table of long texts", 4096, 4096, 45000, "copies"},
      // About 3.6 MB asking for 30 GB.
      {"900000 entries sharing one table of long texts", 4096, 4096, 900000, "copies"},
  };
  for (const auto& c : cases) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    const std::string link(c.link_bytes, 'l'), text(c.texts_bytes, 't');
    // The table holds eight texts: the link and seven copies of the other text, each stored
    // separately. At 4096 bytes apiece that is about 32 KiB in the buffer, however many entries
    // point at it.
    const auto shared = CreateOdaFileTableDirect(fbb, 0, 0.0, 1500.0, 0.0, link.c_str(), text.c_str(), text.c_str(),
                                                 0.0, text.c_str(), text.c_str(), 0, 0, 0.0, 0, 0.0, 0.0, 100,
                                                 text.c_str(), text.c_str(), 0.0, 20.0, 100.0, 200.0, 1e-6,
                                                 text.c_str());
    // Each entry repeats the same offset and costs four bytes in the list, yet a reader copies all
    // eight texts for it. With 45000 entries that is 45000 * 8 * 4096 = 1474560000 bytes from a
    // buffer of roughly 213 kB.
    const std::vector<flatbuffers::Offset<OdaFileTable>> elements(c.entries, shared);
    const auto bytes = finish_list(fbb, elements);
    // A fresh capture for each case keeps a refusal logged by an earlier case from satisfying this
    // one.
    LogCapture log({"SkyCentral"});
    // Taken after the buffer is built, so the megabytes spent on building it are not blamed on the
    // reader.
    const long rss_before = peak_rss_kb();
    const auto start = std::chrono::steady_clock::now();
    const auto list = read_oda_file_list(bytes.data(), bytes.size());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
    if (c.refusal.empty()) {
      ASSERT_TRUE(list.has_value()) << c.what << "\n" << log.dump();
      EXPECT_EQ(list->size(), c.entries) << c.what;
      // The last record is compared in full, so a link of exactly 4096 bytes must be accepted
      // without being cut.
      EXPECT_EQ(list->back()->downlink_link, link) << c.what;
      continue;
    }
    EXPECT_FALSE(list.has_value()) << c.what;
    // Eight bytes of copies for each byte of the list, and 16 MiB besides.
    const std::string refusal =
        c.refusal != "copies" ? c.refusal
                              : fmt::format("its records would take more than {} bytes, from a list of {} bytes",
                                            8 * bytes.size() + (16 << 20), bytes.size());
    // The message must match to the byte. For a list of 200000 bytes the limit it names would be 8
    // * 200000 + 16777216 = 18377216.
    EXPECT_TRUE(log.has(spdlog::level::err, "Refused the archive list: " + refusal)) << c.what << "\n" << log.dump();
    // The bound is 64 MiB, far below the gigabytes the longest cases ask for. A reader that copied
    // first and refused afterwards would go past it.
    EXPECT_LT(peak_rss_kb() - rss_before, 64 * 1024) << c.what << ": kB taken while refusing";
  }
}

TEST(OdaFileList, EmptyAndDamagedBuffers) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  // The root table is valid but has no vector at all. That must read as an empty list, distinct
  // from the refusals further down.
  fbb.Finish(CreateOdaFileListTable(fbb));
  const std::vector<uint8_t> no_vector(fbb.GetBufferPointer(),
                                       fbb.GetBufferPointer() + fbb.GetSize());
  const auto empty = read_oda_file_list(no_vector.data(), no_vector.size());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A root offset of zero points at no table, so there is nothing here to verify.
  const std::vector<uint8_t> short_buffer(8, 0);
  EXPECT_FALSE(read_oda_file_list(short_buffer.data(), short_buffer.size()).has_value());
  std::vector<uint8_t> truncated = no_vector;
  // The builder fills its buffer from the back, so the last bytes belong to the root table itself
  // and losing two cuts it short.
  truncated.resize(truncated.size() - 2);
  EXPECT_FALSE(read_oda_file_list(truncated.data(), truncated.size()).has_value());
}

// skip_key drops that key from each record, which lets a test ask for a list that lacks one field.
// The keys must match those the YAML reader looks up.
std::string yaml_list(const std::vector<OpenDataArchiveFile>& files, const char* skip_key = "") {
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const auto& f : files) {
    out << YAML::BeginMap;
    auto put = [&](const char* key, const auto& value) {
      if (std::string(key) != skip_key) out << YAML::Key << key << YAML::Value << value;
    };
    out << YAML::Precision(17);
    put("azimuth", f.azimuth);
    put("center_frequency", f.center_frequency);
    put("declination", f.declination);
    put("downlink_link", f.downlink_link);
    put("file_type", f.file_type);
    put("md5_sum", f.md5_sum);
    put("mjd_time", f.mjd_time);
    put("object", f.object);
    put("observer", f.observer);
    put("packet_index", f.packet_index);
    put("packet_size", f.packet_size);
    put("right_ascension", f.right_ascension);
    put("scan", f.scan);
    put("scan_remaining", f.scan_remaining);
    put("scan_length", f.scan_length);
    put("size_bytes", f.size_bytes);
    put("telescope", f.telescope);
    put("utc_time", f.utc_time);
    put("zenith_angle", f.zenith_angle);
    put("duration", f.duration);
    put("start_utc", f.start_utc);
    put("bandwidth", f.bandwidth);
    put("tbin", f.tbin);
    put("header_errs", f.header_errs);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  // The pointer refers to the emitter's own storage; the return copies it into a string before the
  // emitter is destroyed.
  return out.c_str();
}

TEST(OdaFileYaml, ReadsTheSameRecords) {
  const auto files = sample_files();
  const auto list = read_oda_file_list_yaml(yaml_list(files));
  ASSERT_EQ(list.size(), 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expect_same_record(*list[i], files[i], i);
  }
}

TEST(OdaFileYaml, MissingKeyOrBadValueThrows) {
  const auto files = sample_files();
  try {
    (void)read_oda_file_list_yaml(yaml_list(files, "tbin"));
    // FAIL is reached only if the reader returns. An exception of another type is not caught below
    // and fails the test as well.
    FAIL() << "no exception";
  } catch (const YAML::Exception& e) {
    // The message has to name the missing key, so that a user can tell which field the list lacks.
    EXPECT_NE(std::string(e.what()).find("tbin"), std::string::npos) << e.what();
  }
  auto bad = files;
  bad[1].observer = "x";
  std::string text = yaml_list(bad);
  // Both records contain this text, so the search starts at the second one's object. That works
  // because object is emitted before packet_size.
  const auto pos = text.find("packet_size: 8192", text.find("M4"));
  // Guards the edit: if the emitter laid the text out differently, the replacement below would
  // have no valid position.
  ASSERT_NE(pos, std::string::npos);
  // 17 is the length of "packet_size: 8192", 13 characters up to the value and 4 digits.
  text.replace(pos, 17, "packet_size: lots");
  try {
    (void)read_oda_file_list_yaml(text);
    FAIL() << "no exception";
  } catch (const YAML::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("bad conversion"), std::string::npos) << e.what();
  }
}

// DynamoDB carries numbers as decimal text, so each field goes in as an N or S attribute under the
// name the reader looks up.
AttributeMap dynamo_item(const OpenDataArchiveFile& f) {
  auto n = [](auto v) {
    // Floating point needs its own branch: std::to_string prints six decimals and would turn a
    // tbin of 3.4e-07 into 0.000000. Integers must not take that branch, as 17 digits cannot hold
    // the 20 of the largest packet_index.
    if constexpr (std::is_floating_point_v<decltype(v)>) {
      return AttributeValue::make_n(fmt::format("{:.17g}", v));
    } else {
      return AttributeValue::make_n(std::to_string(v));
    }
  };
  auto s = [](const std::string& v) { return AttributeValue::make_s(v); };
  return {{"azimuth", n(f.azimuth)},
          {"center_frequency", n(f.center_frequency)},
          {"declination", n(f.declination)},
          {"downlink_link", s(f.downlink_link)},
          {"file_type", s(f.file_type)},
          {"md5_sum", s(f.md5_sum)},
          {"mjd_time", n(f.mjd_time)},
          {"object", s(f.object)},
          {"observer", s(f.observer)},
          {"packet_index", n(f.packet_index)},
          {"packet_size", n(f.packet_size)},
          {"right_ascension", n(f.right_ascension)},
          {"scan", n(f.scan)},
          {"scan_remaining", n(f.scan_remaining)},
          {"scan_length", n(f.scan_length)},
          {"size_bytes", n(f.size_bytes)},
          {"telescope", s(f.telescope)},
          {"utc_time", s(f.utc_time)},
          {"zenith_angle", n(f.zenith_angle)},
          {"duration", n(f.duration)},
          {"start_utc", n(f.start_utc)},
          {"bandwidth", n(f.bandwidth)},
          {"tbin", n(f.tbin)},
          {"header_errs", s(f.header_errs)}};
}

TEST(OdaFileDynamo, ReadsTheSameRecords) {
  const auto files = sample_files();
  for (uint64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    OpenDataArchiveFile got;
    got.id = 9;
    // A stale flag, set so that the comparison proves fromDynamo clears it.
    got.selected = true;
    got.fromDynamo(dynamo_item(files[i]));
    // The item has no id, so the test sets the expected one before comparing.
    got.id = i;
    expect_same_record(got, files[i], i);
  }
}

TEST(OdaFileDynamo, Failures) {
  const auto base = dynamo_item(sample_files()[0]);
  struct Case {
    const char* name;
    const char* attribute;
    AttributeValue value; // NotSet: remove the attribute
    const char* error;    // nullptr: reads
    uint64_t size_bytes;
  };
  // Where error is set, size_bytes is not looked at and its 0 is only a filler. The number beyond
  // 64 bits is 2^64, one more than the type holds, while "12abc" reads as 12 because stoul stops
  // at the first character that is not a digit.
  const Case cases[] = {
      {"digits then letters stop at the letters", "size_bytes", AttributeValue::make_n("12abc"),
       nullptr, 12},
      {"letters first", "size_bytes", AttributeValue::make_n("abc"), "stoul", 0},
      {"beyond 64 bits", "size_bytes", AttributeValue::make_n("18446744073709551616"), "stoul", 0},
      {"number stored as S", "azimuth", AttributeValue::make_s("12.5"), "stod", 0},
      {"double not a number", "tbin", AttributeValue::make_n("fast"), "stod", 0},
      {"missing text", "object", AttributeValue(), "map::at", 0},
      {"missing number", "header_errs", AttributeValue(), "map::at", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeMap item = base;
    // A default-constructed AttributeValue is NotSet, which here asks for the attribute to be
    // removed rather than overwritten.
    if (c.value.kind() == AttributeKind::NotSet) {
      item.erase(c.attribute);
    } else {
      item[c.attribute] = c.value;
    }
    OpenDataArchiveFile f;
    if (c.error == nullptr) {
      f.fromDynamo(item);
      EXPECT_EQ(f.size_bytes, c.size_bytes);
      continue;
    }
    try {
      f.fromDynamo(item);
      // ADD_FAILURE records the failure without leaving the function, so the remaining cases still
      // run.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The expected texts are libstdc++'s, whose exceptions from stoul, stod and map::at carry
      // the function's name. Another standard library may word them differently.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A text member stored as N reads as an empty text.
  AttributeMap item = base;
  item["telescope"] = AttributeValue::make_n("5");
  OpenDataArchiveFile f;
  f.fromDynamo(item);
  EXPECT_EQ(f.telescope, "");
}

// Sets only what the ordering and the selection hash depend on; the other fields keep their
// defaults unless a test fills them in.
std::shared_ptr<OpenDataArchiveFile> file(const char* object, double freq, double start,
                                          uint64_t id, const char* link = "") {
  auto f = std::make_shared<OpenDataArchiveFile>();
  f->object = object;
  f->center_frequency = freq;
  f->start_utc = start;
  f->id = id;
  f->downlink_link = link;
  return f;
}

TEST(ODAFileCompare, Order) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::shared_ptr<OpenDataArchiveFile> a, b;
    bool a_before_b, b_before_a;
  };
  // The later keys point the other way in most rows, so a comparison that weighed them first would
  // fail. The byte 0xc3 is 195 unsigned and sorts after 'Z' at 90, but as a signed char it would
  // be -61 and sort before. In the NaN row the start times differ, yet must not be used to break
  // the tie.
  const Case cases[] = {
      {"M3 before M31", file("M3", 9, 9, 9), file("M31", 1, 1, 1), true, false},
      {"M31 before M4", file("M31", 9, 9, 9), file("M4", 1, 1, 1), true, false},
      {"bytes are unsigned", file("Z", 1, 1, 1), file("\xc3\x89", 1, 1, 0), true, false},
      {"then frequency", file("A", 1400, 9, 9), file("A", 1500, 1, 1), true, false},
      {"then start", file("A", 1500, 100, 9), file("A", 1500, 120, 1), true, false},
      {"then id", file("A", 1500, 100, 1), file("A", 1500, 100, 2), true, false},
      {"equal", file("A", 1500, 100, 1), file("A", 1500, 100, 1), false, false},
      {"NaN frequency differs and is never less", file("A", nan, 1, 1), file("A", 1500, 2, 2),
       false, false},
  };
  const ODAFileCompare less;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(less(c.a, c.b), c.a_before_b);
    EXPECT_EQ(less(c.b, c.a), c.b_before_a);
    // The comparator accepts records as well as shared pointers, and both forms must agree.
    EXPECT_EQ(less(*c.a, *c.b), c.a_before_b);
  }
}

TEST(OpenDataArchiveFile, Outline) {
  OpenDataArchiveFile f;
  f.start_utc = 100;
  f.duration = 20;
  f.center_frequency = 1500;
  f.bandwidth = 200;
  // The outline is not recomputed when a field is assigned, so this call has to follow the four
  // assignments.
  f.updateOutline();
  const double times[] = {100, 120, 120, 100, 100};
  const double freqs[] = {1400, 1400, 1600, 1600, 1400};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.outlineTimes()[i], times[i]) << i;
    EXPECT_EQ(f.outlineFreqs()[i], freqs[i]) << i;
  }
}

TEST(HashFileSelection, Vectors) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
    uint64_t hash;
  };
  const Case cases[] = {
      // 64-bit MurmurHash2 of the text, seed 0xc70f6907.
      {"empty set hashes the empty text", {}, 6142509188972423790ULL},
      {"one file hashes its link alone", {file("A", 1, 1, 1, "a")}, 4993892634952068459ULL},
      {"links joined in set order",
       {file("B", 1, 1, 1, "efgh"), file("A", 1, 1, 2, "abcd")},
       8664279048047335611ULL}, // "abcdefgh"
      {"tail bytes after a whole block",
       {file("A", 1, 1, 1, "abcdefgh"), file("B", 1, 1, 2, "i")},
       13036955925923793583ULL}, // "abcdefghi"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The links are joined in the set's order with no separator. "efgh" belongs to object B and
    // "abcd" to A, so the hashed text is "abcdefgh" although "efgh" was given first.
    ODAFileSet set(c.files.begin(), c.files.end());
    EXPECT_EQ(hash_file_selection(set), c.hash);
    // Inserting the files in the opposite order must give the same hash, since the set sorts them
    // again.
    ODAFileSet reversed(c.files.rbegin(), c.files.rend());
    EXPECT_EQ(hash_file_selection(reversed), c.hash);
  }
}

TEST(ODAObject, ExtentsGrowWithEachFile) {
  auto a = file("M31", 1500, 100, 0, "a");
  a->duration = 20;
  a->bandwidth = 200;
  a->size_bytes = 10;
  auto b = file("M31", 1200, 50, 1, "b");
  b->duration = 10;
  b->bandwidth = 100;
  b->size_bytes = 5;
  // The constructor already counts its file, so num_files starts at 1 and the extents equal that
  // file's own.
  ODAObject object(a);
  EXPECT_EQ(object.name, "M31");
  EXPECT_EQ(object.num_files, 1u);
  EXPECT_EQ(object.time_start, 100);
  EXPECT_EQ(object.time_end, 120);
  EXPECT_EQ(object.freq_low, 1400);
  EXPECT_EQ(object.freq_high, 1600);
  object.add_file(b);
  // A repeated file must change neither the count nor the size: the total stays 10 + 5 = 15
  // instead of becoming 20.
  object.add_file(b); // already there
  EXPECT_EQ(object.num_files, 2u);
  EXPECT_EQ(object.total_size_bytes, 15u);
  EXPECT_EQ(object.time_start, 50);
  // The second file ends at 50 + 10 = 60, before the first one does, so only the start moves.
  EXPECT_EQ(object.time_end, 120);
  // The second file spans 1150 to 1250. The extent is one range from lowest to highest, and the
  // gap up to 1400 is not kept.
  EXPECT_EQ(object.freq_low, 1150);
  EXPECT_EQ(object.freq_high, 1600);
  EXPECT_EQ(*object.files->begin(), b); // lower frequency first
}

} // namespace

// NaN compares as neither less nor greater, so in a set such a record could pass for a duplicate
// of an unrelated one with the same object. Infinity still has a definite place and must be kept.
TEST(OdaFileList, RecordsTheOrderCannotPlaceAreSkippedByBothReaders) {
  ensure_loggers();
  struct Case {
    const char* name;
    double centre;
    double start;
    bool kept;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"NaN centre", nan, 100.0, false},
      {"NaN start", 1500.0, nan, false},
      {"both NaN", nan, nan, false},
      {"infinite centre orders", std::numeric_limits<double>::infinity(), 100.0, true},
  };
  for (const auto& c : cases) {
    auto files = sample_files();
    // The altered copy goes in the middle, so the good records sit at positions 0 and 2 and a
    // skipped one leaves a visible gap.
    files.insert(files.begin() + 1, files[0]);
    files[1].downlink_link = "https://archive.example/data/odd.raw";
    files[1].center_frequency = c.centre;
    files[1].start_utc = c.start;

    flatbuffers::FlatBufferBuilder fbb(1024);
    std::vector<flatbuffers::Offset<OdaFileTable>> elements;
    for (const auto& f : files) elements.push_back(build_element(fbb, f));
    const auto bytes = finish_list(fbb, elements);
    const auto binary = read_oda_file_list(bytes.data(), bytes.size());
    ASSERT_TRUE(binary.has_value()) << c.name;
    const auto yaml = read_oda_file_list_yaml(yaml_list(files));
    // Both readers must apply the same rule, so one set of checks runs over both results.
    for (const auto* list : {&*binary, &yaml}) {
      ASSERT_EQ(list->size(), c.kept ? 3u : 2u) << c.name;
      // The others keep their list positions as ids and all enter the set.
      EXPECT_EQ(list->front()->id, 0u) << c.name;
      // Ids are positions in the source list, not in the result: with the middle record skipped,
      // the last of the two that remain still has id 2.
      EXPECT_EQ(list->back()->id, 2u) << c.name;
      const ODAFileSet set(list->begin(), list->end());
      // Equal sizes mean that the set took no two records for the same one.
      EXPECT_EQ(set.size(), list->size()) << c.name;
    }
  }
}
