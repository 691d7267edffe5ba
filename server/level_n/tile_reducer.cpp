#include "server/level_n/tile_reducer.h"

#include "server/level_n/fragment_merge.h"
#include "server/level_n/inflated_sds.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>
#include <stdexcept>

namespace {

// ln(10) / 10, so that exp(dB * this) is 10^(dB/10): 20 dB gives exp(4.605) = 100.
constexpr double kLn10Over10 = 0.23025851974375852;
// The inverse factor, 10 / ln(10): power 100 has the logarithm 4.605, and 4.605 * 4.343 is 20 dB.
constexpr double kTenOverLn10 = 4.342944622039795;

// Memory of decoded images, kept for the next decode of the same size: a
// fresh block for every image, freed on whichever thread drops it, left the
// allocator holding tens of megabytes of freed blocks across its per-thread
// arenas while stage 3 decoded on every core.
class DecodedImageAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP)
          total = step[i];
        else
          step[i] = total;
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    u->size = total;
    if (data0) {
      u->data = u->origdata = static_cast<uchar*>(data0);
      u->flags |= cv::UMatData::USER_ALLOCATED;
      return u;
    }
    uchar* block = nullptr;
    {
      const std::lock_guard lock(mutex_);
      const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Block& b) { return b.size == total; });
      if (it != kept_.end()) {
        block = it->data;
        keptBytes_ -= it->size;
        kept_.erase(it);
      }
    }
    if (!block) block = static_cast<uchar*>(cv::fastMalloc(total));
    u->data = u->origdata = block;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      bool kept = false;
      {
        const std::lock_guard lock(mutex_);
        if (keptBytes_ + u->size <= kMaxKeptBytes) {
          kept_.push_back({u->origdata, u->size});
          keptBytes_ += u->size;
          kept = true;
        }
      }
      if (!kept) cv::fastFree(u->origdata);
      u->origdata = nullptr;
    }
    delete u;
  }

  void dropKept() {
    std::vector<Block> dropped;
    {
      const std::lock_guard lock(mutex_);
      dropped.swap(kept_);
      keptBytes_ = 0;
    }
    for (const Block& b : dropped) cv::fastFree(b.data);
  }

  // Made once and never destroyed: matrices it made may outlive every other object.
  static DecodedImageAllocator& instance() {
    static auto* allocator = new DecodedImageAllocator;
    return *allocator;
  }

 private:
  struct Block {
    uchar* data;
    size_t size;
  };
  static constexpr size_t kMaxKeptBytes = size_t{64} << 20;
  mutable std::mutex mutex_;
  mutable std::vector<Block> kept_;
  mutable size_t keptBytes_ = 0;
};

// Rows of a strip of elementwise work on a continuous rows x cols image:
// about 16 Ki pixels, so a strip's steps stay in cache instead of each
// running over the whole image, and a multiple of 64 pixels. OpenCV's vector
// loops run over a continuous image as one line and end in a tail of other
// code: with every strip but the last a whole number of vectors, only the
// image's last pixels take it, as in one call over the whole image, so the
// bits are the same.
int strip_rows(int cols) {
  int unit = 1;
  while ((static_cast<int64_t>(unit) * cols) % 64 != 0) ++unit;
  const int wanted = std::max(1, 16384 / std::max(cols, 1));
  return std::max(unit, wanted / unit * unit);
}

// Rows that repeat the row above them bit for bit (short collections leave
// most rows of a tile without data) give the same pixels again under work
// that treats each row alone. The helpers below number rows [first, first +
// source.size()) of `image` by run (source[r]: the run of row r; returns the
// number of runs), gather each run's first row into `gathered`, and spread a
// result row per run back to every row of its run.
int number_runs(const cv::Mat& image, int first, std::vector<int>& source) {
  const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
  int runs = 0;
  for (size_t r = 0; r < source.size(); ++r) {
    const int row = first + static_cast<int>(r);
    const bool repeat = r > 0 && std::memcmp(image.ptr(row), image.ptr(row - 1), rowBytes) == 0;
    source[r] = repeat ? source[r - 1] : runs++;
  }
  return runs;
}

void gather_runs(const cv::Mat& image, int first, const std::vector<int>& source, cv::Mat& gathered) {
  const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
  for (size_t r = 0; r < source.size(); ++r) {
    if (r == 0 || source[r] != source[r - 1]) {
      std::memcpy(gathered.ptr(source[r]), image.ptr(first + static_cast<int>(r)), rowBytes);
    }
  }
}

