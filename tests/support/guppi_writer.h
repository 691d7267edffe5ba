#pragma once
// Writes synthetic GUPPI raw files from a few parameters, for tests and benchmarks.

#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What one channel carries, the same in both polarisations (noise draws its own
// values per polarisation). Sample t counts from the scan start, so a tone stays
// continuous across blocks and files.
struct GuppiSignal {
  enum class Kind { Zeros, Tone, Noise };
  Kind kind = Kind::Zeros;
  double bin = 0.0;      // Tone: exp(2 pi i bin t / nfft); bin 0 is the channel centre
  int64_t nfft = 1;
  double amplitude = 0.0; // Tone: peak; Noise: standard deviation per part
  uint64_t seed = 0;

  static GuppiSignal zeros() { return {}; }
  static GuppiSignal tone(double bin, int64_t nfft, double amplitude) { return {Kind::Tone, bin, nfft, amplitude, 0}; }
  static GuppiSignal noise(double sigma, uint64_t seed) { return {Kind::Noise, 0.0, 1, sigma, seed}; }
};

struct GuppiFileParams {
  int64_t obsnchan = 4;
  int32_t npol = 2;
  int32_t nbits = 8; // 8, 2 (4 writes zero data)
  int64_t samples_per_block = 256;
  int64_t blocks_per_file = 2;
  int64_t files = 1;
  bool directio = true;
  double obsfreq = 1000.0;  // MHz
  double chan_bw = 2.9296875; // MHz, negative for descending channels
  int64_t stt_imjd = 40587;
  int64_t stt_smjd = 0;
  int64_t pktsize = 0;      // 0: one packet per block (PKTSIZE = BLOCSIZE)
  // PKTIDX of every block across all files; empty: contiguous from 0. Gaps and
  // overlaps between blocks come from uneven steps.
  std::vector<int64_t> pktidx;
  std::vector<GuppiSignal> channels; // missing entries are zeros
  std::vector<std::string> extra_cards; // whole "KEY = value" texts, before END

  int64_t blocsize() const; // data bytes per block
  int64_t packets_per_block() const;
  int64_t block_pktidx(int64_t global_block) const;
  int64_t block_start_sample(int64_t global_block) const;
};

// One 80-byte card: the key padded to 8 characters, "= ", the value, spaces.
std::string guppi_card(const std::string& key, const std::string& value);
std::string guppi_end_card();

// The header text of block `global_block` (cards and END, without padding).
std::string guppi_header_text(const GuppiFileParams& params, int64_t global_block);

// Default test files: 4 channels of noise, 200 samples per block, 8 blocks in
// each of 2 files, starting 100 s after the epoch (half a level-0 row off the grid).
GuppiFileParams stage1_params(uint64_t seed = 7);

// Writes params.files files "<stem>.0000.raw", "<stem>.0001.raw", ... in dir and
// returns their paths. Blocks and packet indices run on across the files.
std::vector<std::filesystem::path> write_guppi_files(const std::filesystem::path& dir, const std::string& stem,
                                                     const GuppiFileParams& params);

// The value the writer stores for (channel, sample from the scan start, pol),
// after quantisation, as the reader decodes it without swap_iq.
std::complex<float> guppi_sample(const GuppiFileParams& params, int64_t channel, int64_t sample, int pol);

// Writes bytes to a file (for hand-made headers).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
