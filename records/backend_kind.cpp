/*
 * Converts between backend kinds and their names through one table, in which a name's position is
 * its enum value.
 */
#include "records/backend_kind.h"

#include <array>

namespace {

// The order must match BackendKind: LOCAL is 1, so it sits at index 1.
constexpr std::array<const char*, 4> kNames = {"MOCK", "LOCAL", "AWS", "HTTP"};

}  // namespace

std::string backend_kind_name(BackendKind kind) {
  const auto index = static_cast<int32_t>(kind);
  if (index < 0 || index >= static_cast<int32_t>(kNames.size())) return "UNKNOWN";
  return kNames[static_cast<size_t>(index)];
}

int32_t backend_kind_from_name(const std::string& name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<int32_t>(i);
  }
  return -1;
}