void spread_runs(const cv::Mat& results, const std::vector<int>& source, cv::Mat& out) {
  const size_t rowBytes = static_cast<size_t>(out.cols) * out.elemSize();
  for (size_t r = 0; r < source.size(); ++r) std::memcpy(out.ptr(static_cast<int>(r)), results.ptr(source[r]), rowBytes);
}

// Elementwise `work(in, out)` over a continuous image in strips. Where a strip
// has repeated rows, `work` runs once per run, on the runs' rows gathered
// with copies of the last up to a whole number of 64 pixels (so none takes
// the vector loops' tail). The image's last strip is worked as it is, tail
// and all.
template <class Work>
void work_in_strips(const cv::Mat& in, cv::Mat& out, cv::Mat& gatheredIn, cv::Mat& gatheredOut, Work&& work) {
  CV_Assert(in.isContinuous() && out.isContinuous() && in.size() == out.size());
  const int step = strip_rows(in.cols);
  std::vector<int> source;
  for (int first = 0; first < in.rows; first += step) {
    const cv::Range rows(first, std::min(in.rows, first + step));
    cv::Mat outRows = out.rowRange(rows);
    source.resize(static_cast<size_t>(rows.size()));
    const int runs = rows.end < in.rows ? number_runs(in, first, source) : rows.size();
    if (runs == rows.size()) {
      work(in.rowRange(rows), outRows);
      continue;
    }
    int padded = runs;
    while ((static_cast<int64_t>(padded) * in.cols) % 64 != 0) ++padded;
    gatheredIn.create(step, in.cols, in.type());
    gatheredOut.create(step, in.cols, out.type());
    gather_runs(in, first, source, gatheredIn);
    for (int k = runs; k < padded; ++k) gatheredIn.row(runs - 1).copyTo(gatheredIn.row(k));
    cv::Mat results = gatheredOut.rowRange(0, padded);
    work(gatheredIn.rowRange(0, padded), results);
    spread_runs(gatheredOut, source, outRows);
  }
}

// The area mean of each pair of columns of `src` into `dst` (half as wide).
// The resize works each row alone there: where at most half the rows are
// runs' first rows, only those are resized, gathered (which keeps the
// gathered images within the scratch the reducer is planned with).
void halve_columns(const cv::Mat& src, cv::Mat dst, cv::Mat& gatheredIn, cv::Mat& gatheredOut) {
  std::vector<int> source(static_cast<size_t>(src.rows));
  const int runs = number_runs(src, 0, source);
  if (runs > src.rows / 2) {
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
    return;
  }
  // Made for half the rows, so that they keep their memory from tile to tile.
  gatheredIn.create(src.rows / 2, src.cols, src.type());
  gatheredOut.create(src.rows / 2, dst.cols, dst.type());
  gather_runs(src, 0, source, gatheredIn);
  cv::Mat halved = gatheredOut.rowRange(0, runs);
  cv::resize(gatheredIn.rowRange(0, runs), halved, halved.size(), 0, 0, cv::INTER_AREA);
  spread_runs(gatheredOut, source, dst);
}

void decodePng(std::span<const uint8_t> png, const char* which, const std::string& what, cv::Mat& out) {
  if (png.empty()) throw std::runtime_error(fmt::format("Tile {} has no {} image", what, which));
  const cv::Mat buf(1, static_cast<int>(png.size()), CV_8U, const_cast<uint8_t*>(png.data()));
  // Emptied first, so that an image that does not decode leaves it empty.
  out.release();
  out.allocator = &DecodedImageAllocator::instance();
  out = cv::imdecode(buf, cv::IMREAD_GRAYSCALE, &out);
  if (out.empty()) throw std::runtime_error(fmt::format("Tile {} {} image does not decode", what, which));
}

}  // namespace

// The scratch is made by the first reduce, so that a reducer that only
// inflates holds no more than the decoded image.
TileReducer::TileReducer(int rows, int cols) : rows_(rows), cols_(cols) {}

void TileReducer::releaseKeptImages() { DecodedImageAllocator::instance().dropKept(); }

void TileReducer::takeImages(cv::Mat& mean8, cv::Mat& peak8) {
  std::swap(mean8, mean8_);
  std::swap(peak8, peak8_);
}

