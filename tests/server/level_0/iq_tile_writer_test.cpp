/*
 * Checks IQTileWriter, which encodes a two-polarisation tile into a FlatBuffers record, appends it
 * to a numbered ".iqs" data file and adds an 88-byte entry with position and hash to a single
 * ".iqm" file. make_tile gives the same pixels for the same arguments, so the files of separate
 * writers can be compared byte for byte. That is how resuming from a checkpoint and saving a row
 * of tiles in parallel are tested, with an uninterrupted or serial run as the reference. Other
 * tests cover the pixel encoding, the change to a new data file, failed writes and the field
 * layout that readers depend on.
 */
#include "server/level_0/iq_tile.h"
#include "server/level_0/iq_tile_writer.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/schemas/iq_tile_table_generated.h"
#include "support/cv_threads.h"
#include "support/log_capture.h"
#include "support/store_bytes.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The file names are built from this id, so writers given the same directory and id work on the
// same files.
const std::string kId = "00112233445566778899aabbccddeeff";
constexpr int kRows = 16;
constexpr int kCols = 16;
const PrecTime kOrigin(1700000000, 0.25);
constexpr double kFOrigin = 1.4e9;

// Data files are numbered from 0, while one ".iqm" file lists the records of them all.
fs::path iqs_path(const TempDir& dir, int n) { return fragment_data_path(dir, kId, n, ".iqs"); }
fs::path iqm_path(const TempDir& dir) { return fragment_meta_path(dir, kId, ".iqm"); }

// One 88-byte ".iqm" record, its fields in stored order.
struct MetaRecord {
  // Seven 8-byte integers and a 32-byte hash make 88 bytes without padding, which parsing the file
  // as an array of these records relies on.
  uint64_t ti, fi, fes, ci, start, size, fileIndex;
  uint8_t hash[32];
};

std::vector<MetaRecord> parse_iqm(const std::vector<uint8_t>& bytes) { return parse_meta_records<MetaRecord>(bytes); }

using Filler = std::function<std::complex<float>(int pol, int y, int x)>;

// A fully weighted tile; by default magnitudes and phases vary over both axes
// and with the tile's indices.
std::shared_ptr<IQTile> make_tile(int64_t ti, int64_t fi, uint64_t fes = 0, uint64_t ci = 0,
                                  PrecTime origin = kOrigin, double fOrigin = kFOrigin, Filler fill = {}) {
  auto tile = std::make_shared<IQTile>(PrecTime(0.016), 16000.0, kRows, kCols, 2, named_logger("IQPlane"));
  tile->setRegion(ti, fi, fes, ci, origin, fOrigin);
  if (!fill) {
    // The magnitude varies with fi but not with ti. For p = 1, y = 4, x = 2 and fi = 3 it is 0.5 +
    // 4 + 1 + 0.3 = 5.8. Since fi enters modulo 7, fi 1 and fi 8 give the same pixels.
    fill = [fi](int p, int y, int x) {
      const double mag = 0.5 + x * (p + 1) + 0.25 * y + 0.1 * static_cast<double>(fi % 7);
      return std::complex<float>(std::polar(mag, 0.3 + 0.37 * x + 0.11 * y + p));
    };
  }
  for (int p = 0; p < 2; ++p) {
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kCols; ++x) {
        const auto z = fill(p, y, x);
        tile->iqSum[static_cast<size_t>(p)].at<cv::Vec2f>(y, x) = {z.real(), z.imag()};
      }
    }
  }
  // 255 means fully covered. The encoder takes its range from such pixels alone, so a lower weight
  // would turn the tile into one without data.
  tile->weights.setTo(255);
  return tile;
}

using Checkpoint = WriterCheckpoint;

// Size of the record that make_tile(ti, fi) produces.
uint64_t record_size(int64_t ti, int64_t fi) {
  TempDir dir;
  IQTileWriter w(dir.path().string(), 0, kId);
  w.saveTileToDisk(make_tile(ti, fi));
  return static_cast<uint64_t>(w.getDataFilePos());
}

// cartToPolar's phase of every pixel of one polarisation, as the writer takes it.
cv::Mat phase_of(const cv::Mat& iq) {
  cv::Mat parts[2];
  cv::split(iq, parts);
  cv::Mat magnitude, angle;
  // The last argument asks for radians, from 0 up to 2 pi. The function is approximate, so exact
  // comparisons have to use it too; atan2 would give slightly different angles.
  cv::cartToPolar(parts[0], parts[1], magnitude, angle, false);
  return angle;
}

// The 8-bit phase pixel of an angle: the writer's float conversion.
int phase_pixel(float angle) {
  // saturate_cast rounds to the nearest integer and clamps to 0..255. The product is formed in
  // float because a double product could round to the neighbouring pixel near a half.
  return cv::saturate_cast<uint8_t>(angle * static_cast<float>(IQTileWriter::phaseScale));
}

