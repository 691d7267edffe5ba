/*
 * Checks how a Tag survives its conversions: to a size-prefixed flat buffer and back, through a
 * file, from a database item and from a display area. Most tests start from full_tag(), alter one
 * thing and compare what is read with the known values. Failed reads of buffers and files return
 * null and log one line, while bad database items and empty thumbnails throw. The fixture captures
 * the log in a string stream that tests compare whole, so a test that provokes several messages
 * clears it in between.
 */
#include "records/tag.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/config.h"
#include "records/display_area.h"
#include "records/schemas/tag_generated.h"
#include "support/test_support.h"

namespace {

// Gives each test a configured taxonomy and a private logger. gtest builds a new fixture object
// per test, so the log starts empty every time.
class TagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    // The configuration outlives a single test, so it is created only when asking for it throws.
    // Later tests in the same process find it and skip the creation.
    try {
      (void)Config::config_struct();
    } catch (const std::runtime_error&) {
      Config::create_instance(); // label checks read the configured taxonomy
    }
    logger_ = std::make_shared<spdlog::logger>(
        "tag_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Only level and message are printed, without time or logger name, so that a whole log line
    // can be compared as fixed text.
    logger_->set_pattern("%l %v");
  }

  std::string log() const { return log_.str(); }

  // The sink inside logger_ keeps a reference to this stream. Members are destroyed in reverse
  // order, so the stream must stay declared before logger_ to outlive it.
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Fills 4 x 5 floats row by row in 19 equal steps, so (0, 0) holds lo and (3, 4) holds hi. Equal
// arguments give a flat image.
cv::Mat values_ramp(float lo, float hi) {
  cv::Mat values(4, 5, CV_32FC1);
  for (int i = 0; i < 20; ++i) values.at<float>(i / 5, i % 5) = lo + (hi - lo) * i / 19.0f;
  return values;
}

// The tag most tests start from. Its default labels (3, 2) are a pair the taxonomy accepts; an
// invalid pair would make fromFlatBuffer return null. The held net_votes of 99 disagrees with 12 -
// 5 = 7, which shows whether a reader copies or recomputes it.
std::shared_ptr<Tag> full_tag(int64_t primary = 3, int64_t secondary = 2) {
  auto tag = std::make_shared<Tag>("0f8fad5b-d9cb-469f-a165-70867728950e", "local",
                                   "218f9917c106eac169706ad7580e551e",
                                   TagBounds(100.5, 101.25, 1.4e9, 1.42e9, -80.5, -20.25), primary,
                                   secondary, "observer", "a narrow drifting line", 1700000000123);
  tag->spectrum_bounds = TagBounds(90, 120, 1.3e9, 1.5e9, -90, 0);
  tag->direction = 5;
  tag->thumbnail_values = values_ramp(-80.0f, -20.0f);
  tag->thumbnail_image = cv::Mat(4, 5, CV_8UC1);
  // Random pixels: two calls of full_tag() need not give the same image, so compare images or
  // bytes only against the same tag object.
  cv::randu(tag->thumbnail_image, 0, 256);
  tag->thumbnail_overlay = cv::Mat::zeros(4, 5, CV_8UC1);
  tag->thumbnail_overlay.at<uint8_t>(2, 3) = 255;
  tag->thumbnail_preview = cv::Mat(3, 2, CV_8UC3, cv::Scalar(10, 20, 30));
  tag->updated_at_ms = 1700000000999;
  tag->deleted_at_ms = 0;
  tag->version = 7;
  tag->up_votes = 12;
  tag->down_votes = 5;
  tag->net_votes = 99;
  // The long form takes text_4 before text_3, and the version (7) stands between value_3 and
  // value_6. The last two numbers are value_6 and value_7, whose difference 60 - 70 gives net.
  tag->items.emplace_back("t1", "t2", 4, 5, "t4", "t3", 1, 2, 3, 7, 60, 70);
  tag->items.emplace_back("", "", "", 0, 0, "", 0);
  return tag;
}

// Size and type are asserted first because cv::norm throws on images that differ in either. A
// maximum difference of 0 means that every pixel is equal. A failed ASSERT leaves only this
// helper; the calling test goes on.
void expect_same_image(const cv::Mat& a, const cv::Mat& b) {
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.type(), b.type());
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST_F(TagTest, FileRoundTripWithInflate) {
  const auto tag = full_tag();
  const auto bytes = tag->toFlatBuffer();
  // Fatal on failure, since the next statement reads the first four bytes without a bounds check.
  ASSERT_GE(bytes.size(), 12u);
  // Exact fact: the length word counts the rest of the buffer.
  const uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24;
  EXPECT_EQ(length, bytes.size() - 4);

  const auto back = Tag::fromFlatBuffer(bytes, true, logger_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uuid, tag->uuid);
  EXPECT_EQ(back->backend_name, tag->backend_name);
  EXPECT_EQ(back->collect_id, tag->collect_id);
  EXPECT_EQ(back->tag_bounds, tag->tag_bounds);
  EXPECT_EQ(back->primary_id, 3);
  EXPECT_EQ(back->secondary_id, 2);
  EXPECT_EQ(back->username, tag->username);
  EXPECT_EQ(back->description, tag->description);
  EXPECT_EQ(back->spectrum_bounds, tag->spectrum_bounds);
  EXPECT_EQ(back->direction, 5);
  EXPECT_EQ(back->created_at_ms, tag->created_at_ms);
  EXPECT_EQ(back->updated_at_ms, tag->updated_at_ms);
  EXPECT_EQ(back->deleted_at_ms, 0);
  EXPECT_EQ(back->version, 0);      // never stored
  EXPECT_EQ(back->up_votes, 12);
  EXPECT_EQ(back->down_votes, 5);
  EXPECT_EQ(back->net_votes, 7);    // recomputed, not the 99 held
  // These three images come back bit for bit, so their encoding must stay lossless. Only
  // thumbnail_values loses precision.
  expect_same_image(back->thumbnail_image, tag->thumbnail_image);
  expect_same_image(back->thumbnail_overlay, tag->thumbnail_overlay);
  expect_same_image(back->thumbnail_preview, tag->thumbnail_preview);
  // The pixels are stored as bytes but must come back as floats. The norm below needs equal types,
  // and allows an error of about 0.118, half of 60 / 255.
  ASSERT_EQ(back->thumbnail_values.type(), CV_32FC1);
  // Quantised to 256 levels over -80..-20: within half a step.
  EXPECT_LE(cv::norm(back->thumbnail_values, tag->thumbnail_values, cv::NORM_INF),
            0.5 * 60.0 / 255.0 + 1e-4);
  ASSERT_EQ(back->items.size(), 2u);
  const TagItem& i = back->items[0];
  EXPECT_EQ(i.text_1, "t1");
  EXPECT_EQ(i.text_2, "t2");
  EXPECT_EQ(i.text_3, "t3");
  EXPECT_EQ(i.text_4, "t4");
  EXPECT_EQ(i.value_1, 1);
  EXPECT_EQ(i.value_2, 2);
  EXPECT_EQ(i.value_3, 3);
  EXPECT_EQ(i.value_4, 4);
  EXPECT_EQ(i.value_5, 5);
  EXPECT_EQ(i.value_6, 60);
  EXPECT_EQ(i.value_7, 70);
  EXPECT_EQ(i.version, 0); // the tag's, which reads as 0
  EXPECT_EQ(i.net, -10);
  EXPECT_EQ(back->items[1].text_1, "");
  EXPECT_EQ(back->items[1].net, 0);
}

// Has flatc read the buffer with the schema alone, so a mistake shared by our own writer and
// reader cannot hide.
TEST_F(TagTest, FlatcReadsTheFile) {
  const auto tag = full_tag();
  tag->items.clear();
  TempDir dir;
  const auto path = dir / "t.sdt";
  {
    // The inner scope closes the stream, which flushes the file to disk before flatc opens it.
    const auto bytes = tag->toFlatBuffer();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Absolute before the cd below: with ccache's base_dir __FILE__ is relative.
  const auto root = std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path().parent_path().parent_path();
  // flatc writes t.json into the current directory, hence the cd. The buffer starts with a length
  // word, which needs --size-prefixed; --raw-binary accepts it without a file identifier, and
  // --strict-json quotes the field names so that the parser below accepts them.
  run_command(fmt::format("cd '{}' && flatc --json --raw-binary --strict-json --size-prefixed "
                          "-I '{}' '{}' -- '{}' 2>&1",
                          dir.path().string(), root.string(),
                          (root / "records/schemas/tag.fbs").string(), path.string()));
  std::ifstream in(dir / "t.json");
  const auto json = nlohmann::json::parse(in);
  EXPECT_EQ(json.at("uuid"), tag->uuid);
  EXPECT_EQ(json.at("collect_id"), tag->collect_id);
  EXPECT_EQ(json.at("primary_id"), 3);
  EXPECT_EQ(json.at("tag_bounds").at("freq_max"), 1.42e9);
  EXPECT_EQ(json.at("spectrum_bounds").at("power_min"), -90.0);
  EXPECT_EQ(json.at("direction"), 5);
  EXPECT_EQ(json.at("up_votes"), 12);
  EXPECT_FALSE(json.contains("version"));       // default, not stored
  EXPECT_FALSE(json.contains("deleted_at_ms")); // zero, not stored
  EXPECT_TRUE(json.at("items").empty());        // an empty vector is still written
  EXPECT_EQ(json.at("values_png").size() > 8, true);
}

// Follows each range through the scale function, the stored fields and the decoded image. A pixel
// is value x scale + offset and reading inverts that: for 2..10, 10 x 31.875 - 63.75 = 255, and
// (255 + 63.75) / 31.875 = 10. A flat range has no width to divide by, so it takes scale 1 and
// offset -min: -3 is stored as 0 and read as (0 - 3) / 1 = -3.
TEST_F(TagTest, ThumbnailEncoding) {
  struct Case {
    const char* name;
    float lo, hi;
    float scale, offset;
    int pixel_lo, pixel_hi;
  };
  const Case cases[] = {
      // scale = 255 / (max - min), offset = -min x scale
      {"positive range", 2.0f, 10.0f, 31.875f, -63.75f, 0, 255},
      {"range across zero", -10.0f, 10.0f, 12.75f, 127.5f, 0, 255},
      {"negative dB range", -80.0f, -20.0f, 4.25f, 340.0f, 0, 255},
      {"maximum zero", -5.0f, 0.0f, 51.0f, 255.0f, 0, 255},
      {"flat negative range", -3.0f, -3.0f, 1.0f, 3.0f, 0, 0},
      {"flat zero", 0.0f, 0.0f, 1.0f, 0.0f, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ThumbnailScale s = thumbnail_scale(c.lo, c.hi);
    EXPECT_FLOAT_EQ(s.scale, c.scale);
    EXPECT_FLOAT_EQ(s.offset, c.offset);

    auto tag = full_tag();
    tag->thumbnail_values = values_ramp(c.lo, c.hi);
    const auto bytes = tag->toFlatBuffer();
    // The table is a view into bytes, which must stay alive and unchanged while it is used.
    const TagTable* table = GetSizePrefixedTagTable(bytes.data());
    EXPECT_FLOAT_EQ(table->values_scale(), c.scale);
    EXPECT_FLOAT_EQ(table->values_offset(), c.offset);

    const auto back = Tag::fromFlatBuffer(bytes, true, logger_);
    ASSERT_TRUE(back);
    const cv::Mat& v = back->thumbnail_values;
    // The ends of the range map to the ends of 0..255 and read back exactly.
    EXPECT_NEAR(v.at<float>(0, 0), c.lo, 1e-4);
    EXPECT_NEAR(v.at<float>(3, 4), c.hi, 1e-4);
    // Rounding to a whole pixel costs at most half a step. In 2..10 the second ramp value, 2.4211,
    // maps to 13.42, is stored as 13 and reads back as 2.4078, off by 0.0132 where half a step is
    // 0.0157. A flat range leaves only the float tolerance.
    const double step = c.hi > c.lo ? (c.hi - c.lo) / 255.0 : 0.0;
    EXPECT_LE(cv::norm(v, tag->thumbnail_values, cv::NORM_INF), 0.5 * step + 1e-4);
    cv::Mat pixels;
    // Applies the expected scale and offset directly; convertTo rounds to the nearest integer and
    // saturates to 0..255.
    tag->thumbnail_values.convertTo(pixels, CV_8U, c.scale, c.offset);
    EXPECT_EQ(pixels.at<uint8_t>(0, 0), c.pixel_lo);
    EXPECT_EQ(pixels.at<uint8_t>(3, 4), c.pixel_hi);
  }
}

// Each of the four images is required. One is emptied at a time, and the message must name that
// one.
TEST_F(TagTest, EmptyThumbnailCannotBeWritten) {
  const char* names[] = {"thumbnail_values", "thumbnail_image", "thumbnail_overlay",
                         "thumbnail_preview"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    auto tag = full_tag();
    // Same order as names, since the index i picks both the image to empty and the name expected
    // in the message.
    cv::Mat* images[] = {&tag->thumbnail_values, &tag->thumbnail_image, &tag->thumbnail_overlay,
                         &tag->thumbnail_preview};
    *images[i] = cv::Mat();
    // Only a runtime_error is accepted. An OpenCV exception is not derived from it, so an empty
    // image that got as far as the encoder would escape and fail the test.
    try {
      (void)tag->toFlatBuffer();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("Tag::toFlatBuffer: {} is empty", names[i]));
    }
  }
}

// Without inflate the three larger images stay empty, while the preview, the spectrum bounds and
// the items are still read.
TEST_F(TagTest, WithoutInflateOnlyThePreviewIsDecoded) {
  const auto back = Tag::fromFlatBuffer(full_tag()->toFlatBuffer(), false, logger_);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->thumbnail_values.empty());
  EXPECT_TRUE(back->thumbnail_image.empty());
  EXPECT_TRUE(back->thumbnail_overlay.empty());
  EXPECT_EQ(back->thumbnail_preview.type(), CV_8UC3);
  EXPECT_EQ(back->spectrum_bounds, full_tag()->spectrum_bounds);
  EXPECT_EQ(back->items.size(), 2u);
}

// The writer accepts any pair; it is the reader that returns null for one hasValidLabels()
// rejects. Which secondary ids are valid depends on the primary: 4 goes with primary 1 and 4,
// while 2 goes with 3 but not with 2. A secondary of -1 is accepted under primary 1 but not under
// 0 or -1.
TEST_F(TagTest, LabelPairs) {
  struct Case {
    int64_t primary, secondary;
    bool valid;
  };
  const Case cases[] = {
      {1, -1, true}, {1, 0, true},   {1, 4, true},   {2, 1, true},   {3, 2, true},
      {4, 4, true},  {0, 0, true},   {-1, 0, true},  {0, -1, false}, {-1, -1, false},
      {2, 2, false}, {3, 3, false},  {5, 0, false},  {-2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("({}, {})", c.primary, c.secondary));
    const auto tag = full_tag(c.primary, c.secondary);
    EXPECT_EQ(tag->hasValidLabels(), c.valid);
    const auto back = Tag::fromFlatBuffer(tag->toFlatBuffer(), false, logger_);
    EXPECT_EQ(back != nullptr, c.valid);
  }
  EXPECT_EQ(log(), ""); // invalid labels are refused silently
}

// Damaged input must give null and exactly one warning, not an exception.
TEST_F(TagTest, BuffersThatDoNotVerify) {
  const auto good = full_tag()->toFlatBuffer();
  std::vector<uint8_t> longer_word = good;
  // The first byte is the lowest of the little-endian length word, so the buffer now claims one
  // byte more than it has.
  longer_word[0] += 1;
  // The opposite mismatch: the length word is untouched but the last byte is gone.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> plain(good.begin() + 4, good.end()); // no size prefix
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"eleven bytes", std::vector<uint8_t>(11, 0)},
      {"length word too large", longer_word},
      {"truncated", truncated},
      {"no size prefix", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for every case, so that the comparison below also catches a second warning or a
    // missing one.
    log_.str("");
    EXPECT_EQ(Tag::fromFlatBuffer(c.bytes, true, logger_), nullptr);
    EXPECT_EQ(log(), "warning Could not verify Tag\n");
  }
}

