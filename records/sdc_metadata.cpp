/*
 * Builds collection descriptors, gives them their id, and turns them into FlatBuffers bytes and
 * back. The main constructor hashes the input files' MD5 texts and the processing options into
 * basename, and fromFlatBuffer goes through that same constructor, so a descriptor read from bytes
 * has its id computed afresh instead of taken from the stored field. Reading checks first and
 * converts later: the FlatBuffers verifier runs, then has_required_fields, and the code after them
 * dereferences the fields they cover without further tests.
 */
#include "records/sdc_metadata.h"

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "common/hash.h"
#include "common/safe_name.h"
#include "common/utilities.h"
#include "records/le_bytes.h"
#include "records/schemas/sdc_metadata_generated.h"

namespace {

// Only a starting size: the builder grows when a descriptor needs more.
constexpr size_t kBuilderInitialSize = 1024;

// Any stored byte other than 0, 1, 2 has no name and so reads as -1.
BackendKind provider_from_file(ProviderKind stored) {
  return static_cast<BackendKind>(backend_kind_from_name(EnumNameProviderKind(stored)));
}

DoubleRange range_from(const DoubleRangeStruct& s) { return DoubleRange{s.min(), s.max()}; }
DoubleRangeStruct range_to(const DoubleRange& r) { return DoubleRangeStruct(r.min, r.max); }

// Verification can accept a table whose optional fields are absent, and their accessors then
// return null. This test covers the fields fromFlatBuffer dereferences unconditionally, so a new
// unconditional read there needs a check here too.
bool has_required_fields(const SDCMetadataTable& table) {
  if (!table.description() || !table.iqFiles() || !table.bounds() || !table.tileSize() || !table.uiFreqSpanHz() ||
      !table.uiTimeSpanSec() || !table.status()) {
    return false;
  }
  for (const IQFileTable* file : *table.iqFiles()) {
    // The IQFile constructor throws on an unsafe name; testing it here makes such a buffer end in
    // null instead of an exception.
    if (!file->filename() || !file->md5Sum() || !is_safe_file_name(file->filename()->string_view())) return false;
  }
  // The settings may be missing altogether, but each one present must be complete.
  if (const auto* settings = table.frontEndSettings()) {
    for (const FrontEndSettingTable* setting : *settings) {
      if (!setting->timeSec() || !setting->freqHz() || !setting->channelsHz()) return false;
    }
  }
  if (const ObjectLocationTable* image = table.descriptionImage()) {
    if (!image->bucket() || !image->key()) return false;
  }
  return true;
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

IQFile::IQFile(std::string filename, std::string md5Sum) : filename(std::move(filename)), md5Sum(std::move(md5Sum)) {
  // The parameter has been moved from by now, so the check must read the member.
  check_safe_file_name(this->filename);
}

FrontEndSetting::FrontEndSetting(DoubleRange timeSec, DoubleRange freqHz, std::vector<DoubleRange> channelsHz)
    : timeSec(timeSec), freqHz(freqHz), channelsHz(std::move(channelsHz)) {}

// With one file whose MD5 text has 32 digits, the hashed input is 32 + 8 + 8 + 4 + 4 + 3 + 8 = 67
// bytes. Changing the order or width of any field gives existing collections new ids, and with
// them new file names; listing the same files in another order also changes the id.
std::string compute_collection_id(const std::vector<IQFile>& iqFiles, const bool& enableIQ, const bool& swapIQ,
                                  const bool& invChanOrder, const uint64_t& limitNumFFTs, const uint64_t& nfft,
                                  const uint64_t& overlap, const TileSize& tileSize) {
  std::vector<uint8_t> bytes;
  for (const IQFile& file : iqFiles) bytes.insert(bytes.end(), file.md5Sum.begin(), file.md5Sum.end());
  uint8_t scratch[8];
  // The scratch bytes are shared, so each value must be appended before the next put overwrites
  // it; count takes the first 4 or all 8 of them.
  const auto append = [&](size_t count) { bytes.insert(bytes.end(), scratch, scratch + count); };
  put_le64(scratch, nfft);
  append(8);
  put_le64(scratch, overlap);
  append(8);
  // Height before width.
  put_le32(scratch, static_cast<uint32_t>(tileSize.height));
  append(4);
  put_le32(scratch, static_cast<uint32_t>(tileSize.width));
  append(4);
  bytes.push_back(enableIQ ? 1 : 0);
  bytes.push_back(swapIQ ? 1 : 0);
  bytes.push_back(invChanOrder ? 1 : 0);
  put_le64(scratch, limitNumFFTs);
  append(8);
  return md5_bytes_hex(bytes.data(), bytes.size());
}

SDCMetadata::SDCMetadata(std::vector<IQFile> iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
                         uint64_t limitNumFFTs, double gridHz, double gridSec, uint64_t nfft, uint64_t overlap,
                         TileSize tileSize)
    : iqFiles(std::move(iqFiles)),
      enableIQ(enableIQ),
      swapIQ(swapIQ),
      invChanOrder(invChanOrder),
      limitNumFFTs(limitNumFFTs),
      nfft(nfft),
      overlap(overlap),
      tileSize(tileSize),
      gridHz(gridHz),
      gridSec(gridSec) {
  // Reads the member, since the parameter of the same name was moved from. Later changes to the
  // public fields do not update the id.
  basename =
      compute_collection_id(this->iqFiles, enableIQ, swapIQ, invChanOrder, limitNumFFTs, nfft, overlap, tileSize);
}

// The member list is written by hand: a new member must be added here to be copied, and one left
// out silently takes its default. That is how the digests, version, uuid, key and IV stay behind.
SDCMetadata::SDCMetadata(const SDCMetadata& other)
    : provider(other.provider),
      basename(other.basename),
      description(other.description),
      descriptionImage(other.descriptionImage),
      iqFiles(other.iqFiles),
      enableIQ(other.enableIQ),
      swapIQ(other.swapIQ),
      invChanOrder(other.invChanOrder),
      limitNumFFTs(other.limitNumFFTs),
      nfft(other.nfft),
      overlap(other.overlap),
      timestamp(other.timestamp),
      bounds(other.bounds),
      startDateText(other.startDateText),
      startTimeText(other.startTimeText),
      startUtcText(other.startUtcText),
      bandwidthText(other.bandwidthText),
      maxTimeZoom(other.maxTimeZoom),
      frontEndSettings(other.frontEndSettings),
      maxFreqZoom(other.maxFreqZoom),
      tileSize(other.tileSize),
      gridHz(other.gridHz),
      gridSec(other.gridSec),
      uiFreqSpanHz(other.uiFreqSpanHz),
      uiTimeSpanSec(other.uiTimeSpanSec),
      status(other.status) {}

// For example, a gridHz of 1,000,000 over a width of 256 gives 3906.25. The width must not be zero
// for the result to be finite.
double SDCMetadata::hzPerPixel() const { return gridHz / static_cast<double>(tileSize.width); }

bool SDCMetadata::hasEncryptionKey() const { return !all_zero(encryptionKey) && !all_zero(encryptionIv); }

// Works from the leaves up: FlatBuffers does not allow a string, vector or table to be started
// while another table is open, so each child is finished first and only its offset is kept for the
// root. The stored version is kSdcVersion, not the version member, so rewriting a descriptor that
// was read marks it with the current one.
flatbuffers::FlatBufferBuilder SDCMetadata::toFlatBuffer() const {
  flatbuffers::FlatBufferBuilder fbb(kBuilderInitialSize);
  std::vector<flatbuffers::Offset<IQFileTable>> files;
  files.reserve(iqFiles.size());
  for (const IQFile& file : iqFiles) {
    // Separate statements fix the order in which the strings are written. C++ leaves the
    // evaluation order of call arguments open, and another order would give other bytes.
    const auto name = fbb.CreateString(file.filename);
    const auto md5 = fbb.CreateString(file.md5Sum);
    files.push_back(CreateIQFileTable(fbb, name, md5));
  }
  std::vector<flatbuffers::Offset<FrontEndSettingTable>> settings;
  settings.reserve(frontEndSettings.size());
  for (const FrontEndSetting& setting : frontEndSettings) {
    std::vector<DoubleRangeStruct> channels;
    channels.reserve(setting.channelsHz.size());
    for (const DoubleRange& channel : setting.channelsHz) channels.push_back(range_to(channel));
    const auto channelVector = fbb.CreateVectorOfStructs(channels);
    const DoubleRangeStruct timeSec = range_to(setting.timeSec);
    const DoubleRangeStruct freqHz = range_to(setting.freqHz);
    settings.push_back(CreateFrontEndSettingTable(fbb, &timeSec, &freqHz, channelVector));
  }

  // Strings and vectors in the order of the generated "Direct" create function.
  const auto basenameOffset = fbb.CreateString(basename);
  const auto descriptionOffset = fbb.CreateString(description);
  const auto filesOffset = fbb.CreateVector(files);
  const auto settingsOffset = fbb.CreateVector(settings);
  const auto statusOffset = fbb.CreateString(status);
  const auto sdmHashOffset = fbb.CreateString(sdmHash);
  const auto iqmHashOffset = fbb.CreateString(iqmHash);
  const auto versionOffset = fbb.CreateString(kSdcVersion);
  const auto uuidOffset = fbb.CreateString(uuid);

  const TagBoundsStruct boundsStruct(bounds.time_min, bounds.time_max, bounds.freq_min, bounds.freq_max,
                                     bounds.power_min, bounds.power_max);
  const TileSizeStruct tileSizeStruct(tileSize.width, tileSize.height);
  const DoubleRangeStruct freqSpan = range_to(uiFreqSpanHz);
  const DoubleRangeStruct timeSpan = range_to(uiTimeSpanSec);
  // Structs are stored inline in the table, so they are passed as pointers to locals and copied
  // while it is built.
  const auto root = CreateSDCMetadataTable(
      fbb, ProviderKind::LOCAL, basenameOffset, descriptionOffset, 0, filesOffset, enableIQ, swapIQ, invChanOrder, nfft,
      overlap, timestamp, &boundsStruct, maxTimeZoom, maxFreqZoom, settingsOffset, &tileSizeStruct, gridHz, gridSec,
      &freqSpan, &timeSpan, statusOffset, sdmHashOffset, iqmHashOffset, versionOffset, uuidOffset, limitNumFFTs);
  fbb.Finish(root);
  return fbb;
}

std::shared_ptr<SDCMetadata> SDCMetadata::fromFlatBuffer(const std::vector<uint8_t>& bytes,
                                                         const std::shared_ptr<spdlog::logger>& logger) {
  spdlog::logger& log = logger ? *logger : *spdlog::default_logger();
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  // The order of these tests matters: accessors may walk the buffer only after the verifier has
  // accepted it, so has_required_fields comes last.
  if (bytes.empty() || !VerifySDCMetadataTableBuffer(verifier) ||
      !has_required_fields(*GetSDCMetadataTable(bytes.data()))) {
    log.warn("Could not verify SDCMetadata");
    return nullptr;
  }
  const SDCMetadataTable& table = *GetSDCMetadataTable(bytes.data());

  std::vector<IQFile> files;
  files.reserve(table.iqFiles()->size());
  for (const IQFileTable* file : *table.iqFiles()) files.emplace_back(file->filename()->str(), file->md5Sum()->str());
  const TileSize tileSize{table.tileSize()->width(), table.tileSize()->height()};
  auto sdc = std::make_shared<SDCMetadata>(std::move(files), table.enableIQ(), table.swapIQ(), table.invChanOrder(),
                                           table.limitNumFFTs(), table.gridHz(), table.gridSec(), table.nfft(),
                                           table.overlap(), tileSize);

  sdc->provider = provider_from_file(table.provider());
  sdc->description = table.description()->str();
  if (const ObjectLocationTable* image = table.descriptionImage()) {
    sdc->descriptionImage.provider = provider_from_file(image->provider());
    sdc->descriptionImage.bucket = image->bucket()->str();
    sdc->descriptionImage.key = image->key()->str();
  }
  sdc->timestamp = table.timestamp();

  const TagBoundsStruct& b = *table.bounds();
  sdc->bounds = TagBounds(b.time_min(), b.time_max(), b.freq_min(), b.freq_max(), b.power_min(), b.power_max());
  // The texts describe the start of the bounds, not timestamp. A band from 1.0e9 to 1.4e9 Hz hands
  // 4.0e8 to format_frequency.
  sdc->startDateText = format_date(b.time_min());
  sdc->startTimeText = format_time_12h(b.time_min());
  sdc->startUtcText = format_utc_datetime(b.time_min());
  sdc->bandwidthText = format_frequency(b.freq_max() - b.freq_min());

  sdc->maxTimeZoom = table.maxTimeZoom();
  sdc->maxFreqZoom = table.maxFreqZoom();
  sdc->uiFreqSpanHz = range_from(*table.uiFreqSpanHz());
  sdc->uiTimeSpanSec = range_from(*table.uiTimeSpanSec());
  sdc->status = table.status()->str();
  // Digests and version may be absent and then stay empty, while a missing uuid is generated, so
  // reading the same bytes twice need not give the same uuid.
  if (table.sdmHash()) sdc->sdmHash = table.sdmHash()->str();
  if (table.iqmHash()) sdc->iqmHash = table.iqmHash()->str();
  if (table.version()) sdc->version = table.version()->str();
  sdc->uuid = table.uuid() ? table.uuid()->str() : generate_uuid();

  if (const auto* settings = table.frontEndSettings()) {
    for (const FrontEndSettingTable* setting : *settings) {
      std::vector<DoubleRange> channels;
      channels.reserve(setting->channelsHz()->size());
      for (const DoubleRangeStruct* channel : *setting->channelsHz()) channels.push_back(range_from(*channel));
      sdc->frontEndSettings.emplace_back(range_from(*setting->timeSec()), range_from(*setting->freqHz()),
                                         std::move(channels));
    }
  }
  return sdc;
}
