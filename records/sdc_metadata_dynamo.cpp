// The descriptor's database form: the `metadata` map of a collection item.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/hash.h"
#include "common/utilities.h"
#include "records/dynamo_fields.h"
#include "records/sdc_metadata.h"

namespace {

// Marks the first item format: fromDynamo assigns it when the version is missing and treats a
// stored "undefined" the same way.
constexpr const char* kUndefinedVersion = "undefined";

AttributeValue text(std::string value) { return AttributeValue::make_s(std::move(value)); }

// The attribute path only labels the numbers: "bounds.time" hands dynamo_number "bounds.time.min"
// and "bounds.time.max", while the stored keys are plain "min" and "max".
AttributeValue range_value(const std::string& attribute, double min, double max) {
  return AttributeValue::make_m({{"min", dynamo_number(attribute + ".min", min)},
                                 {"max", dynamo_number(attribute + ".max", max)}});
}

// The provider is stored by name, which ObjectLocation::fromDynamo turns back into the enum.
AttributeValue location_value(const ObjectLocation& location) {
  return AttributeValue::make_m({{"provider", text(backend_kind_name(location.provider))},
                                 {"bucket", text(location.bucket)},
                                 {"key", text(location.key)}});
}

// These readers expect the attribute to exist: map.at throws std::out_of_range otherwise. An
// optional attribute must be tested with count first, as fromDynamo does for limitNumFFTs and
// version.
const std::string& s_of(const AttributeMap& map, const char* name) { return map.at(name).get_s(); }
const std::string& n_of(const AttributeMap& map, const char* name) { return map.at(name).get_n(); }
// std::stod throws std::invalid_argument when the text does not start with a number and
// std::out_of_range when the value does not fit a double. Text after the number is ignored.
double d_of(const AttributeMap& map, const char* name) { return std::stod(n_of(map, name)); }

// Reads the pair that range_value writes. The two are not compared, so a min above its max passes
// through.
DoubleRange range_of(const AttributeMap& map, const char* name) {
  const AttributeMap& range = map.at(name).get_m();
  DoubleRange r;
  r.min = d_of(range, "min");
  r.max = d_of(range, "max");
  return r;
}

} // namespace

ObjectLocation ObjectLocation::fromDynamo(const AttributeMap& map) {
  ObjectLocation location;
  location.provider = static_cast<BackendKind>(backend_kind_from_name(s_of(map, "provider")));
  location.bucket = s_of(map, "bucket");
  location.key = s_of(map, "key");
  return location;
}

