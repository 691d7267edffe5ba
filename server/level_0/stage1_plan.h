#pragma once
// The arithmetic of stage one's plan, apart from any file: the memory budget
// and the pass width it allows, file groups, the channels a pass reads, how
// much of a pass's band counts as progress, and the IQ row alignment.

#include <cstdint>
#include <string>
#include <vector>

// Budget in GB from server.engine.memory_limit_method and memory_limit and the
// available memory, all in 32-bit floats; `message` receives the info line.
// Throws "Invalid memory limit method".
float configured_memory_budget_gb(int32_t method, float limit, float availableGb, std::string* message);

// Frequency tiles per pass: budget x 1e9 / (height x k x width), k = 22 bytes
// per pixel with IQ and 5 without, truncated; at least 1.
uint64_t pass_tile_count(float budgetGb, uint64_t tileHeight, uint64_t tileWidth, bool enableIQ);

// Runs of consecutive files whose first headers carry the same OBSFREQ
// (compared exactly), as indices in list order; files are never reordered.
std::vector<std::vector<size_t>> group_files_by_obsfreq(const std::vector<double>& obsfreqMHz);

struct ActiveChannels {
  int64_t first = 0; // 0 when none matched
  int64_t count = 0;
};

// Channels whose band [centre - fs / 2, centre + fs / 2] touches [bandLow,
// bandHigh] (edges included); they form the range [first, first + count).
ActiveChannels select_active_channels(const std::vector<double>& centreHz, double sampleRate, double bandLow,
                                      double bandHigh);

struct ChannelSpan {
  double lowHz = 0.0;
  double highHz = 0.0;
  bool ascending = false; // a single channel counts as descending
};

ChannelSpan describe_channels(const std::vector<double>& centreHz, double sampleRate, int64_t first, int64_t count);

// Hz of [bandLow, bandHigh] that lie inside [lowHz, highHz]; 0 when apart.
double band_overlap_hz(double bandLow, double bandHigh, double lowHz, double highHz);

// Samples to skip at the start of a block whose first sample lies
// offsetSamples after the IQ grid origin, so that rows start a whole number of
// hops after it: (-offsetSamples) mod hop, in [0, hop).
int64_t iq_row_alignment_skip(int64_t offsetSamples, int64_t hop);
