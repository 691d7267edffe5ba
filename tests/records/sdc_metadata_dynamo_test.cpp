/*
 * Checks how SDCMetadata, ObjectLocation and CollectionItem values turn into and out of
 * DynamoDB-style attribute maps. descriptor() builds a new, populated object on each call, so a
 * test can change its own without touching another's. toDynamo adds that object's attributes to
 * the caller's map, and at_path picks nested values out of it. The reader wants the tile size in
 * another shape than the writer gives it, so readable_map reshapes the written map before
 * fromDynamo or the CollectionItem constructor sees it. The failure tests spoil one value at a
 * time and compare the exception's text.
 */
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/collection_item.h"
#include "records/sdc_metadata.h"

namespace {

// The second front-end setting has no channels and some texts are empty, so the tests also see how
// empty lists and strings are stored. Fractions such as 0.25, 0.5 and -80.125 need no more than
// six decimals, so they pass through the number texts unchanged.
std::shared_ptr<SDCMetadata> descriptor() {
  auto sdc = std::make_shared<SDCMetadata>(
      std::vector<IQFile>{IQFile("blc00_guppi_0001.raw", "d41d8cd98f00b204e9800998ecf8427e"),
                          IQFile("blc00_guppi_0002.raw", "900150983cd24fb0d6963f7d28e17f72")},
      true, false, true, 0, 1.5, 0.0, 1024, 512, TileSize{1024, 512});
  // A value outside the named providers; the writer turns it into the text "UNKNOWN".
  sdc->provider = static_cast<BackendKind>(-1);
  sdc->description = "M31";
  sdc->descriptionImage.provider = BackendKind::AWS;
  sdc->descriptionImage.bucket = "images";
  sdc->descriptionImage.key = "m31.png";
  sdc->timestamp = -12;
  // The arguments run as min and max pairs for time, frequency and power, in that order.
  sdc->bounds = TagBounds(1500000000.25, 1500000300.5, 1.4e9, 1.6e9, -80.125, 12.0);
  sdc->maxTimeZoom = -1;
  sdc->maxFreqZoom = 6;
  sdc->uiFreqSpanHz = {2.0, 2.0e8};
  sdc->uiTimeSpanSec = {0.5, 300.0};
  sdc->status = "";
  sdc->sdmHash = std::string(64, 'a');
  sdc->iqmHash = "";
  sdc->version = "2.4.0";
  sdc->uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The key bytes run from 0x00 to 0x1f and the IV bytes from 0xf0 to 0xff, so a dropped leading
  // zero or a swapped digit pair shows in the hex texts: byte 1 has to appear as "01".
  for (int i = 0; i < 32; ++i) sdc->encryptionKey[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) sdc->encryptionIv[i] = static_cast<uint8_t>(0xf0 + i);
  sdc->frontEndSettings.emplace_back(DoubleRange{1500000000.25, 1500000150.0},
                                     DoubleRange{1.4e9, 1.5e9},
                                     std::vector<DoubleRange>{{1.4e9, 1.45e9}, {1.45e9, 1.5e9}});
  sdc->frontEndSettings.emplace_back(DoubleRange{1500000150.0, 1500000300.5},
                                     DoubleRange{1.5e9, 1.6e9}, std::vector<DoubleRange>{});
  return sdc;
}

// Follows a path of names and [index] steps through nested M and L values.
const AttributeValue& at_path(const AttributeMap& map, const std::string& path) {
  // Set by the first name in the path, so the path must not be empty. The result refers into the
  // caller's map, which has to outlive it.
  const AttributeValue* value = nullptr;
  const AttributeMap* current = &map;
  size_t pos = 0;
  while (pos < path.size()) {
    // For "frontEndSettings[0].channelsHz[1].min" the first pass cuts the name at '[', takes
    // element 0, skips the dot and enters that element's map. The next pass does the same with
    // channelsHz and element 1, and the last finds no delimiter and reads min.
    const size_t end = path.find_first_of(".[", pos);
    // With no delimiter left, npos as the length takes the rest of the path.
    const std::string name = path.substr(pos, end == std::string::npos ? end : end - pos);
    value = &current->at(name);
    pos = end == std::string::npos ? path.size() : end;
    while (pos < path.size() && path[pos] == '[') {
      const size_t close = path.find(']', pos);
      // at() throws for an index past the end, so a list that is too short fails the test instead
      // of being read outside its range.
      value = &value->get_l().at(std::stoul(path.substr(pos + 1, close - pos - 1)));
      pos = close + 1;
    }
    if (pos < path.size() && path[pos] == '.') ++pos;
    // This also runs after the last name, when the value may be a text or a number. It relies on
    // get_m not throwing for other kinds; the map it gives is then not used.
    current = &value->get_m();
  }
  return *value;
}

TEST(SDCMetadataToDynamo, AttributeKindsAndTexts) {
  AttributeMap map;
  descriptor()->toDynamo(map);
  struct Case {
    const char* path;
    AttributeKind kind;
    const char* text; // S or N text; "true"/"false" for BOOL; nullptr for M and L
  };
  // Doubles are written with six fixed decimals, so 1.5 becomes "1.500000" and 1.4e9 becomes
  // "1400000000.000000", while integers stay plain, as in "-12". Empty texts are stored as an
  // empty S and not left out.
  const Case cases[] = {
      {"provider", AttributeKind::S, "UNKNOWN"}, // -1
      // MD5 of the two MD5 texts, nfft, overlap, height, width, options, limit
      {"basename", AttributeKind::S, "7c7b051cf5a02df0ec4fcba5785f0d6f"},
      {"description", AttributeKind::S, "M31"},
      {"descriptionImage.provider", AttributeKind::S, "AWS"},
      {"descriptionImage.bucket", AttributeKind::S, "images"},
      {"descriptionImage.key", AttributeKind::S, "m31.png"},
      {"iqFiles", AttributeKind::L, nullptr},
      {"iqFiles[0].filename", AttributeKind::S, "blc00_guppi_0001.raw"},
      {"iqFiles[0].md5Sum", AttributeKind::S, "d41d8cd98f00b204e9800998ecf8427e"},
      {"iqFiles[1].filename", AttributeKind::S, "blc00_guppi_0002.raw"},
      {"enableIQ", AttributeKind::BOOL, "true"},
      {"swapIQ", AttributeKind::BOOL, "false"},
      {"invChanOrder", AttributeKind::BOOL, "true"},
      {"limitNumFFTs", AttributeKind::N, "0"},
      {"nfft", AttributeKind::N, "1024"},
      {"overlap", AttributeKind::N, "512"},
      {"tileSize", AttributeKind::M, nullptr},
      {"tileSize.width", AttributeKind::N, "1024"},
      {"tileSize.height", AttributeKind::N, "512"},
      {"gridHz", AttributeKind::N, "1.500000"},
      {"gridSec", AttributeKind::N, "0.000000"},
      {"timestamp", AttributeKind::N, "-12"},
      {"bounds.time.min", AttributeKind::N, "1500000000.250000"},
      {"bounds.time.max", AttributeKind::N, "1500000300.500000"},
      {"bounds.freq.min", AttributeKind::N, "1400000000.000000"},
      {"bounds.freq.max", AttributeKind::N, "1600000000.000000"},
      {"bounds.power.min", AttributeKind::N, "-80.125000"},
      {"bounds.power.max", AttributeKind::N, "12.000000"},
      {"maxTimeZoom", AttributeKind::N, "-1"},
      {"maxFreqZoom", AttributeKind::N, "6"},
      {"uiFreqSpanHz.min", AttributeKind::N, "2.000000"},
      {"uiFreqSpanHz.max", AttributeKind::N, "200000000.000000"},
      {"uiTimeSpanSec.min", AttributeKind::N, "0.500000"},
      {"uiTimeSpanSec.max", AttributeKind::N, "300.000000"},
      {"status", AttributeKind::S, ""},
      {"sdmHash", AttributeKind::S, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"iqmHash", AttributeKind::S, ""},
      {"version", AttributeKind::S, "2.4.0"},
      {"uuid", AttributeKind::S, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"encryption_key", AttributeKind::S,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"encryption_iv", AttributeKind::S, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
      {"frontEndSettings[0].timeSec.min", AttributeKind::N, "1500000000.250000"},
      {"frontEndSettings[0].freqHz.max", AttributeKind::N, "1500000000.000000"},
      {"frontEndSettings[0].channelsHz[1].min", AttributeKind::N, "1450000000.000000"},
      {"frontEndSettings[1].channelsHz", AttributeKind::L, nullptr},
      {"frontEndSettings[1].timeSec.max", AttributeKind::N, "1500000300.500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const AttributeValue& v = at_path(map, c.path);
    EXPECT_EQ(v.kind(), c.kind);
    // For M and L only the kind is compared in this loop.
    if (c.kind == AttributeKind::S) {
      EXPECT_EQ(v.get_s(), c.text);
    } else if (c.kind == AttributeKind::N) {
      EXPECT_EQ(v.get_n(), c.text);
    } else if (c.kind == AttributeKind::BOOL) {
      // The std::string makes this a comparison of characters; two plain C strings would be
      // compared by address.
      EXPECT_EQ(v.get_bool() ? "true" : "false", std::string(c.text));
    }
  }
  // Comparing the whole set of names also catches an attribute that was added, which the path
  // table above cannot notice.
  std::set<std::string> names;
  for (const auto& [name, value] : map) names.insert(name);
  // Every attribute, and no display texts or separate tile dimensions.
  EXPECT_EQ(names, (std::set<std::string>{
                       "provider", "basename", "description", "descriptionImage", "iqFiles",
                       "enableIQ", "swapIQ", "invChanOrder", "limitNumFFTs", "nfft", "overlap",
                       "tileSize", "gridHz", "gridSec", "timestamp", "bounds", "maxTimeZoom",
                       "maxFreqZoom", "uiFreqSpanHz", "uiTimeSpanSec", "status", "sdmHash",
                       "iqmHash", "version", "uuid", "encryption_key", "encryption_iv",
                       "frontEndSettings"}));
  EXPECT_EQ(at_path(map, "frontEndSettings").get_l().size(), 2u);
  // A setting without channels still gets its channelsHz attribute, as an empty list.
  EXPECT_TRUE(at_path(map, "frontEndSettings[1].channelsHz").get_l().empty());
}

// Numbers outside 0 to 3, on either side, share one text, so the original number is lost: 7 is
// written as "UNKNOWN", which fromDynamo reads as -1.
TEST(SDCMetadataToDynamo, ProviderNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "MOCK"}, {1, "LOCAL"}, {2, "AWS"}, {3, "HTTP"}, {-1, "UNKNOWN"}, {7, "UNKNOWN"}};
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(kind);
    auto sdc = descriptor();
    sdc->provider = static_cast<BackendKind>(kind);
    AttributeMap map;
    sdc->toDynamo(map);
    EXPECT_EQ(map.at("provider").get_s(), name);
  }
}

