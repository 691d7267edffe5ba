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

// What the memory plan needs to know of a job: the first header's shape, the
// descriptor's geometry and the machine.
struct Stage1Geometry {
  uint64_t fileChannels = 0;      // OBSNCHAN
  uint64_t channelBlockBytes = 0; // raw bytes of one channel in one block: BLOCSIZE / OBSNCHAN
  uint64_t samplesPerBlock = 0;
  uint64_t nfft = 0;
  uint64_t tileWidth = 0;
  uint64_t tileHeight = 0;
  bool enableIQ = false;
  double gridHz = 0.0;
  double sampleRate = 0.0;        // Hz: the width of one channel
  uint64_t batchRows = 10;
  uint64_t cores = 1;             // the machine's: the converter may use a thread on each
  uint64_t heldRows = 0;          // rows a tile keeps in memory (stage1_held_rows); 0: all
};

// Rows of a tile that data spanning `spanSec` seconds can reach, with the
// margin of the warp and of a batch at each end: at most `tileHeight`, all of
// them when the span is unknown (not finite or not above 0).
uint64_t stage1_held_rows(double spanSec, double gridSec, uint64_t tileHeight, double rowSec, uint64_t batchRows);

// The bytes a pass holds, by what holds them.
struct Stage1PassBytes {
  uint64_t base = 0;      // the process itself: libraries, thread stacks, allocator slack
  uint64_t fft = 0;       // the converter's window and FFT plans
  uint64_t workers = 0;   // tile workers' warp scratch, encoder buffers and records waiting to be stored
  uint64_t reader = 0;    // the block's raw bytes and samples, and the next block's bytes when read ahead
  uint64_t converter = 0; // split block, kept halves, powers and batch rows
  uint64_t checkpoint = 0;
  uint64_t tiles = 0;
  uint64_t iqTiles = 0;
  uint64_t storedRow = 0; // a time row converted for the store thread, when the budget has room for it
  uint64_t placedBatch = 0; // the dB rows of a batch placed while the next is transformed, when there is room
  uint64_t total() const {
    return base + fft + workers + reader + converter + checkpoint + tiles + iqTiles + storedRow + placedBatch;
  }
};

struct Stage1MemoryPlan {
  uint64_t passTileCount = 0; // frequency tiles per pass; 0 when not even one fits the budget
  uint64_t channels = 0;      // channels one pass reads at most
  uint64_t iqTiles = 0;       // IQ tiles one pass holds at most
  int workers = 1;            // tiles worked on at once
  uint64_t heldRows = 0;      // rows each tile keeps in memory
  // A finished time row is stored on the store thread while the next is
  // placed: only when its converted copy fits beside the widest pass, which it
  // never narrows (otherwise each row is stored before the next is placed).
  bool storeBeside = false;
  // A complete batch is placed in its tiles while the next batch is
  // transformed, from a second buffer of dB rows: without IQ, and only when
  // that buffer fits beside the widest pass (and its stored row) as well.
  bool placeBeside = false;
  // The next block's raw bytes are read into a second buffer (counted with
  // the reader) while the current one is transformed: only when it fits
  // beside all of the above.
  bool readAhead = false;
  Stage1PassBytes bytes;      // of a pass of passTileCount tiles, or of one tile when none fits
};

// Channels a band of `bandTiles` tiles can touch, wherever it starts: those
// inside it and one at each edge, at most the file's.
uint64_t stage1_pass_channels(const Stage1Geometry& g, uint64_t bandTiles);
// IQ tiles such a band can hold: per channel those overlapping the band, edges
// included, at most the channel's own.
uint64_t stage1_pass_iq_tiles(const Stage1Geometry& g, uint64_t bandTiles);
// Tiles a band needs to cover every channel in one pass.
uint64_t stage1_all_channel_tiles(const Stage1Geometry& g);
// Tile workers a budget allows: as many as a quarter of it holds, at least 1,
// at most one per core.
int stage1_tile_workers(const Stage1Geometry& g, double budgetBytes);
Stage1PassBytes stage1_pass_bytes(const Stage1Geometry& g, uint64_t bandTiles, int workers);
// The widest pass (at most stage1_all_channel_tiles) whose bytes fit the
// budget; where the band takes several passes and passes of even width, as
// many, leave room for work beside them that the widest has not, those.
// Depends on the budget, the geometry and the core count only, never on the
// threads in use, so that the passes, and with them the order of the stored
// records, do not change with the thread count.
Stage1MemoryPlan plan_stage1_memory(const Stage1Geometry& g, double budgetBytes);
// `plan` for a pass of `bandTiles` tiles with its workers and held rows: the
// work beside that pass is what fits beside it. A resumed pass keeps its width,
// which an earlier plan may have made wider than this one's.
Stage1MemoryPlan stage1_plan_for_pass(const Stage1Geometry& g, double budgetBytes, const Stage1MemoryPlan& plan,
                                      uint64_t bandTiles);
// A budget whose widest pass has `bandTiles` tiles (at most
// stage1_all_channel_tiles), midway to the next wider pass: its plan has
// passes of that width unless even ones, as many, gain room beside them.
double stage1_budget_for_pass(const Stage1Geometry& g, uint64_t bandTiles);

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