TEST_F(TagTest, LoadTagFile) {
  TempDir dir;
  const auto bytes = full_tag()->toFlatBuffer();
  const auto path = dir / "0f8fad5b-d9cb-469f-a165-70867728950e.sdt";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Starts with junk so that the equality below shows the file's bytes replace the old content
  // rather than being appended to it.
  std::vector<uint8_t> buffer(3, 0xff);
  const auto tag = loadTagFile(path, true, &buffer, logger_);
  ASSERT_TRUE(tag);
  EXPECT_EQ(buffer, bytes);
  EXPECT_EQ(tag->uuid, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The byte buffer is optional: null means the caller does not want the raw bytes.
  EXPECT_TRUE(loadTagFile(path, false, nullptr, logger_));

  const auto missing = dir / "missing.sdt";
  EXPECT_EQ(loadTagFile(missing, true, nullptr, logger_), nullptr);
  // The log has not been cleared since the start, so this also shows that the two successful loads
  // logged nothing.
  EXPECT_EQ(log(), fmt::format("error Failed to open tag file {}\n", missing.string()));
  log_.str("");
  // The path exists but is not a readable file; it gets the same error as a missing one.
  std::filesystem::create_directory(dir / "folder.sdt");
  EXPECT_EQ(loadTagFile(dir / "folder.sdt", true, nullptr, logger_), nullptr);
  EXPECT_EQ(log(), fmt::format("error Failed to open tag file {}\n", (dir / "folder.sdt").string()));
  log_.str("");
  {
    // Creates a file of zero bytes. It opens, so the failure comes from verification and is a
    // warning, not an open error.
    std::ofstream empty(dir / "empty.sdt");
  }
  EXPECT_EQ(loadTagFile(dir / "empty.sdt", true, nullptr, logger_), nullptr);
  EXPECT_EQ(log(), "warning Could not verify Tag\n");
}

// Builds the nested form of bounds in a database item: time, freq and power, each a map of min and
// max. Numbers travel as text, and 17 significant digits are enough to restore any double exactly.
AttributeValue bounds_value(const TagBounds& b) {
  auto range = [](double lo, double hi) {
    return AttributeValue::make_m({{"min", AttributeValue::make_n(fmt::format("{:.17g}", lo))},
                                   {"max", AttributeValue::make_n(fmt::format("{:.17g}", hi))}});
  };
  return AttributeValue::make_m({{"time", range(b.time_min, b.time_max)},
                                 {"freq", range(b.freq_min, b.freq_max)},
                                 {"power", range(b.power_min, b.power_max)}});
}

// The database form of full_tag(), without images or items. Its net_votes of -4 matches neither
// the 99 held by the tag nor 12 - 5 = 7, so a test can tell that the stored number was used.
AttributeMap tag_item() {
  const auto tag = full_tag();
  auto n = [](const std::string& text) { return AttributeValue::make_n(text); };
  auto s = [](const std::string& text) { return AttributeValue::make_s(text); };
  return {{"tag_bounds", bounds_value(tag->tag_bounds)},
          {"spectrum_bounds", bounds_value(tag->spectrum_bounds)},
          {"created_at_ms", n("1700000000123")},
          {"description", s(tag->description)},
          {"username", s(tag->username)},
          {"secondary_id", n("2")},
          {"primary_id", n("3")},
          {"collect_id", s(tag->collect_id)},
          {"backend_name", s(tag->backend_name)},
          {"uuid", s(tag->uuid)},
          {"direction", n("5")},
          {"updated_at_ms", n("1700000000999")},
          {"deleted_at_ms", n("0")},
          {"version", n("7")},
          {"up_votes", n("12")},
          {"down_votes", n("5")},
          {"net_votes", n("-4")}};
}

// Here inflate adds only the spectrum bounds and the direction, and logs a critical line because
// images are not loaded. Without it both keep their defaults. Unlike the flat buffer, the item
// does carry the version, and net_votes is taken as stored.
TEST_F(TagTest, DatabaseItem) {
  const auto want = full_tag();
  for (const bool inflate : {false, true}) {
    SCOPED_TRACE(inflate);
    log_.str("");
    const auto tag = Tag::fromDynamo(tag_item(), inflate, logger_);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->uuid, want->uuid);
    EXPECT_EQ(tag->backend_name, want->backend_name);
    EXPECT_EQ(tag->collect_id, want->collect_id);
    EXPECT_EQ(tag->tag_bounds, want->tag_bounds);
    EXPECT_EQ(tag->primary_id, 3);
    EXPECT_EQ(tag->secondary_id, 2);
    EXPECT_EQ(tag->username, want->username);
    EXPECT_EQ(tag->description, want->description);
    EXPECT_EQ(tag->created_at_ms, 1700000000123);
    EXPECT_EQ(tag->updated_at_ms, 1700000000999);
    EXPECT_EQ(tag->version, 7);
    EXPECT_EQ(tag->up_votes, 12);
    EXPECT_EQ(tag->down_votes, 5);
    EXPECT_EQ(tag->net_votes, -4); // as stored
    EXPECT_TRUE(tag->thumbnail_values.empty());
    EXPECT_TRUE(tag->thumbnail_preview.empty());
    EXPECT_EQ(tag->spectrum_bounds, inflate ? want->spectrum_bounds : TagBounds());
    EXPECT_EQ(tag->direction, inflate ? 5 : 0);
    EXPECT_EQ(log(), inflate ? "critical Tag::fromDynamo inflate not implemented\n" : "");
  }
}