// toDynamo only fills in names the map lacks. The second call finds gridHz already there from the
// first and leaves "1.500000" instead of writing 99.0, so refreshing a stored descriptor needs a
// new or cleared map.
TEST(SDCMetadataToDynamo, ExistingAttributesKeepTheirValues) {
  AttributeMap map{{"description", AttributeValue::make_s("kept")}};
  auto sdc = descriptor();
  sdc->toDynamo(map);
  sdc->gridHz = 99.0;
  sdc->description = "changed";
  sdc->toDynamo(map);
  EXPECT_EQ(map.at("description").get_s(), "kept");
  EXPECT_EQ(map.at("gridHz").get_n(), "1.500000");
}

// Written out in full, the largest double has 309 digits, far past the 38 allowed, and infinity
// and NaN have no digits to store. The smallest positive double is accepted because six decimals
// turn it into "0.000000".
TEST(SDCMetadataToDynamo, RefusesNumbersTheDatabaseCannotStore) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so a row can carry its
    // own change to the descriptor.
    void (*change)(SDCMetadata&);
    const char* message; // nullptr: written
  };
  const Case cases[] = {
      {"largest double", [](SDCMetadata& s) { s.bounds.power_min = std::numeric_limits<double>::max(); },
       "Cannot store bounds.power.min = 1.79769e+308 as a database number: more than 38 "
       "significant digits"},
      {"lowest double", [](SDCMetadata& s) { s.bounds.power_max = std::numeric_limits<double>::lowest(); },
       "Cannot store bounds.power.max = -1.79769e+308 as a database number: more than 38 "
       "significant digits"},
      {"infinity", [](SDCMetadata& s) { s.gridSec = std::numeric_limits<double>::infinity(); },
       "Cannot store gridSec = inf as a database number: not finite"},
      {"NaN in a channel",
       [](SDCMetadata& s) {
         s.frontEndSettings[0].channelsHz[1].max = std::numeric_limits<double>::quiet_NaN();
       },
       "Cannot store frontEndSettings[0].channelsHz[1].max = nan as a database number: not finite"},
      {"smallest positive double writes as zero",
       [](SDCMetadata& s) { s.bounds.power_max = std::numeric_limits<double>::denorm_min(); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new descriptor, so one bad number does not carry over into the next
    // case.
    auto sdc = descriptor();
    c.change(*sdc);
    // The unrelated entry makes a half-done write visible. After a throw the size must still be 1,
    // so the numbers have to be checked before anything is added to the caller's map.
    AttributeMap map{{"other", AttributeValue::make_s("x")}};
    if (c.message == nullptr) {
      sdc->toDynamo(map);
      EXPECT_EQ(at_path(map, "bounds.power.max").get_n(), "0.000000");
      continue;
    }
    try {
      sdc->toDynamo(map);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The text gives the full path down to the list index, so the bad member can be found from
      // the message. An exception of a type not derived from runtime_error would escape this
      // handler and fail the test as well.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(map.size(), 1u); // the caller's map is left as it was
  }
}

// What the reader expects: the writer's map with the tile size as two
// top-level numbers.
AttributeMap readable_map(const SDCMetadata& sdc) {
  AttributeMap map;
  sdc.toDynamo(map);
  // Removing tileSize also shows that the reader can do without it.
  map.erase("tileSize");
  map.emplace("tileWidth", AttributeValue::make_n(std::to_string(sdc.tileSize.width)));
  map.emplace("tileHeight", AttributeValue::make_n(std::to_string(sdc.tileSize.height)));
  return map;
}

TEST(SDCMetadataFromDynamo, CompleteItem) {
  const auto want = descriptor();
  // A missing limit also reads as 0, so only a nonzero value proves that the attribute is read.
  want->limitNumFFTs = 4096;
  want->provider = BackendKind::HTTP;
  AttributeMap map = readable_map(*want);
  map["basename"] = AttributeValue::make_s("stored-basename");
  const auto got = SDCMetadata::fromDynamo(map);
  ASSERT_TRUE(got);
  EXPECT_EQ(static_cast<int32_t>(got->provider), 3);
  EXPECT_EQ(got->basename, "stored-basename"); // replaces the computed id
  EXPECT_EQ(got->description, "M31");
  EXPECT_EQ(got->descriptionImage.provider, BackendKind::AWS);
  EXPECT_EQ(got->descriptionImage.bucket, "images");
  EXPECT_EQ(got->descriptionImage.key, "m31.png");
  ASSERT_EQ(got->iqFiles.size(), 2u);
  EXPECT_EQ(got->iqFiles[1].filename, "blc00_guppi_0002.raw");
  EXPECT_EQ(got->iqFiles[1].md5Sum, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(got->enableIQ);
  EXPECT_FALSE(got->swapIQ);
  EXPECT_TRUE(got->invChanOrder);
  EXPECT_EQ(got->limitNumFFTs, 4096u);
  EXPECT_EQ(got->nfft, 1024u);
  EXPECT_EQ(got->overlap, 512u);
  EXPECT_EQ(got->tileSize.width, 1024);
  EXPECT_EQ(got->tileSize.height, 512);
  // Exact comparison works because 1.5 and 0.0 survive the trip through six-decimal text.
  EXPECT_EQ(got->gridHz, 1.5);
  EXPECT_EQ(got->gridSec, 0.0);
  EXPECT_EQ(got->timestamp, -12);
  EXPECT_EQ(got->bounds, want->bounds);
  // The display texts are not stored but worked out on reading. The start comes from the lower
  // time bound, 1500000000.25, with the fraction dropped, and the bandwidth is 1.6e9 - 1.4e9 = 200
  // MHz.
  EXPECT_EQ(got->startUtcText, "2017-07-14 02:40:00 UTC");
  EXPECT_EQ(got->bandwidthText, "200.000 MHz");
  EXPECT_FALSE(got->startDateText.empty());
  EXPECT_FALSE(got->startTimeText.empty());
  EXPECT_EQ(got->maxTimeZoom, -1);
  EXPECT_EQ(got->maxFreqZoom, 6);
  EXPECT_EQ(got->uiFreqSpanHz.max, 2.0e8);
  EXPECT_EQ(got->uiTimeSpanSec.min, 0.5);
  EXPECT_EQ(got->status, "");
  ASSERT_EQ(got->frontEndSettings.size(), 2u);
  EXPECT_EQ(got->frontEndSettings[0].timeSec.min, 1500000000.25);
  EXPECT_EQ(got->frontEndSettings[0].freqHz.max, 1.5e9);
  ASSERT_EQ(got->frontEndSettings[0].channelsHz.size(), 2u);
  EXPECT_EQ(got->frontEndSettings[0].channelsHz[1].min, 1.45e9);
  EXPECT_TRUE(got->frontEndSettings[1].channelsHz.empty());
  EXPECT_EQ(got->version, "2.4.0");
  EXPECT_EQ(got->uuid, want->uuid);
  EXPECT_EQ(got->sdmHash, want->sdmHash);
  EXPECT_EQ(got->iqmHash, "");
  // The key and IV travel only as hex texts and are never read back.
  EXPECT_EQ(got->encryptionKey, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(got->encryptionIv, (std::array<uint8_t, 16>{}));

  // Provider names are matched with their case, so "aws" is as unknown as "UNKNOWN" and becomes -1
  // without an error.
  const std::pair<const char*, int32_t> providers[] = {{"UNKNOWN", -1}, {"MOCK", 0}, {"aws", -1}};
  for (const auto& [name, kind] : providers) {
    map["provider"] = AttributeValue::make_s(name);
    EXPECT_EQ(static_cast<int32_t>(SDCMetadata::fromDynamo(map)->provider), kind) << name;
  }
}

// An absent version and one stored as the text "undefined" are treated alike: the stored uuid and
// hashes are ignored and each read makes a new uuid. Reading such an item twice therefore gives
// two identities.
TEST(SDCMetadataFromDynamo, UndefinedVersion) {
  struct Case {
    const char* name;
    bool remove;
  };
  const Case cases[] = {{"absent", true}, {"stored as undefined", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeMap map = readable_map(*descriptor());
    if (c.remove) {
      map.erase("version");
    } else {
      map["version"] = AttributeValue::make_s("undefined");
    }
    const auto first = SDCMetadata::fromDynamo(map);
    const auto second = SDCMetadata::fromDynamo(map);
    EXPECT_EQ(first->version, "undefined");
    // 36 characters is the length of a UUID in its usual hyphenated form.
    EXPECT_EQ(first->uuid.size(), 36u);
    EXPECT_NE(first->uuid, descriptor()->uuid);
    EXPECT_NE(first->uuid, second->uuid);
    // The map still holds a 64-character sdmHash here, so the empty result shows that it was
    // skipped.
    EXPECT_EQ(first->sdmHash, "");
    EXPECT_EQ(first->iqmHash, "");
    // Not read at all: their absence is fine too.
    map.erase("uuid");
    map.erase("sdmHash");
    map.erase("iqmHash");
    EXPECT_NO_THROW((void)SDCMetadata::fromDynamo(map));
  }
}

// The expected texts are the ones libstdc++ gives its own exceptions, so lookup and conversion
// errors must come through unwrapped. Another standard library words them differently.
TEST(SDCMetadataFromDynamo, Failures) {
  struct Case {
    const char* name;
    const char* attribute;
    AttributeValue value; // NotSet: remove
    const char* error;
  };
  // 18446744073709551616 is 2^64, one past the largest uint64_t, and 4294967296 is 2^32, beyond a
  // 32-bit int. Bounds stored as S act like an empty map, so the lookup inside them fails, and a
  // timestamp stored as S gives stoll no number to parse.
  const Case cases[] = {
      {"no status", "status", AttributeValue(), "map::at"},
      {"no iqFiles", "iqFiles", AttributeValue(), "map::at"},
      {"no tileWidth", "tileWidth", AttributeValue(), "map::at"},
      {"no uuid with a version", "uuid", AttributeValue(), "map::at"},
      {"no descriptionImage", "descriptionImage", AttributeValue(), "map::at"},
      {"file without md5Sum", "iqFiles",
       AttributeValue::make_l({AttributeValue::make_m({{"filename", AttributeValue::make_s("a.raw")}})}),
       "map::at"},
      {"bounds of another type", "bounds", AttributeValue::make_s("none"), "map::at"},
      {"nfft not a number", "nfft", AttributeValue::make_n("many"), "stoull"},
      {"limit too large", "limitNumFFTs", AttributeValue::make_n("18446744073709551616"), "stoull"},
      {"timestamp stored as S", "timestamp", AttributeValue::make_s("12"), "stoll"},
      {"tile height beyond 32 bits", "tileHeight", AttributeValue::make_n("4294967296"), "stoi"},
      {"gridHz not a number", "gridHz", AttributeValue::make_n("fine"), "stod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeMap map = readable_map(*descriptor());
    // A default-made value has the kind NotSet and serves as the mark for removing the attribute.
    if (c.value.kind() == AttributeKind::NotSet) {
      map.erase(c.attribute);
    } else {
      map[c.attribute] = c.value;
    }
    try {
      (void)SDCMetadata::fromDynamo(map);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Unlike the attributes removed above, limitNumFFTs may be absent and then reads as 0, the same
  // as a stored 0.
  AttributeMap map = readable_map(*descriptor());
  map.erase("limitNumFFTs");
  EXPECT_EQ(SDCMetadata::fromDynamo(map)->limitNumFFTs, 0u);
}

// The writer nests width and height under tileSize, while the reader wants tileWidth and
// tileHeight at the top level, so a map straight from toDynamo is refused. A change to either
// shape has to be matched here and in readable_map.
TEST(SDCMetadataFromDynamo, WritersMapLacksTheTileDimensions) {
  AttributeMap map;
  descriptor()->toDynamo(map);
  try {
    (void)SDCMetadata::fromDynamo(map);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

// An unknown provider name is accepted and becomes -1, whereas a missing attribute throws.
TEST(ObjectLocationFromDynamo, NamesAndMissingAttributes) {
  const AttributeMap location{{"provider", AttributeValue::make_s("LOCAL")},
                              {"bucket", AttributeValue::make_s("b")},
                              {"key", AttributeValue::make_s("k")}};
  const ObjectLocation read = ObjectLocation::fromDynamo(location);
  EXPECT_EQ(read.provider, BackendKind::LOCAL);
  EXPECT_EQ(read.bucket, "b");
  EXPECT_EQ(read.key, "k");
  AttributeMap unknown = location;
  unknown["provider"] = AttributeValue::make_s("S3");
  EXPECT_EQ(static_cast<int32_t>(ObjectLocation::fromDynamo(unknown).provider), -1);
  AttributeMap missing = location;
  missing.erase("key");
  EXPECT_THROW((void)ObjectLocation::fromDynamo(missing), std::out_of_range);
}

// The item's uuid and version are its own, apart from those inside the metadata. Its version is a
// signed number attribute, while the descriptor's is a text such as "2.4.0".
TEST(CollectionItem, ReadsItsThreeMembers) {
  const AttributeMap item{{"uuid", AttributeValue::make_s("item-uuid")},
                          {"version", AttributeValue::make_n("-3")},
                          {"metadata", AttributeValue::make_m(readable_map(*descriptor()))}};
  const CollectionItem read(item);
  EXPECT_EQ(read.uuid, "item-uuid");
  EXPECT_EQ(read.version, -3);
  ASSERT_TRUE(read.metadata);
  EXPECT_EQ(read.metadata->description, "M31");
}

TEST(CollectionItem, Failures) {
  struct Case {
    const char* name;
    const char* attribute;
    AttributeValue value;
    const char* error;
  };
  // An error raised while the nested metadata is read leaves the constructor as it is, so it has
  // the same text as a missing top-level attribute.
  const Case cases[] = {
      {"version beyond 32 bits", "version", AttributeValue::make_n("4294967296"), "stoi"},
      {"version not a number", "version", AttributeValue::make_n("v2"), "stoi"},
      {"no uuid", "uuid", AttributeValue(), "map::at"},
      {"metadata of the writer's form", "metadata", AttributeValue(), "map::at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeMap writer_form;
    descriptor()->toDynamo(writer_form);
    AttributeMap item{{"uuid", AttributeValue::make_s("item-uuid")},
                      {"version", AttributeValue::make_n("1")},
                      {"metadata", AttributeValue::make_m(readable_map(*descriptor()))}};
    // The name is tested first because this row's value is NotSet too. Otherwise the attribute
    // would be erased, and the resulting "map::at" would pass without the writer's form being read
    // at all.
    if (std::string(c.attribute) == "metadata") {
      item["metadata"] = AttributeValue::make_m(writer_form);
    } else if (c.value.kind() == AttributeKind::NotSet) {
      item.erase(c.attribute);
    } else {
      item[c.attribute] = c.value;
    }
    try {
      (void)CollectionItem(item);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

} // namespace
