/*
 * Wraps a loaded descriptor, which must not be null, and formats a one-line summary in which the
 * start comes from timestamp but the duration from the bounds.
 */
#include "records/sky_collection.h"

#include <ctime>

#include <fmt/format.h>

#include "common/utilities.h"
#include "records/sdc_metadata.h"

// Members initialise in declaration order, so uuid is copied before the pointer is moved away;
// declaring descriptor first would break this.
SkyCollection::SkyCollection(std::shared_ptr<SDCMetadata> descriptor)
    : uuid(descriptor->uuid), state(2), descriptor(std::move(descriptor)) {}

const std::string& SkyCollection::getId() const { return descriptor->basename; }

std::string SkyCollection::to_string() const {
  const TagBounds& b = descriptor->bounds;
  const time_t start = static_cast<time_t>(descriptor->timestamp);
  char text[64] = {};
  std::string when;
  // ctime_r gives local time and ends its text with a newline.
  if (ctime_r(&start, text) != nullptr) {
    when = text;
    if (!when.empty() && when.back() == '\n') when.pop_back();  // keep the summary on one line
  } else {
    when = fmt::format("{}", descriptor->timestamp);  // beyond what the C time form can show
  }
  return fmt::format("{}({}) - {}: {}-{} MHz @ {} for {}", uuid, state, descriptor->basename, b.freq_min * 1e-6,
                     b.freq_max * 1e-6, when, format_duration(b.time_max - b.time_min));
}