void SDCMetadata::toDynamo(AttributeMap& map) const {
  // Built apart and merged at the end, so a refused number leaves the
  // caller's map as it was.
  AttributeMap m;
  m.emplace("provider", text(backend_kind_name(provider)));
  m.emplace("basename", text(basename));
  m.emplace("description", text(description));
  m.emplace("descriptionImage", location_value(descriptionImage));
  // The list keeps the order of the files, on which the collection id depends.
  AttributeList files;
  files.reserve(iqFiles.size());
  for (const auto& file : iqFiles) {
    files.push_back(AttributeValue::make_m(
        {{"filename", text(file.filename)}, {"md5Sum", text(file.md5Sum)}}));
  }
  m.emplace("iqFiles", AttributeValue::make_l(std::move(files)));
  m.emplace("enableIQ", AttributeValue::make_bool(enableIQ));
  m.emplace("swapIQ", AttributeValue::make_bool(swapIQ));
  m.emplace("invChanOrder", AttributeValue::make_bool(invChanOrder));
  m.emplace("limitNumFFTs", dynamo_number("limitNumFFTs", limitNumFFTs));
  m.emplace("nfft", dynamo_number("nfft", nfft));
  m.emplace("overlap", dynamo_number("overlap", overlap));
  m.emplace("tileSize",
            AttributeValue::make_m({{"width", dynamo_number("tileSize.width", tileSize.width)},
                                    {"height", dynamo_number("tileSize.height", tileSize.height)}}));
  m.emplace("gridHz", dynamo_number("gridHz", gridHz));
  m.emplace("gridSec", dynamo_number("gridSec", gridSec));
  m.emplace("timestamp", dynamo_number("timestamp", timestamp));
  // The six bounds become three nested min and max maps, the shape fromDynamo reads with range_of.
  m.emplace("bounds", AttributeValue::make_m(
                          {{"time", range_value("bounds.time", bounds.time_min, bounds.time_max)},
                           {"freq", range_value("bounds.freq", bounds.freq_min, bounds.freq_max)},
                           {"power", range_value("bounds.power", bounds.power_min,
                                                 bounds.power_max)}}));
  m.emplace("maxTimeZoom", dynamo_number("maxTimeZoom", maxTimeZoom));
  m.emplace("maxFreqZoom", dynamo_number("maxFreqZoom", maxFreqZoom));
  m.emplace("uiFreqSpanHz", range_value("uiFreqSpanHz", uiFreqSpanHz.min, uiFreqSpanHz.max));
  m.emplace("uiTimeSpanSec", range_value("uiTimeSpanSec", uiTimeSpanSec.min, uiTimeSpanSec.max));
  m.emplace("status", text(status));
  m.emplace("sdmHash", text(sdmHash));
  m.emplace("iqmHash", text(iqmHash));
  m.emplace("version", text(version));
  m.emplace("uuid", text(uuid));
  // The database form carries the key and IV as hex text, while toFlatBuffer leaves them out.
  m.emplace("encryption_key", text(key_to_hex(encryptionKey.data())));
  m.emplace("encryption_iv", text(iv_to_hex(encryptionIv.data())));
  AttributeList settings;
  settings.reserve(frontEndSettings.size());
  // Loops by index because the index goes into the path: the first channel of the second setting
  // is "frontEndSettings[1].channelsHz[0]", to which range_value adds ".min" and ".max".
  for (size_t i = 0; i < frontEndSettings.size(); ++i) {
    const FrontEndSetting& setting = frontEndSettings[i];
    const std::string name = fmt::format("frontEndSettings[{}]", i);
    AttributeList channels;
    channels.reserve(setting.channelsHz.size());
    for (size_t c = 0; c < setting.channelsHz.size(); ++c) {
      channels.push_back(range_value(fmt::format("{}.channelsHz[{}]", name, c),
                                     setting.channelsHz[c].min, setting.channelsHz[c].max));
    }
    settings.push_back(AttributeValue::make_m(
        {{"timeSec", range_value(name + ".timeSec", setting.timeSec.min, setting.timeSec.max)},
         {"freqHz", range_value(name + ".freqHz", setting.freqHz.min, setting.freqHz.max)},
         {"channelsHz", AttributeValue::make_l(std::move(channels))}}));
  }
  m.emplace("frontEndSettings", AttributeValue::make_l(std::move(settings)));

  // An attribute the caller's map already holds keeps its value.
  for (auto& [name, value] : m) map.emplace(name, std::move(value));
}

