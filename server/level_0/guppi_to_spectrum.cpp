#include "server/level_0/guppi_to_spectrum.h"

#include "server/level_0/guppi_block.h"
#include "common/pool_loop.h"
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
// Automatic parts: several per pool thread, so that a core busy with other
// work holds back one small part rather than a share of the row, and none
// smaller than kMinPartCells complex bins (~10 us of work per row).
constexpr int64_t kPartsPerThread = 4;
constexpr int64_t kMinPartCells = 4096;
// A row in two parts waits for a pool thread to wake (~0.1 ms) before its
// second half starts; that pays off only for rows of this many bins or more.
constexpr int64_t kMinTwoPartCells = 32768;
// Samples appended from one block at once, over every channel and polarisation,
// from which they are taken on the pool: fewer cost less than waking it.
constexpr int64_t kMinPoolAppend = int64_t{1} << 17;

int to_int(int64_t v, const char* what) {
  if (v <= 0 || v > INT_MAX) throw std::runtime_error(fmt::format("GuppiToSpectrum: invalid {} {}", what, v));
  return static_cast<int>(v);
}

}  // namespace

GuppiToSpectrum::GuppiToSpectrum(int64_t nfft_, int64_t overlap_, int64_t numChannels_, int64_t batchRows_,
                                 bool ascending_, double rowDuration_, double lowFreq_, double bandwidth_,
                                 std::shared_ptr<spdlog::logger> logger, int stripes, bool keepIq)
    : rowDuration(rowDuration_),
      lowFreq(lowFreq_),
      bandwidth(bandwidth_),
      nfft(nfft_),
      overlap(overlap_),
      fft_step(nfft_ - overlap_),
      numChannels(numChannels_),
      batchRows(batchRows_),
      ascending(ascending_),
      requestedStripes_(stripes),
      keepIq_(keepIq),
      logger_(std::move(logger)) {
  // Rows keep their last nfft / 2 samples and take nfft / 2 new ones: that
  // needs an even length, and nfft 0 would make rows that consume nothing.
  if (nfft < 2 || nfft % 2 != 0) throw std::runtime_error(fmt::format("GuppiToSpectrum: invalid nfft {}", nfft));
  if (stripes < 0) throw std::runtime_error(fmt::format("GuppiToSpectrum: invalid stripe count {}", stripes));
  const int n = to_int(nfft, "nfft");
  const int channels = to_int(numChannels, "channel count");
  const int rows = to_int(batchRows, "batch row count");
  const int columns = to_int(numChannels * nfft, "row width");

  window = make_window(n, 1, WINDOW_HANN, false);
  for (auto& m : fftInput) m = cv::Mat::zeros(channels, n, CV_32FC2);
  for (auto& m : power_) m = cv::Mat::zeros(channels, n, CV_32F);
  spectrumBatch = cv::Mat::zeros(rows, columns, CV_32F);
  if (keepIq_) {
    for (auto& m : iqRows) m = cv::Mat::zeros(rows, columns, CV_32FC2);
  }
  batchWeights = cv::Mat(rows, columns, CV_8U, cv::Scalar(255));
  pending_ = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(channels));
  stripes_ = partsFor(2 * static_cast<int64_t>(channels));
  plans_ = std::make_unique<FftPlanSet>(n);
  // The first plan is made here, so planning time and planning errors belong
  // to the set-up rather than to the first row.
  { const auto first = plans_->borrow(); }
  resetBatch();
}

GuppiToSpectrum::~GuppiToSpectrum() = default;

uint64_t GuppiToSpectrum::bytesPerChannel(uint64_t nfft, uint64_t samplesPerBlock, uint64_t batchRows,
                                          bool keepIq) {
  const uint64_t pols = 2;
  const uint64_t split = pols * samplesPerBlock * sizeof(Complex);
  const uint64_t kept = pols * nfft * sizeof(Complex);
  const uint64_t power = pols * nfft * sizeof(float);
  const uint64_t batch = dbBatchBytesPerChannel(nfft, batchRows) + batchRows * nfft * ((keepIq ? pols * sizeof(Complex) : 0) + 1);
  return split + kept + power + batch + sizeof(std::atomic<int>);
}

uint64_t GuppiToSpectrum::dbBatchBytesPerChannel(uint64_t nfft, uint64_t batchRows) {
  return batchRows * nfft * sizeof(float);
}

