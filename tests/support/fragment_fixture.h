#pragma once
// Stage-1 output made in code, so stage 2 can be tested without running stage 1:
// fragment tile records written by the level-0 tile writer into
// "fragmented/{id}-{n}.sds" and "fragmented/{id}.sdm", optional IQ fragments,
// the encrypted descriptor whose sdmHash / iqmHash name the fragment metadata,
// and a stage-1 checkpoint.

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FragmentFiles;
class SDCMetadata;
class Tile0;
class Tile0Writer;

struct FixtureTile {
  int64_t ti = 0;
  int64_t fi = 0;
  cv::Mat level;  // CV_32F dB, rows x cols
  cv::Mat weight; // CV_8U, 0 no data .. 255 full weight
};

struct FixtureIQ {
  int64_t ti = 0;
  int64_t fi = 0;
  int64_t fes = 0;
  int64_t ci = 0;
  std::vector<uint8_t> bytes; // opaque to stage 2
};

struct FragmentFixtureSpec {
  int rows = 16; // time
  int cols = 16; // frequency
  std::vector<FixtureTile> tiles; // in the order stage 1 would save them
  bool enableIQ = false;
  std::vector<FixtureIQ> iq;
  uint64_t dataFileLimit = 2147483647; // fragment data-file limit
};

// The collection's key and IV; fixtures without one use a fixed pair.
struct FixtureKey {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
};

// The same, one tile at a time, for fixtures too large to hold in memory.
class FragmentFixtureWriter {
 public:
  // spec.tiles and spec.iq are ignored here; add them one by one.
  FragmentFixtureWriter(const std::string& prepDir, const FragmentFixtureSpec& spec,
                        const FixtureKey* key = nullptr);
  ~FragmentFixtureWriter();
  FragmentFixtureWriter(const FragmentFixtureWriter&) = delete;
  FragmentFixtureWriter& operator=(const FragmentFixtureWriter&) = delete;

  void addTile(const FixtureTile& tile);
  void addIQ(const FixtureIQ& record);
  // Writes the descriptor and the stage-1 checkpoint; returns the descriptor.
  std::shared_ptr<SDCMetadata> finish();

 private:
  std::string prepDir_;
  std::shared_ptr<SDCMetadata> sdc_;
  std::unique_ptr<Tile0Writer> writer_;
  std::shared_ptr<Tile0> tile_;
  std::unique_ptr<FragmentFiles> iqFiles_;
};

// Writes everything into prepDir and returns the descriptor as stage 1 leaves
// it (with a fixed key and IV, so two fixtures of one spec are byte-identical).
std::shared_ptr<SDCMetadata> writeFragmentFixture(const std::string& prepDir, const FragmentFixtureSpec& spec);

// Loads the encrypted descriptor of `like`'s collection from prepDir, as the
// engine does before stage 2 on a resumed job.
std::shared_ptr<SDCMetadata> loadFixtureDescriptor(const std::string& prepDir, const SDCMetadata& like);

// level(r, c) = base + rowStep x r + colStep x c, weight uniform.
FixtureTile fixtureTile(int64_t ti, int64_t fi, int rows, int cols, float base, float rowStep, float colStep,
                        uint8_t weight);
