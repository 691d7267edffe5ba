#include "server/level_0/iq_tile_writer.h"

#include "common/trace_enabled.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/iq_metadatum.h"
#include "records/schemas/iq_tile_table_generated.h"
#include "server/level_0/iq_tile.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

void encode_png(const cv::Mat& image, std::vector<uint8_t>& out, const char* what) {
  if (!cv::imencode("image.png", image, out)) {
    throw std::runtime_error(fmt::format("Failed to encode the {} of an IQ tile as PNG", what));
  }
}

} // namespace

IQTileWriter::IQTileWriter(const std::string& directory, uint64_t dataFileIndex,
                           const std::string& collectionId, uint64_t dataFileLimit)
    : logger_(named_logger("IQWriter")),
      files_(FragmentKind::IQ, directory, collectionId, dataFileIndex, dataFileLimit) {}

IQTileWriter::~IQTileWriter() = default;

void IQTileWriter::encodeTile(const std::vector<cv::Mat>& iqSum, const cv::Mat& weights,
                              float& scale, float& offset) {
  if (iqSum.size() != 2) {
    throw std::runtime_error(fmt::format("tile->size() != 2: {}", iqSum.size()));
  }
  for (size_t p = 0; p < 2; ++p) {
    if (iqSum[p].type() != CV_32FC2) {
      throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", p, iqSum[p].type()));
    }
  }
  iqImage_.create(iqSum[0].rows, iqSum[0].cols, CV_8UC4);
  iqImage_.setTo(cv::Scalar::all(128));
  scale = 1.0f;
  offset = 0.0f;

  cv::threshold(weights, coverageMask_, 254, 255, cv::THRESH_BINARY);
  if (cv::countNonZero(coverageMask_) == 0) {
    logger_->warn("mask all zeros");
    return;
  }

  // The range starts as [0, 0], so it always holds 0.
  double lo = 0.0;
  double hi = 0.0;
  for (size_t p = 0; p < 2; ++p) {
    cv::split(iqSum[p], parts_.data());
    cv::cartToPolar(parts_[0], parts_[1], magnitude_[p], phase_[p], false);
    cv::add(magnitude_[p], cv::Scalar(1e-10), logMag_[p]);
    cv::log(logMag_[p], logMag_[p]);
    double minVal = 0.0;
    double maxVal = 0.0;
    cv::minMaxIdx(logMag_[p], &minVal, &maxVal, nullptr, nullptr, coverageMask_);
    // A flat polarisation (a dead one, say) still lies inside the common
    // range, so it is stored with the other one rather than dropping both.
    if (minVal >= maxVal) logger_->warn("minVal >= maxVal: {} vs {}", minVal, maxVal);
    lo = std::min(lo, minVal);
    hi = std::max(hi, maxVal);
  }
  const float spread = hi > lo ? static_cast<float>(255.0 / (hi - lo)) : 0.0f;
  // Otherwise every covered level is 0 and scale 1, offset 0 store it as 0.
  if (std::isfinite(spread) && spread > 0.0f) {
    scale = spread;
    offset = static_cast<float>(-lo * static_cast<double>(scale));
  }
  for (size_t p = 0; p < 2; ++p) logMag_[p].convertTo(planes_[p], CV_8U, scale, offset);
  for (size_t p = 0; p < 2; ++p) phase_[p].convertTo(planes_[2 + p], CV_8U, phaseScale, 0.0);
  cv::merge(planes_.data(), planes_.size(), iqImage_);
}

void IQTileWriter::saveTileToDisk(const std::shared_ptr<IQTile>& tile) {
  float scale = 1.0f;
  float offset = 0.0f;
  encodeTile(tile->iqSum, tile->weights, scale, offset);
  encode_png(iqImage_, iqPng_, "image");
  encode_png(tile->weights, weightPng_, "weights");

  flatbuffers::FlatBufferBuilder builder(1024);
  const auto iqPng = builder.CreateVector(iqPng_);
  const auto weightPng = builder.CreateVector(weightPng_);
  const TimeFreqOrigin origin(tile->tOrigin.whole, tile->tOrigin.fraction, tile->fOrigin);
  const auto root = CreateIQTileTable(builder, 0, tile->ti, tile->fi, tile->fes, tile->ci, &origin,
                                      scale, offset, iqPng, weightPng);
  builder.Finish(root);
  const uint8_t* record = builder.GetBufferPointer();
  const uint64_t size = builder.GetSize();

  // Data first: the metadata record is appended only once its bytes are on disk.
  const uint64_t position = files_.beginRecord(size);
  if (trace_enabled(*logger_)) {
    logger_->trace("Writing {} bytes to sds file {} at position {}", size, files_.getDataFileIndex(), position);
  }
  files_.writeData(record, size);

  uint8_t digest[kBlake3DigestSize];
  blake3_digest(record, size, digest);
  const IQMetadatum metadatum(tile->ti, tile->fi, static_cast<int64_t>(tile->fes),
                              static_cast<int64_t>(tile->ci), position, size,
                              files_.getDataFileIndex(), digest);
  const auto bytes = metadatum.toRecord();
  files_.appendMeta(bytes.data(), bytes.size());
}

void IQTileWriter::loadCheckpoint(const std::string& metaName, const std::string& dataName,
                                  int64_t metaPos, int64_t dataPos, uint64_t dataFileIndex,
                                  const std::string& expectedHash) {
  logger_->info("Loading checkpoint for IQTileWriter");
  files_.loadCheckpoint(metaName, dataName, metaPos, dataPos, dataFileIndex, expectedHash);
}

void IQTileWriter::startEmpty() { files_.startEmpty(); }
