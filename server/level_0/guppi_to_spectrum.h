#pragma once
// Turns GUPPI blocks into batches of spectrum rows: per coarse channel, rows of
// nfft samples overlapping by half, Hann-windowed, transformed, the powers of
// both polarisations summed (Stokes I) in dB, channels laid side by side in
// frequency order. The complex spectra of each polarisation are kept for IQ tiles.

#include "common/prec_time.h"
#include "server/level_0/dft.h"
#include "server/level_0/guppi_header.h"

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace spdlog { class logger; }
class GuppiBlock;

class GuppiToSpectrum {
 public:
  // nfft even and >= 2; rows advance by nfft / 2 samples. rowDuration (s),
  // lowFreq (Hz of column 0) and bandwidth (Hz of all columns) are the driver's.
  // computeSpectrum spreads its work (a row's two transforms per channel) over
  // OpenCV's thread pool and returns when all of it is done; every
  // output is the same bit for bit however it is split. stripes 0: as many parts
  // as OpenCV's thread count and the row size make worthwhile; 1: all of it on
  // the calling thread; n: n parts (at most one per transform). keepIq false
  // leaves iqRows empty (no IQ tiles to feed).
  GuppiToSpectrum(int64_t nfft, int64_t overlap, int64_t numChannels, int64_t batchRows, bool ascending,
                  double rowDuration, double lowFreq, double bandwidth, std::shared_ptr<spdlog::logger> logger,
                  int stripes = 0, bool keepIq = true);
  ~GuppiToSpectrum();
  GuppiToSpectrum(const GuppiToSpectrum&) = delete;

  // For the memory plan: bytes held per channel (split block, kept halves,
  // powers, and the batch's dB, weight and, with keepIq, complex rows), and
  // besides them (the window, and for each of `threads` threads an FFT plan
  // and the powers of a channel row).
  static uint64_t bytesPerChannel(uint64_t nfft, uint64_t samplesPerBlock, uint64_t batchRows, bool keepIq);
  static uint64_t fixedBytes(uint64_t nfft, uint64_t threads);
  // The second buffer of dB rows takeBatch makes, per channel.
  static uint64_t dbBatchBytesPerChannel(uint64_t nfft, uint64_t batchRows);
  GuppiToSpectrum& operator=(const GuppiToSpectrum&) = delete;

  // Takes the next block (numChannels channels, 2 polarisations; other shapes throw)
  // and moves the batch's time origin onto its header. Rows read the block's
  // samples where they are: it must stay as it is while rows and appendSamples
  // take samples from it (until the driver moves on to the next block).
  void addBlock(const GuppiBlock& block);
  // Completes, transforms and stores one row from block samples at samplePos
  // (advanced by the samples taken); done is true when the row ended a batch.
  void computeSpectrum(int64_t& samplePos, bool& done);
  // Other work run on the pool among the rows' transforms (the placement of
  // the batch before, say): run(i) for every i in [0, count), in any order and
  // on any thread; it must not touch the converter.
  struct SideTasks {
    size_t count = 0;
    std::function<void(size_t)> run;
  };
  // The same for `count` rows at once (1 <= count <= rowsAvailable(samplePos)),
  // with the same results as `count` calls; done refers to the last row. With
  // `side`, its tasks run in the first of the pool loops, done when this returns.
  void computeSpectrumRows(int64_t& samplePos, int64_t count, bool& done, const SideTasks* side = nullptr);
  // Hands over the complete batch's dB rows (batchRows x (numChannels x nfft)
  // CV_32F) and goes on with a second buffer, so the rows can be placed while
  // the next batch is transformed; the two buffers take turns. The returned
  // rows stay as they are until the next call.
  cv::Mat takeBatch();
  // Rows computeSpectrumRows can take from samplePos: as far as the block's
  // samples reach, up to the end of the batch.
  int64_t rowsAvailable(int64_t samplePos) const;
  // Adds n block samples at samplePos to the row being assembled.
  void appendSamples(int64_t& samplePos, int64_t n);
  // Adds n zero samples (a time gap) to the row being assembled.
  void addZeros(int64_t n);
  // Starts a fresh row sequence: the next row takes nfft new samples.
  void resetBatch();
  // Time of the batch's first sample.
  PrecTime getStartTime() const;

  // What the stage driver needs beyond the above.
  // addBlock for a block of reader file `fileIndex`.
  void addBlock(const GuppiBlock& block, int64_t fileIndex);
  // The batch begins at sample `startSample` of the block `blockHeader` heads
  // (reader file `fileIndex`).
  void startBatchAt(const GuppiHeader& blockHeader, int64_t fileIndex, int64_t startSample = 0);
  // The first n samples of the current block are left out of the batch.
  void skipBlockSamples(int64_t n) { batchStartSample += n; }
  // After a complete batch the next begins half a row before samplePos.
  void nextBatchAt(int64_t samplePos) { batchStartSample = samplePos - overlap; }
  // The state at `sample` of the current block with no batch row done and
  // `retained` samples (0 or nfft / 2) of the row kept from just before it.
  void resumeAt(int64_t sample, int64_t retained);
  // The batch's first n rows: dB, and per polarisation the complex spectra
  // (views into the batch).
  cv::Mat batchSpectrumRows(int64_t n) const;
  std::vector<cv::Mat> batchIqRows(int64_t n) const;
  // Copies recorded rows into the batch's first rows; throws when they do not fit.
  void restoreBatchRows(const cv::Mat& spectrum, const std::vector<cv::Mat>& iq);