uint64_t GuppiToSpectrum::fixedBytes(uint64_t nfft, uint64_t threads) {
  return nfft * sizeof(Complex) + threads * (FftPlan::bytes(nfft) + 2 * nfft * sizeof(float));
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
  const int64_t values = shape[0] * shape[1] * shape[2];
  if (block.raw8.empty() ? static_cast<int64_t>(block.samples.size()) != values
                         : static_cast<int64_t>(block.raw8.size()) != 2 * values) {
    throw std::runtime_error(fmt::format("Block holds {} samples, its shape {}x{}x{} needs {}",
                                         block.raw8.empty() ? block.samples.size() : block.raw8.size() / 2, shape[0],
                                         shape[1], shape[2], values));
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

  if (trace) {
    logger_->trace("Taking block {} x {} x 2 of {} samples", shape[0], shape[1], block.samples.size());
  }
  // Rows read the block where it is: no copy of its samples per polarisation.
  blockSamples = block.raw8.empty() ? block.samples.data() : nullptr;
  blockBytes = block.raw8.empty() ? nullptr : reinterpret_cast<const int8_t*>(block.raw8.data());
  blockSwapIq = block.raw8SwapIq;
  blockChannels = shape[0];
  blockCols = shape[1];
}

namespace {

// out[j] = in(j) (x w[j]) for the 2n values of n complex samples of one
// polarisation: sample i's I and Q are in[4i + re] and in[4i + 1 - re] (the
// block holds both polarisations of a sample side by side). 8-bit values
// become floats exactly, so the products are the unpacked samples' bits.
template <class T>
void take_values(const T* in, int re, int64_t n, const float* w, float* out) {
  const int im = 1 - re;
  if (w) {
    for (int64_t i = 0; i < n; ++i) {
      out[2 * i] = static_cast<float>(in[4 * i + re]) * w[2 * i];
      out[2 * i + 1] = static_cast<float>(in[4 * i + im]) * w[2 * i + 1];
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      out[2 * i] = static_cast<float>(in[4 * i + re]);
      out[2 * i + 1] = static_cast<float>(in[4 * i + im]);
    }
  }
}

}  // namespace

void GuppiToSpectrum::takeSamples(int pol, int c, int64_t t, int64_t n, const float* w, float* out) const {
  const size_t at = (static_cast<size_t>(c) * static_cast<size_t>(blockCols) + static_cast<size_t>(t)) * 2 +
                    static_cast<size_t>(pol);
  if (blockBytes) {
    take_values(blockBytes + 2 * at, blockSwapIq ? 1 : 0, n, w, out);
  } else {
    take_values(reinterpret_cast<const float*>(blockSamples + at), 0, n, w, out);
  }
}

void GuppiToSpectrum::appendSamples(int64_t& samplePos, int64_t n) {
  if (n < 0 || n > fftSampNeeded || samplePos < 0 || samplePos + n > blockCols) {
    throw std::runtime_error(fmt::format("appendSamples: {} samples at {} do not fit (row needs {}, block has {})", n,
                                         samplePos, fftSampNeeded, blockCols));
  }
  if (n > 0) {
    // At a high nfft most samples come this way, block by block, between rows:
    // on the job thread alone they held the pool back.
    const int units = 2 * static_cast<int>(blockChannels);
    const int parts = n * units >= kMinPoolAppend ? std::min(units, cv::getNumThreads()) : 1;
    const int64_t at = samplePos;
    forEachPart(units, parts, [&](int first, int end) {
      for (int u = first; u < end; ++u) {
        const int p = u % 2;
        const int c = u / 2;
        takeSamples(p, c, at, n, nullptr, reinterpret_cast<float*>(fftInput[p].ptr<Complex>(c) + fftSamp));
      }
    });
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

void GuppiToSpectrum::computeSpectrum(int64_t& samplePos, bool& done) { computeSpectrumRows(samplePos, 1, done); }

int64_t GuppiToSpectrum::rowsAvailable(int64_t samplePos) const {
  const int64_t cols = blockCols;
  if (fftSampNeeded > 0 && (samplePos < 0 || samplePos + fftSampNeeded > cols)) return 0;
  // Every row after the first takes nfft / 2 new samples.
  const int64_t more = fftSampNeeded > 0 ? (cols - samplePos - fftSampNeeded) / (nfft / 2) : 0;
  return std::min(1 + more, batchRows - currentRow);
}

int GuppiToSpectrum::partsFor(int64_t transforms) const {
  if (requestedStripes_ > 0) return static_cast<int>(std::min<int64_t>(requestedStripes_, transforms));
  const int64_t cells = transforms * nfft;
  int64_t parts = std::min({transforms, kPartsPerThread * cv::getNumThreads(), cells / kMinPartCells});
  if (parts == 2 && cells < kMinTwoPartCells) parts = 1;
  return static_cast<int>(std::max<int64_t>(parts, 1));
}

cv::Mat GuppiToSpectrum::takeBatch() {
  if (otherBatch_.empty()) otherBatch_.create(spectrumBatch.rows, spectrumBatch.cols, CV_32F);
  cv::swap(spectrumBatch, otherBatch_);
  return otherBatch_;
}

void GuppiToSpectrum::computeSpectrumRows(int64_t& samplePos, int64_t count, bool& done, const SideTasks* side) {
  const int64_t needed = fftSampNeeded;
  if (count < 1 || count > batchRows - currentRow ||
      ((needed > 0 || count > 1) && (samplePos < 0 || blockChannels != numChannels || rowsAvailable(samplePos) < count))) {
    throw std::runtime_error(fmt::format("computeSpectrum: {} rows of {} samples at {} are not in the block ({} samples)",
                                         count, needed, samplePos, blockCols));
  }
  const bool trace = trace_enabled(*logger_);
  if (trace) logger_->trace("stokesIFlat shape: {} x {} {}", count, numChannels * nfft, 1);
  const int channels = static_cast<int>(numChannels);
  const int n = static_cast<int>(nfft);
  const int64_t rowTransforms = 2 * static_cast<int64_t>(channels);
  const int64_t units = count * channels;
  const int unitParts = partsFor(2 * units);
  if (count == 1 || units < unitParts) {
    // Too few channel rows to give every part one: each part takes single
    // transforms, row after row (one pass over the pool per row).
    for (int64_t k = 0; k < count; ++k) {
      for (int c = 0; c < channels; ++c) pending_[static_cast<size_t>(c)].store(2, std::memory_order_relaxed);
      const int parts = std::min(stripes_, static_cast<int>(rowTransforms));
      // Transform u is polarisation u % 2 of channel u / 2: a part holds both of
      // most of its channels.
      // The last row's loop also keeps each unit's tail once that unit is
      // windowed, instead of one thread moving them all after the loop.
      const int64_t tail = k + 1 == count ? count : 0;
      forEachPart(static_cast<int>(rowTransforms), parts, [&](int first, int end) {
        auto plan = plans_->borrow();
        for (int u = first; u < end; ++u) transformChannel(*plan, u / 2, u % 2, static_cast<int>(k), samplePos, tail);
      }, k == 0 ? side : nullptr);
    }
  } else {
    // Unit j is channel j % channels of row j / channels, both polarisations
    // and its dB row: one pass over the pool for all the rows. A channel's
    // tail is kept by whichever part windows its last row.
    for (int c = 0; c < channels; ++c) {
      pending_[static_cast<size_t>(c)].store(static_cast<int>(count), std::memory_order_relaxed);
    }
    forEachPart(static_cast<int>(units), unitParts, [&](int first, int end) {
      auto plan = plans_->borrow();
      std::vector<float> power(2 * static_cast<size_t>(n));
      for (int j = first; j < end; ++j) {
        transformChannelRow(*plan, j % channels, j / channels, samplePos, count, power.data(), power.data() + n);
      }
    }, side);
  }
  if (trace) logger_->trace("specRow shape: {} x {} {}", count, numChannels * nfft, 1);

  currentRow += count;
  samplePos += needed + (count - 1) * (nfft / 2);
  fftSamp = nfft / 2;
  fftSampNeeded = nfft / 2;
  done = currentRow == batchRows;
  if (done) currentRow = 0;
}

// OpenCV's pool rather than threads of our own: nothing to start or join, the
// calling thread takes part, a nested or concurrent call still completes (at
// worst one part after another), and it returns only when every part is done.
void GuppiToSpectrum::forEachPart(int count, int parts, const std::function<void(int, int)>& fn,
                                  const SideTasks* side) {
  parts = std::max(1, std::min(parts, count));
  const size_t extra = side ? side->count : 0;
  if (parts <= 1 && extra == 0) {
    fn(0, count);
    return;
  }
  // Items [0, parts) are the rows' parts, the rest the side tasks: one loop,
  // so that each kind fills the gaps the other leaves. Each stripe takes the
  // next item until none is left, parts first: the pool splits its range
  // among the threads as they come, and the caller, first to come, would
  // otherwise work the row's parts one after another while the others take
  // the side tasks.
  const int stripes = parts + static_cast<int>(extra);
  std::atomic<int> next{0};
  pool_for(
      cv::Range(0, stripes),
      [&](const cv::Range&) {
        for (int k = next.fetch_add(1, std::memory_order_relaxed); k < stripes;
             k = next.fetch_add(1, std::memory_order_relaxed)) {
          if (k >= parts) {
            side->run(static_cast<size_t>(k - parts));
            continue;
          }
          const int first = static_cast<int>(static_cast<int64_t>(k) * count / parts);
          const int end = static_cast<int>(static_cast<int64_t>(k + 1) * count / parts);
          if (first < end) fn(first, end);
        }
      },
      stripes);
}

// One channel's polarisation: window into the plan's input, transform, then the
// spectrum (zero frequency moved to the middle, channels in frequency order)
// into iqRows[pol] and its power into power_[pol]. Touches only that channel's
// rows and columns, so transforms run in any order and on any thread.
void GuppiToSpectrum::transformChannel(FftPlan& plan, int c, int pol, int k, int64_t samplePos, int64_t tailCount) {
  const int channels = static_cast<int>(numChannels);
  const int n = static_cast<int>(nfft);
  const int row = static_cast<int>(currentRow) + k;
  windowRow(plan.input(), pol, c, k, samplePos);
  // Earlier rows are done and this unit's input is read: its tail may replace it.
  if (tailCount > 0) keepUnitTail(pol, c, tailCount, samplePos);
  plan.execute();
  keepTransform(plan, c, pol, row, power_[pol].ptr<float>(c));
  // The other polarisation's power is visible to whichever finishes second.
  if (pending_[static_cast<size_t>(c)].fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const size_t chunk = static_cast<size_t>(ascending ? c : channels - 1 - c) * static_cast<size_t>(n);
    storeSpectrumChannel(power_[0].ptr<float>(c), power_[1].ptr<float>(c), spectrumBatch.ptr<float>(row) + chunk);
  }
}

void GuppiToSpectrum::transformChannelRow(FftPlan& plan, int c, int k, int64_t samplePos, int64_t tailCount,
                                          float* power0, float* power1) {
  const int channels = static_cast<int>(numChannels);
  const int n = static_cast<int>(nfft);
  const int row = static_cast<int>(currentRow) + k;
  for (int pol = 0; pol < 2; ++pol) {
    windowRow(plan.input(), pol, c, k, samplePos);
    // Every row of the channel is windowed once the last one is: the
    // channel's tail may replace its input.
    if (pol == 1 && pending_[static_cast<size_t>(c)].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      keepUnitTail(0, c, tailCount, samplePos);
      keepUnitTail(1, c, tailCount, samplePos);
    }
    plan.execute();
    keepTransform(plan, c, pol, row, pol == 0 ? power0 : power1);
  }
  const size_t chunk = static_cast<size_t>(ascending ? c : channels - 1 - c) * static_cast<size_t>(n);
  storeSpectrumChannel(power0, power1, spectrumBatch.ptr<float>(row) + chunk);
}

// The spectrum (zero frequency moved to the middle, channels in frequency
// order) into iqRows[pol] and its power, unshifted, into `power`.
void GuppiToSpectrum::keepTransform(const FftPlan& plan, int c, int pol, int row, float* power) {
  const int channels = static_cast<int>(numChannels);
  const int n = static_cast<int>(nfft);
  const int half = n / 2;
  const Complex* src = plan.output();
  if (keepIq_) {
    const size_t chunk = static_cast<size_t>(ascending ? c : channels - 1 - c) * static_cast<size_t>(n);
    Complex* dst = iqRows[pol].ptr<Complex>(row) + chunk;
    std::memcpy(dst, src + half, static_cast<size_t>(n - half) * sizeof(Complex));
    std::memcpy(dst + (n - half), src, static_cast<size_t>(half) * sizeof(Complex));
  }
  const auto* f = reinterpret_cast<const float*>(src);
  for (int i = 0; i < n; ++i) power[i] = f[2 * i] * f[2 * i] + f[2 * i + 1] * f[2 * i + 1];
}

// out := samples [k x nfft / 2, k x nfft / 2 + nfft) of the stream that
// continues fftInput's first fftSamp with the block's from samplePos, x window.
// Reads only: the rows of one call run in any order.
void GuppiToSpectrum::windowRow(Complex* outRow, int pol, int c, int k, int64_t samplePos) {
  const int n = static_cast<int>(nfft);
  const int have = static_cast<int>(fftSamp);
  const int start = k * (n / 2);
  const int held = std::clamp(have - start, 0, n); // row columns [0, held) come from fftInput
  const auto* w = window.ptr<float>(0);
  auto* out = reinterpret_cast<float*>(outRow);
  const auto* old = reinterpret_cast<const float*>(fftInput[pol].ptr<Complex>(c) + std::min(start, have));
  for (int i = 0; i < 2 * held; ++i) out[i] = old[i] * w[i];
  if (held < n) {
    takeSamples(pol, c, samplePos + (start + held - have), n - held, w + 2 * held, out + 2 * held);
  }
}

void GuppiToSpectrum::keepUnitTail(int p, int c, int64_t count, int64_t samplePos) {
  const int half = static_cast<int>(nfft / 2);
  const int have = static_cast<int>(fftSamp);
  const int start = static_cast<int>(count) * half;
  const int held = std::clamp(have - start, 0, half);
  Complex* in = fftInput[p].ptr<Complex>(c);
  std::memmove(in, in + std::min(start, have), static_cast<size_t>(held) * sizeof(Complex));
  if (held < half) {
    takeSamples(p, c, samplePos + (start + held - have), half - held, nullptr, reinterpret_cast<float*>(in + held));
  }
}

// dst[k] := ln(p0[(k + nfft / 2) % nfft] + p1[...] + 1e-10) * 10 / ln 10, in
// pieces small enough to stay in the first-level cache between the passes.
void GuppiToSpectrum::storeSpectrumChannel(const float* p0, const float* p1, float* dst) {
  const int n = static_cast<int>(nfft);
  const int half = n / 2;
  constexpr int kPiece = 2048;
  for (int start = 0; start < n; start += kPiece) {
    const int end = std::min(n, start + kPiece);
    // Output k takes bin k + half for k < n - half, else bin k - (n - half).
    const int split = std::clamp(n - half, start, end);
    for (int k = start; k < split; ++k) dst[k] = p0[k + half] + p1[k + half] + kPowerFloor;
    for (int k = split; k < end; ++k) dst[k] = p0[k - (n - half)] + p1[k - (n - half)] + kPowerFloor;
    cv::hal::log32f(dst + start, dst + start, end - start);
    for (int k = start; k < end; ++k) dst[k] *= kDbPerNeper;
  }
}

void GuppiToSpectrum::addBlock(const GuppiBlock& block, int64_t fileIndex) {
  addBlock(block);
  blockFileIndex = fileIndex;
}

void GuppiToSpectrum::startBatchAt(const GuppiHeader& blockHeader, int64_t fileIndex, int64_t startSample) {
  header = blockHeader;
  blockFileIndex = fileIndex;
  batchStartSample = startSample;
}

void GuppiToSpectrum::resumeAt(int64_t sample, int64_t retained) {
  resetBatch();
  if (retained > 0) {
    // The block's own samples just before `sample` are the half row kept.
    for (int p = 0; p < static_cast<int>(fftInput.size()); ++p) {
      for (int c = 0; c < static_cast<int>(blockChannels); ++c) {
        takeSamples(p, c, sample - retained, retained, nullptr, reinterpret_cast<float*>(fftInput[p].ptr<Complex>(c)));
      }
    }
    fftSamp = retained;
    fftSampNeeded = nfft - retained;
  }
  batchStartSample = sample - retained;
}

cv::Mat GuppiToSpectrum::batchSpectrumRows(int64_t n) const { return spectrumBatch.rowRange(0, static_cast<int>(n)); }

std::vector<cv::Mat> GuppiToSpectrum::batchIqRows(int64_t n) const {
  std::vector<cv::Mat> rows;
  for (const auto& m : iqRows) rows.push_back(m.rowRange(0, static_cast<int>(n)));
  return rows;
}

void GuppiToSpectrum::restoreBatchRows(const cv::Mat& spectrum, const std::vector<cv::Mat>& iq) {
  const int n = spectrum.rows;
  if (spectrum.cols != spectrumBatch.cols || n > spectrumBatch.rows) {
    throw std::runtime_error(fmt::format("Checkpoint rows of {} columns do not fit a batch of {}", spectrum.cols,
                                         spectrumBatch.cols));
  }
  spectrum.copyTo(spectrumBatch.rowRange(0, n));
  for (size_t p = 0; p < iq.size() && p < iqRows.size(); ++p) iq[p].copyTo(iqRows[p].rowRange(0, n));
}
