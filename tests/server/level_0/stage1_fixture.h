#pragma once
// A small stage-one collection made in code: synthetic GUPPI files in a
// downloads directory, the descriptor the engine's preparation would hand to
// Tiler0 (grid from nfft, sample rate and tile size, a fresh key), and readers
// for the fragment files a run leaves, so runs can be compared tile by tile.

#include "support/guppi_writer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

class Level0CheckpointInfo;
struct Stage1MemoryPlan;
class SDCMetadata;
struct StageProgress;

struct Stage1Options {
  int64_t nfft = 64;
  int tileWidth = 16;
  int tileHeight = 16;
  bool enableIQ = false;
  bool swapIQ = false;
  bool invChanOrder = false;
  uint64_t limitNumFFTs = 0;
  // The files' time spans in the descriptor, as the job's preparation
  // measures them; scaled by spanScale from the first file's start (a wrong
  // span must not change a tile).
  bool fileSpans = true;
  double spanScale = 1.0;
};

// One stored tile (level 0 or IQ), decoded.
struct StoredTile {
  std::vector<int64_t> key; // ti, fi, tz, fz (level 0) or ti, fi, fes, ci (IQ)
  float scale = 0.0f;
  float offset = 0.0f;
  cv::Mat image;  // CV_8U (level 0) or CV_8UC4 (IQ)
  cv::Mat weight; // CV_8U
};

struct StoredFragments {
  std::vector<StoredTile> tiles; // file order
  std::vector<StoredTile> iq;    // file order
};

class Stage1Fixture {
 public:
  Stage1Fixture();
  ~Stage1Fixture();

  // Writes params.files files "<stem>-<n>.raw" and appends them to the collection.
  void addFiles(const std::string& stem, const GuppiFileParams& params);
  // Appends a name without writing a file; its channels are sampleRate Hz wide.
  void addName(const std::string& name, double sampleRate);

  // The descriptor of the collection so far, with its own random key.
  std::shared_ptr<SDCMetadata> descriptor(const Stage1Options& options) const;
  // A fresh descriptor object of the same collection and key, as a new job run holds.
  static std::shared_ptr<SDCMetadata> reopen(const SDCMetadata& like);

  // A memory budget (GB) under which stage one's passes have `tiles` frequency
  // tiles, as the memory plan counts them for this collection and descriptor;
  // one pass of all channels when they need fewer.
  float passBudget(const SDCMetadata& sdc, uint64_t tiles) const;
  // A budget that just holds passes of `tiles` tiles, with no room to store a
  // time row while the next is placed.
  float tightBudget(const SDCMetadata& sdc, uint64_t tiles) const;
  // Just under a budget for passes of `tiles` + 1 tiles: passes of `tiles`
  // with the most room beside them.
  float roomyBudget(const SDCMetadata& sdc, uint64_t tiles) const;
  // The memory plan stage one makes for this collection under `gb`.
  Stage1MemoryPlan plan(const SDCMetadata& sdc, float gb) const;

  const std::filesystem::path& inputDir() const { return inputDir_; }
  std::filesystem::path prepDir(const std::string& name) const; // created on first use
  const std::filesystem::path& root() const { return root_; }
  double sampleRate() const { return sampleRate_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path inputDir_;
  std::vector<std::string> names_;
  double sampleRate_ = 0.0;
};

// Runs stage one; the observer sees every checkpoint saved.
void run_stage1(const std::filesystem::path& inputDir, const std::filesystem::path& prepDir,
                const std::shared_ptr<SDCMetadata>& sdc, float memoryGb,
                const std::function<void(const Level0CheckpointInfo&)>& observer = {},
                StageProgress* progress = nullptr, const std::function<void(class Tiler0&)>& beforeProcess = {});

// Every record of the fragment ".sdm" (and ".iqm") in file order, each checked
// against the BLAKE3 of its data-file slice.
StoredFragments read_fragments(const std::filesystem::path& prepDir, const std::string& id, bool withIQ);

// Empty when a and b hold the same keys in the same order with images and
// weights within one 8-bit step; otherwise the first difference.
std::string compare_fragments(const StoredFragments& a, const StoredFragments& b);

std::filesystem::path fragment_sdm(const std::filesystem::path& prepDir, const std::string& id);
std::filesystem::path fragment_iqm(const std::filesystem::path& prepDir, const std::string& id);
