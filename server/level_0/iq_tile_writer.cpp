/*
 * Encodes accumulated IQ tiles as 8-bit PNG images inside FlatBuffers records and appends them,
 * with one metadata entry each, to the fragment files. Each tile passes through two steps: encode
 * builds the images, the record and its digest in buffers handed in by the caller, and store then
 * writes the finished record and its entry. Keeping file access out of the first step lets a batch
 * be encoded on several workers while records still reach the files in tile order. The scale and
 * offset of the log-magnitude mapping travel in the record, so the levels can be mapped back.
 */
#include "server/level_0/iq_tile_writer.h"

#include "common/trace_enabled.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/iq_metadatum.h"
#include "records/schemas/iq_tile_table_generated.h"
#include "server/level_0/iq_tile.h"
#include "server/level_0/tile_tasks.h"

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
  // The extension selects the PNG encoder, which is lossless, so the stored pixels equal the 8-bit
  // image exactly.
  if (!cv::imencode("image.png", image, out)) {
    throw std::runtime_error(fmt::format("Failed to encode the {} of an IQ tile as PNG", what));
  }
}

} // namespace

struct IQTileWriter::Encoded {
  flatbuffers::FlatBufferBuilder builder{1024};
  uint8_t digest[kBlake3DigestSize] = {};
};

IQTileWriter::IQTileWriter(const std::string& directory, uint64_t dataFileIndex,
                           const std::string& collectionId, uint64_t dataFileLimit)
    : logger_(named_logger("IQWriter")),
      files_(FragmentKind::IQ, directory, collectionId, dataFileIndex, dataFileLimit),
      scratch_(1) {}

IQTileWriter::~IQTileWriter() = default;

uint64_t IQTileWriter::workerBytes(uint64_t rows, uint64_t cols) {
  // The float images come to 32 bytes per pixel: the real and imaginary parts are shared by both
  // polarisations (2 floats), while magnitude, log-magnitude and phase exist for each (6 floats).
  // With 4 + 4 + 1 bytes for the 8-bit images that makes 41 bytes per pixel before the PNGs.
  const uint64_t pixels = rows * cols;
  // The four-channel image and its planes, mask, and per polarisation the
  // real and imaginary parts, magnitude, log-magnitude and phase as floats.
  const uint64_t images = 4 * pixels + 4 * pixels + pixels + 2 * 4 * sizeof(float) * pixels;
  const uint64_t pngs = png_bytes_bound(rows, cols, 4) + png_bytes_bound(rows, cols, 1);
  return images + pngs + kEncodedPerWorker * (pngs + 1024);
}

void IQTileWriter::encodeTile(const std::vector<cv::Mat>& iqSum, const cv::Mat& weights,
                              float& scale, float& offset) {
  encodeImage(iqSum, weights, scratch_.front(), scale, offset);
}

void IQTileWriter::encodeImage(const std::vector<cv::Mat>& iqSum, const cv::Mat& weights, Scratch& scratch,
                               float& scale, float& offset) const {
  // The image has four channels, two per polarisation, so exactly two complex planes are accepted.
  if (iqSum.size() != 2) {
    throw std::runtime_error(fmt::format("tile->size() != 2: {}", iqSum.size()));
  }
  for (size_t p = 0; p < 2; ++p) {
    if (iqSum[p].type() != CV_32FC2) {
      throw std::runtime_error(fmt::format("tile->at({}).type() != CV_32FC2: {}", p, iqSum[p].type()));
    }
  }
  scratch.iqImage.create(iqSum[0].rows, iqSum[0].cols, CV_8UC4);
  // This fill is what gets stored when no pixel is fully covered; otherwise the merge at the end
  // overwrites all of it.
  scratch.iqImage.setTo(cv::Scalar::all(128));
  scale = 1.0f;
  offset = 0.0f;

  // The comparison is strictly greater, so a weight of 255 passes and 254 does not.
  cv::threshold(weights, scratch.coverageMask, 254, 255, cv::THRESH_BINARY);
  if (cv::countNonZero(scratch.coverageMask) == 0) {
    emptyMasks_.add(*logger_);
    return;
  }

  // The range starts as [0, 0], so it always holds 0.
  double lo = 0.0;
  double hi = 0.0;
  for (size_t p = 0; p < 2; ++p) {
    cv::split(iqSum[p], scratch.parts.data());
    cv::cartToPolar(scratch.parts[0], scratch.parts[1], scratch.magnitude[p], scratch.phase[p], false);
    // The small addend keeps the logarithm finite for a zero magnitude, which becomes about -23.03
    // instead of minus infinity.
    cv::add(scratch.magnitude[p], cv::Scalar(1e-10), scratch.logMag[p]);
    cv::log(scratch.logMag[p], scratch.logMag[p]);
    double minVal = 0.0;
    double maxVal = 0.0;
    // Partly covered pixels hold incomplete sums, so the mask keeps them from stretching the
    // range.
    cv::minMaxIdx(scratch.logMag[p], &minVal, &maxVal, nullptr, nullptr, scratch.coverageMask);
    // A flat polarisation (a dead one, say) still lies inside the common
    // range, so it is stored with the other one rather than dropping both.
    if (minVal >= maxVal) logger_->warn("minVal >= maxVal: {} vs {}", minVal, maxVal);
    lo = std::min(lo, minVal);
    hi = std::max(hi, maxVal);
  }
  // For covered levels from -2 to 8 this gives 25.5 and the offset below becomes 51, so -2 maps to
  // 0, 0 to 51 and 8 to 255. For levels from 3 to 8 the low end stays 0, giving 31.875 and offset
  // 0.
  const float spread = hi > lo ? static_cast<float>(255.0 / (hi - lo)) : 0.0f;
  // Otherwise every covered level is 0 and scale 1, offset 0 store it as 0.
  if (std::isfinite(spread) && spread > 0.0f) {
    scale = spread;
    offset = static_cast<float>(-lo * static_cast<double>(scale));
  }
  // The conversion rounds and saturates, so a pixel outside the mask whose level lies beyond the
  // range is clipped to 0 or 255 rather than wrapping.
  for (size_t p = 0; p < 2; ++p) scratch.logMag[p].convertTo(scratch.planes[p], CV_8U, scale, offset);
  // Phase needs no measured range because it spans a fixed 0 to 2 pi; a quarter turn, for
  // instance, gives 63.75 and is stored as 64.
  for (size_t p = 0; p < 2; ++p) scratch.phase[p].convertTo(scratch.planes[2 + p], CV_8U, phaseScale, 0.0);
  cv::merge(scratch.planes.data(), scratch.planes.size(), scratch.iqImage);
}

