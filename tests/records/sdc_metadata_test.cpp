/*
 * Checks the collection id and the FlatBuffers form of SDCMetadata. full_descriptor() supplies an
 * object whose buffer is written, read back, written again and also decoded by flatc, while Craft
 * builds buffers directly with chosen fields left out, so the reader can be tried on incomplete
 * input. bytes_of turns either builder into a plain byte vector, which fromFlatBuffer takes along
 * with a logger. A buffer that does not verify gives a null pointer and a logged warning, not an
 * exception. The last test pins the field positions and types on which stored buffers depend.
 */
#include "records/sdc_metadata.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "common/utilities.h"
#include "records/schemas/sdc_metadata_generated.h"
#include "store_test_helpers.h"

namespace {

// Two different sums, so that swapping or dropping a file changes what goes into the id.
const std::string kMd5A = "d41d8cd98f00b204e9800998ecf8427e";
const std::string kMd5B = "0cc175b9c0f1b6a831c399e269772661";

// Copies the bytes because the builder owns its buffer, and callers pass temporaries that are gone
// after the call. The builder must be finished before its buffer may be asked for.
std::vector<uint8_t> bytes_of(const flatbuffers::FlatBufferBuilder& fbb) {
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Accepts exactly 32 characters from 0-9 and a-f, so upper-case hex is refused.
bool is_lower_hex_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    // isdigit is undefined for negative values, which a plain char may hold, hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// A descriptor with every stored member set to something other than its default.
std::shared_ptr<SDCMetadata> full_descriptor() {
  auto sdc = std::make_shared<SDCMetadata>(
      std::vector<IQFile>{IQFile("blc00_guppi_a.0000.raw", kMd5A), IQFile("blc00_guppi_a.0001.raw", kMd5B)}, true, true,
      true, 25, 2929.6875, 0.3495253333, 1024, 512, TileSize{1024, 512});
  // The buffer does not keep this -1: reading it back gives LOCAL.
  sdc->provider = static_cast<BackendKind>(-1);
  sdc->description = "HIP 12345";
  sdc->descriptionImage = ObjectLocation{BackendKind::AWS, "bucket", "key"};  // never written
  sdc->timestamp = 1700000000;
  sdc->bounds = TagBounds(1700000000.25, 1700000300.5, 1.1e9, 1.2e9, -12.5, 48.0);
  sdc->maxTimeZoom = 7;
  sdc->maxFreqZoom = 9;
  sdc->frontEndSettings.emplace_back(DoubleRange{1.0, 2.0}, DoubleRange{3.0, 4.0},
                                     std::vector<DoubleRange>{{3.0, 3.5}, {3.5, 4.0}});
  sdc->frontEndSettings.emplace_back(DoubleRange{2.0, 3.0}, DoubleRange{3.0, 4.0}, std::vector<DoubleRange>{});
  sdc->uiFreqSpanHz = DoubleRange{10.0, 1e8};
  sdc->uiTimeSpanSec = DoubleRange{0.5, 600.0};
  sdc->status = "status text";
  sdc->sdmHash = std::string(64, 'a');
  sdc->iqmHash = std::string(64, 'b');
  // Differs from what ends up in the buffer, where the writer puts "2.4.0" instead.
  sdc->version = "9.9.9";
  sdc->uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // With a key set here, the tests can show that neither a copy nor a buffer carries it along.
  sdc->encryptionKey = kTestKey;
  sdc->encryptionIv = kTestIv;
  return sdc;
}

// A hand-made buffer with the fields a reader needs, minus the ones switched off.
struct Craft {
  // A raw int8_t, so that numbers outside the enum, such as 100, can be stored. Without a value
  // the field is left out of the buffer.
  std::optional<int8_t> provider;
  bool description = true;
  bool iqFiles = true;
  bool bounds = true;
  bool tileSize = true;
  bool uiFreq = true;
  bool uiTime = true;
  bool status = true;
  bool fileName = true;
  bool fileMd5 = true;
  std::string name = "a.raw";
  bool settingTime = true;
  bool settingFreq = true;
  bool settingChannels = true;
  // The image is left out by default, and the two flags below count only when it is switched on.
  bool image = false;
  bool imageBucket = true;
  bool imageKey = true;
  std::optional<std::string> version;
  std::optional<std::string> uuid;

  // Strings, vectors and child tables have to be complete before the table that refers to them is
  // started, so the root comes last. An offset of 0 means no object, and the generated Create
  // functions leave such a field out.
  std::vector<uint8_t> build() const {
    flatbuffers::FlatBufferBuilder fbb(1024);
    std::vector<flatbuffers::Offset<IQFileTable>> files;
    {
      const auto n = fileName ? fbb.CreateString(name) : 0;
      const auto m = fileMd5 ? fbb.CreateString(kMd5A) : 0;
      files.push_back(CreateIQFileTable(fbb, n, m));
    }
    // Structs are stored inline and passed by address, so for them a null pointer is what leaves
    // the field out.
    const DoubleRangeStruct range(1.0, 2.0);
    const auto channels = fbb.CreateVectorOfStructs(std::vector<DoubleRangeStruct>{range});
    const auto setting = CreateFrontEndSettingTable(fbb, settingTime ? &range : nullptr, settingFreq ? &range : nullptr,
                                                    settingChannels ? channels : 0);
    flatbuffers::Offset<ObjectLocationTable> imageOffset = 0;
    if (image) {
      const auto b = imageBucket ? fbb.CreateString("b") : 0;
      const auto k = imageKey ? fbb.CreateString("k") : 0;
      imageOffset = CreateObjectLocationTable(fbb, ProviderKind::AWS, b, k);
    }
    const auto d = description ? fbb.CreateString("d") : 0;
    const auto f = iqFiles ? fbb.CreateVector(files) : 0;
    const auto s = fbb.CreateVector(std::vector<flatbuffers::Offset<FrontEndSettingTable>>{setting});
    // An empty string is still present in the buffer and is accepted; only the offset of 0 makes
    // the status missing, which the reader refuses.
    const auto st = status ? fbb.CreateString("") : 0;
    const auto v = version ? fbb.CreateString(*version) : 0;
    const auto u = uuid ? fbb.CreateString(*uuid) : 0;
    const TagBoundsStruct b(1, 2, 3, 4, 5, 6);
    const TileSizeStruct t(16, 8);
    // From here to Finish no other string, vector or table may be created in fbb, which is why the
    // offsets were collected above.
    SDCMetadataTableBuilder root(fbb);
    if (provider) root.add_provider(static_cast<ProviderKind>(*provider));
    if (description) root.add_description(d);
    if (image) root.add_descriptionImage(imageOffset);
    if (iqFiles) root.add_iqFiles(f);
    root.add_frontEndSettings(s);
    if (bounds) root.add_bounds(&b);
    if (tileSize) root.add_tileSize(&t);
    if (uiFreq) root.add_uiFreqSpanHz(&range);
    if (uiTime) root.add_uiTimeSpanSec(&range);
    if (status) root.add_status(st);
    if (version) root.add_version(v);
    if (uuid) root.add_uuid(u);
    fbb.Finish(root.Finish());
    // The copy is made before fbb and its buffer go out of scope.
    return bytes_of(fbb);
  }
};

}  // namespace

// Each id is checked twice, from the free function and from the constructor's basename, so the two
// cannot drift apart. The grid values of 1.0 go only to the constructor and have no part in the
// id.
TEST(CollectionId, KnownVectors) {
  struct Case {
    std::vector<IQFile> files;
    TileSize tile;
    bool enableIQ;
    std::string want;  // values given with the id's definition
  };
  // The first two rows differ only in swapped width and height yet give different ids, and the
  // third shows that an empty file list still has an id.
  const Case cases[] = {
      {{IQFile("f.raw", kMd5A)}, {1024, 512}, true, "218f9917c106eac169706ad7580e551e"},
      {{IQFile("f.raw", kMd5A)}, {512, 1024}, true, "030e6c5b1d61a319e64e54b037843116"},  // height first
      {{}, {1024, 1024}, false, "141f801fb86053bc8fd584266ffa160f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_collection_id(c.files, c.enableIQ, false, false, 0, 1024, 512, c.tile), c.want);
    const SDCMetadata sdc(c.files, c.enableIQ, false, false, 0, 1.0, 1.0, 1024, 512, c.tile);
    EXPECT_EQ(sdc.basename, c.want);
  }
}

// Renaming both files leaves the id alone, because their MD5 sums go in and their names do not.
// Each entry of the changed list differs from the base in one respect, so a parameter dropped from
// the id would make its entry equal to the base.
TEST(CollectionId, NamesDoNotCountButOrderAndEveryParameterDo) {
  const std::vector<IQFile> files = {IQFile("a.raw", kMd5A), IQFile("b.raw", kMd5B)};
  const TileSize tile{1024, 1024};
  const auto id = [&](const std::vector<IQFile>& f, bool e, bool s, bool i, uint64_t limit, uint64_t nfft,
                      uint64_t overlap,
                      TileSize t) { return compute_collection_id(f, e, s, i, limit, nfft, overlap, t); };
  const std::string base = id(files, false, false, false, 0, 1024, 512, tile);
  EXPECT_TRUE(is_lower_hex_id(base)) << base;
  EXPECT_EQ(
      id({IQFile("renamed-1.raw", kMd5A), IQFile("renamed-2.raw", kMd5B)}, false, false, false, 0, 1024, 512, tile),
      base);
  // In order: the files swapped, one file dropped, each of the three options switched on, then the
  // limit, nfft, overlap and tile height changed one at a time.
  const std::string changed[] = {
      id({files[1], files[0]}, false, false, false, 0, 1024, 512, tile),
      id({files[0]}, false, false, false, 0, 1024, 512, tile),
      id(files, true, false, false, 0, 1024, 512, tile),
      id(files, false, true, false, 0, 1024, 512, tile),
      id(files, false, false, true, 0, 1024, 512, tile),
      id(files, false, false, false, 1, 1024, 512, tile),
      id(files, false, false, false, 0, 2048, 512, tile),
      id(files, false, false, false, 0, 1024, 256, tile),
      id(files, false, false, false, 0, 1024, 512, TileSize{1024, 512}),
  };
  for (const auto& c : changed) {
    EXPECT_NE(c, base);
    EXPECT_TRUE(is_lower_hex_id(c)) << c;
  }
}

// The constructor throws for a name that is empty, is one or two dots, or contains a slash, a
// question mark or a space. Dots and underscores inside a name are accepted. In the buffer reader
// a name of this sort leads to a null result instead, as the "unsafe filename" row further down
// shows.
TEST(IQFile, NamesFromDownloadLinksMustBePlainFileNames) {
  EXPECT_NO_THROW(IQFile("blc00_guppi_58000_12345_HIP0001_0001.0000.raw", kMd5A));
  for (const char* bad : {"", ".", "..", "../etc/passwd", "dir/x.raw", "x.raw?token=1", "a b.raw"}) {
    EXPECT_THROW(IQFile(bad, kMd5A), std::runtime_error) << bad;
  }
}

TEST(SDCMetadata, ConstructorCopyAndHzPerPixel) {
  const SDCMetadata fresh({IQFile("a.raw", kMd5A)}, true, false, true, 9, 2048.0, 0.25, 1024, 512, {1024, 256});
  EXPECT_EQ(fresh.provider, BackendKind::MOCK);
  EXPECT_EQ(fresh.descriptionImage.provider, BackendKind::MOCK);
  EXPECT_TRUE(fresh.description.empty() && fresh.uuid.empty() && fresh.version.empty());
  EXPECT_EQ(fresh.timestamp, 0);
  EXPECT_FALSE(fresh.hasEncryptionKey());
  // 2048.0 / 1024 = 2.0. Both nfft and the tile width are 1024 here, so this check alone does not
  // tell which one divides.
  EXPECT_DOUBLE_EQ(fresh.hzPerPixel(), 2.0);

  const auto full = full_descriptor();
  EXPECT_TRUE(full->hasEncryptionKey());
  // The copy constructor is selective. Files, settings, bounds, description and status come along,
  // but the hashes, version, uuid and encryption key do not, so code that needs them on the copy
  // has to set them itself.
  const SDCMetadata copy(*full);
  EXPECT_EQ(copy.basename, full->basename);
  EXPECT_EQ(copy.description, full->description);
  EXPECT_EQ(copy.iqFiles.size(), 2u);
  EXPECT_EQ(copy.frontEndSettings[0].channelsHz.size(), 2u);
  EXPECT_EQ(copy.bounds, full->bounds);
  EXPECT_EQ(copy.status, full->status);
  EXPECT_TRUE(copy.sdmHash.empty() && copy.iqmHash.empty() && copy.version.empty() && copy.uuid.empty());
  EXPECT_FALSE(copy.hasEncryptionKey());
  EXPECT_EQ(copy.encryptionKey, (std::array<uint8_t, 32>{}));
}

// A round trip is not exact: provider -1 comes back as LOCAL, version "9.9.9" as "2.4.0", and the
// image location and the key are gone. After one trip the result is stable, which the last line
// checks by writing it again and comparing the bytes.
TEST(SDCMetadata, BufferIsDeterministicAndRoundTrips) {
  CapturingLogger log;
  const auto sdc = full_descriptor();
  const auto bytes = bytes_of(sdc->toFlatBuffer());
  // Two writes of one object must match byte for byte, so the writer may not put in anything
  // random or taken from the clock.
  EXPECT_EQ(bytes_of(sdc->toFlatBuffer()), bytes);

  const auto back = SDCMetadata::fromFlatBuffer(bytes, log.get());
  ASSERT_TRUE(back) << log.text();
  EXPECT_EQ(back->provider, BackendKind::LOCAL);
  EXPECT_EQ(back->basename, sdc->basename);
  EXPECT_EQ(back->description, "HIP 12345");
  EXPECT_EQ(back->descriptionImage.provider, BackendKind::MOCK);
  EXPECT_TRUE(back->descriptionImage.bucket.empty() && back->descriptionImage.key.empty());
  ASSERT_EQ(back->iqFiles.size(), 2u);
  EXPECT_EQ(back->iqFiles[1].filename, "blc00_guppi_a.0001.raw");
  EXPECT_EQ(back->iqFiles[1].md5Sum, kMd5B);
  EXPECT_TRUE(back->enableIQ && back->swapIQ && back->invChanOrder);
  EXPECT_EQ(back->limitNumFFTs, 25u);
  EXPECT_EQ(back->nfft, 1024u);
  EXPECT_EQ(back->overlap, 512u);
  EXPECT_EQ(back->timestamp, 1700000000);
  EXPECT_EQ(back->bounds, sdc->bounds);
  // The display texts are not part of the source object's setup; they are compared with what the
  // formatters give for the start time and for the width of the frequency range, 1e8 Hz.
  EXPECT_EQ(back->startDateText, format_date(1700000000.25));
  EXPECT_EQ(back->startTimeText, format_time_12h(1700000000.25));
  EXPECT_EQ(back->startUtcText, format_utc_datetime(1700000000.25));
  EXPECT_EQ(back->bandwidthText, format_frequency(1.2e9 - 1.1e9));
  EXPECT_EQ(back->maxTimeZoom, 7);
  EXPECT_EQ(back->maxFreqZoom, 9);
  ASSERT_EQ(back->frontEndSettings.size(), 2u);
  EXPECT_DOUBLE_EQ(back->frontEndSettings[0].channelsHz[1].min, 3.5);
  EXPECT_DOUBLE_EQ(back->frontEndSettings[1].timeSec.max, 3.0);
  EXPECT_TRUE(back->frontEndSettings[1].channelsHz.empty());
  EXPECT_EQ(back->tileSize.width, 1024);
  EXPECT_EQ(back->tileSize.height, 512);
  EXPECT_DOUBLE_EQ(back->gridHz, 2929.6875);
  EXPECT_DOUBLE_EQ(back->gridSec, 0.3495253333);
  EXPECT_DOUBLE_EQ(back->uiFreqSpanHz.max, 1e8);
  EXPECT_DOUBLE_EQ(back->uiTimeSpanSec.min, 0.5);
  EXPECT_EQ(back->status, "status text");
  EXPECT_EQ(back->sdmHash, sdc->sdmHash);
  EXPECT_EQ(back->iqmHash, sdc->iqmHash);
  EXPECT_EQ(back->version, "2.4.0");
  EXPECT_EQ(back->uuid, sdc->uuid);
  EXPECT_FALSE(back->hasEncryptionKey());  // the buffer never holds the key
  EXPECT_EQ(bytes_of(back->toFlatBuffer()), bytes);
}

// flatc decodes the bytes from the schema file, without the C++ reader. This catches a mistake
// that writer and reader share and that the round trip would therefore hide.
TEST(SDCMetadata, FlatcReadsTheBufferWithTheSchema) {
  TempDir dir;
  const auto sdc = full_descriptor();
  const auto json = nlohmann::json::parse(flatc_json(dir, "sdc_metadata.fbs", bytes_of(sdc->toFlatBuffer())));
  // flatc prints enum values by name; this is the -1 of the source object, stored as LOCAL.
  EXPECT_EQ(json["provider"], "LOCAL");
  EXPECT_EQ(json["basename"], sdc->basename);
  EXPECT_EQ(json["version"], "2.4.0");
  EXPECT_EQ(json["iqFiles"][0]["filename"], "blc00_guppi_a.0000.raw");
  EXPECT_EQ(json["iqFiles"][1]["md5Sum"], kMd5B);
  EXPECT_EQ(json["enableIQ"], true);
  EXPECT_EQ(json["nfft"], 1024);
  EXPECT_EQ(json["timestamp"], 1700000000);
  EXPECT_EQ(json["limitNumFFTs"], 25);
  EXPECT_EQ(json["tileSize"]["width"], 1024);
  EXPECT_EQ(json["tileSize"]["height"], 512);
  EXPECT_DOUBLE_EQ(json["bounds"]["power_min"].get<double>(), -12.5);
  EXPECT_DOUBLE_EQ(json["frontEndSettings"][0]["channelsHz"][1]["max"].get<double>(), 4.0);
  // The image was set on the source object, so its absence here shows that the writer leaves it
  // out.
  EXPECT_FALSE(json.contains("descriptionImage"));
  EXPECT_FALSE(json.contains("encryptionKey"));
}

// FlatBuffers leaves out a scalar equal to its default and the accessor fills it back in, whereas
// strings, vectors and structs are written even when empty or zero. Both halves matter, because
// the reader refuses a buffer that lacks a list, struct or text it needs, even if the value would
// have been empty.
TEST(SDCMetadata, DefaultScalarsAreAbsentAndEmptyListsPresent) {
  CapturingLogger log;
  SDCMetadata sdc({}, false, false, false, 0, 0.0, 0.0, 0, 0, TileSize{});
  const auto bytes = bytes_of(sdc.toFlatBuffer());
  // The generated table hides its base; the layout is the base's.
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(GetSDCMetadataTable(bytes.data()));
  // All but the last are scalars at their default. descriptionImage is a table and is absent
  // because the writer does not write it.
  for (auto field :
       {SDCMetadataTable::VT_ENABLEIQ, SDCMetadataTable::VT_SWAPIQ, SDCMetadataTable::VT_INVCHANORDER,
        SDCMetadataTable::VT_NFFT, SDCMetadataTable::VT_OVERLAP, SDCMetadataTable::VT_TIMESTAMP,
        SDCMetadataTable::VT_MAXTIMEZOOM, SDCMetadataTable::VT_MAXFREQZOOM, SDCMetadataTable::VT_GRIDHZ,
        SDCMetadataTable::VT_GRIDSEC, SDCMetadataTable::VT_LIMITNUMFFTS, SDCMetadataTable::VT_DESCRIPTIONIMAGE}) {
    EXPECT_FALSE(table->CheckField(field)) << field;
  }
  // The provider is the one scalar in this list: it is stored even for a fresh descriptor.
  for (auto field : {SDCMetadataTable::VT_PROVIDER, SDCMetadataTable::VT_IQFILES, SDCMetadataTable::VT_FRONTENDSETTINGS,
                     SDCMetadataTable::VT_BOUNDS, SDCMetadataTable::VT_TILESIZE, SDCMetadataTable::VT_UIFREQSPANHZ,
                     SDCMetadataTable::VT_UITIMESPANSEC, SDCMetadataTable::VT_STATUS, SDCMetadataTable::VT_SDMHASH,
                     SDCMetadataTable::VT_IQMHASH, SDCMetadataTable::VT_VERSION, SDCMetadataTable::VT_UUID,
                     SDCMetadataTable::VT_BASENAME, SDCMetadataTable::VT_DESCRIPTION}) {
    EXPECT_TRUE(table->CheckField(field)) << field;
  }
  const auto back = SDCMetadata::fromFlatBuffer(bytes, log.get());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->enableIQ || back->swapIQ || back->invChanOrder);
  EXPECT_EQ(back->limitNumFFTs + back->nfft + back->overlap, 0u);
  EXPECT_EQ(back->timestamp + back->maxTimeZoom + back->maxFreqZoom, 0);
  EXPECT_EQ(back->gridHz, 0.0);
  EXPECT_TRUE(back->iqFiles.empty());
  EXPECT_TRUE(back->frontEndSettings.empty());
  EXPECT_EQ(back->basename, sdc.basename);
}

// Covers what the reader does with fields that may be absent or hold unexpected numbers; none of
// these cases makes it refuse the buffer.
TEST(SDCMetadata, StoredProviderUuidAndVersionRules) {
  CapturingLogger log;
  struct Case {
    std::optional<int8_t> stored;
    BackendKind want;
  };
  // Only 0, 1 and 2 are taken as they are. 3 becomes -1 like the other numbers, although the
  // attribute map reader turns "HTTP" into 3. A missing field reads as MOCK.
  const Case cases[] = {{std::nullopt, BackendKind::MOCK},
                        {0, BackendKind::MOCK},
                        {1, BackendKind::LOCAL},
                        {2, BackendKind::AWS},
                        {3, static_cast<BackendKind>(-1)},
                        {-1, static_cast<BackendKind>(-1)},
                        {100, static_cast<BackendKind>(-1)}};
  for (const auto& c : cases) {
    Craft craft;
    craft.provider = c.stored;
    const auto sdc = SDCMetadata::fromFlatBuffer(craft.build(), log.get());
    ASSERT_TRUE(sdc) << log.text();
    // 999 marks the row without a stored value, and the int conversion makes an int8_t print as a
    // number and not as a character.
    EXPECT_EQ(sdc->provider, c.want) << (c.stored ? int(*c.stored) : 999);
  }

  // Without a stored uuid each read makes a new one, so the same bytes give two descriptors that
  // differ. A missing version stays empty here, where the attribute map reader gives "undefined".
  const auto noUuid = Craft{}.build();
  const auto a = SDCMetadata::fromFlatBuffer(noUuid, log.get());
  const auto b = SDCMetadata::fromFlatBuffer(noUuid, log.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->uuid.size(), 36u);
  EXPECT_NE(a->uuid, b->uuid);
  EXPECT_TRUE(a->version.empty());
  EXPECT_TRUE(a->sdmHash.empty() && a->iqmHash.empty());

  // Stored values are kept as they are: reading does not replace "2.3.0" with the "2.4.0" that a
  // write puts in.
  Craft withBoth;
  withBoth.uuid = "u-1";
  withBoth.version = "2.3.0";
  withBoth.image = true;
  const auto c = SDCMetadata::fromFlatBuffer(withBoth.build(), log.get());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->uuid, "u-1");
  EXPECT_EQ(c->version, "2.3.0");
  EXPECT_EQ(c->descriptionImage.provider, BackendKind::AWS);
  EXPECT_EQ(c->descriptionImage.bucket, "b");
  EXPECT_EQ(c->descriptionImage.key, "k");
}

