/*
 * Generates GUPPI raw files in which every stored value depends only on the parameters, the
 * channel, the sample number and the polarisation. write_guppi_files() walks files and blocks,
 * writes a header for each block, then fills the data channel by channel from ChannelSignal,
 * starting at the sample that the block's PKTIDX implies. Header and data take their geometry from
 * the same GuppiFileParams methods, so they agree. guppi_sample() sends one sample through the
 * same signal and quantisers, which lets a test predict what a reader should return.
 */
#include "support/guppi_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

namespace {

// Outer 2-bit level, relative to inner levels of 1. The threshold in quantise2() and the table in
// level2() both follow from it.
constexpr float kTwoBitLevel = 3.335875f;

// Stateless mixing, with arithmetic that wraps at 64 bits: the same input gives the same output,
// so samples can be computed in any order.
uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// channel * 2 + pol numbers the streams, so channel 3, pol 1 is 7. The number is hashed because
// noise_value() adds the sample index to the stream: with plain neighbouring numbers, one stream
// would be the other shifted by a sample.
uint64_t noise_stream(const GuppiSignal& s, int64_t channel, int pol) {
  return splitmix64(s.seed ^ splitmix64(static_cast<uint64_t>(channel) * 2 + static_cast<uint64_t>(pol)));
}

// Sum of four uniform bytes: near-Gaussian, cheap, and addressable by sample.
std::complex<double> noise_value(const GuppiSignal& s, uint64_t stream, int64_t sample) {
  const uint64_t h = splitmix64(stream + static_cast<uint64_t>(sample));
  // Four bytes of 0..255 average 510 in total, so the result is centred on zero and stays within
  // -510..510.
  auto sum4 = [](uint64_t v) {
    return static_cast<double>((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) + ((v >> 24) & 0xFF)) - 510.0;
  };
  // One uniform byte has variance (256 * 256 - 1) / 12 = 5461.25; four have 21845, whose root is
  // 147.80. Dividing by it makes the amplitude the standard deviation, and limits the noise to
  // about 3.45 times that.
  const double scale = s.amplitude / 147.80;
  // The real part uses the low 32 bits and the imaginary part the high 32, so they share no bytes.
  return {sum4(h) * scale, sum4(h >> 32) * scale};
}

// One channel's signal, with the per-polarisation noise streams worked out once.
class ChannelSignal {
 public:
  ChannelSignal(const GuppiFileParams& params, int64_t channel) {
    // A channel without an entry keeps the default signal, which is zeros.
    if (channel >= 0 && channel < static_cast<int64_t>(params.channels.size())) {
      signal_ = params.channels[static_cast<size_t>(channel)];
    }
    for (int p = 0; p < 2; ++p) streams_[p] = noise_stream(signal_, channel, p);
  }

  std::complex<double> operator()(int64_t sample, int pol) const {
    switch (signal_.kind) {
      case GuppiSignal::Kind::Zeros: return {};
      case GuppiSignal::Kind::Tone: {
        // Whole turns are removed before the angle is formed, so precision holds up at large
        // sample numbers. Bin 2 of 8 at sample 5 gives 10 mod 8 = 2, a quarter turn.
        const double cycles = std::fmod(signal_.bin * static_cast<double>(sample), static_cast<double>(signal_.nfft));
        return std::polar(signal_.amplitude, 2 * std::numbers::pi * cycles / static_cast<double>(signal_.nfft));
      }
      case GuppiSignal::Kind::Noise: return noise_value(signal_, streams_[pol & 1], sample);
    }
    return {};
  }

