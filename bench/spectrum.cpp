// Spectrum rows per second of GuppiToSpectrum, as a multiple of real time, next
// to the bare DFT plan on the same sizes: the difference is the converter's own
// work (split, copies, window, shift, power, log).
#include "common/utilities.h"
#include "common/loggers.h"
#include "server/level_0/dft.h"
#include "server/level_0/guppi_block.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "support/test_support.h"

#include <chrono>
#include <iostream>
#include <random>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <spdlog/spdlog.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSampleRate = 2929687.5; // one 2.9296875 MHz channel
constexpr double kMemoryLimit = 2e9;
constexpr double kMinSeconds = 1.5;

// Converter matrices per (channel x bin): 4 CV_32FC2 row matrices, 2 x 10 IQ
// rows, the float power and 10 dB rows, 10 weight bytes.
double converter_bytes(int64_t nfft, int64_t channels, int64_t samples) {
  const double cells = static_cast<double>(nfft * channels);
  return cells * (8.0 * (4 + 20) + 4.0 * 11 + 10) + 2.0 * 16.0 * static_cast<double>(channels * samples);
}

GuppiBlock noise_block(int64_t channels, int64_t samples) {
  GuppiBlock block(false);
  block.header.NPOL = 2;
  block.header.OBSNCHAN = channels;
  block.header.samples_per_block = samples;
  block.header.sample_rate = kSampleRate;
  block.shape = {channels, samples, 2};
  block.samples.resize(static_cast<size_t>(channels * samples * 2));
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(-60, 60);
  for (auto& s : block.samples) s = {static_cast<float>(byte(rng)), static_cast<float>(byte(rng))};
  return block;
}

// Feeds the block over and over as the stage-1 block loop does.
double converter_rows_per_second(int64_t nfft, int64_t channels, const GuppiBlock& block) {
  GuppiToSpectrum g2s(nfft, nfft / 2, channels, 10, true, (nfft / 2) / kSampleRate, 1e9, channels * kSampleRate,
                      named_logger("Stage1"));
  int64_t rows = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  while (elapsed < kMinSeconds || rows < 20) {
    g2s.addBlock(block);
    int64_t pos = 0;
    while (g2s.fftSampNeeded + pos <= block.header.samples_per_block) {
      bool done = false;
      g2s.computeSpectrum(pos, done);
      ++rows;
    }
    const int64_t rest = block.header.samples_per_block - pos;
    if (rest > 0) g2s.appendSamples(pos, std::min(rest, g2s.nfft - g2s.fftSamp));
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return static_cast<double>(rows) / elapsed;
}

// Sets of `channels` row transforms per second on one thread (the converter
// needs two per row).
double dft_calls_per_second(int64_t nfft, int64_t channels) {
  FftPlan plan(static_cast<int>(nfft));
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-50, 50);
  for (int64_t i = 0; i < nfft; ++i) plan.input()[i] = {u(rng), u(rng)};
  int64_t calls = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  while (elapsed < kMinSeconds || calls < 20) {
    for (int64_t c = 0; c < channels; ++c) plan.execute();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return static_cast<double>(calls) / elapsed;
}

}  // namespace

int main() {
  ignore_file_size_signal();
  ensure_loggers();
  spdlog::set_level(spdlog::level::warn);
  std::cout << fmt::format("OpenCV {}, IPP {}, threads {}\n", CV_VERSION, cv::ipp::useIPP() ? "on" : "off",
                           cv::getNumThreads());
  std::cout << "real time = 2929687.5 / (nfft / 2) rows/s; 'dft rows/s' = bare DFT calls/s / 2 (two polarisations)\n";
  std::cout << fmt::format("{:>7} {:>4} {:>12} {:>10} {:>12} {:>12} {:>9} {:>12}\n", "nfft", "chan", "rows/s",
                           "x realtime", "dft calls/s", "dft rows/s", "overhead", "Msamp/s");
  for (int64_t nfft : {4096, 32768, 524288}) {
    for (int64_t channels : {1, 4, 64}) {
      const int64_t samples = std::max<int64_t>(2 * nfft, 131072);
      const double bytes = converter_bytes(nfft, channels, samples);
      if (bytes > kMemoryLimit) {
        std::cout << fmt::format("{:>7} {:>4}   skipped ({:.1f} GB)\n", nfft, channels, bytes / 1e9);
        continue;
      }
      const GuppiBlock block = noise_block(channels, samples);
      const double rows = converter_rows_per_second(nfft, channels, block);
      const double calls = dft_calls_per_second(nfft, channels);
      const double realtime = kSampleRate / static_cast<double>(nfft / 2);
      // Complex samples of all channels and both polarisations consumed per second.
      const double msamples = rows * static_cast<double>(nfft / 2 * channels * 2) / 1e6;
      std::cout << fmt::format("{:>7} {:>4} {:>12.1f} {:>10.2f} {:>12.1f} {:>12.1f} {:>8.0f}% {:>12.1f}\n", nfft,
                               channels, rows, rows / realtime, calls, calls / 2, (1 - rows / (calls / 2)) * 100,
                               msamples);
    }
  }
  return 0;
}