// Each row must give both null and a warning. Besides damaged bytes there are well-formed buffers
// that lack one field or hold a refused name, so the reader must insist on particular fields and
// not only on a sound structure.
TEST(SDCMetadata, BuffersThatDoNotVerifyGiveNull) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Applies a change to a default Craft, which is valid by itself, so the row fails because of
  // that change.
  const auto craft = [](auto change) {
    Craft c;
    change(c);
    return c.build();
  };
  auto good = Craft{}.build();
  auto pastEnd = good;
  // The buffer begins with a 32-bit little-endian offset to the root table, and byte 0 is its
  // lowest byte.
  pastEnd[0] = 0xf0;  // root offset beyond the buffer
  const Case cases[] = {
      {"empty", {}},
      {"short", std::vector<uint8_t>(11, 0)},
      {"root offset past end", pastEnd},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"no description", craft([](Craft& c) { c.description = false; })},
      {"no iqFiles", craft([](Craft& c) { c.iqFiles = false; })},
      {"no bounds", craft([](Craft& c) { c.bounds = false; })},
      {"no tileSize", craft([](Craft& c) { c.tileSize = false; })},
      {"no uiFreqSpanHz", craft([](Craft& c) { c.uiFreq = false; })},
      {"no uiTimeSpanSec", craft([](Craft& c) { c.uiTime = false; })},
      {"no status", craft([](Craft& c) { c.status = false; })},
      {"no filename", craft([](Craft& c) { c.fileName = false; })},
      {"no md5Sum", craft([](Craft& c) { c.fileMd5 = false; })},
      {"unsafe filename", craft([](Craft& c) { c.name = "../../x"; })},
      {"no timeSec", craft([](Craft& c) { c.settingTime = false; })},
      {"no freqHz", craft([](Craft& c) { c.settingFreq = false; })},
      {"no channelsHz", craft([](Craft& c) { c.settingChannels = false; })},
      {"image without bucket", craft([](Craft& c) {
         // The image is optional, as the default Craft shows, but once present it needs both its
         // bucket and its key.
         c.image = true;
         c.imageBucket = false;
       })},
      {"image without key", craft([](Craft& c) {
         c.image = true;
         c.imageKey = false;
       })},
  };
  for (const auto& c : cases) {
    // A new logger for each row, so a warning left by an earlier row cannot satisfy the check.
    CapturingLogger log;
    EXPECT_EQ(SDCMetadata::fromFlatBuffer(c.bytes, log.get()), nullptr) << c.what;
    EXPECT_TRUE(log.contains("warning Could not verify SDCMetadata")) << c.what << ": " << log.text();
  }
  // The unchanged buffer has to be accepted. Otherwise the rows above could give null for a reason
  // unrelated to their change.
  CapturingLogger log;
  EXPECT_TRUE(SDCMetadata::fromFlatBuffer(good, log.get()));
}