// Distance of two phase pixels on the circle (0 and 255 both lie at 0 rad).
int circular_distance(int a, int b) {
  // For 1 and 254 the plain difference is 253, but across the seam it is 255 - 253 = 2.
  const int d = std::abs(a - b);
  return std::min(d, 255 - d);
}

class IQTileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_loggers(); }
};

TEST_F(IQTileWriterTest, RecordsAndMetadataOnDisk) {
  TempDir dir;
  IQTileWriter w(dir.path().string(), 0, kId);
  struct Case {
    int64_t ti, fi;
    uint64_t fes, ci;
    PrecTime origin;
    double fOrigin;
  };
  // FlatBuffers leaves out a scalar equal to its default, so the first record has no index fields
  // at all. The origin is a struct and is stored even when its members are zero, as in the third
  // case.
  const Case cases[] = {
      {0, 0, 0, 0, kOrigin, kFOrigin}, // every index at its default: only origin is stored
      {5, 3, 2, 7, PrecTime(1700000123, 0.75), 1.5e9},
      {12, 1, 9, 63, PrecTime(0, 0.0), 0.0},
  };
  std::vector<std::shared_ptr<IQTile>> tiles;
  for (const auto& c : cases) {
    tiles.push_back(make_tile(c.ti, c.fi, c.fes, c.ci, c.origin, c.fOrigin));
    w.saveTileToDisk(tiles.back());
  }

  // The writer is still open here, so a save must have brought its bytes to the file and not just
  // to a buffer.
  const auto iqs = read_bytes(iqs_path(dir, 0));
  const auto iqm = read_bytes(iqm_path(dir));
  ASSERT_EQ(iqm.size(), 88u * 3);
  const auto records = parse_iqm(iqm);
  // Records lie end to end without gaps, so each start is the sum of the sizes before it and the
  // final sum must equal the file's length.
  uint64_t expectedStart = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = records[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(r.ti, static_cast<uint64_t>(c.ti));
    EXPECT_EQ(r.fi, static_cast<uint64_t>(c.fi));
    EXPECT_EQ(r.fes, c.fes); // offset 16
    EXPECT_EQ(r.ci, c.ci);   // offset 24
    EXPECT_EQ(r.fileIndex, 0u);
    EXPECT_EQ(r.start, expectedStart);
    // Checked with ASSERT because the hash and the FlatBuffers reads below would otherwise run
    // past the loaded bytes.
    ASSERT_LE(r.start + r.size, iqs.size());
    expectedStart += r.size;
    const uint8_t* record = iqs.data() + r.start;
    uint8_t digest[32];
    blake3_digest(record, r.size, digest);
    EXPECT_EQ(blake3_to_hex(digest), blake3_to_hex(r.hash));

    flatbuffers::Verifier verifier(record, r.size);
    ASSERT_TRUE(VerifyIQTileTableBuffer(verifier));
    const IQTileTable* table = GetIQTileTable(record);
    // The generated class inherits from flatbuffers::Table privately, so the cast is needed to
    // reach CheckField, which tells a stored field from one read as its default.
    const auto* fields = reinterpret_cast<const flatbuffers::Table*>(table);
    EXPECT_EQ(table->ti(), c.ti);
    EXPECT_EQ(table->fi(), c.fi);
    EXPECT_EQ(table->fes(), c.fes);
    EXPECT_EQ(table->ci(), c.ci);
    EXPECT_FALSE(fields->CheckField(IQTileTable::VT_RESERVED));
    EXPECT_EQ(fields->CheckField(IQTileTable::VT_TI), c.ti != 0);
    EXPECT_EQ(fields->CheckField(IQTileTable::VT_FI), c.fi != 0);
    EXPECT_EQ(fields->CheckField(IQTileTable::VT_FES), c.fes != 0);
    EXPECT_EQ(fields->CheckField(IQTileTable::VT_CI), c.ci != 0);
    ASSERT_TRUE(fields->CheckField(IQTileTable::VT_ORIGIN));
    ASSERT_NE(table->origin(), nullptr);
    EXPECT_EQ(table->origin()->whole(), c.origin.whole);
    EXPECT_EQ(table->origin()->fraction(), c.origin.fraction);
    EXPECT_EQ(table->origin()->freqHz(), c.fOrigin);
    ASSERT_NE(table->iqPng(), nullptr);
    ASSERT_NE(table->weightPng(), nullptr);

    const std::vector<uint8_t> png(table->iqPng()->begin(), table->iqPng()->end());
    // IMREAD_UNCHANGED keeps the fourth channel, which holds data here: channels 0 and 1 are the
    // log-magnitudes of the two polarisations, channels 2 and 3 their phases.
    const cv::Mat image = cv::imdecode(png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_8UC4);
    ASSERT_EQ(image.size(), cv::Size(kCols, kRows));
    const std::vector<uint8_t> weightBytes(table->weightPng()->begin(), table->weightPng()->end());
    const cv::Mat weights = cv::imdecode(weightBytes, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(weights.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(weights, tiles[i]->weights, cv::NORM_INF), 0.0);

    const float scale = table->scale();
    const float offset = table->offset();
    ASSERT_GT(scale, 0.0f);
    for (int p = 0; p < 2; ++p) {
      const cv::Mat& z = tiles[i]->iqSum[static_cast<size_t>(p)];
      const cv::Mat angle = phase_of(z);
      for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kCols; ++x) {
          const auto px = image.at<cv::Vec4b>(y, x);
          const auto v = z.at<cv::Vec2f>(y, x);
          const double logMag = std::log(std::hypot(v[0], v[1]) + 1e-10);
          // A pixel is logMag * scale + offset, rounded. Undoing that must come back to within one
          // pixel step, which is 1 / scale in log-magnitude.
          EXPECT_NEAR((px[p] - offset) / scale, logMag, 1.0 / scale) << "pol " << p << " pixel " << x << "," << y;
          EXPECT_EQ(px[2 + p], phase_pixel(angle.at<float>(y, x))) << "pol " << p << " pixel " << x << "," << y;
          // atan2 answers from -pi to pi, so negative angles are moved up by 2 pi to match the
          // stored range. One step is allowed because cartToPolar is approximate.
          double exact = std::atan2(v[1], v[0]);
          if (exact < 0) exact += 2 * std::numbers::pi;
          EXPECT_LE(circular_distance(px[2 + p], static_cast<int>(std::lround(exact * IQTileWriter::phaseScale))), 1);
        }
      }
    }
  }
  EXPECT_EQ(expectedStart, iqs.size());

  // The b3sum tool hashes the finished file independently of the writer's running hash. The first
  // 64 characters of its output are the hex digest.
  const std::string b3 = run_command("b3sum --no-names " + iqm_path(dir).string());
  EXPECT_EQ(w.getMetaHash(), b3.substr(0, 64));
  EXPECT_EQ(w.getDataFilePos(), static_cast<int64_t>(iqs.size()));
  // Three entries of 88 bytes.
  EXPECT_EQ(w.getMetaFilePos(), 264);
  EXPECT_EQ(w.getDataFileIndex(), 0u);
  EXPECT_EQ(fs::path(w.getDataFilePath()), iqs_path(dir, 0));
  EXPECT_EQ(fs::path(w.getMetaFilePath()), iqm_path(dir));
}

