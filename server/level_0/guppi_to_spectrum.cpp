#include "server/level_0/guppi_to_spectrum.h"

#include "server/level_0/guppi_block.h"
#include "common/trace_enabled.h"

#include <algorithm>
#include <climits>
#include <complex>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/utility.hpp>
#include <spdlog/spdlog.h>

namespace {

using Complex = std::complex<float>;

// 10 / ln 10 in single precision.
constexpr float kDbPerNeper = 4.342944622039795f;
constexpr float kPowerFloor = 1e-10f;
// Automatic channel groups: several per pool thread, so that a core busy with
// other work holds back one small group rather than a share of the row, and
// none smaller than kMinGroupCells complex bins (~25 us of work per row).
constexpr int64_t kGroupsPerThread = 4;
constexpr int64_t kMinGroupCells = 1024;
// A row in two groups waits for a pool thread to wake (~0.1 ms) before its
// second half starts; that pays off only for rows of this many bins or more.
constexpr int64_t kMinTwoGroupCells = 32768;

int to_int(int64_t v, const char* what) {
  if (v <= 0 || v > INT_MAX) throw std::runtime_error(fmt::format("GuppiToSpectrum: invalid {} {}", what, v));
  return static_cast<int>(v);
}

int group_count(int channels, int nfft, int requested) {
  if (requested < 0) throw std::runtime_error(fmt::format("GuppiToSpectrum: invalid channel group count {}", requested));
  if (requested > 0) return std::min(requested, channels);
  const int64_t cells = static_cast<int64_t>(channels) * nfft;
  int64_t groups = std::min({static_cast<int64_t>(channels), kGroupsPerThread * cv::getNumThreads(),
                             cells / kMinGroupCells});
  if (groups == 2 && cells < kMinTwoGroupCells) groups = 1;
  return static_cast<int>(std::max<int64_t>(groups, 1));
}

}  // namespace

GuppiToSpectrum::GuppiToSpectrum(int64_t nfft_, int64_t overlap_, int64_t numChannels_, int64_t batchRows_,
                                 bool ascending_, double rowDuration_, double lowFreq_, double bandwidth_,
                                 std::shared_ptr<spdlog::logger> logger, int channelGroups)
    : rowDuration(rowDuration_),
      lowFreq(lowFreq_),
      bandwidth(bandwidth_),
      nfft(nfft_),
      overlap(overlap_),
      fft_step(nfft_ - overlap_),
      numChannels(numChannels_),
      batchRows(batchRows_),
      ascending(ascending_),
      logger_(std::move(logger)) {
  // Rows keep their last nfft / 2 samples and take nfft / 2 new ones: that
  // needs an even length, and nfft 0 would make rows that consume nothing.
  if (nfft < 2 || nfft % 2 != 0) throw std::runtime_error(fmt::format("GuppiToSpectrum: invalid nfft {}", nfft));
  const int n = to_int(nfft, "nfft");
  const int channels = to_int(numChannels, "channel count");
  const int rows = to_int(batchRows, "batch row count");
  const int columns = to_int(numChannels * nfft, "row width");

  window = make_window(n, 1, WINDOW_HANN, false);
  for (auto& m : fftInput) m = cv::Mat::zeros(channels, n, CV_32FC2);
  windowed_ = cv::Mat::zeros(channels, n, CV_32FC2);
  fftOut = cv::Mat::zeros(channels, n, CV_32FC2);
  stokesI = cv::Mat::zeros(channels, n, CV_32F);
  spectrumBatch = cv::Mat::zeros(rows, columns, CV_32F);
  for (auto& m : iqRows) m = cv::Mat::zeros(rows, columns, CV_32FC2);
  batchWeights = cv::Mat(rows, columns, CV_8U, cv::Scalar(255));
  // Near-equal runs of consecutive channels; rows of the shared matrices, so
  // the groups add only their plans.
  const int groups = group_count(channels, n, channelGroups);
  groups_.resize(static_cast<size_t>(groups));
  for (int k = 0; k < groups; ++k) {
    auto& g = groups_[static_cast<size_t>(k)];
    g.first = static_cast<int>(static_cast<int64_t>(k) * channels / groups);
    const int end = static_cast<int>(static_cast<int64_t>(k + 1) * channels / groups);
    g.count = end - g.first;
    g.key = row_dft_key(n, g.count);
    g.in = windowed_.rowRange(g.first, end);
    g.out = fftOut.rowRange(g.first, end);
  }
  resetBatch();
}