// The VT_ constants are vtable offsets: the field with id n sits at 4 + 2n, so provider with id 0
// is at 4, and limitNumFFTs at 56 has id 26. Stored buffers are read by these offsets, so a new
// field has to take a new slot at the end and a retired one must keep its slot.
TEST(SDCMetadata, SchemaLayout) {
  struct Case {
    int got;
    int want;
    const char* field;
  };
  const Case cases[] = {
      {SDCMetadataTable::VT_PROVIDER, 4, "provider"},
      {SDCMetadataTable::VT_BASENAME, 8, "basename"},  // 6 is the retired slot
      {SDCMetadataTable::VT_DESCRIPTION, 10, "description"},
      {SDCMetadataTable::VT_DESCRIPTIONIMAGE, 12, "descriptionImage"},
      {SDCMetadataTable::VT_IQFILES, 14, "iqFiles"},
      {SDCMetadataTable::VT_ENABLEIQ, 16, "enableIQ"},
      {SDCMetadataTable::VT_SWAPIQ, 18, "swapIQ"},
      {SDCMetadataTable::VT_INVCHANORDER, 20, "invChanOrder"},
      {SDCMetadataTable::VT_NFFT, 22, "nfft"},
      {SDCMetadataTable::VT_OVERLAP, 24, "overlap"},
      {SDCMetadataTable::VT_TIMESTAMP, 26, "timestamp"},
      {SDCMetadataTable::VT_BOUNDS, 28, "bounds"},
      {SDCMetadataTable::VT_MAXTIMEZOOM, 30, "maxTimeZoom"},
      {SDCMetadataTable::VT_MAXFREQZOOM, 32, "maxFreqZoom"},
      {SDCMetadataTable::VT_FRONTENDSETTINGS, 34, "frontEndSettings"},
      {SDCMetadataTable::VT_TILESIZE, 36, "tileSize"},
      {SDCMetadataTable::VT_GRIDHZ, 38, "gridHz"},
      {SDCMetadataTable::VT_GRIDSEC, 40, "gridSec"},
      {SDCMetadataTable::VT_UIFREQSPANHZ, 42, "uiFreqSpanHz"},
      {SDCMetadataTable::VT_UITIMESPANSEC, 44, "uiTimeSpanSec"},
      {SDCMetadataTable::VT_STATUS, 46, "status"},
      {SDCMetadataTable::VT_SDMHASH, 48, "sdmHash"},
      {SDCMetadataTable::VT_IQMHASH, 50, "iqmHash"},
      {SDCMetadataTable::VT_VERSION, 52, "version"},
      {SDCMetadataTable::VT_UUID, 54, "uuid"},
      {SDCMetadataTable::VT_LIMITNUMFFTS, 56, "limitNumFFTs"},
      {IQFileTable::VT_FILENAME, 4, "IQFileTable.filename"},
      {IQFileTable::VT_MD5SUM, 6, "IQFileTable.md5Sum"},
      {ObjectLocationTable::VT_PROVIDER, 4, "ObjectLocationTable.provider"},
      {ObjectLocationTable::VT_BUCKET, 6, "ObjectLocationTable.bucket"},
      {ObjectLocationTable::VT_KEY, 8, "ObjectLocationTable.key"},
      {FrontEndSettingTable::VT_TIMESEC, 4, "FrontEndSettingTable.timeSec"},
      {FrontEndSettingTable::VT_FREQHZ, 6, "FrontEndSettingTable.freqHz"},
      {FrontEndSettingTable::VT_CHANNELSHZ, 8, "FrontEndSettingTable.channelsHz"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  // Structs have no vtable and are read in place, so size and alignment are part of the format:
  // six doubles make 48 bytes, two int32_t make 8 and two doubles make 16.
  static_assert(sizeof(TagBoundsStruct) == 48 && alignof(TagBoundsStruct) == 8);
  static_assert(sizeof(TileSizeStruct) == 8 && alignof(TileSizeStruct) == 4);
  static_assert(sizeof(DoubleRangeStruct) == 16 && alignof(DoubleRangeStruct) == 8);
  // The type must be signed for the stored -1 in the provider test to be representable.
  static_assert(sizeof(ProviderKind) == 1 && std::is_signed_v<std::underlying_type_t<ProviderKind>>);
  // decltype looks only at the type and does not run the call, so no real table is needed.
  // Changing one of these widths would change how bytes already stored are read.
  static_assert(std::is_same_v<decltype(std::declval<SDCMetadataTable>().nfft()), uint64_t>);
  static_assert(std::is_same_v<decltype(std::declval<SDCMetadataTable>().overlap()), uint64_t>);
  static_assert(std::is_same_v<decltype(std::declval<SDCMetadataTable>().limitNumFFTs()), uint64_t>);
  static_assert(std::is_same_v<decltype(std::declval<SDCMetadataTable>().timestamp()), int64_t>);
  static_assert(std::is_same_v<decltype(std::declval<SDCMetadataTable>().maxTimeZoom()), int64_t>);
  static_assert(std::is_same_v<decltype(std::declval<SDCMetadataTable>().gridHz()), double>);
  static_assert(std::is_same_v<decltype(std::declval<TileSizeStruct>().width()), int32_t>);
}