uint64_t TileReducer::scratchBytes(int rows, int cols) {
  const uint64_t pixels = static_cast<uint64_t>(std::max(rows, 0)) * static_cast<uint64_t>(std::max(cols, 0));
  // linear_, the two 8-bit results, two masks, the decoded image; the canvases
  // (4 tiles each of two float images and one 8-bit) only for an odd side.
  const bool canvases = rows % 2 != 0 || cols % 2 != 0;
  // 9 bytes a pixel for even sides, 45 with canvases: a 256 x 256 tile needs 589,824 bytes.
  return pixels * (4 + 2 + 2 + 1 + (canvases ? 4 * 9 : 0));
}

void TileReducer::inflate(std::span<const uint8_t> meanPng, std::span<const uint8_t> peakPng,
                          std::span<const uint8_t> weightPng, float scale, float offset,
                          const std::string& what, InflatedSDS& out) {
  out.scale = scale;
  out.offset = offset;
  const cv::Size expected(cols_, rows_);
  // Level-0 tiles store their peak as the mean: decoding the same bytes again
  // would give the same pixels.
  const bool peakIsMean = peakPng.size() == meanPng.size() && !meanPng.empty() &&
                          std::equal(meanPng.begin(), meanPng.end(), peakPng.begin());
  for (int image = 0; image < 2; ++image) {
    if (image == 1 && peakIsMean) {
      out.mean.copyTo(out.peak);
      break;
    }
    decodePng(image == 0 ? meanPng : peakPng, image == 0 ? "mean" : "peak", what, decoded8_);
    if (decoded8_.size() != expected)
      throw std::runtime_error(fmt::format("Tile {} is {} x {} pixels, expected {} x {}", what,
                                           decoded8_.rows, decoded8_.cols, rows_, cols_));
    cv::Mat& linear = image == 0 ? out.mean : out.peak;
    linear.create(rows_, cols_, CV_32F);
    work_in_strips(decoded8_, linear, gatheredLevels8_, gatheredPower_, [&](const cv::Mat& levels8, cv::Mat& power) {
      decodeLevels(levels8, scale, offset, power);
      power.convertTo(power, CV_32F, kLn10Over10);
      cv::exp(power, power);
    });
  }
  decodePng(weightPng, "weight", what, out.weights);
  if (out.peak.rows != out.weights.rows || out.peak.cols != out.weights.cols)
    throw std::runtime_error("tile sizes are different!");
}

bool TileReducer::reduce(int64_t tz, int64_t fz, const InflatedSDS* child0, const InflatedSDS* child1,
                         InflatedSDS& parent) {
  const bool timePair = tz > 0;
  if (!timePair && fz <= 0) return false;
  if (!child0 && !child1) return false;

  double lo = std::numeric_limits<double>::max();
  double hi = std::numeric_limits<double>::lowest();
  const InflatedSDS* const children[2] = {child0, child1};
  for (const InflatedSDS* child : children) {
    if (!child) continue;
    lo = std::min(lo, -child->offset / child->scale);
    hi = std::max(hi, (255.0 - child->offset) / child->scale);
  }
  parent.mean.create(rows_, cols_, CV_32F);
  parent.peak.create(rows_, cols_, CV_32F);
  parent.weights.create(rows_, cols_, CV_8U);
  if (timePair ? rows_ % 2 == 0 : cols_ % 2 == 0)
    reduceHalves(timePair, children, parent);
  else
    reduceOnCanvas(timePair, children, parent);
  weightsOut_ = parent.weights;

  const double scale = 255.0 / (hi - lo);
  const double offset = -lo * scale;
  parent.scale = scale;
  parent.offset = offset;
  encodeDb(parent.mean, scale, offset, mean8_);
  encodeDb(parent.peak, scale, offset, peak8_);
  return true;
}

