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

// Built from named fields, e.g. Level0CheckpointInfo{.groupComplete = true,
// .groupIndex = g, .passComplete = true, .progress = p}; fields follow the
// declaration order.
struct Level0CheckpointInfo {
  // Batch rows the record carries (0 without matrices).
  int64_t pendingRows() const { return spectrumRows.empty() ? 0 : spectrumRows.rows; }

  bool groupComplete = false;
  uint64_t groupIndex = 0;
  int64_t firstActiveFreqInd = 0;
  uint64_t passTileCount = 0;
  bool passComplete = false;
  int64_t currentTimeIndex = 0;
  double progress = 0.0;  // Hz x s
  uint64_t samplePos = 0;
  int64_t g2sFileIndex = 0;
  int64_t g2sBlockIndex = 0; // counted from 0 (the header's block_in_file)
  int64_t batchStartSample = 0;
  double lowFreq = 0.0;   // Hz
  uint64_t numChannels = 0;
  // Only the batch rows still to be placed: spectrumRows CV_32F, iqRows
  // CV_32FC2 per polarisation, the same rows. A loaded record owns them; the
  // records Tiler0 saves view its batch while the save and its observer run.
  cv::Mat spectrumRows{};
  std::vector<cv::Mat> iqRows{};
  // Filled in by loadLevel0Checkpoint only: where the reader stood.
  int64_t readerFileIndex = 0;
  int64_t readerBlockIndex = 0; // counted from 1
  bool hasAnchor = false;
  ReplayAnchor anchor{};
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

// What a checkpoint takes from the reader and the batch at the moment it
// describes, so that it can be saved later, once the tiles before it are on
// disk: where the reader stands, and the record's rows copied into the scratch
// buffers (iqRows only with an IQ writer).
struct Level0CheckpointSource {
  std::string guppiName;
  int64_t guppiPosition = 0;
  uint64_t fileIndex = 0;
  uint64_t blockIndex = 0;
};
Level0CheckpointSource takeLevel0CheckpointSource(const GuppiReader& reader, const Level0CheckpointInfo& record,
                                                  bool withIq, std::vector<uint8_t>& checkpointBytes,
                                                  std::vector<std::vector<uint8_t>>& checkpointIqBytes);
// The save of such a source: as saveLevel0Checkpoint, with the rows already in
// the buffers (the record's own matrices are not read).
void saveLevel0Checkpoint(const std::shared_ptr<SDCMetadata>& sdc, const Level0CheckpointSource& source,
                          const Tile0Writer& tile0Writer, const IQTileWriter* iqTileWriter,
                          const std::vector<uint8_t>& checkpointBytes,
                          const std::vector<std::vector<uint8_t>>& checkpointIqBytes, uint64_t rows,
                          const Level0CheckpointInfo& record, const std::shared_ptr<spdlog::logger>& logger);

// Bytes a save holds at most per channel of the pass: a batch's rows (dB, and
// with IQ both polarisations' spectra) copied into the scratch buffers, into
// the record (whose buffer may be up to twice the record) and encrypted.
uint64_t level0CheckpointBytesPerChannel(uint64_t nfft, uint64_t batchRows, bool enableIQ);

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