void IQTileWriter::saveTileToDisk(const std::shared_ptr<IQTile>& tile) {
  if (encoded_.empty()) encoded_.push_back(std::make_unique<Encoded>());
  Encoded& encoded = *encoded_.front();
  encode(*tile, scratch_.front(), encoded);
  store(*tile, encoded);
}

void IQTileWriter::saveTilesToDisk(const std::vector<std::shared_ptr<IQTile>>& tiles) {
  if (tiles.empty()) return;
  const auto encodeTile = [this](const IQTile& tile, Scratch& scratch, Encoded& out) { encode(tile, scratch, out); };
  store_as_batch(files_, false, [&] {
    encode_then_store(tiles, scratch_, encoded_, encodeTile,
                      [this](size_t, const IQTile& tile, const Encoded& encoded) { store(tile, encoded); });
  });
}

// Touches no file: apart from the count of empty masks it changes only the scratch and output
// passed in, so concurrent calls need a separate pair each.
void IQTileWriter::encode(const IQTile& tile, Scratch& scratch, Encoded& out) const {
  float scale = 1.0f;
  float offset = 0.0f;
  encodeImage(tile.iqSum, tile.weights, scratch, scale, offset);
  encode_png(scratch.iqImage, scratch.iqPng, "image");
  encode_png(tile.weights, scratch.weightPng, "weights");

  flatbuffers::FlatBufferBuilder& builder = out.builder;
  // Clearing drops the previous tile's record but keeps the builder reusable. Both PNG vectors
  // must be complete before the table is created, since FlatBuffers does not allow nesting them.
  builder.Clear();
  const auto iqPng = builder.CreateVector(scratch.iqPng);
  const auto weightPng = builder.CreateVector(scratch.weightPng);
  const TimeFreqOrigin origin(tile.tOrigin.whole, tile.tOrigin.fraction, tile.fOrigin);
  const auto root = CreateIQTileTable(builder, 0, tile.ti, tile.fi, tile.fes, tile.ci, &origin,
                                      scale, offset, iqPng, weightPng);
  builder.Finish(root);
  // The digest covers the finished buffer, the same bytes that store writes, so it has to be taken
  // after Finish.
  blake3_digest(builder.GetBufferPointer(), builder.GetSize(), out.digest);
}

void IQTileWriter::store(const IQTile& tile, const Encoded& encoded) {
  const uint8_t* record = encoded.builder.GetBufferPointer();
  const uint64_t size = encoded.builder.GetSize();

  // Data first: the metadata record is appended only once its bytes are on disk.
  const uint64_t position = files_.beginRecord(size);
  if (trace_enabled(*logger_)) {
    logger_->trace("Writing {} bytes to sds file {} at position {}", size, files_.getDataFileIndex(), position);
  }
  files_.writeData(record, size);

  // Position, size and data-file index locate the record written just above, and the digest lets
  // its bytes be checked.
  const IQMetadatum metadatum(tile.ti, tile.fi, static_cast<int64_t>(tile.fes),
                              static_cast<int64_t>(tile.ci), position, size,
                              files_.getDataFileIndex(), encoded.digest);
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