// Each parent pixel pairs two pixels of one child, so each child fills its half
// alone: the area mean of the pair (the same resize as on a 2-tile canvas, pixel
// for pixel) and the larger of its peaks; a missing child leaves zeros.
void TileReducer::reduceHalves(bool timePair, const InflatedSDS* const children[2], InflatedSDS& parent) {
  const cv::Size half = timePair ? cv::Size(cols_, rows_ / 2) : cv::Size(cols_ / 2, rows_);
  for (int k = 0; k < 2; ++k) {
    const cv::Rect place = timePair ? cv::Rect(0, k * half.height, cols_, half.height)
                                    : cv::Rect(k * half.width, 0, half.width, rows_);
    cv::Mat mean = parent.mean(place);
    cv::Mat peak = parent.peak(place);
    cv::Mat weights = parent.weights(place);
    const InflatedSDS* child = children[k];
    if (!child) {
      mean.setTo(0);
      peak.setTo(0);
      weights.setTo(0);
      continue;
    }
    if (timePair) {
      cv::resize(child->mean, mean, half, 0, 0, cv::INTER_AREA);
      cv::resize(child->weights, weights, half, 0, 0, cv::INTER_AREA);
    } else {
      halve_columns(child->mean, mean, halveMeanIn_, halveMeanOut_);
      halve_columns(child->weights, weights, halveWeightsIn_, halveWeightsOut_);
    }
    for (int y = 0; y < half.height; ++y) {
      float* out = peak.ptr<float>(y);
      if (timePair) {
        const float* a = child->peak.ptr<float>(2 * y);
        const float* b = child->peak.ptr<float>(2 * y + 1);
        for (int x = 0; x < half.width; ++x) out[x] = std::max(a[x], b[x]);
      } else {
        const float* a = child->peak.ptr<float>(y);
        for (int x = 0; x < half.width; ++x) out[x] = std::max(a[2 * x], a[2 * x + 1]);
      }
    }
  }
}

void TileReducer::reduceOnCanvas(bool timePair, const InflatedSDS* const children[2], InflatedSDS& parent) {
  if (meanCanvas_.empty()) {
    meanCanvas_ = cv::Mat::zeros(2 * rows_, 2 * cols_, CV_32F);
    peakCanvas_ = cv::Mat::zeros(2 * rows_, 2 * cols_, CV_32F);
    weightsCanvas_ = cv::Mat::zeros(2 * rows_, 2 * cols_, CV_8U);
  }
  const cv::Rect region = timePair ? cv::Rect(0, 0, cols_, 2 * rows_) : cv::Rect(0, 0, 2 * cols_, rows_);
  cv::Mat meanRegion = meanCanvas_(region);
  cv::Mat peakRegion = peakCanvas_(region);
  cv::Mat weightsRegion = weightsCanvas_(region);
  meanRegion.setTo(0);
  peakRegion.setTo(0);
  weightsRegion.setTo(0);
  for (int k = 0; k < 2; ++k) {
    const InflatedSDS* child = children[k];
    if (!child) continue;
    const cv::Rect place = timePair ? cv::Rect(0, k * rows_, cols_, rows_) : cv::Rect(k * cols_, 0, cols_, rows_);
    child->mean.copyTo(meanCanvas_(place));
    child->peak.copyTo(peakCanvas_(place));
    child->weights.copyTo(weightsCanvas_(place));
  }
  // With 3 rows, parent row 1 averages canvas rows 2 and 3: the last row of child 0 and the first
  // of child 1.
  const cv::Size tileSize(cols_, rows_);
  cv::resize(meanRegion, parent.mean, tileSize, 0, 0, cv::INTER_AREA);
  cv::resize(weightsRegion, parent.weights, tileSize, 0, 0, cv::INTER_AREA);
  // Anchored at the first kernel element, the dilation puts the larger of each
  // pair of canvas pixels on the pair's first pixel, which nearest-neighbour keeps.
  const cv::Mat kernel = timePair ? cv::Mat::ones(2, 1, CV_32F) : cv::Mat::ones(1, 2, CV_32F);
  cv::dilate(peakRegion, peakRegion, kernel, cv::Point(0, 0), 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  // For 3 rows this keeps canvas rows 0, 2 and 4; the last row, whose kernel reaches past the
  // region, is dropped.
  cv::resize(peakRegion, parent.peak, tileSize, 0, 0, cv::INTER_NEAREST);
}

void TileReducer::encodeDb(const cv::Mat& power, double scale, double offset, cv::Mat& out8) {
  CV_Assert(power.type() == CV_32FC1);
  out8.create(power.size(), CV_8U);
  work_in_strips(power, out8, gatheredLinear_, gatheredDb8_, [&](const cv::Mat& strip, cv::Mat& out) {
    linear_.create(strip_rows(power.cols), power.cols, CV_32F);
    cv::Mat linear = linear_.rowRange(0, strip.rows);
    strip.copyTo(linear);
    // The logarithm of zero or of a negative value is undefined in cv::log.
    cv::compare(linear, 0.0, positive_, cv::CMP_GT);
    cv::bitwise_not(positive_, nonPositive_);
    linear.setTo(1.0f, nonPositive_);
    cv::log(linear, linear);
    linear.convertTo(linear, CV_32F, kTenOverLn10);
    linear.convertTo(out, CV_8U, scale, offset);
    out.setTo(0, nonPositive_);
  });
}
