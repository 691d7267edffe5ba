#pragma once
// A user's mark on a time x frequency region of a collection, stored as a
// size-prefixed ".sdt" buffer and as a database item; shared with the viewer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/prec_time.h"
#include "platform/aws/attribute_value.h"

namespace spdlog { class logger; }
class DisplayArea;
class Strings;

// One item attached to a tag. `version` is the owning tag's, copied in when
// read; `net` is value_6 - value_7. Neither is stored.
class TagItem {
 public:
  TagItem(std::string text_1, std::string text_2, std::string text_3, int64_t value_4,
          int64_t value_5, std::string text_4, int64_t value_1);
  TagItem(std::string text_1, std::string text_2, int64_t value_4, int64_t value_5,
          std::string text_4, std::string text_3, int64_t value_1, int64_t value_2,
          int64_t value_3, int32_t version, int64_t value_6, int64_t value_7);

  std::string text_1;
  std::string text_2;
  int64_t value_4 = 0;
  int64_t value_5 = 0;
  std::string text_4;
  std::string text_3;
  int64_t value_1 = 0;
  int64_t value_2 = 0;
  int64_t value_3 = 0;
  int32_t version = 0;
  int64_t value_6 = 0;
  int64_t value_7 = 0;
  int64_t net = 0;
};

class Tag {
 public:
  // spectrum_bounds zero, direction 0, no thumbnails, the other times,
  // version and votes 0, no items.
  Tag(std::string uuid, std::string backend_name, std::string collect_id,
      const TagBounds& tag_bounds, int64_t primary_id, int64_t secondary_id, std::string username,
      std::string description, int64_t created_at_ms);

  // The ".sdt" bytes: a little-endian 32-bit length, then the TagTable buffer.
  // Throws std::runtime_error when a thumbnail is empty or cannot be encoded.
  std::vector<uint8_t> toFlatBuffer() const;
  // Nothing when the buffer does not verify ("Could not verify Tag", warning)
  // or the labels are not a valid pair. Without `inflate` only the preview
  // thumbnail is decoded.
  static std::shared_ptr<Tag> fromFlatBuffer(const std::vector<uint8_t>& buffer, bool inflate,
                                             const std::shared_ptr<spdlog::logger>& logger);
  // Throws std::out_of_range("map::at") for a missing attribute and the
  // conversion's error ("stoul", "stoll", "stoi", "stol") for a bad number.
  // Thumbnails are never read from the database.
  static std::shared_ptr<Tag> fromDynamo(const AttributeMap& item, bool inflate,
                                         const std::shared_ptr<spdlog::logger>& logger);

  // (primary_id, secondary_id) is a pair of the label taxonomy; the first form
  // uses the configured table and throws when no configuration is loaded.
  bool hasValidLabels() const;
  bool hasValidLabels(const Strings& strings) const;

  // Shares (does not copy) the area's values, image and overlay buffers and
  // copies its bounds and direction.
  void setFromDisplayArea(const DisplayArea& area);

  std::string uuid; // names the file "{}.sdt"
  std::string backend_name;
  std::string collect_id;
  TagBounds tag_bounds;
  int64_t primary_id = 0;
  int64_t secondary_id = 0;
  std::string username;
  std::string description;
  TagBounds spectrum_bounds;
  TimeDirection direction = 0;
  cv::Mat thumbnail_values;  // CV_32FC1
  cv::Mat thumbnail_image;   // CV_8UC1
  cv::Mat thumbnail_overlay; // CV_8UC1
  cv::Mat thumbnail_preview; // any type
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  int64_t deleted_at_ms = 0; // 0: not deleted
  int32_t version = 0;
  int64_t up_votes = 0;
  int64_t down_votes = 0;
  int64_t net_votes = 0;
  std::vector<TagItem> items;
};

// Reads the whole file (into `buffer` when given, resized to the file) and
// returns Tag::fromFlatBuffer of it; nothing, with an error logged, when the
// file cannot be opened or read whole.
std::shared_ptr<Tag> loadTagFile(const std::filesystem::path& path, bool inflate,
                                 std::vector<uint8_t>* buffer,
                                 const std::shared_ptr<spdlog::logger>& logger);

// 8-bit encoding of thumbnail values: pixel = round(v * scale + offset),
// value = (pixel - offset) / scale. The range min..max spans 0..255; a flat
// range stores every pixel as 0 with scale 1 and offset -min.
struct ThumbnailScale {
  float scale = 1.0f;
  float offset = 0.0f;
};
ThumbnailScale thumbnail_scale(double min_value, double max_value);

struct NamedTagBounds {
  NamedTagBounds(std::string name, const TagBounds& bounds);
  std::string name;
  TagBounds bounds;
  std::string note;
};

struct TagCaption {
  explicit TagCaption(const TagBounds& bounds);
  TagBounds bounds;
  std::string uuid;       // fresh
  std::string start_text; // format_time_12h of time_min
  std::string span_text;  // format_frequency of the frequency span
};