TEST_F(IQTileWriterTest, RecordReadsBackWithFlatc) {
  TempDir dir;
  IQTileWriter w(dir.path().string(), 0, kId);
  w.saveTileToDisk(make_tile(1234, 5, 9, 63));
  const auto iqs = read_bytes(iqs_path(dir, 0));
  // The file holds a single record, so its bytes are a complete FlatBuffers buffer. flatc names
  // its output after the input, hence record.json.
  write_bytes(dir / "record.bin", iqs);
  const fs::path schema = fs::path(__FILE__).parent_path() / "../../../records/schemas/iq_tile_table.fbs";
  // --raw-binary accepts a buffer without a file identifier, --strict-json puts the field names in
  // the quotes that the checks below look for, and "--" separates the schema from the binary
  // input.
  run_command("flatc --json --strict-json --raw-binary -o " + dir.path().string() + " " + schema.string() +
              " -- " + (dir / "record.bin").string());
  const auto json = read_bytes(dir / "record.json");
  const std::string text(json.begin(), json.end());
  EXPECT_THAT(text, HasSubstr("\"ti\": 1234"));
  EXPECT_THAT(text, HasSubstr("\"fi\": 5"));
  EXPECT_THAT(text, HasSubstr("\"fes\": 9"));
  EXPECT_THAT(text, HasSubstr("\"ci\": 63"));
  EXPECT_THAT(text, HasSubstr("\"whole\": 1700000000"));
  EXPECT_THAT(text, HasSubstr("\"fraction\": 0.25"));
  EXPECT_THAT(text, HasSubstr("\"freqHz\": 1400000000"));
  EXPECT_THAT(text, HasSubstr("\"scale\": "));
  EXPECT_THAT(text, HasSubstr("\"iqPng\": ["));
  EXPECT_THAT(text, HasSubstr("\"weightPng\": ["));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"reserved\"")));
}

