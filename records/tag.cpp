/*
 * Converts tags between the in-memory Tag, its size-prefixed FlatBuffers record and its database
 * item. Writing stores four thumbnails as PNGs; the float values are first squeezed to 8 bits by
 * thumbnail_scale, and the scale and offset are stored beside them so that reading can undo the
 * step. Files come in through loadTagFile and then fromFlatBuffer, which verifies the bytes before
 * reading a field and turns down label pairs that the configured taxonomy lacks. The database path
 * brings neither images nor items.
 */
#include "records/tag.h"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>

#include "common/config.h"
#include "common/config_struct.h"
#include "common/strings.h"
#include "common/utilities.h"
#include "records/display_area.h"
#include "records/dynamo_fields.h"
#include "records/schemas/tag_generated.h"

namespace {

// A null logger falls back to spdlog's default one, so callers may pass none.
spdlog::logger& log_to(const std::shared_ptr<spdlog::logger>& logger) {
  return logger ? *logger : *spdlog::default_logger_raw();
}

TagBoundsStruct to_struct(const TagBounds& b) {
  return TagBoundsStruct(b.time_min, b.time_max, b.freq_min, b.freq_max, b.power_min,
                         b.power_max);
}

// FlatBuffers returns null for a struct field that was not stored; default bounds stand in for it.
TagBounds from_struct(const TagBoundsStruct* s) {
  if (s == nullptr) return TagBounds();
  return TagBounds(s->time_min(), s->time_max(), s->freq_min(), s->freq_max(), s->power_min(),
                   s->power_max());
}

// A string missing from the buffer and one stored empty read the same.
std::string text_of(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// Fails loudly rather than storing an empty image, because decode_png gives the same empty result
// for missing and damaged data. name only serves the error text.
std::vector<uint8_t> encode_png(const cv::Mat& image, const char* name) {
  if (image.empty()) {
    throw std::runtime_error(fmt::format("Tag::toFlatBuffer: {} is empty", name));
  }
  std::vector<uint8_t> png;
  if (!cv::imencode(".png", image, png)) {
    throw std::runtime_error(fmt::format("Tag::toFlatBuffer: {} could not be PNG-encoded", name));
  }
  return png;
}

// An empty or undecodable vector leaves the image empty.
cv::Mat decode_png(const flatbuffers::Vector<uint8_t>* png, int flags) {
  if (png == nullptr || png->size() == 0) return cv::Mat();
  // Wraps the PNG bytes as a 1 x N matrix without copying them. The cast is needed because this
  // Mat constructor takes a non-const pointer; imdecode only reads the bytes and returns pixels of
  // its own, so the result does not depend on the buffer.
  const cv::Mat raw(1, static_cast<int>(png->size()), CV_8UC1,
                    const_cast<uint8_t*>(png->data()));
  // imdecode can report bad data by an empty result or by throwing. Catching the exception makes
  // both look alike, so one damaged thumbnail does not cost the whole tag.
  try {
    return cv::imdecode(raw, flags);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

} // namespace

// The fields not passed here, net and version among them, keep their zero defaults. Parameter
// order differs from the longer constructor: text_3 is third here but sixth there, and swapped
// strings would still compile.
TagItem::TagItem(std::string text_1, std::string text_2, std::string text_3, int64_t value_4,
                 int64_t value_5, std::string text_4, int64_t value_1)
    : text_1(std::move(text_1)),
      text_2(std::move(text_2)),
      value_4(value_4),
      value_5(value_5),
      text_4(std::move(text_4)),
      text_3(std::move(text_3)),
      value_1(value_1) {}

// net is worked out once, so 5 and 2 give 3, and a later change to value_6 or value_7 does not
// update it.
TagItem::TagItem(std::string text_1, std::string text_2, int64_t value_4, int64_t value_5,
                 std::string text_4, std::string text_3, int64_t value_1, int64_t value_2,
                 int64_t value_3, int32_t version, int64_t value_6, int64_t value_7)
    : text_1(std::move(text_1)),
      text_2(std::move(text_2)),
      value_4(value_4),
      value_5(value_5),
      text_4(std::move(text_4)),
      text_3(std::move(text_3)),
      value_1(value_1),
      value_2(value_2),
      value_3(value_3),
      version(version),
      value_6(value_6),
      value_7(value_7),
      net(value_6 - value_7) {}

Tag::Tag(std::string uuid, std::string backend_name, std::string collect_id,
         const TagBounds& tag_bounds, int64_t primary_id, int64_t secondary_id,
         std::string username, std::string description, int64_t created_at_ms)
    : uuid(std::move(uuid)),
      backend_name(std::move(backend_name)),
      collect_id(std::move(collect_id)),
      tag_bounds(tag_bounds),
      primary_id(primary_id),
      secondary_id(secondary_id),
      username(std::move(username)),
      description(std::move(description)),
      created_at_ms(created_at_ms) {}

ThumbnailScale thumbnail_scale(double min_value, double max_value) {
  // Spread min..max over the full 0..255 so negative (dB) values keep their
  // detail; the reader's (pixel - offset) / scale stays as it always was.
  if (max_value > min_value) {
    // Example: -100..-49 gives scale 255 / 51 = 5 and offset 500, so -100 becomes 0, -49 becomes
    // 255 and -50 becomes 250. The offset is built from the scale already rounded to float, the
    // one that is stored, so the minimum still lands on 0.
    const float scale = static_cast<float>(255.0 / (max_value - min_value));
    return {scale, static_cast<float>(-min_value * scale)};
  }
  // A flat range would divide by zero above. With all values at -70 the offset is 70, the pixel is
  // 0, and reading gives (0 - 70) / 1 = -70.
  return {1.0f, static_cast<float>(-min_value)};
}

std::vector<uint8_t> Tag::toFlatBuffer() const {
  // Tested first so that the empty case is reported by name before minMaxLoc runs.
  if (thumbnail_values.empty()) {
    throw std::runtime_error("Tag::toFlatBuffer: thumbnail_values is empty");
  }
  double min_value = 0.0;
  double max_value = 0.0;
  cv::minMaxLoc(thumbnail_values, &min_value, &max_value);
  const ThumbnailScale encoding = thumbnail_scale(min_value, max_value);
  cv::Mat values_8u;
  // convertTo rounds and saturates, so a maximum that float error pushes slightly above 255 is
  // clamped instead of wrapping to 0.
  thumbnail_values.convertTo(values_8u, CV_8U, encoding.scale, encoding.offset);
  const auto values_png = encode_png(values_8u, "thumbnail_values");
  const auto image_png = encode_png(thumbnail_image, "thumbnail_image");
  const auto overlay_png = encode_png(thumbnail_overlay, "thumbnail_overlay");
  const auto preview_png = encode_png(thumbnail_preview, "thumbnail_preview");

  // 1024 is only the starting capacity; the builder grows as needed. FlatBuffers does not allow a
  // string, vector or table to be built while another table is open, so the children are created
  // first and the tables then refer to them by offset.
  flatbuffers::FlatBufferBuilder fbb(1024);
  std::vector<flatbuffers::Offset<TagItemTable>> item_tables;
  item_tables.reserve(items.size());
  for (const auto& item : items) {
    const auto text_1 = fbb.CreateString(item.text_1);
    const auto text_2 = fbb.CreateString(item.text_2);
    const auto text_3 = fbb.CreateString(item.text_3);
    const auto text_4 = fbb.CreateString(item.text_4);
    // Arguments follow the schema's order, not that of the TagItem constructors.
    item_tables.push_back(CreateTagItemTable(fbb, text_1, text_2, text_3, text_4, item.value_1,
                                             item.value_2, item.value_3, item.value_4,
                                             item.value_5, item.value_6, item.value_7));
  }
  const auto uuid_text = fbb.CreateString(uuid);
  const auto backend_text = fbb.CreateString(backend_name);
  const auto collect_text = fbb.CreateString(collect_id);
  const auto username_text = fbb.CreateString(username);
  const auto description_text = fbb.CreateString(description);
  const auto values_vector = fbb.CreateVector(values_png);
  const auto image_vector = fbb.CreateVector(image_png);
  const auto overlay_vector = fbb.CreateVector(overlay_png);
  const auto preview_vector = fbb.CreateVector(preview_png);
  const auto items_vector = fbb.CreateVector(item_tables);
  // Structs are stored inline in the table and passed by address, so these locals must live until
  // CreateTagTable has copied them.
  const TagBoundsStruct tag_bounds_struct = to_struct(tag_bounds);
  const TagBoundsStruct spectrum_bounds_struct = to_struct(spectrum_bounds);
  // The record's version is left at its default and so never stored.
  fbb.FinishSizePrefixed(CreateTagTable(
      fbb, 0, uuid_text, backend_text, collect_text, &tag_bounds_struct, primary_id,
      secondary_id, username_text, description_text, &spectrum_bounds_struct, direction,
      encoding.scale, encoding.offset, values_vector, image_vector, overlay_vector,
      preview_vector, created_at_ms, updated_at_ms, deleted_at_ms, up_votes, down_votes,
      items_vector));
  // Copies the finished bytes, length prefix included, because the builder frees its memory on
  // return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

std::shared_ptr<Tag> Tag::fromFlatBuffer(const std::vector<uint8_t>& buffer, bool inflate,
                                         const std::shared_ptr<spdlog::logger>& logger) {
  // The generated accessors follow offsets without bounds checks, so no field may be read until
  // this passes. The size-prefixed calls must match FinishSizePrefixed in toFlatBuffer.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!VerifySizePrefixedTagTableBuffer(verifier)) {
    log_to(logger).warn("Could not verify Tag");
    return nullptr;
  }
  // t points into buffer and owns nothing; the strings and images below are copied out, so the tag
  // may outlive the buffer.
  const TagTable* t = GetSizePrefixedTagTable(buffer.data());
  auto tag = std::make_shared<Tag>(text_of(t->uuid()), text_of(t->backend_name()),
                                   text_of(t->collect_id()), from_struct(t->tag_bounds()),
                                   t->primary_id(), t->secondary_id(), text_of(t->username()),
                                   text_of(t->description()), t->created_at_ms());
  if (inflate) {
    const cv::Mat values_8u = decode_png(t->values_png(), cv::IMREAD_GRAYSCALE);
    if (!values_8u.empty()) {
      // Scale 0 only comes from files written for a non-positive maximum,
      // whose pixels are all 0: read those as pixel - offset.
      const double scale = t->values_scale() != 0.0f ? t->values_scale() : 1.0;
      const double offset = t->values_offset();
      // Computes pixel / scale - offset / scale, the inverse of the encoding: pixel 250 with scale
      // 5 and offset 500 gives 50 - 100 = -50.
      values_8u.convertTo(tag->thumbnail_values, CV_32F, 1.0 / scale, -offset / scale);
    }
    tag->thumbnail_image = decode_png(t->image_png(), cv::IMREAD_GRAYSCALE);
    tag->thumbnail_overlay = decode_png(t->overlay_png(), cv::IMREAD_GRAYSCALE);
  }
  tag->spectrum_bounds = from_struct(t->spectrum_bounds());
  tag->direction = t->direction();
  // The preview's type is not fixed, so it is decoded with its own channels and depth, not forced
  // to grey.
  tag->thumbnail_preview = decode_png(t->preview_png(), cv::IMREAD_UNCHANGED);
  tag->updated_at_ms = t->updated_at_ms();
  tag->deleted_at_ms = t->deleted_at_ms();
  tag->version = t->version();
  tag->up_votes = t->up_votes();
  tag->down_votes = t->down_votes();
  tag->net_votes = tag->up_votes - tag->down_votes;
  // Null when no items were stored, which leaves the list empty.
  if (const auto* item_tables = t->items()) {
    tag->items.reserve(item_tables->size());
    for (const TagItemTable* i : *item_tables) {
      // Arguments follow the constructor's order, with text_4 before text_3. tag->version must
      // already be set, since each item takes a copy.
      tag->items.emplace_back(text_of(i->text_1()), text_of(i->text_2()), i->value_4(),
                              i->value_5(), text_of(i->text_4()), text_of(i->text_3()),
                              i->value_1(), i->value_2(), i->value_3(), tag->version,
                              i->value_6(), i->value_7());
    }
  }
  // Unlike a failed verification, this rejection logs nothing. It needs a loaded configuration
  // even without inflate.
  if (!tag->hasValidLabels()) return nullptr;
  return tag;
}

std::shared_ptr<Tag> Tag::fromDynamo(const AttributeMap& item, bool inflate,
                                     const std::shared_ptr<spdlog::logger>& logger) {
  // DynamoDB delivers numbers as text, hence the conversions below.
  auto s = [&](const char* name) { return item.at(name).get_s(); };
  auto n = [&](const char* name) { return item.at(name).get_n(); };
  const TagBounds tag_bounds = tagBoundsFromDynamo(item.at("tag_bounds").get_m());
  const auto created_at_ms = static_cast<int64_t>(std::stoul(n("created_at_ms")));
  const std::string description = s("description");
  const std::string username = s("username");
  const int64_t secondary_id = std::stoll(n("secondary_id"));
  const int64_t primary_id = std::stoll(n("primary_id"));
  const std::string collect_id = s("collect_id");
  const std::string backend_name = s("backend_name");
  const std::string uuid = s("uuid");
  auto tag = std::make_shared<Tag>(uuid, backend_name, collect_id, tag_bounds, primary_id,
                                   secondary_id, username, description, created_at_ms);
  if (inflate) {
    log_to(logger).critical("Tag::fromDynamo inflate not implemented");
    tag->spectrum_bounds = tagBoundsFromDynamo(item.at("spectrum_bounds").get_m());
    tag->direction = std::stoi(n("direction"));
  }
  tag->updated_at_ms = static_cast<int64_t>(std::stoul(n("updated_at_ms")));
  tag->deleted_at_ms = static_cast<int64_t>(std::stoul(n("deleted_at_ms")));
  tag->version = std::stoi(n("version"));
  tag->up_votes = static_cast<int64_t>(std::stoul(n("up_votes")));
  tag->down_votes = static_cast<int64_t>(std::stoul(n("down_votes")));
  // Taken as stored, whereas fromFlatBuffer derives it from the two counts.
  tag->net_votes = std::stol(n("net_votes"));
  return tag;
}

bool Tag::hasValidLabels() const { return hasValidLabels(*Config::config_struct()->strings); }

bool Tag::hasValidLabels(const Strings& strings) const {
  // Secondary ids are looked up under their primary, so an id valid for one primary may be invalid
  // for another.
  const auto primary = strings.tag_labels.find(primary_id);
  if (primary == strings.tag_labels.end()) return false;
  return primary->second.secondary_labels.count(secondary_id) != 0;
}

// Does not touch thumbnail_preview, which must be filled separately before toFlatBuffer, since
// that throws on an empty one. Because pixels are shared, an in-place edit on either side shows in
// the other.
void Tag::setFromDisplayArea(const DisplayArea& area) {
  thumbnail_values = area.values;
  thumbnail_image = area.image;
  thumbnail_overlay = area.overlay;
  spectrum_bounds = area.bounds;
  direction = area.direction;
}

std::shared_ptr<Tag> loadTagFile(const std::filesystem::path& path, bool inflate,
                                 std::vector<uint8_t>* buffer,
                                 const std::shared_ptr<spdlog::logger>& logger) {
  // Only a regular file: a directory "opens" but has no usable length.
  std::error_code ec;
  std::ifstream in;
  // The error_code overload returns false instead of throwing, so a missing path and a directory
  // both leave the stream closed and meet in the check below.
  if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    log_to(logger).error("Failed to open tag file {}", path.string());
    return nullptr;
  }
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    log_to(logger).error("Failed to get size of tag file {}", path.string());
    return nullptr;
  }
  std::vector<uint8_t> local;
  // Reads straight into the caller's buffer when there is one, so the raw bytes stay available
  // even if the tag is then rejected.
  std::vector<uint8_t>& bytes = buffer ? *buffer : local;
  bytes.resize(static_cast<size_t>(size));
  // Fails if the file shrank since it was measured. An empty file gets past this with zero bytes
  // and is turned down by the verifier.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    log_to(logger).error("Failed to read tag file {}", path.string());
    return nullptr;
  }
  return Tag::fromFlatBuffer(bytes, inflate, logger);
}

NamedTagBounds::NamedTagBounds(std::string name, const TagBounds& bounds)
    : name(std::move(name)), bounds(bounds) {}

// The texts are made once from the argument and do not follow later changes to bounds.
TagCaption::TagCaption(const TagBounds& bounds)
    : bounds(bounds),
      uuid(generate_uuid()),
      start_text(format_time_12h(bounds.time_min)),
      span_text(format_frequency(bounds.freq_max - bounds.freq_min)) {}