 private:
  GuppiSignal signal_;
  uint64_t streams_[2] = {};
};

// Nearest integer (halves up), saturated to the signed byte range; the shift
// keeps the truncation on positive values, without a branch on the sign.
int8_t quantise8(double v) {
  // Clamping first keeps the sum within 0.5..255.5, where the cast rounds down: 2.5 becomes 131 -
  // 128 = 3 and -2.5 becomes 126 - 128 = -2.
  const double c = std::clamp(v, -128.0, 127.0);
  return static_cast<int8_t>(static_cast<int>(c + 128.5) - 128);
}

// Codes 0..3 stand for +3.335875, +1, -1, -3.335875.
uint8_t quantise2(double v) {
  // The code is the number of thresholds that v falls below, with mid at about 2.168: 3.0 gives 0,
  // 1.5 gives 1, -1.0 gives 2 and -3.0 gives 3. Zero gets code 1, so a silent channel reads back
  // as +1 in 2-bit files.
  const double mid = (1.0 + kTwoBitLevel) / 2;
  return static_cast<uint8_t>(int{v < mid} + int{v < 0} + int{v <= -mid});
}

float level2(uint8_t code) {
  static constexpr float levels[4] = {kTwoBitLevel, 1.0f, -1.0f, -kTwoBitLevel};
  return levels[code & 3];
}

// Bits of one time step over all channels and polarisations, the 2 being real and imaginary: 8 * 2
// * 4 * 2 = 128 bits, or 16 bytes, for the default parameters.
int64_t bits_per_sample(const GuppiFileParams& params) {
  return int64_t{params.nbits} * params.npol * params.obsnchan * 2;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

void write_all(FILE* f, const void* data, size_t n, const std::filesystem::path& path) {
  if (n && fwrite(data, 1, n, f) != n) throw std::runtime_error("write failed: " + path.string());
}

}  // namespace

int64_t GuppiFileParams::blocsize() const {
  const int64_t bits = bits_per_sample(*this) * samples_per_block;
  if (bits % 8 != 0) throw std::runtime_error("GUPPI block of whole bytes needs more samples");
  return bits / 8;
}

int64_t GuppiFileParams::packets_per_block() const {
  const int64_t size = pktsize > 0 ? pktsize : blocsize();
  if (blocsize() % size != 0) throw std::runtime_error("PKTSIZE must divide BLOCSIZE");
  return blocsize() / size;
}

int64_t GuppiFileParams::block_pktidx(int64_t global_block) const {
  // An explicit list needs an entry for every block of every file; at() throws when it is too
  // short.
  if (!pktidx.empty()) return pktidx.at(static_cast<size_t>(global_block));
  return global_block * packets_per_block();
}

int64_t GuppiFileParams::block_start_sample(int64_t global_block) const {
  const int64_t size = pktsize > 0 ? pktsize : blocsize();
  // Converts packets to bytes to time samples. With 16-byte packets and 128 bits per sample,
  // packet 600 starts at sample 600. A gap in PKTIDX therefore also skips that stretch of the
  // signal.
  return block_pktidx(global_block) * size * 8 / bits_per_sample(*this);
}

std::string guppi_card(const std::string& key, const std::string& value) {
  std::string card = fmt::format("{:<8}= {}", key, value);
  // resize() pads a short card and cuts a long one, so the header stays a multiple of 80 bytes.
  card.resize(80, ' ');
  return card;
}

std::string guppi_end_card() {
  std::string card = "END";
  card.resize(80, ' ');
  return card;
}

std::string guppi_header_text(const GuppiFileParams& params, int64_t global_block) {
  // The bandwidth is negative for descending channels, but the sample time must be positive.
  const double sample_rate = std::fabs(params.chan_bw) * 1e6;
  std::string h;
  h += guppi_card("BACKEND", "'GUPPI   '");
  h += guppi_card("TELESCOP", "'GBT     '");
  h += guppi_card("OBSERVER", "'synthetic'");
  h += guppi_card("SRC_NAME", "'TEST_SRC'");
  h += guppi_card("OBSFREQ", fmt::format("{}", params.obsfreq));
  h += guppi_card("CHAN_BW", fmt::format("{}", params.chan_bw));
  h += guppi_card("OBSNCHAN", fmt::format("{}", params.obsnchan));
  h += guppi_card("NPOL", fmt::format("{}", params.npol));
  h += guppi_card("NBITS", fmt::format("{}", params.nbits));
  h += guppi_card("TBIN", fmt::format("{}", 1.0 / sample_rate));
  h += guppi_card("BLOCSIZE", fmt::format("{}", params.blocsize()));
  h += guppi_card("DIRECTIO", params.directio ? "1" : "0");
  h += guppi_card("STT_IMJD", fmt::format("{}", params.stt_imjd));
  h += guppi_card("STT_SMJD", fmt::format("{}", params.stt_smjd));
  h += guppi_card("PKTSIZE", fmt::format("{}", params.pktsize > 0 ? params.pktsize : params.blocsize()));
  h += guppi_card("PKTIDX", fmt::format("{}", params.block_pktidx(global_block)));
  h += guppi_card("NPKT", fmt::format("{}", params.packets_per_block()));
  for (const auto& extra : params.extra_cards) {
    std::string card = extra;
    card.resize(80, ' ');
    h += card;
  }
  h += guppi_end_card();
  return h;
}

std::complex<float> guppi_sample(const GuppiFileParams& params, int64_t channel, int64_t sample, int pol) {
  const std::complex<double> v = ChannelSignal(params, channel)(sample, pol);
  switch (params.nbits) {
    case 8: return {static_cast<float>(quantise8(v.real())), static_cast<float>(quantise8(v.imag()))};
    case 2: return {level2(quantise2(v.real())), level2(quantise2(v.imag()))};
    // Other bit depths give zero, matching the block that the writer leaves cleared.
    default: return {};
  }
}

std::vector<std::filesystem::path> write_guppi_files(const std::filesystem::path& dir, const std::string& stem,
                                                     const GuppiFileParams& params) {
  std::filesystem::create_directories(dir);
  const int64_t blocsize = params.blocsize();
  const int64_t channel_bytes = blocsize / params.obsnchan;
  std::vector<uint8_t> data(static_cast<size_t>(blocsize));
  std::vector<std::filesystem::path> paths;

  for (int64_t file = 0; file < params.files; ++file) {
    const auto path = dir / fmt::format("{}.{:04d}.raw", stem, file);
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "wb"));
    if (!f) throw std::runtime_error("cannot create " + path.string());
    int64_t pos = 0;
    for (int64_t b = 0; b < params.blocks_per_file; ++b) {
      // Numbering runs on across files: with 8 blocks per file, block 2 of file 1 is 10.
      const int64_t global = file * params.blocks_per_file + b;
      std::string header = guppi_header_text(params, global);
      pos += static_cast<int64_t>(header.size());
      // Padding is measured from the start of the file, not of the header. Without extra cards, 18
      // cards take 1440 bytes, so the first block gets 96 zero bytes to reach 1536.
      if (params.directio && pos % 512 != 0) {
        header.append(static_cast<size_t>(512 - pos % 512), '\0');
        pos += 512 - pos % 512;
      }
      write_all(f.get(), header.data(), header.size(), path);

      const int64_t t0 = params.block_start_sample(global);
      // The buffer is reused, and the 2-bit branch ORs into it, so bits of the previous block
      // would otherwise remain.
      std::fill(data.begin(), data.end(), uint8_t{0});
      for (int64_t c = 0; c < params.obsnchan; ++c) {
        const ChannelSignal signal(params, c);
        uint8_t* out = data.data() + c * channel_bytes;
        if (params.nbits == 8) {
          auto* o = reinterpret_cast<int8_t*>(out);
          for (int64_t t = 0; t < params.samples_per_block; ++t) {
            for (int p = 0; p < params.npol; ++p) {
              const auto v = signal(t0 + t, p);
              *o++ = quantise8(v.real());
              *o++ = quantise8(v.imag());
            }
          }
        } else if (params.nbits == 2) {
          int64_t k = 0; // 2-bit value index within the channel, most significant pair first
          for (int64_t t = 0; t < params.samples_per_block; ++t) {
            for (int p = 0; p < params.npol; ++p) {
              const auto v = signal(t0 + t, p);
              for (double part : {v.real(), v.imag()}) {
                // Four values share a byte, the first in the top bits: k = 5 goes to byte 1,
                // shifted by 4.
                out[k / 4] = static_cast<uint8_t>(out[k / 4] | (quantise2(part) << (6 - 2 * (k % 4))));
                ++k;
              }
            }
          }
        }
      }
      write_all(f.get(), data.data(), data.size(), path);
      pos += blocsize;
    }
    // FileCloser ignores the result of fclose(), so a failure to write buffered data has to be
    // caught here.
    if (fflush(f.get()) != 0) throw std::runtime_error("write failed: " + path.string());
    paths.push_back(path);
  }
  return paths;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "wb"));
  if (!f) throw std::runtime_error("cannot create " + path.string());
  write_all(f.get(), bytes.data(), bytes.size(), path);
}

GuppiFileParams stage1_params(uint64_t seed) {
  GuppiFileParams p;
  p.obsnchan = 4;
  p.samples_per_block = 200;
  p.blocks_per_file = 8;
  p.files = 2;
  p.obsfreq = 1000.1;
  p.chan_bw = 1.0;
  p.stt_smjd = 100;
  p.pktsize = 16; // one time sample per packet, so PKTIDX counts samples
  // Each channel has its own seed: the default 7 gives 7, 8, 9 and 10.
  for (int64_t c = 0; c < p.obsnchan; ++c) p.channels.push_back(GuppiSignal::noise(12.0, seed + static_cast<uint64_t>(c)));
  return p;
}