  int64_t rowsInBatch() const { return currentRow; }
  int64_t samplesHeld() const { return fftSamp; }
  int64_t samplesNeeded() const { return fftSampNeeded; }
  int64_t batchStart() const { return batchStartSample; }
  int64_t blockFile() const { return blockFileIndex; }
  const GuppiHeader& blockHeader() const { return header; }

  // The current block's samples, read where the block holds them (channel,
  // then time, then polarisation): the block must stay unchanged until the
  // next addBlock; samples are read from it only while rows take them.
  const std::complex<float>* blockSamples = nullptr;
  // Or, for a block the reader left as 8-bit bytes, those bytes (I, Q each;
  // Q, I with blockSwapIq) in the same order.
  const int8_t* blockBytes = nullptr;
  bool blockSwapIq = false;
  int64_t blockChannels = 0;
  int64_t blockCols = 0; // samples per channel and polarisation
  // 1 x nfft CV_32FC2 periodic Hann, (w, w); every channel row uses it.
  cv::Mat window;
  // Per polarisation numChannels x nfft CV_32FC2: the first fftSamp columns are
  // the unwindowed samples of the row being assembled.
  std::array<cv::Mat, 2> fftInput;
  // batchRows x (numChannels * nfft) CV_32F dB, columns ascending in frequency.
  cv::Mat spectrumBatch;
  // batchRows x (numChannels * nfft) CV_32FC2 per polarisation, same column order.
  std::array<cv::Mat, 2> iqRows;
  cv::Mat batchWeights; // batchRows x (numChannels * nfft) CV_8U, all 255

  int64_t currentRow = 0;    // next row within the batch
  int64_t fftSamp = 0;       // samples already in the row being assembled
  int64_t fftSampNeeded = 0; // samples still needed; fftSamp + fftSampNeeded == nfft
  int64_t blockFileIndex = 0;
  GuppiHeader header;        // of the last block handed over
  // Offset of the batch's first sample from the first sample of `header`'s block.
  int64_t batchStartSample = 0;
  double rowDuration = 0.0;
  double lowFreq = 0.0;
  double bandwidth = 0.0;
  int64_t nfft = 0;
  int64_t overlap = 0;
  int64_t fft_step = 0; // nfft - overlap
  int64_t numChannels = 0;
  int64_t batchRows = 0;
  bool ascending = true;
  int64_t numPols = 2;

 private:
  // Runs fn(first, end) over `parts` parts of [0, count) on the pool, or on the
  // calling thread when there is one part; returns when every part is done.
  void forEachPart(int count, int parts, const std::function<void(int, int)>& fn, const SideTasks* side = nullptr);
  // Windows, transforms and keeps one polarisation of one channel in the
  // batch row currentRow + k; the second of a channel's two to finish also
  // writes its dB row.
  // With tailCount > 0, once row k is windowed it also keeps that unit's row
  // tail (see keepUnitTail) for a call of tailCount rows.
  void transformChannel(FftPlan& plan, int c, int pol, int k, int64_t samplePos, int64_t tailCount = 0);
  // Both polarisations of channel c in row currentRow + k and its dB row, with
  // power scratch of nfft floats per polarisation; the last of the channel's
  // rows to be windowed keeps its tail for a call of tailCount rows.
  void transformChannelRow(FftPlan& plan, int c, int k, int64_t samplePos, int64_t tailCount, float* power0,
                           float* power1);
  // The plan's output into the IQ row and its power into `power`.
  void keepTransform(const FftPlan& plan, int c, int pol, int row, float* power);
  // Row k of the samples from the row being assembled on: the fftSamp held
  // ones, then the block's from samplePos, x the window.
  void windowRow(std::complex<float>* out, int pol, int c, int k, int64_t samplePos);
  // fftInput of polarisation p and channel c keeps the last half of row
  // count - 1, unwindowed.
  void keepUnitTail(int p, int c, int64_t count, int64_t samplePos);
  void storeSpectrumChannel(const float* p0, const float* p1, float* dst);
  // n samples of polarisation pol and channel c from block sample t on, as
  // complex floats, into out (2n floats); with w, times w (2n floats).
  void takeSamples(int pol, int c, int64_t t, int64_t n, const float* w, float* out) const;
  int partsFor(int64_t transforms) const;

  int stripes_ = 1;
  int requestedStripes_ = 0;
  bool keepIq_ = true;
  std::unique_ptr<FftPlanSet> plans_;
  // Per polarisation numChannels x nfft CV_32F: the row's power, unshifted.
  std::array<cv::Mat, 2> power_;
  cv::Mat otherBatch_; // the other dB buffer of takeBatch, made on its first call
  // Per channel: polarisations of the current row not transformed yet, or in
  // a call of several rows per pass, rows not windowed yet.
  std::unique_ptr<std::atomic<int>[]> pending_;
  std::shared_ptr<spdlog::logger> logger_;
};