TEST_F(IQTileWriterTest, EncodeTileRanges) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* name;
    Filler fill;
    uint8_t weight;         // every pixel
    double lo, hi;          // expected range of the log-magnitudes (0 always inside)
    bool noData;            // all-128 image, scale 1, offset 0
    const char* warning;    // start of the expected line, empty for none
    int level = 3;          // its level: a warning, or debug for a tile of no fully covered pixel
  };
  auto ramp = [](double from, double to) {
    return [=](int, int y, int x) {
      // Runs in pixel order from the first value at (0, 0) to the second at (15, 15), where the
      // fraction is 255 / 255.
      const double mag = from + (to - from) * (y * kCols + x) / (kRows * kCols - 1.0);
      return std::complex<float>(std::polar(mag, 0.1 + 0.02 * x));
    };
  };
  // The range is that of the log-magnitudes, stretched to include 0. Magnitudes 2 to 50 give 0 to
  // 3.912, so scale is 65.2 and offset 0; magnitudes 0.01 to 0.5 give -4.605 to 0, so scale is
  // 55.4 and offset 255. Weight 254 is one short of full cover, which leaves no pixel to take a
  // range from.
  const Case cases[] = {
      {"no fully covered pixel", ramp(2, 50), 254, 0, 0, true, "mask all zeros", 1},
      {"magnitudes above 1: the range starts at 0, offset 0", ramp(2, 50), 255, 0, std::log(50.0), false, ""},
      {"magnitudes below 1: the range ends at 0", ramp(0.01, 0.5), 255, std::log(0.01), 0, false, ""},
      // A flat (dead) polarisation still lies inside the common range; both are kept.
      {"one flat polarisation",
       [&](int p, int y, int x) { return p == 1 ? std::complex<float>(3.0f, 0.0f) : ramp(0.1, 10)(p, y, x); }, 255,
       std::log(0.1), std::log(10.0), false, "minVal >= maxVal: 1.09861"},
      {"phase 0 and just below 2 pi",
       [=](int, int y, int x) {
         return std::complex<float>(std::polar(1.0 + x + y, (x % 2 == 0) ? 0.0 : 2 * pi - 1e-4));
       },
       255, 0, std::log(31.0), false, ""},
  };
  TempDir dir;
  IQTileWriter w(dir.path().string(), 0, kId);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({"IQWriter"});
    auto tile = make_tile(1, 1, 0, 0, kOrigin, kFOrigin, c.fill);
    tile->weights.setTo(c.weight);
    float scale = 0.0f, offset = 0.0f;
    // Called directly, so scale and offset can be checked without reading a file back. Both start
    // at 0, and scale must be set even for a tile without data.
    w.encodeTile(tile->iqSum, tile->weights, scale, offset);
    const cv::Mat& image = w.getIQImage();
    ASSERT_EQ(image.type(), CV_8UC4);
    const auto lines = log.lines();
    if (*c.warning) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const auto& l) { return l.level == c.level && l.text.starts_with(c.warning); }))
          << log.dump();
    } else {
      EXPECT_TRUE(lines.empty()) << log.dump();
    }
    if (c.noData) {
      EXPECT_EQ(scale, 1.0f);
      EXPECT_EQ(offset, 0.0f);
      EXPECT_EQ(cv::norm(image, cv::Mat(kRows, kCols, CV_8UC4, cv::Scalar::all(128)), cv::NORM_INF), 0.0);
      // A tile without data has no range, so its pixels cannot be turned back into magnitudes.
      continue;
    }
    EXPECT_NEAR(scale, 255.0 / (c.hi - c.lo), 1e-4 * scale);
    EXPECT_NEAR(offset, -c.lo * scale, 1e-3);
    // The offset must be exactly 0 here, not just near it: a log-magnitude of 0 then maps to pixel
    // 0.
    if (c.lo == 0) {
      EXPECT_EQ(offset, 0.0f);
    }
    for (int p = 0; p < 2; ++p) {
      const cv::Mat angle = phase_of(tile->iqSum[static_cast<size_t>(p)]);
      for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kCols; ++x) {
          const auto px = image.at<cv::Vec4b>(y, x);
          const auto v = tile->iqSum[static_cast<size_t>(p)].at<cv::Vec2f>(y, x);
          EXPECT_NEAR((px[p] - offset) / scale, std::log(std::hypot(v[0], v[1]) + 1e-10), 1.0 / scale)
              << "pol " << p << " pixel " << x << "," << y;
          EXPECT_EQ(px[2 + p], phase_pixel(angle.at<float>(y, x))) << "pol " << p << " pixel " << x << "," << y;
        }
      }
    }
    // Even columns have phase 0 and odd ones lie 0.0001 rad below 2 pi, which scales to about
    // 254.996 and rounds to 255. The neighbouring pixels are at opposite ends of the byte although
    // the angles almost meet.
    if (std::string(c.name).starts_with("phase")) {
      EXPECT_EQ(image.at<cv::Vec4b>(0, 0)[2], 0);
      EXPECT_EQ(image.at<cv::Vec4b>(0, 1)[2], 255);
      EXPECT_EQ(image.at<cv::Vec4b>(3, 4)[3], 0);
      EXPECT_EQ(image.at<cv::Vec4b>(3, 5)[3], 255);
    }
  }
}

