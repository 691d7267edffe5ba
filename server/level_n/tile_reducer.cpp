#include "server/level_n/tile_reducer.h"

#include "server/level_n/fragment_merge.h"
#include "server/level_n/inflated_sds.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

constexpr double kLn10Over10 = 0.23025851974375852;
constexpr double kTenOverLn10 = 4.342944622039795;

void decodePng(std::span<const uint8_t> png, const char* which, const std::string& what, cv::Mat& out) {
  if (png.empty()) throw std::runtime_error(fmt::format("Tile {} has no {} image", what, which));
  const cv::Mat buf(1, static_cast<int>(png.size()), CV_8U, const_cast<uint8_t*>(png.data()));
  out = cv::imdecode(buf, cv::IMREAD_GRAYSCALE);
  if (out.empty()) throw std::runtime_error(fmt::format("Tile {} {} image does not decode", what, which));
}

}  // namespace

TileReducer::TileReducer(int rows, int cols)
    : rows_(rows),
      cols_(cols),
      meanOut_(cv::Mat::zeros(rows, cols, CV_32F)),
      peakOut_(cv::Mat::zeros(rows, cols, CV_32F)),
      weightsOut_(cv::Mat::zeros(rows, cols, CV_8U)),
      mean8_(cv::Mat::zeros(rows, cols, CV_8U)),
      peak8_(cv::Mat::zeros(rows, cols, CV_8U)),
      meanCanvas_(cv::Mat::zeros(2 * rows, 2 * cols, CV_32F)),
      peakCanvas_(cv::Mat::zeros(2 * rows, 2 * cols, CV_32F)),
      weightsCanvas_(cv::Mat::zeros(2 * rows, 2 * cols, CV_8U)),
      positive_(cv::Mat::zeros(rows, cols, CV_8U)),
      nonPositive_(cv::Mat::zeros(rows, cols, CV_8U)) {}

void TileReducer::inflate(std::span<const uint8_t> meanPng, std::span<const uint8_t> peakPng,
                          std::span<const uint8_t> weightPng, float scale, float offset,
                          const std::string& what, InflatedSDS& out) {
  out.scale = scale;
  out.offset = offset;
  const cv::Size expected(cols_, rows_);
  for (int image = 0; image < 2; ++image) {
    decodePng(image == 0 ? meanPng : peakPng, image == 0 ? "mean" : "peak", what, decoded8_);
    if (decoded8_.size() != expected)
      throw std::runtime_error(fmt::format("Tile {} is {} x {} pixels, expected {} x {}", what,
                                           decoded8_.rows, decoded8_.cols, rows_, cols_));
    cv::Mat& linear = image == 0 ? out.mean : out.peak;
    decodeLevels(decoded8_, scale, offset, linear);
    linear.convertTo(linear, CV_32F, kLn10Over10);
    cv::exp(linear, linear);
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

  meanOut_.setTo(0);
  weightsOut_.setTo(0);
  mean8_.setTo(0);

  const cv::Rect region = timePair ? cv::Rect(0, 0, cols_, 2 * rows_) : cv::Rect(0, 0, 2 * cols_, rows_);
  cv::Mat meanRegion = meanCanvas_(region);
  cv::Mat peakRegion = peakCanvas_(region);
  cv::Mat weightsRegion = weightsCanvas_(region);
  meanRegion.setTo(0);
  peakRegion.setTo(0);
  weightsRegion.setTo(0);

  double lo = std::numeric_limits<double>::max();
  double hi = std::numeric_limits<double>::lowest();
  const InflatedSDS* children[2] = {child0, child1};
  for (int k = 0; k < 2; ++k) {
    const InflatedSDS* child = children[k];
    if (!child) continue;
    const cv::Rect place = timePair ? cv::Rect(0, k * rows_, cols_, rows_) : cv::Rect(k * cols_, 0, cols_, rows_);
    child->mean.copyTo(meanCanvas_(place));
    child->peak.copyTo(peakCanvas_(place));
    child->weights.copyTo(weightsCanvas_(place));
    lo = std::min(lo, -child->offset / child->scale);
    hi = std::max(hi, (255.0 - child->offset) / child->scale);
  }

  const cv::Size tileSize(cols_, rows_);
  cv::resize(meanRegion, meanOut_, tileSize, 0, 0, cv::INTER_AREA);
  cv::resize(weightsRegion, weightsOut_, tileSize, 0, 0, cv::INTER_AREA);
  // Anchored at the first kernel element, the dilation puts the larger of each
  // pair of canvas pixels on the pair's first pixel, which nearest-neighbour keeps.
  const cv::Mat kernel = timePair ? cv::Mat::ones(2, 1, CV_32F) : cv::Mat::ones(1, 2, CV_32F);
  cv::dilate(peakRegion, peakRegion, kernel, cv::Point(0, 0), 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  cv::resize(peakRegion, peakOut_, tileSize, 0, 0, cv::INTER_NEAREST);

  meanOut_.copyTo(parent.mean);
  peakOut_.copyTo(parent.peak);
  weightsOut_.copyTo(parent.weights);

  const double scale = 255.0 / (hi - lo);
  const double offset = -lo * scale;
  parent.scale = scale;
  parent.offset = offset;
  encodeDb(meanOut_, scale, offset, mean8_);
  encodeDb(peakOut_, scale, offset, peak8_);
  return true;
}

void TileReducer::encodeDb(cv::Mat& linear, double scale, double offset, cv::Mat& out8) {
  // The logarithm of zero or of a negative value is undefined in cv::log.
  cv::compare(linear, 0.0, positive_, cv::CMP_GT);
  cv::bitwise_not(positive_, nonPositive_);
  linear.setTo(1.0f, nonPositive_);
  cv::log(linear, linear);
  linear.convertTo(linear, CV_32F, kTenOverLn10);
  linear.convertTo(out8, CV_8U, scale, offset);
  out8.setTo(0, nonPositive_);
}