void GuppiToSpectrum::resetBatch() {
  fftSamp = 0;
  currentRow = 0;
  fftSampNeeded = nfft;
}

PrecTime GuppiToSpectrum::getStartTime() const { return header.get_sample_time(batchStartSample); }

void GuppiToSpectrum::addBlock(const GuppiBlock& block) {
  // The split below reads four floats per channel sample; any other shape
  // would run past the block's samples.
  const auto& shape = block.shape;
  if (shape[0] != numChannels || shape[2] != 2 || block.header.NPOL != 2 ||
      shape[1] != block.header.samples_per_block || shape[1] <= 0 || shape[1] > INT_MAX) {
    throw std::runtime_error(fmt::format(
        "Block shape {}x{}x{} does not fit the spectrum converter ({} channels, {} samples, 2 polarizations)",
        shape[0], shape[1], shape[2], numChannels, block.header.samples_per_block));
  }
  if (static_cast<int64_t>(block.samples.size()) != shape[0] * shape[1] * shape[2]) {
    throw std::runtime_error(fmt::format("Block holds {} samples, its shape {}x{}x{} needs {}", block.samples.size(),
                                         shape[0], shape[1], shape[2], shape[0] * shape[1] * shape[2]));
  }

  const bool trace = trace_enabled(*logger_);
  PrecTime old;
  if (trace) old = getStartTime();
  header = block.header;
  batchStartSample = -(currentRow * fft_step) - fftSamp;
  if (trace) {
    const PrecTime now = getStartTime();
    logger_->trace("old={} new={} currentRow={} fft_step={} fftSamp={} sampleShift = {}", old.to_string(),
                   now.to_string(), currentRow, fft_step, fftSamp, (now - old).to_double() * header.sample_rate);
  }

  const int rows = static_cast<int>(shape[0]);
  const int cols = static_cast<int>(shape[1]);
  if (trace) {
    logger_->trace("Created rawBlock {} x {} x 4 = {} vs {}", rows, cols,
                   static_cast<int64_t>(rows) * cols * 4 * static_cast<int64_t>(sizeof(float)),
                   block.samples.size() * sizeof(Complex));
  }
  for (auto& m : rawSplitBlock) m.create(rows, cols, CV_32FC2);
  if (trace) logger_->trace("Split into polarizations");
  // One pass: (re0, im0, re1, im1) per sample goes to polarisation 0 and 1.
  static_assert(sizeof(Complex) == sizeof(uint64_t));
  const auto* src = reinterpret_cast<const uint64_t*>(block.samples.data());
  forEachGroup([&](ChannelGroup& g) {
    for (int c = g.first; c < g.first + g.count; ++c) {
      auto* p0 = rawSplitBlock[0].ptr<uint64_t>(c);
      auto* p1 = rawSplitBlock[1].ptr<uint64_t>(c);
      const uint64_t* s = src + static_cast<size_t>(c) * static_cast<size_t>(cols) * 2;
      for (int t = 0; t < cols; ++t) {
        p0[t] = s[2 * t];
        p1[t] = s[2 * t + 1];
      }
    }
  });
}