// Each case removes or replaces one attribute of a good item. The expected texts are what
// libstdc++ puts in its exceptions, the name of the failing function, so they also pin which
// conversion reads each field: version goes through stoi, where 4294967296 is out of range for an
// int. Changing a conversion changes the text.
TEST_F(TagTest, DatabaseItemFailures) {
  struct Case {
    const char* name;
    const char* attribute;
    AttributeValue value; // NotSet: remove
    bool inflate;
    const char* error;
  };
  const Case cases[] = {
      {"missing uuid", "uuid", AttributeValue(), false, "map::at"},
      {"missing net votes", "net_votes", AttributeValue(), false, "map::at"},
      {"missing bounds", "tag_bounds", AttributeValue(), false, "map::at"},
      {"bounds without power", "tag_bounds",
       AttributeValue::make_m({{"time", AttributeValue()}, {"freq", AttributeValue()}}), false,
       "map::at"},
      {"spectrum bounds read only with inflate", "spectrum_bounds", AttributeValue(), true,
       "map::at"},
      {"created time not a number", "created_at_ms", AttributeValue::make_n("soon"), false,
       "stoul"},
      {"label id stored as S", "primary_id", AttributeValue::make_s("3"), false, "stoll"},
      {"version beyond 32 bits", "version", AttributeValue::make_n("4294967296"), false, "stoi"},
      {"direction not a number", "direction", AttributeValue::make_n("up"), true, "stoi"},
      {"net votes not a number", "net_votes", AttributeValue::make_n("many"), false, "stol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeMap item = tag_item();
    // A NotSet value cannot be used as a replacement here, because it marks the attribute for
    // removal.
    if (c.value.kind() == AttributeKind::NotSet) {
      item.erase(c.attribute);
    } else {
      item[c.attribute] = c.value;
    }
    // Caught as std::exception because map::at and the sto functions throw logic errors, which a
    // runtime_error handler would miss.
    try {
      (void)Tag::fromDynamo(item, c.inflate, logger_);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Without inflate the display attributes are not needed.
  AttributeMap item = tag_item();
  item.erase("spectrum_bounds");
  item.erase("direction");
  EXPECT_TRUE(Tag::fromDynamo(item, false, logger_));
}

// Assigning a cv::Mat copies its header and shares the pixels. Equal data pointers show that no
// pixels were copied, so a later write into the area's images shows in the tag too.
TEST_F(TagTest, SetFromDisplayAreaSharesBuffers) {
  DisplayArea area(cv::Size(4, 2), cv::Size(1, 2));
  area.resize(cv::Size(4, 2));
  area.bounds = TagBounds(1, 2, 3, 4, 5, 6);
  area.direction = 1;
  auto tag = full_tag();
  tag->setFromDisplayArea(area);
  EXPECT_EQ(tag->thumbnail_values.data, area.values.data);
  EXPECT_EQ(tag->thumbnail_image.data, area.image.data);
  EXPECT_EQ(tag->thumbnail_overlay.data, area.overlay.data);
  EXPECT_EQ(tag->spectrum_bounds, area.bounds);
  EXPECT_EQ(tag->direction, 1);
}

// The short form takes text_1 to text_3, value_4, value_5, text_4 and value_1, in that order, so
// value_1 comes last.
TEST(TagItem, ShortFormZeroesTheRest) {
  const TagItem item("a", "b", "c", 4, 5, "d", 1);
  EXPECT_EQ(item.text_1, "a");
  EXPECT_EQ(item.text_2, "b");
  EXPECT_EQ(item.text_3, "c");
  EXPECT_EQ(item.text_4, "d");
  EXPECT_EQ(item.value_1, 1);
  EXPECT_EQ(item.value_4, 4);
  EXPECT_EQ(item.value_5, 5);
  // The bitwise or is 0 only if every one of these values is 0.
  EXPECT_EQ(item.value_2 | item.value_3 | item.value_6 | item.value_7 | item.net, 0);
  EXPECT_EQ(item.version, 0);
}

// The span is the width of the frequency range: 1.5e9 - 1.0e9 = 5e8 Hz, shown as 500.000 MHz. The
// uuid differs in content from the fixed ones above, so only its length is checked: 32 hex digits
// and 4 hyphens.
TEST(TagCaption, Texts) {
  const TagCaption caption(TagBounds(0, 1, 1.0e9, 1.5e9, 0, 0));
  EXPECT_EQ(caption.span_text, "500.000 MHz");
  EXPECT_EQ(caption.uuid.size(), 36u);
  EXPECT_FALSE(caption.start_text.empty());
  const NamedTagBounds named("line", TagBounds(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(named.name, "line");
  EXPECT_EQ(named.note, "");
  EXPECT_EQ(named.bounds, TagBounds(1, 2, 3, 4, 5, 6));
}

} // namespace
