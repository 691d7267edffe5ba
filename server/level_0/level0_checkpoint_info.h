#pragma once
// The stage-one checkpoint: what Tiler0 records each time tiles have reached
// disk (intra-pass, pass-complete and group-complete records), its save into
// the collection's "{}.chk" and its load, which also places the reader and
// reopens both tile writers where the checkpoint left them.

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace spdlog { class logger; }
class GuppiReader;
class IQTileWriter;
class SDCMetadata;
class Tile0Writer;

// A state of the block loop from which it can run again and reach an
// intra-pass checkpoint exactly as the interrupted run did: the anchor block is
// read again, the converter holds `retained` samples from just before `sample`
// (they are the block's own samples there) and no rows of a batch.
struct ReplayAnchor {
  int64_t fileIndex = 0;
  int64_t blockIndex = 0; // counted from 1
  int64_t sample = 0;
  int64_t retained = 0;   // 0 or nfft / 2
  uint64_t fftRows = 0;   // spectrum rows of the pass before the anchor
  int64_t timeIndex = 0;
  int64_t iqTimeIndex = 0;
  uint64_t events = 0;    // checkpoint saves from the anchor through the record's own
};

class Level0CheckpointInfo {
 public:
  // Matrices are copied deeply: only the batch rows still to be placed
  // (spectrumRows CV_32F, iqRows CV_32FC2 per polarisation, the same rows).
  Level0CheckpointInfo(bool groupComplete, uint64_t groupIndex, int64_t firstActiveFreqInd,
                       uint64_t passTileCount, int64_t currentTimeIndex, bool passComplete,
                       double progress, uint64_t samplePos, int64_t g2sFileIndex,
                       int64_t g2sBlockIndex, int64_t batchStartSample, double lowFreq,
                       uint64_t numChannels, const cv::Mat& spectrumRows = cv::Mat(),
                       const std::vector<cv::Mat>& iqRows = {});

  // Batch rows the record carries (0 without matrices).
  int64_t pendingRows() const { return spectrumRows.empty() ? 0 : spectrumRows.rows; }

  bool groupComplete;
  uint64_t groupIndex;
  int64_t firstActiveFreqInd;
  uint64_t passTileCount;
  bool passComplete;
  int64_t currentTimeIndex;
  double progress;  // Hz x s
  uint64_t samplePos;
  int64_t g2sFileIndex;
  int64_t g2sBlockIndex; // counted from 0 (the header's block_in_file)
  int64_t batchStartSample;
  double lowFreq;   // Hz
  uint64_t numChannels;
  cv::Mat spectrumRows;
  std::vector<cv::Mat> iqRows;
  // Filled in by loadLevel0Checkpoint only: where the reader stood.
  int64_t readerFileIndex = 0;
  int64_t readerBlockIndex = 0; // counted from 1
  bool hasAnchor = false;
  ReplayAnchor anchor;
};

// Hashes the fragment ".sdm" file against the writer's running digest, writes
// the encrypted descriptor with the current metadata hashes, then the
// checkpoint. `rows` is stored when the record has no matrices. The scratch
// buffers belong to the caller and keep their capacity between saves.
void saveLevel0Checkpoint(const std::shared_ptr<SDCMetadata>& sdc, const GuppiReader& reader,
                          const Tile0Writer& tile0Writer, const IQTileWriter* iqTileWriter,
                          std::vector<uint8_t>& checkpointBytes,
                          std::vector<std::vector<uint8_t>>& checkpointIqBytes, uint64_t rows,
                          const Level0CheckpointInfo& record,
                          const std::shared_ptr<spdlog::logger>& logger);

// Empty when stage one starts from the beginning (no checkpoint, an
// unverifiable one, another stage's). Otherwise `reader` holds a new reader
// over the record's file group, placed where the record says, and both
// writers continue from the recorded positions (bytes after them are cut).
// Throws when the checkpoint does not fit the input files or the collection.
std::shared_ptr<Level0CheckpointInfo> loadLevel0Checkpoint(
    const std::shared_ptr<SDCMetadata>& sdc,
    const std::vector<std::vector<std::filesystem::path>>& fileGroups,
    std::shared_ptr<GuppiReader>& reader, Tile0Writer& tile0Writer, IQTileWriter* iqTileWriter,
    const std::shared_ptr<spdlog::logger>& logger);