void GuppiToSpectrum::appendSamples(int64_t& samplePos, int64_t n) {
  if (n < 0 || n > fftSampNeeded || samplePos < 0 || samplePos + n > rawSplitBlock[0].cols) {
    throw std::runtime_error(fmt::format("appendSamples: {} samples at {} do not fit (row needs {}, block has {})", n,
                                         samplePos, fftSampNeeded, rawSplitBlock[0].cols));
  }
  if (n > 0) {
    for (int p = 0; p < 2; ++p) {
      for (int c = 0; c < rawSplitBlock[p].rows; ++c) {
        std::memcpy(fftInput[p].ptr<Complex>(c) + fftSamp, rawSplitBlock[p].ptr<Complex>(c) + samplePos,
                    static_cast<size_t>(n) * sizeof(Complex));
      }
    }
  }
  fftSamp += n;
  fftSampNeeded -= n;
  samplePos += n;
}

void GuppiToSpectrum::addZeros(int64_t n) {
  if (fftSamp + n > nfft) throw std::runtime_error(fmt::format("fftSamp + numZeros > nfft! {} + {} > {}", fftSamp, n, nfft));
  if (n < 0) throw std::runtime_error(fmt::format("addZeros: negative count {}", n));
  for (auto& m : fftInput) {
    for (int c = 0; c < m.rows; ++c) {
      std::memset(static_cast<void*>(m.ptr<Complex>(c) + fftSamp), 0, static_cast<size_t>(n) * sizeof(Complex));
    }
  }
  fftSamp += n;
  fftSampNeeded -= n;
}

void GuppiToSpectrum::computeSpectrum(int64_t& samplePos, bool& done) {
  const int64_t needed = fftSampNeeded;
  if (needed > 0 && (samplePos < 0 || samplePos + needed > rawSplitBlock[0].cols ||
                     rawSplitBlock[0].rows != numChannels)) {
    throw std::runtime_error(fmt::format("computeSpectrum: {} samples at {} are not in the block ({} samples)", needed,
                                         samplePos, rawSplitBlock[0].cols));
  }
  const bool trace = trace_enabled(*logger_);
  if (trace) logger_->trace("stokesIFlat shape: {} x {} {}", 1, numChannels * nfft, 1);
  // Plans are built here, before any worker runs; each group's channels then
  // go through the same arithmetic as on a single thread.
  for (auto& g : groups_) g.active = g.plan.get(g.key);
  forEachGroup([&](ChannelGroup& g) { transformGroup(g, samplePos); });
  if (trace) logger_->trace("specRow shape: {} x {} {}", 1, numChannels * nfft, 1);

  currentRow += 1;
  samplePos += needed;
  fftSamp = nfft / 2;
  fftSampNeeded = nfft / 2;
  done = currentRow == batchRows;
  if (done) currentRow = 0;
}

// OpenCV's pool rather than threads of our own: nothing to start or join, the
// calling thread takes part, a nested or concurrent call still completes (at
// worst one group after another), and it returns only when every group is done.
void GuppiToSpectrum::forEachGroup(const std::function<void(ChannelGroup&)>& fn) {
  if (groups_.size() == 1) {
    fn(groups_.front());
    return;
  }
  const int count = static_cast<int>(groups_.size());
  cv::parallel_for_(
      cv::Range(0, count),
      [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) fn(groups_[static_cast<size_t>(k)]);
      },
      count);
}

// Window, transform and store both polarisations of one group's channels; it
// touches only those channels' rows and columns.
void GuppiToSpectrum::transformGroup(ChannelGroup& group, int64_t samplePos) {
  for (int p = 0; p < 2; ++p) {
    windowRows(p, samplePos, group.first, group.count);
    applyPlan(*group.active, group.in, &group.out);
    keepComplexRows(p, group.first, group.count);
  }
}