// Collects the constructor's arguments first, then fills in the other fields. Bad input ends in an
// exception, not in null as with fromFlatBuffer: a missing required attribute throws
// std::out_of_range from map.at, an unparsable number throws from the std::sto functions, and an
// unsafe file name throws std::runtime_error from IQFile. Callers of the two readers therefore
// need different error handling.
std::shared_ptr<SDCMetadata> SDCMetadata::fromDynamo(const AttributeMap& map) {
  std::vector<IQFile> files;
  for (const AttributeValue& element : map.at("iqFiles").get_l()) {
    const AttributeMap& file = element.get_m();
    std::string md5 = s_of(file, "md5Sum");
    std::string filename = s_of(file, "filename");
    files.emplace_back(std::move(filename), std::move(md5));
  }
  // Optional: an item without this attribute gets 0.
  const uint64_t limit = map.count("limitNumFFTs") ? std::stoull(n_of(map, "limitNumFFTs")) : 0;
  const double grid_sec = d_of(map, "gridSec");
  const double grid_hz = d_of(map, "gridHz");
  TileSize tile;
  tile.height = std::stoi(n_of(map, "tileHeight"));
  tile.width = std::stoi(n_of(map, "tileWidth"));
  const uint64_t overlap = std::stoull(n_of(map, "overlap"));
  const uint64_t nfft = std::stoull(n_of(map, "nfft"));
  const bool inv_chan_order = map.at("invChanOrder").get_bool();
  const bool swap_iq = map.at("swapIQ").get_bool();
  const bool enable_iq = map.at("enableIQ").get_bool();

  auto sdc = std::make_shared<SDCMetadata>(std::move(files), enable_iq, swap_iq, inv_chan_order,
                                           limit, grid_hz, grid_sec, nfft, overlap, tile);
  sdc->provider = static_cast<BackendKind>(backend_kind_from_name(s_of(map, "provider")));
  // The constructor has already computed an id, and the stored one replaces it. Files are named
  // after basename, so the stored id has to win even where hashing the fields read above would
  // give another.
  sdc->basename = s_of(map, "basename");
  sdc->description = s_of(map, "description");
  sdc->descriptionImage = ObjectLocation::fromDynamo(map.at("descriptionImage").get_m());
  sdc->timestamp = std::stoll(n_of(map, "timestamp"));

  const AttributeMap& bounds = map.at("bounds").get_m();
  const DoubleRange time = range_of(bounds, "time");
  sdc->bounds.time_min = time.min;
  sdc->bounds.time_max = time.max;
  // toDynamo does not store the display texts, so they are derived again here, from the start of
  // the bounds and not from timestamp.
  sdc->startDateText = format_date(time.min);
  sdc->startTimeText = format_time_12h(time.min);
  sdc->startUtcText = format_utc_datetime(time.min);
  const DoubleRange freq = range_of(bounds, "freq");
  sdc->bounds.freq_min = freq.min;
  sdc->bounds.freq_max = freq.max;
  sdc->bandwidthText = format_frequency(freq.max - freq.min);
  const DoubleRange power = range_of(bounds, "power");
  sdc->bounds.power_min = power.min;
  sdc->bounds.power_max = power.max;

  sdc->maxTimeZoom = std::stoll(n_of(map, "maxTimeZoom"));
  sdc->maxFreqZoom = std::stoll(n_of(map, "maxFreqZoom"));
  sdc->uiFreqSpanHz = range_of(map, "uiFreqSpanHz");
  sdc->uiTimeSpanSec = range_of(map, "uiTimeSpanSec");
  sdc->status = s_of(map, "status");

  // The list must exist but may be empty; toDynamo writes it in either case.
  for (const AttributeValue& element : map.at("frontEndSettings").get_l()) {
    const AttributeMap& setting = element.get_m();
    const AttributeMap& time_sec = setting.at("timeSec").get_m();
    DoubleRange t;
    t.max = d_of(time_sec, "max");
    t.min = d_of(time_sec, "min");
    const AttributeMap& freq_hz = setting.at("freqHz").get_m();
    DoubleRange f;
    f.max = d_of(freq_hz, "max");
    f.min = d_of(freq_hz, "min");
    std::vector<DoubleRange> channels;
    for (const AttributeValue& channel : setting.at("channelsHz").get_l()) {
      const AttributeMap& c = channel.get_m();
      DoubleRange r;
      r.min = d_of(c, "min");
      r.max = d_of(c, "max");
      channels.push_back(r);
    }
    // Time comes before frequency. Both are DoubleRange, so the compiler would not notice a swap.
    sdc->frontEndSettings.emplace_back(t, f, std::move(channels));
  }

  sdc->version = map.count("version") ? s_of(map, "version") : kUndefinedVersion;
  // A uuid or digest stored in such an item is ignored. The uuid is generated on each load and so
  // cannot be used to recognise the item again; basename, read from the map above, can.
  if (sdc->version == kUndefinedVersion) {
    // Items of the first format carry no usable identity or digests.
    sdc->uuid = generate_uuid();
    sdc->sdmHash.clear();
    sdc->iqmHash.clear();
  } else {
    // In this branch the three attributes are required: an item that has a version but lacks one
    // of them throws std::out_of_range.
    sdc->uuid = s_of(map, "uuid");
    sdc->sdmHash = s_of(map, "sdmHash");
    sdc->iqmHash = s_of(map, "iqmHash");
  }
  // The key and IV never come from this map: they stay zero.
  return sdc;
}