TEST_F(IQTileWriterTest, TileWithoutCoverageIsStoredAsNoData) {
  TempDir dir;
  IQTileWriter w(dir.path().string(), 0, kId);
  auto tile = make_tile(2, 2, 1, 1);
  // saveTileToDisk must still write a record for an uncovered tile; it is not skipped.
  tile->weights.setTo(0);
  w.saveTileToDisk(tile);
  const auto iqs = read_bytes(iqs_path(dir, 0));
  const IQTileTable* table = GetIQTileTable(iqs.data());
  const auto* fields = reinterpret_cast<const flatbuffers::Table*>(table);
  EXPECT_EQ(table->scale(), 1.0f);
  // The offset 0 equals the field's default, so it takes no room in the record and a reader gets 0
  // from the accessor.
  EXPECT_FALSE(fields->CheckField(IQTileTable::VT_OFFSET));
  const std::vector<uint8_t> png(table->iqPng()->begin(), table->iqPng()->end());
  const cv::Mat image = cv::imdecode(png, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::norm(image, cv::Mat(kRows, kCols, CV_8UC4, cv::Scalar::all(128)), cv::NORM_INF), 0.0);
}

TEST_F(IQTileWriterTest, EncodeTileRefusesOtherPlanes) {
  TempDir dir;
  IQTileWriter w(dir.path().string(), 0, kId);
  const cv::Mat weights(kRows, kCols, CV_8UC1, cv::Scalar(255));
  const cv::Mat good(kRows, kCols, CV_32FC2, cv::Scalar(1, 1));
  struct Case {
    std::vector<cv::Mat> planes;
    std::string message;
  };
  // The numbers are OpenCV type codes, depth + 8 * (channels - 1): CV_64FC2 is 6 + 8 = 14 and
  // CV_32FC1 is 5, while the accepted CV_32FC2 is 13.
  const Case cases[] = {
      {{good}, "tile->size() != 2: 1"},
      {{good, good, good}, "tile->size() != 2: 3"},
      {{cv::Mat(kRows, kCols, CV_64FC2, cv::Scalar(1, 1)), good}, "tile->at(0).type() != CV_32FC2: 14"},
      {{good, cv::Mat(kRows, kCols, CV_32FC1, cv::Scalar(1))}, "tile->at(1).type() != CV_32FC2: 5"},
  };
  for (const auto& c : cases) {
    float scale = 0.0f, offset = 0.0f;
    try {
      w.encodeTile(c.planes, weights, scale, offset);
      ADD_FAILURE() << "no throw for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(IQTileWriterTest, DataFileRollsOverAtTheLimit) {
  const uint64_t size = record_size(7, 7);
  struct Case {
    const char* name;
    uint64_t limit;
    uint64_t secondFile, secondStart;
  };
  // The limit is inclusive. Two equal records fit in one file at 2 * size; one byte less sends the
  // second to file 1, where its start counts from 0 again.
  const Case cases[] = {
      {"second record ends exactly at the limit", 2 * size, 0, size},
      {"second record would pass the limit by one byte", 2 * size - 1, 1, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    IQTileWriter w(dir.path().string(), 0, kId, c.limit);
    w.saveTileToDisk(make_tile(7, 7));
    w.saveTileToDisk(make_tile(7, 7));
    const auto records = parse_iqm(read_bytes(iqm_path(dir)));
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[1].fileIndex, c.secondFile) << c.name;
    EXPECT_EQ(records[1].start, c.secondStart) << c.name;
    EXPECT_EQ(w.getDataFileIndex(), c.secondFile) << c.name;
    EXPECT_EQ(fs::file_size(iqs_path(dir, 0)), c.secondFile == 0 ? 2 * size : size) << c.name;
    EXPECT_EQ(fs::exists(iqs_path(dir, 1)), c.secondFile == 1) << c.name;
    const auto slice = read_bytes(iqs_path(dir, static_cast<int>(c.secondFile)));
    uint8_t digest[32];
    blake3_digest(slice.data() + records[1].start, records[1].size, digest);
    EXPECT_EQ(blake3_to_hex(digest), blake3_to_hex(records[1].hash)) << c.name;
    // Moving to a new data file does not restart the metadata: the hash still covers the single
    // ".iqm" from its first entry.
    EXPECT_EQ(w.getMetaHash(), blake3_file_hex(iqm_path(dir))) << c.name;
  }
}

TEST_F(IQTileWriterTest, FailedDataWriteAppendsNoMetadata) {
  TempDir dir;
  IQTileWriter w(dir.path().string(), 0, kId);
  w.saveTileToDisk(make_tile(1, 1));
  const std::string hashBefore = w.getMetaHash();
  const auto iqmBefore = read_bytes(iqm_path(dir));

  // A file-size limit just past the first record makes the next data write fail.
  std::string message;
  // The limit leaves 64 bytes of room, less than a record takes, so the data write fails partway.
  // An ASSERT that fails inside a helper ends just that helper, so the wrapper is needed to stop
  // this test as well.
  ASSERT_NO_FATAL_FAILURE(call_under_file_size_limit(
      static_cast<rlim_t>(w.getDataFilePos() + 64), [&] { w.saveTileToDisk(make_tile(1, 2)); }, message));

  EXPECT_THAT(message, ::testing::StartsWith("Failed to write "));
  EXPECT_THAT(message, ::testing::EndsWith(" bytes to " + iqs_path(dir, 0).string()));
  // The entry and the running hash must stay as they were, or the ".iqm" would point at a record
  // whose bytes are not all in the data file.
  EXPECT_EQ(read_bytes(iqm_path(dir)), iqmBefore);
  EXPECT_EQ(w.getMetaHash(), hashBefore);
}

TEST_F(IQTileWriterTest, ResumeTruncatesToTheCheckpoint) {
  const uint64_t size = record_size(9, 1);
  // One and a half records: a second one of similar size does not fit, so the four tiles go to
  // data files 0 to 3.
  const uint64_t limit = size + size / 2; // one record per data file
  const std::vector<std::pair<int64_t, int64_t>> indices = {{9, 1}, {9, 2}, {9, 3}, {10, 1}};

  TempDir straight;
  {
    IQTileWriter w(straight.path().string(), 0, kId, limit);
    for (const auto& [ti, fi] : indices) w.saveTileToDisk(make_tile(ti, fi));
  }

  TempDir resumed;
  Checkpoint cp;
  {
    IQTileWriter w(resumed.path().string(), 0, kId, limit);
    w.saveTileToDisk(make_tile(9, 1));
    w.saveTileToDisk(make_tile(9, 2));
    // At this point there are two entries, 176 bytes, and data file 1 is the current one. The next
    // tile opens data file 2, which the resumed writer has to remove.
    cp = checkpoint_of(w);
    // Written after the checkpoint and lost by the stop: another data file and record.
    w.saveTileToDisk(make_tile(99, 99));
  }
  ASSERT_TRUE(fs::exists(iqs_path(resumed, 2)));
  {
    LogCapture log({"IQWriter"});
    IQTileWriter w(resumed.path().string(), 0, kId, limit);
    // Only the file names have to agree, not the directories.
    w.loadCheckpoint("/elsewhere/" + fs::path(cp.metaName).filename().string(),
                     "/elsewhere/" + fs::path(cp.dataName).filename().string(), cp.metaPos, cp.dataPos,
                     cp.index, cp.hash);
    EXPECT_TRUE(log.has(2, "Loading checkpoint for IQTileWriter"));
    // Both files are cut back to the recorded positions and later data files are deleted.
    // Otherwise the lost tile's entry would stay between the old ones and those written next.
    EXPECT_EQ(fs::file_size(iqm_path(resumed)), 176u);
    EXPECT_EQ(fs::file_size(iqs_path(resumed, 1)), static_cast<uint64_t>(cp.dataPos));
    EXPECT_FALSE(fs::exists(iqs_path(resumed, 2)));
    EXPECT_EQ(w.getMetaFilePos(), 176);
    EXPECT_EQ(w.getDataFilePos(), cp.dataPos);
    EXPECT_EQ(w.getDataFileIndex(), 1u);
    EXPECT_EQ(w.getMetaHash(), cp.hash);
    w.saveTileToDisk(make_tile(9, 3));
    w.saveTileToDisk(make_tile(10, 1));
    // After two more saves the running hash must cover the old entries as well, so loading has to
    // rebuild its state and not just restore the digest.
    EXPECT_EQ(w.getMetaHash(), blake3_file_hex(iqm_path(resumed)));
  }
  // The resumed run equals the uninterrupted one, byte for byte.
  EXPECT_EQ(read_bytes(iqm_path(resumed)), read_bytes(iqm_path(straight)));
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(read_bytes(iqs_path(resumed, n)), read_bytes(iqs_path(straight, n))) << "data file " << n;
  }
  EXPECT_FALSE(fs::exists(iqs_path(resumed, 4)));
}

TEST_F(IQTileWriterTest, LoadCheckpointMismatchesChangeNothing) {
  TempDir dir;
  Checkpoint good;
  {
    IQTileWriter w(dir.path().string(), 0, kId);
    w.saveTileToDisk(make_tile(3, 1));
    w.saveTileToDisk(make_tile(3, 2));
    good = checkpoint_of(w);
  }
  const std::string iqs = iqs_path(dir, 0).string();
  const std::string iqm = iqm_path(dir).string();
  const std::string zeros(64, '0');
  const auto iqsBefore = read_bytes(iqs);
  const auto iqmBefore = read_bytes(iqm);

  // Copies the valid checkpoint and changes what the case names, so the others stay untouched.
  auto with = [&](auto change) {
    Checkpoint cp = good;
    change(cp);
    return cp;
  };
  std::vector<uint8_t> padded = iqmBefore;
  // With a recorded length of 264 bytes and a file of 176, the hash in the message is that of the
  // file's bytes followed by 88 zeros.
  padded.resize(88 * 3, 0);
  const std::string paddedHash = blake3_hex(padded.data(), padded.size());
  // The name and the index both say 7, so the name check passes and the failure comes from opening
  // a file that does not exist.
  const std::string iqs7 = (dir.path() / "fragmented" / (kId + "-7.iqs")).string();
  struct Case {
    const char* name;
    Checkpoint cp;
    bool removeMeta;
    std::string message;
  };
  const Case cases[] = {
      {"other data file name", with([](Checkpoint& c) { c.dataName = "/x/other-0.iqs"; }), false,
       "Checkpoint file has sds file /x/other-0.iqs but expected " + iqs},
      {"data file missing", with([&](Checkpoint& c) { c.dataName = iqs7; c.index = 7; }), false,
       "Failed to open sds file 7 in IQTileWriter constructor"},
      {"data position past the file", with([](Checkpoint& c) { c.dataPos += 1; }), false,
       "Failed to seek to position " + std::to_string(good.dataPos + 1) + " in sds file " + iqs},
      {"other meta file name", with([](Checkpoint& c) { c.metaName = "/x/other.iqm"; }), false,
       "Checkpoint file has meta file /x/other.iqm but expected " + iqm},
      {"meta file missing", good, true, "Failed to open meta file in IQTileWriter constructor"},
      {"metadata differ", with([&](Checkpoint& c) { c.hash = zeros; }), false,
       "Checkpoint file has meta file " + iqm + " with iqm hash " + good.hash + " but expected " + zeros},
      {"metadata shorter than recorded", with([&](Checkpoint& c) { c.metaPos = 88 * 3; }), false,
       "Checkpoint file has meta file " + iqm + " with iqm hash " + paddedHash + " but expected " + good.hash},
  };
  for (const auto& c : cases) {
    // Opening a writer on existing files must not truncate them; the byte comparisons below cover
    // the constructor as well as the refused load.
    IQTileWriter w(dir.path().string(), 0, kId);
    // Removed after the constructor has opened its files, so the failure comes from
    // loadCheckpoint, although the message speaks of the constructor. The file is put back below
    // for the comparison and the next case.
    if (c.removeMeta) fs::remove(iqm);
    std::string message;
    try {
      w.loadCheckpoint(c.cp.metaName, c.cp.dataName, c.cp.metaPos, c.cp.dataPos, c.cp.index, c.cp.hash);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
    if (c.removeMeta) write_bytes(iqm, iqmBefore);
    EXPECT_EQ(read_bytes(iqs), iqsBefore) << c.name;
    EXPECT_EQ(read_bytes(iqm), iqmBefore) << c.name;
  }
}

TEST_F(IQTileWriterTest, RunWithoutCheckpointStartsFromEmptyFiles) {
  const uint64_t size = record_size(4, 4);
  const uint64_t limit = size + size / 2;
  TempDir dir;
  {
    IQTileWriter w(dir.path().string(), 0, kId, limit);
    for (int fi = 1; fi <= 3; ++fi) w.saveTileToDisk(make_tile(4, fi));
  }
  ASSERT_TRUE(fs::exists(iqs_path(dir, 2)));
  IQTileWriter w(dir.path().string(), 0, kId, limit);
  // Empties the ".iqm" and data file 0 and deletes the higher-numbered data files, so nothing of
  // the earlier run mixes with the new one.
  w.startEmpty();
  EXPECT_EQ(fs::file_size(iqm_path(dir)), 0u);
  EXPECT_EQ(fs::file_size(iqs_path(dir, 0)), 0u);
  EXPECT_FALSE(fs::exists(iqs_path(dir, 1)));
  EXPECT_FALSE(fs::exists(iqs_path(dir, 2)));
  w.saveTileToDisk(make_tile(4, 1));
  EXPECT_EQ(w.getMetaHash(), blake3_file_hex(iqm_path(dir)));
  EXPECT_EQ(parse_iqm(read_bytes(iqm_path(dir)))[0].start, 0u);
}

TEST_F(IQTileWriterTest, ConstructorOpenFailures) {
  TempDir dir;
  // A directory where the data file should be.
  fs::create_directories(iqs_path(dir, 0));
  try {
    IQTileWriter w(dir.path().string(), 0, kId);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open sds file 0 in IQTileWriter constructor");
  }
  // With the data file's path free again, the constructor gets as far as the metadata file, which
  // shows that the data file is opened first.
  fs::remove(iqs_path(dir, 0));
  fs::create_directories(iqm_path(dir));
  try {
    IQTileWriter w(dir.path().string(), 0, kId);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open meta file in IQTileWriter constructor");
  }
}

// Stage 2 and the finalize step locate the fields by these vtable offsets.
TEST(IQTileTableLayout, FieldsSitAtTheirVtableOffsets) {
  // A field's vtable offset is 4 + 2 * its id, so reserved, with id 0, is at 4 and weightPng, with
  // id 9, at 22. Reordering the schema would move them and make stored records unreadable to code
  // that uses these numbers.
  struct Slot {
    int vt;
    int expected;
    const char* name;
  };
  for (const Slot& s : {Slot{IQTileTable::VT_RESERVED, 4, "reserved"}, Slot{IQTileTable::VT_TI, 6, "ti"},
                        Slot{IQTileTable::VT_FI, 8, "fi"}, Slot{IQTileTable::VT_FES, 10, "fes"},
                        Slot{IQTileTable::VT_CI, 12, "ci"}, Slot{IQTileTable::VT_ORIGIN, 14, "origin"},
                        Slot{IQTileTable::VT_SCALE, 16, "scale"}, Slot{IQTileTable::VT_OFFSET, 18, "offset"},
                        Slot{IQTileTable::VT_IQPNG, 20, "iqPng"}, Slot{IQTileTable::VT_WEIGHTPNG, 22, "weightPng"}}) {
    EXPECT_EQ(s.vt, s.expected) << s.name;
  }
  EXPECT_EQ(sizeof(TimeFreqOrigin), 24u);
  EXPECT_EQ(alignof(TimeFreqOrigin), 8u);
  // The negative value shows that whole is signed. The members are copied out at bytes 0, 8 and 16
  // to check the layout itself and not the accessors.
  const TimeFreqOrigin origin(-7, 0.25, 1.5e9);
  int64_t whole = 0;
  double fraction = 0.0;
  double freqHz = 0.0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&origin);
  std::memcpy(&whole, bytes, 8);
  std::memcpy(&fraction, bytes + 8, 8);
  std::memcpy(&freqHz, bytes + 16, 8);
  EXPECT_EQ(whole, -7);
  EXPECT_EQ(fraction, 0.25);
  EXPECT_EQ(freqHz, 1.5e9);
}

TEST_F(IQTileWriterTest, ARowSavedOnThePoolHoldsTheBytesOfOneSaveAfterAnother) {
  std::vector<std::shared_ptr<IQTile>> row;
  // Forty tiles, fi running 0 to 7 within each ci of 0 to 4: tile 23 has fi 7 and ci 2.
  for (int fi = 0; fi < 40; ++fi) row.push_back(make_tile(2, fi % 8, 1, static_cast<uint64_t>(fi / 8)));
  // Room for about five records, so the row spreads over several data files and the parallel save
  // must change files at the same tiles as the serial one.
  const uint64_t limit = 5 * record_size(2, 0);
  const auto serial_files = [&](size_t count) {
    TempDir dir;
    IQTileWriter w(dir.path().string(), 0, kId, limit);
    for (size_t i = 0; i < count; ++i) w.saveTileToDisk(row[i]);
    return tree_bytes(dir.path());
  };
  const auto serial = serial_files(row.size());
  ASSERT_GE(serial.size(), 5u);
  // A tile of one polarisation fails to encode: the tiles before it are
  // stored, none after it, and the text is the encoder's.
  auto broken = row;
  // Copying the row copied pointers, so replacing this entry leaves the tile in row intact. The
  // new tile has one plane where the encoder requires two.
  broken[23] = std::make_shared<IQTile>(PrecTime(0.016), 16000.0, kRows, kCols, 1, named_logger("IQPlane"));
  broken[23]->setRegion(2, 7, 1, 2, kOrigin, kFOrigin);
  // Tiles 0 to 22, which is what must be on disk after the failure at tile 23.
  const auto before = serial_files(23);
  for (int threads : thread_counts_to_compare()) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    // Sets the thread count of OpenCV's pool for the rest of this pass; the files must come out
    // the same whatever it is.
    const ScopedCvThreads pool(threads);
    {
      TempDir dir;
      IQTileWriter w(dir.path().string(), 0, kId, limit);
      w.saveTilesToDisk(row);
      EXPECT_EQ(compare_trees(serial, tree_bytes(dir.path())), "");
    }
    TempDir dir;
    IQTileWriter w(dir.path().string(), 0, kId, limit);
    try {
      w.saveTilesToDisk(broken);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "tile->size() != 2: 1");
    }
    // Tiles after the broken one may already have been encoded by other threads, but none of their
    // bytes may reach the files.
    EXPECT_EQ(compare_trees(before, tree_bytes(dir.path())), "");
  }
}

} // namespace
