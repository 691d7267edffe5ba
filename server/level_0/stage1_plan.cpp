#include "server/level_0/stage1_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

float configured_memory_budget_gb(int32_t method, float limit, float availableGb, std::string* message) {
  constexpr float kMaxShare = 0.8f;
  float budget = 0.0f;
  std::string text;
  switch (method) {
    case 0:
      budget = std::min(limit / 100.0f, kMaxShare) * availableGb;
      text = fmt::format("Using {}% of available memory: {} GB", limit, budget);
      break;
    case 1:
      budget = std::min((100.0f - limit) / 100.0f, kMaxShare) * availableGb;
      text = fmt::format("Using {}% of available memory: {} GB", 100.0f - limit, budget);
      break;
    case 2:
      budget = std::min(kMaxShare * availableGb, limit);
      text = fmt::format("Using {} GB of available memory: {} GB", limit, budget);
      break;
    case 3:
      budget = std::min(kMaxShare * availableGb, availableGb - limit);
      text = fmt::format("Using {} GB of available memory: {} GB", limit, budget);
      break;
    default:
      throw std::runtime_error("Invalid memory limit method");
  }
  if (message) *message = std::move(text);
  return budget;
}

uint64_t pass_tile_count(float budgetGb, uint64_t tileHeight, uint64_t tileWidth, bool enableIQ) {
  // Per pixel: a level-0 tile's float sum and weight byte; IQ adds two complex
  // float planes and a mask byte.
  const double bytesPerPixel = enableIQ ? 22.0 : 5.0;
  const double tiles = static_cast<double>(budgetGb) * 1e9 /
                       (static_cast<double>(tileHeight) * bytesPerPixel * static_cast<double>(tileWidth));
  if (!(tiles > 1.0)) return 1;
  if (tiles >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(tiles);
}

std::vector<std::vector<size_t>> group_files_by_obsfreq(const std::vector<double>& obsfreqMHz) {
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < obsfreqMHz.size(); ++i) {
    if (groups.empty() || obsfreqMHz[i] != obsfreqMHz[i - 1]) groups.emplace_back();
    groups.back().push_back(i);
  }
  return groups;
}

ActiveChannels select_active_channels(const std::vector<double>& centreHz, double sampleRate, double bandLow,
                                      double bandHigh) {
  ActiveChannels active;
  bool found = false;
  for (size_t c = 0; c < centreHz.size(); ++c) {
    const double lo = centreHz[c] - sampleRate / 2;
    const double hi = centreHz[c] + sampleRate / 2;
    if (bandLow <= hi && lo <= bandHigh) {
      if (!found) active.first = static_cast<int64_t>(c);
      found = true;
      ++active.count;
    }
  }
  return active;
}

ChannelSpan describe_channels(const std::vector<double>& centreHz, double sampleRate, int64_t first, int64_t count) {
  const double a = centreHz.at(static_cast<size_t>(first));
  const double b = centreHz.at(static_cast<size_t>(first + count - 1));
  return {std::min(a, b) - sampleRate / 2, std::max(a, b) + sampleRate / 2, a < b};
}

double band_overlap_hz(double bandLow, double bandHigh, double lowHz, double highHz) {
  return std::max(0.0, std::min(bandHigh, highHz) - std::max(bandLow, lowHz));
}

int64_t iq_row_alignment_skip(int64_t offsetSamples, int64_t hop) {
  const int64_t r = offsetSamples % hop;
  return r == 0 ? 0 : (r > 0 ? hop - r : -r);
}