// For channels [first, first + count): windowed_ := (the row's samples:
// fftInput's first fftSamp, then the block's from samplePos) x window.
// fftInput then keeps the row's last nfft / 2 samples, unwindowed, to start
// the next row.
void GuppiToSpectrum::windowRows(int pol, int64_t samplePos, int first, int count) {
  const int n = static_cast<int>(nfft);
  const int half = n / 2;
  const int have = static_cast<int>(fftSamp);
  const int kept = std::max(have, half); // row columns [half, kept) come from fftInput
  const auto* w = window.ptr<float>(0);
  for (int c = first; c < first + count; ++c) {
    auto* in = fftInput[pol].ptr<Complex>(c);
    const Complex* raw = have < n ? rawSplitBlock[pol].ptr<Complex>(c) + samplePos : nullptr;
    auto* out = windowed_.ptr<float>(c);
    const auto* old = reinterpret_cast<const float*>(in);
    for (int i = 0; i < 2 * have; ++i) out[i] = old[i] * w[i];
    if (raw) {
      const auto* fresh = reinterpret_cast<const float*>(raw);
      float* o = out + 2 * have;
      const float* wf = w + 2 * have;
      for (int i = 0; i < 2 * (n - have); ++i) o[i] = fresh[i] * wf[i];
    }
    std::memmove(in, in + half, static_cast<size_t>(kept - half) * sizeof(Complex));
    if (raw) std::memcpy(in + (kept - half), raw + (kept - have), static_cast<size_t>(n - kept) * sizeof(Complex));
  }
}

// Copies the row's spectra of channels [first, first + count), zero frequency
// moved to the middle and channels in frequency order, into iqRows[pol], and
// sums their power into stokesI; after the second polarisation each channel's
// power goes on into the dB row.
void GuppiToSpectrum::keepComplexRows(int pol, int first, int count) {
  const int channels = static_cast<int>(numChannels);
  const int n = static_cast<int>(nfft);
  const int half = n / 2;
  auto* row = iqRows[pol].ptr<Complex>(static_cast<int>(currentRow));
  for (int c = first; c < first + count; ++c) {
    const auto* src = fftOut.ptr<Complex>(c);
    auto* power = stokesI.ptr<float>(c);
    const size_t chunk = static_cast<size_t>(ascending ? c : channels - 1 - c) * static_cast<size_t>(n);
    Complex* dst = row + chunk;
    std::memcpy(dst, src + half, static_cast<size_t>(n - half) * sizeof(Complex));
    std::memcpy(dst + (n - half), src, static_cast<size_t>(half) * sizeof(Complex));
    const auto* f = reinterpret_cast<const float*>(src);
    if (pol == 0) {
      for (int i = 0; i < n; ++i) power[i] = f[2 * i] * f[2 * i] + f[2 * i + 1] * f[2 * i + 1];
    } else {
      for (int i = 0; i < n; ++i) power[i] += f[2 * i] * f[2 * i] + f[2 * i + 1] * f[2 * i + 1];
      storeSpectrumChannel(c, spectrumBatch.ptr<float>(static_cast<int>(currentRow)) + chunk);
    }
  }
}

// dst[k] := ln(stokesI[c][(k + nfft / 2) % nfft] + 1e-10) * 10 / ln 10, in
// pieces small enough to stay in the first-level cache between the passes.
void GuppiToSpectrum::storeSpectrumChannel(int c, float* dst) {
  const int n = static_cast<int>(nfft);
  const int half = n / 2;
  const auto* src = stokesI.ptr<float>(c);
  constexpr int kPiece = 2048;
  for (int start = 0; start < n; start += kPiece) {
    const int end = std::min(n, start + kPiece);
    // Output k takes bin k + half for k < n - half, else bin k - (n - half).
    const int split = std::clamp(n - half, start, end);
    for (int k = start; k < split; ++k) dst[k] = src[k + half] + kPowerFloor;
    for (int k = split; k < end; ++k) dst[k] = src[k - (n - half)] + kPowerFloor;
    cv::hal::log32f(dst + start, dst + start, end - start);
    for (int k = start; k < end; ++k) dst[k] *= kDbPerNeper;
  }
}
