/*
 * Checks how an IQPlane spreads batches of spectra, with several channels side by side, over tiles
 * of 16 x 16 pixels, and what then reaches disk. The fixture builds one 10-row batch whose values
 * tell their polarisation, row and column, and feeds it to a plane at a chosen time row. When a
 * batch reaches the next time row, addSpectrum returns nextTimeRow; the caller then saves,
 * recycles and advances, in that order, and adds the same batch again. Saved tiles are read back
 * from the index and data files. The last test runs this sequence on synthetic recordings.
 */
#include "server/level_0/iq_plane.h"

#include "common/loggers.h"
#include "records/schemas/iq_tile_table_generated.h"
#include "server/level_0/guppi_reader.h"
#include "server/level_0/guppi_to_spectrum.h"
#include "server/level_0/iq_tile.h"
#include "server/level_0/iq_tile_writer.h"
#include "server/level_0/placement_code.h"
#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/store_bytes.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kId = "ffeeddccbbaa99887766554433221100";

// Three channels of 32 bins of 1 kHz from kLow; tiles of 16 x 16 pixels over
// 16 ms x 16 kHz, so every channel spans the tiles fi 0 and 1 and one row or
// bin maps onto one pixel.
constexpr int kNfft = 32;
constexpr int kChannels = 3;
// Not zero, so a mix-up between a channel's number and its position in the rows shows up in the
// tests.
constexpr int64_t kFirstChannel = 4;
constexpr double kBinHz = 1000.0;
constexpr double kWidth = kNfft * kBinHz;
constexpr double kRowSec = 1e-3;
constexpr double kGridF = 16 * kBinHz;
const PrecTime kGridT(16 * kRowSec);
const PrecTime kOrigin(1700000000, 0.5);
constexpr double kLow = 1.4e9;

// The first component tells polarisation and column, the second the row, so a displaced pixel
// shows where it came from. Polarisation 1, row 0, column 40 gives (1041, 1). The + 1 keeps real
// data apart from the zeros of an empty tile, and the step of 1000 exceeds the 96 columns, so the
// polarisations cannot collide.
cv::Vec2f source_value(int pol, int row, int col) {
  return {static_cast<float>(1000 * pol + col + 1), static_cast<float>(row + 1)};
}

// A stored record: its metadata fields and its decoded images.
struct Stored {
  // Same order as the first four 64-bit words of an index entry.
  uint64_t ti, fi, fes, ci;
  double freqHz;
  cv::Mat image;   // CV_8UC4
  cv::Mat weights; // CV_8U
  float scale, offset;
};

// Walks the index file in entries of 88 bytes, in file order, so the result also shows the order
// of saving. Of each entry the first seven 64-bit words are read: word 6 picks the data file and
// word 4 is the byte offset of the tile's table in it. An incomplete entry at the end is ignored.
std::vector<Stored> stored_records(const fs::path& dir, const std::string& id) {
  const auto iqm = read_bytes(dir / "fragmented" / (id + ".iqm"));
  std::map<uint64_t, std::vector<uint8_t>> data;
  std::vector<Stored> out;
  for (size_t at = 0; at + 88 <= iqm.size(); at += 88) {
    uint64_t f[7];
    std::memcpy(f, iqm.data() + at, sizeof f);
    // Several entries can point into one data file, so each file is read once and kept in the map.
    if (!data.count(f[6])) data[f[6]] = read_bytes(dir / "fragmented" / (id + "-" + std::to_string(f[6]) + ".iqs"));
    const uint8_t* record = data[f[6]].data() + f[4];
    // The table is a view into the bytes held by the map, not a copy, so those bytes must stay in
    // place while it is read. No verification is done here, so a wrong offset would give garbage
    // or a crash rather than a clean failure.
    const IQTileTable* table = GetIQTileTable(record);
    const std::vector<uint8_t> png(table->iqPng()->begin(), table->iqPng()->end());
    const std::vector<uint8_t> wpng(table->weightPng()->begin(), table->weightPng()->end());
    // IMREAD_UNCHANGED keeps the four components of the image and the single one of the weights;
    // the default flag would turn both into three components.
    out.push_back({f[0], f[1], f[2], f[3], table->origin()->freqHz(), cv::imdecode(png, cv::IMREAD_UNCHANGED),
                   cv::imdecode(wpng, cv::IMREAD_UNCHANGED), table->scale(), table->offset()});
  }
  return out;
}

class IQPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    writer = std::make_shared<IQTileWriter>(dir.path().string(), 0, kId);
    // create() leaves the memory uninitialised; the loops below fill each element.
    for (auto& m : iqRows) m.create(10, kChannels * kNfft, CV_32FC2);
    for (int p = 0; p < 2; ++p) {
      for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < kChannels * kNfft; ++c) iqRows[static_cast<size_t>(p)].at<cv::Vec2f>(r, c) = source_value(p, r, c);
      }
    }
    weights = cv::Mat(10, kChannels * kNfft, CV_8UC1, cv::Scalar(255));
  }

  // The plane comes back with its channels already set, ready for addSpectrum. The default band
  // covers the three channels completely, from kLow to kLow + 96 kHz; a test passes a narrower or
  // distant band to leave tiles out.
  std::unique_ptr<IQPlane> make_plane(bool ascending, std::pair<double, double> band = {kLow, kLow + 3 * kWidth}) {
    auto plane = std::make_unique<IQPlane>(writer, kGridT, 16, 16, kNfft, kGridF, ascending);
    plane->setActiveChannels(kOrigin, kFirstChannel, kChannels, kWidth, kLow, band);
    return plane;
  }

  // A batch of n rows starting `row` rows after the grid's origin.
  int add(IQPlane& plane, double row, int64_t n = 10, double span = 0.0) {
    // The same matrices go in whatever the start, so batch row 0 lands on time row `row`: with row
    // 3 the batch fills rows 3 .. 12. Fractions are allowed and place the start between two rows.
    return plane.addSpectrum(iqRows, weights, kOrigin + row * kRowSec, kRowSec, n, span);
  }

  // Counts the tiles now assigned to channels; those waiting in the pool are not included.
  size_t tile_count(const IQPlane& plane) const {
    size_t n = 0;
    for (const auto& [c, tiles] : plane.getChannelTiles()) n += tiles.size();
    return n;
  }

  // Declared ahead of the writer and so destroyed after it: the fixture lets go of the writer
  // while the directory object still exists.
  TempDir dir;
  std::shared_ptr<IQTileWriter> writer;
  std::array<cv::Mat, 2> iqRows;
  cv::Mat weights;
};

TEST_F(IQPlaneTest, ConstructorRejectsBadSpans) {
  struct Case {
    PrecTime gridT;
    double gridF;
    std::string message;
  };
  const Case cases[] = {
      {PrecTime(0.0), kGridF, "gridT <= 0! 0.000000000000000"},
      {PrecTime(-0.25), kGridF, "gridT <= 0! -1.750000000000000"},
      {kGridT, 0.0, "gridF <= 0! 0"},
  };
  for (const auto& c : cases) {
    // A try block rather than EXPECT_THROW, because the text of the exception is compared as well.
    // The failure line is reached only if the constructor returns.
    try {
      IQPlane p(writer, c.gridT, 16, 16, kNfft, c.gridF, true);
      ADD_FAILURE() << "no throw for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A channel of 32 columns fills two tiles of 16. Which columns and which frequencies it gets
// depends on the channel order: descending, channel 4 has block 2, so columns 64 .. 95 and the
// range from kLow + 64 kHz to kLow + 96 kHz.
TEST_F(IQPlaneTest, ChannelsMapOntoTheirColumns) {
  struct Case {
    bool ascending;
    // Per channel 4, 5, 6: position among the channel blocks of the rows and
    // slot of its frequency range above kLow.
    int block[3];
  };
  const Case cases[] = {
      {true, {0, 1, 2}},
      // Descending: the largest channel comes first in the rows and is the lowest in frequency.
      {false, {2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ascending ? "ascending" : "descending");
    auto plane = make_plane(c.ascending);
    // The channel width over the tile width: 32 kHz / 16 kHz = 2. It is one more than the highest
    // fi that receives data here.
    EXPECT_EQ(plane->getMaxFreqInd(), 2);
    EXPECT_EQ(plane->getTimeIndex(), 0);
    // Set before the add, because tiles take this value when they are first placed.
    plane->setFes(2);
    EXPECT_EQ(add(*plane, 3), PlacementCode::placed);
    EXPECT_TRUE(plane->hasUnsavedTiles());
    const auto& ranges = plane->getChannelRanges();
    ASSERT_EQ(ranges.size(), 3u);
    for (int k = 0; k < kChannels; ++k) {
      const int64_t channel = kFirstChannel + k;
      const int block = c.block[k];
      const auto [lo, hi] = ranges.at(channel);
      // Exact comparison works because these frequencies are whole numbers of hertz, which a
      // double holds without rounding.
      EXPECT_EQ(lo, kLow + block * kWidth) << "channel " << channel;
      EXPECT_EQ(hi, kLow + (block + 1) * kWidth) << "channel " << channel;
      const auto& tiles = plane->getChannelTiles().at(channel);
      ASSERT_EQ(tiles.size(), 2u) << "channel " << channel;
      for (const auto& [fi, tile] : tiles) {
        SCOPED_TRACE("channel " + std::to_string(channel) + " fi " + std::to_string(fi));
        EXPECT_EQ(tile->ci, static_cast<uint64_t>(channel));
        EXPECT_EQ(tile->fi, fi);
        EXPECT_EQ(tile->ti, 0);
        EXPECT_EQ(tile->fes, 2u);
        // fi counts from the lower edge of the tile's own channel, not from kLow, so fi 0 and 1
        // occur in each of the channels.
        EXPECT_EQ(tile->fOrigin, lo);
        EXPECT_EQ(tile->tOrigin, kOrigin);
        for (int y = 3; y < 13; ++y) {
          for (int x = 0; x < 16; ++x) {
            if (fi == 1 && x == 15) continue; // the channel's highest bin stays out
            // Ascending, channel 5 is block 1; its tile fi 1 holds at x = 2 the source column 32 +
            // 16 + 2 = 50.
            const int col = block * kNfft + static_cast<int>(fi) * 16 + x;
            // ASSERT stops at the first wrong pixel, since one shifted tile would otherwise report
            // hundreds.
            ASSERT_EQ(tile->iqSum[1].at<cv::Vec2f>(y, x), source_value(1, y - 3, col)) << x << "," << y;
            ASSERT_EQ(tile->weights.at<uint8_t>(y, x), 255);
          }
        }
        // The batch fills rows 3 .. 12; the rows before and after it must keep zero weight. The
        // end of rowRange is exclusive.
        EXPECT_EQ(cv::countNonZero(tile->weights.rowRange(0, 3)), 0);
        EXPECT_EQ(cv::countNonZero(tile->weights.rowRange(13, 16)), 0);
      }
    }
  }
}

TEST_F(IQPlaneTest, TimeChecksPlaceNothing) {
  struct Case {
    const char* name;
    // Rows after the origin. 16 + 1e-7 lies only 1e-10 s past the boundary, finer than a plain
    // double can resolve at this epoch-sized time. A batch at -30 covers rows -30 .. -21 and so
    // ends before the row just below the plane's, which starts at -16.
    double row;
    int code;
    int level;
    const char* message;
  };
  // The plane is at time row 0 (rows 0 .. 15 after the origin).
  const Case cases[] = {
      {"starts a hair after the next row boundary", 16 + 1e-7, PlacementCode::nextTimeRow, 1,
       "Spectrum belongs in next time grid position. Return early"},
      {"starts inside a later row", 20, PlacementCode::tooLate, 4, "Spectrum too late"},
      {"ends in an earlier row", -30, PlacementCode::tooEarly, 4, "Spectrum too early"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a message from an earlier case cannot satisfy the check.
    LogCapture log({"IQPlane"});
    auto plane = make_plane(true);
    EXPECT_EQ(add(*plane, c.row), c.code) << c.name;
    EXPECT_TRUE(log.has(c.level, c.message)) << c.name << "\n" << log.dump();
    // The time check comes before tiles are made: a refused batch leaves no empty tiles behind
    // that would later be saved.
    EXPECT_EQ(tile_count(*plane), 0u) << c.name;
    EXPECT_FALSE(plane->hasUnsavedTiles()) << c.name;
  }
}

TEST_F(IQPlaneTest, BatchEndingAtARowBoundary) {
  LogCapture log({"IQPlane"});
  auto plane = make_plane(true);
  // Rows 6 .. 15 end exactly at the boundary, 6 + 10 = 16. They fit completely, yet the answer is
  // nextTimeRow, so a caller goes through the change of row and offers the batch once more.
  EXPECT_EQ(add(*plane, 6), PlacementCode::nextTimeRow);
  const auto& first = plane->getChannelTiles().at(kFirstChannel).at(0);
  // 10 rows by 16 columns of the tile fi 0, which has no empty last column.
  EXPECT_EQ(cv::countNonZero(first->weights.rowRange(6, 16)), 16 * 10);
  plane->saveFilledTiles();
  plane->recycleTiles();
  plane->advanceTimeIndex();
  // Cleared so that the message checked at the end can come only from the second add.
  log.clear();
  // Added again in the next row: that row's tiles exist but receive nothing.
  EXPECT_EQ(add(*plane, 6), PlacementCode::placed);
  // Three channels with two tiles each. They are made before it turns out that the batch adds
  // nothing to them.
  EXPECT_EQ(tile_count(*plane), 6u);
  for (const auto& [c, tiles] : plane->getChannelTiles()) {
    for (const auto& [fi, tile] : tiles) {
      EXPECT_EQ(tile->ti, 1);
      EXPECT_EQ(cv::countNonZero(tile->weights), 0);
    }
  }
  EXPECT_TRUE(log.has(0, "spectrum barely overlaps tile above, no need to add")) << log.dump();
}

TEST_F(IQPlaneTest, OnlyTilesInsideThePassBandAreMade) {
  {
    // The band reaches into channel 4's first tile only.
    auto plane = make_plane(true, {kLow + 1000, kLow + 15000});
    EXPECT_EQ(add(*plane, 0), PlacementCode::placed);
    EXPECT_EQ(tile_count(*plane), 1u);
    EXPECT_EQ(plane->getChannelTiles().at(kFirstChannel).count(0), 1u);
  }
  {
    LogCapture log({"IQPlane"});
    // The band starts 320 kHz above kLow while the channels end at 96 kHz. Having nothing to place
    // is no error: the code is still placed, and a caller carries on as usual.
    auto plane = make_plane(true, {kLow + 10 * kWidth, kLow + 11 * kWidth});
    EXPECT_EQ(add(*plane, 0), PlacementCode::placed);
    EXPECT_EQ(tile_count(*plane), 0u);
    EXPECT_FALSE(plane->hasUnsavedTiles());
    EXPECT_TRUE(log.has(0, "freqInd 1 does not overlap activeFreqRange")) << log.dump();
  }
}

TEST_F(IQPlaneTest, RowsAreSavedInOrderWithTheirFirstFileIndex) {
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    TempDir out;
    // make_plane uses the fixture's writer, so it is replaced before the plane is made. Both
    // directions write under the same id and would mix their records in a shared directory.
    writer = std::make_shared<IQTileWriter>(out.path().string(), 0, kId);
    auto plane = make_plane(ascending);
    // Tile objects are told apart by address. This works because the plane keeps them, in its
    // channels or its pool, and a set drops repeats, so its size is the number of different tiles
    // used.
    std::set<const IQTile*> made;
    auto remember = [&] {
      for (const auto& [c, tiles] : plane->getChannelTiles()) {
        for (const auto& [fi, tile] : tiles) made.insert(tile.get());
      }
    };
    plane->setFes(3);
    EXPECT_EQ(add(*plane, 0), PlacementCode::placed);
    plane->setFes(4); // the next file: the row's tiles keep the file they were first placed from
    // The batch covers rows 10 .. 19 and crosses the boundary at 16: its first six rows go into
    // the current tiles, the last four must wait for the next time row.
    EXPECT_EQ(add(*plane, 10), PlacementCode::nextTimeRow);
    remember();
    plane->saveFilledTiles();
    // Saving alone clears the unsaved state; the tiles stay with their channels until recycleTiles
    // moves them to the pool.
    EXPECT_FALSE(plane->hasUnsavedTiles());
    // Noted before recycling, which empties the channels' maps. The order is by channel and then
    // by fi, and the pool must show the same order.
    const std::vector<const IQTile*> saved = [&] {
      std::vector<const IQTile*> v;
      for (const auto& [c, tiles] : plane->getChannelTiles()) {
        for (const auto& [fi, tile] : tiles) v.push_back(tile.get());
      }
      return v;
    }();
    plane->recycleTiles();
    EXPECT_EQ(tile_count(*plane), 0u);
    ASSERT_EQ(plane->getTilePool().size(), 6u);
    // The pool hands tiles out first in, first out.
    for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(plane->getTilePool()[i].get(), saved[i]);
    plane->advanceTimeIndex();
    // The same batch at the same start: only its rows 16 .. 19 lie in the new time row, so nothing
    // is counted twice.
    EXPECT_EQ(add(*plane, 10), PlacementCode::placed);
    remember();
    EXPECT_EQ(plane->getChannelTiles().at(kFirstChannel).at(0).get(), saved[0]);
    plane->saveFilledTiles();
    plane->recycleTiles();
    EXPECT_EQ(made.size(), 6u); // no more tiles than a row holds

    // Read while the writer is still open, so saved records must already have reached the files.
    const auto records = stored_records(out.path(), kId);
    ASSERT_EQ(records.size(), 12u);
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      const uint64_t row = i / 6;
      EXPECT_EQ(r.ti, row) << i;
      // Six records for each time row, two for each channel. Record 9 is row 1, channel 4 + 3 / 2
      // = 5 and fi 1.
      EXPECT_EQ(r.ci, static_cast<uint64_t>(kFirstChannel) + (i % 6) / 2) << i;
      EXPECT_EQ(r.fi, i % 2) << i;
      EXPECT_EQ(r.fes, row == 0 ? 3u : 4u) << i;
      // Descending, the last channel, 6, is the lowest in frequency, so channel 4 gets block 6 - 4
      // = 2.
      const int block = ascending ? static_cast<int>(r.ci - kFirstChannel) : static_cast<int>(6 - r.ci);
      EXPECT_EQ(r.freqHz, kLow + block * kWidth) << i;
      // Row 0 covers rows 0 .. 15, row 1 the rest of the second batch, rows 0 .. 3.
      const int coveredRows = row == 0 ? 16 : 4;
      // Column 0 is filled in both tiles of a channel, unlike the last column of fi 1, so its
      // weights count the covered rows.
      EXPECT_EQ(cv::countNonZero(r.weights.col(0)), coveredRows) << i;
    }
  }
}

TEST_F(IQPlaneTest, ChangingChannelsNeedsSavedTiles) {
  auto plane = make_plane(true);
  EXPECT_EQ(add(*plane, 0), PlacementCode::placed);
  // A copy, not a reference, since a reference would later be compared with itself.
  const auto rangesBefore = plane->getChannelRanges();
  try {
    // Origin, first channel and count all differ from the current ones, so a change made before
    // the throw would show in the checks below.
    plane->setActiveChannels(kOrigin + 1.0, 0, 2, kWidth, kLow, {kLow, kLow + 2 * kWidth});
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot change active channels with unsaved data");
  }
  EXPECT_EQ(plane->getChannelRanges(), rangesBefore);
  EXPECT_EQ(tile_count(*plane), 6u);
  EXPECT_TRUE(plane->hasUnsavedTiles());

  plane->saveFilledTiles();
  // The tiles were saved but not recycled: setActiveChannels itself moves the six old ones to the
  // pool. The new channels get their entries at once, without tiles, and the time index is back at
  // 0.
  plane->setActiveChannels(kOrigin + 1.0, 0, 2, kWidth, kLow, {kLow, kLow + 2 * kWidth});
  EXPECT_EQ(tile_count(*plane), 0u);
  EXPECT_EQ(plane->getTilePool().size(), 6u);
  EXPECT_EQ(plane->getChannelRanges().size(), 2u);
  EXPECT_EQ(plane->getChannelTiles().size(), 2u);
  EXPECT_EQ(plane->getTimeIndex(), 0);
}

TEST_F(IQPlaneTest, SpanBeyondTheChannelStopsAtMaxFreqInd) {
  LogCapture log({"IQPlane"});
  auto plane = make_plane(true);
  // The span of 4 x 16 kHz = 64 kHz is twice the channel's width. The tile index may go up to 2
  // and is cut off at 3, which leaves three tiles for each channel instead of two.
  EXPECT_EQ(add(*plane, 0, 10, 4 * kGridF), PlacementCode::placed);
  EXPECT_TRUE(log.has(1, "freqInd 3 > maxFreqInd 2")) << log.dump();
  for (const auto& [c, tiles] : plane->getChannelTiles()) {
    ASSERT_EQ(tiles.size(), 3u);
    // The tile at the channel's upper edge is kept, with nothing in it.
    EXPECT_EQ(cv::countNonZero(tiles.at(2)->weights), 0);
  }
  plane->saveFilledTiles();
  // Empty tiles are written too: three channels with three tiles make nine records.
  EXPECT_EQ(stored_records(dir.path(), kId).size(), 9u);
}

TEST_F(IQPlaneTest, DestroyingAPlaneWritesNothing) {
  {
    LogCapture log({"IQPlane"});
    auto plane = make_plane(true);
    EXPECT_EQ(add(*plane, 0), PlacementCode::placed);
    EXPECT_TRUE(plane->hasUnsavedTiles());
    // Destroyed while the capture is still open, so the destructor's message is caught. Unsaved
    // tiles are dropped, which means a caller has to save before letting go of the plane.
    plane.reset();
    EXPECT_TRUE(log.has(1, "IQPlane destructor"));
  }
  // file_size throws if the file is missing, so this also requires that the writer has created the
  // index, with no entry in it.
  EXPECT_EQ(fs::file_size(dir.path() / "fragmented" / (kId + ".iqm")), 0u);
}

TEST_F(IQPlaneTest, RowsNarrowerThanTheChannelsAreRefused) {
  auto plane = make_plane(true);
  // Views of the first 64 columns, two channels' worth, where three channels of 32 bins need 96.
  const std::array<cv::Mat, 2> narrow = {iqRows[0].colRange(0, 64), iqRows[1].colRange(0, 64)};
  try {
    plane->addSpectrum(narrow, weights.colRange(0, 64), kOrigin, kRowSec, 10, 0.0);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "DEVELOPER ERROR: a batch of 10 rows x 96 columns in 2 polarisations does not fit the IQ rows");
  }
  // The size check comes before placing, so the plane holds nothing from a refused batch.
  EXPECT_FALSE(plane->hasUnsavedTiles());
}

// A tone in one coarse channel of a synthetic GUPPI recording, through the
// reader, the spectrum converter and the plane as the stage-1 driver uses them,
// lands in its channel's tile, column and rows on disk.
TEST_F(IQPlaneTest, AToneLandsInItsChannelColumnAndRows) {
  constexpr int64_t nfft = 64;
  constexpr double rate = 2929687.5; // samples per second per channel = channel width
  // Each transform starts half a length, 32 samples, after the one before, so neighbouring rows
  // share half their samples.
  constexpr double rowDuration = (nfft / 2) / rate;
  struct Case {
    bool ascending;
    int64_t channel;
    // Bin 5 is column 32 + 5 = 37 of the channel, which is fi 2, column 5. Bin -20 is column 12,
    // in fi 0.
    double bin; // from the channel centre
    uint64_t fi;
    int column;
  };
  // Column in the channel: nfft / 2 + bin; 16 columns per tile.
  const Case cases[] = {
      {true, 1, 5, 2, 5},
      {true, 3, -20, 0, 12},
      {false, 0, 9, 2, 9},
      {false, 2, -13, 1, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ascending " << c.ascending << " channel " << c.channel << " bin " << c.bin);
    GuppiFileParams spec;
    spec.obsnchan = 4;
    // 256 samples x 2 blocks x 2 files = 1024 samples for each channel, with the change of file at
    // sample 512.
    spec.samples_per_block = 256;
    spec.blocks_per_file = 2;
    spec.files = 2;
    // In MHz; the sign carries the channel order, negative for descending.
    spec.chan_bw = c.ascending ? 2.9296875 : -2.9296875;
    spec.channels.resize(4);
    spec.channels[static_cast<size_t>(c.channel)] = GuppiSignal::tone(c.bin, nfft, 100.0);
    const auto paths = write_guppi_files(dir.path(), "tone" + std::to_string(n++), spec);

    TempDir out;
    auto iqWriter = std::make_shared<IQTileWriter>(out.path().string(), 0, kId);
    // The four channels lie evenly around 1e9 Hz, two on each side.
    const double low = 1e9 - 2 * rate;
    // A tile is 16 bins wide, so the 64 bins of a channel need four tiles.
    IQPlane plane(iqWriter, PrecTime(16 * rowDuration), 16, 16, nfft, 16 * rate / nfft, c.ascending);
    GuppiToSpectrum g2s(nfft, nfft / 2, 4, 10, c.ascending, rowDuration, low, 4 * rate, named_logger("Stage1"));
    GuppiReader reader(paths, false, false);
    auto block = reader.get_block_ptr();

    // Places the converter's current batch, which must still be unchanged when it is added a
    // second time. One repeat is enough: 10 rows touch at most two time rows of 16.
    auto place = [&](int64_t rows) {
      int code = plane.addSpectrum(g2s, rows, 0.0);
      if (code == PlacementCode::nextTimeRow) {
        plane.saveFilledTiles();
        plane.recycleTiles();
        plane.advanceTimeIndex();
        code = plane.addSpectrum(g2s, rows, 0.0);
      }
      EXPECT_EQ(code, PlacementCode::placed);
    };
    bool first = true;
    while (reader.advance_block(true, 0, 0)) {
      g2s.addBlock(*block);
      // The start time is known only once the first block has been read. The channels are set
      // first because that call fixes the origin from which the time index is counted.
      if (first) {
        plane.setActiveChannels(block->header.block_start_time, 0, 4, rate, low, {low, low + 4 * rate});
        plane.setTimeIndexFromTime(g2s.getStartTime());
        first = false;
      }
      plane.setFes(static_cast<uint64_t>(reader.get_file_index()));
      int64_t pos = 0;
      // Goes on while the samples still needed for the next transform fit into the rest of the
      // block.
      while (g2s.fftSampNeeded + pos <= block->header.samples_per_block) {
        bool done = false;
        g2s.computeSpectrum(pos, done);
        if (done) {
          place(10);
          // Moved on only after the batch has been placed, since its start time must match the
          // rows being added.
          g2s.batchStartSample += 10 * g2s.fft_step;
        }
      }
      // What is left is too short for a transform and is kept for the next block; without it the
      // rows spanning two blocks would be lost. The minimum keeps the copy within the room left in
      // the transform.
      const int64_t rest = block->header.samples_per_block - pos;
      if (rest > 0) g2s.appendSamples(pos, std::min(rest, g2s.nfft - g2s.fftSamp));
    }
    // Tiles are saved in the loop only when a batch reaches the next time row, so the last time
    // row has to be saved here.
    ASSERT_TRUE(plane.hasUnsavedTiles());
    plane.saveFilledTiles();
    plane.recycleTiles();

    // 1024 samples make 31 rows, three batches: time row 0 holds rows 0 .. 15,
    // time row 1 rows 16 .. 29 in its rows 0 .. 13; 4 channels x 4 tiles each.
    const auto records = stored_records(out.path(), kId);
    ASSERT_EQ(records.size(), 32u);
    const double tone = std::log(100.0 * nfft * 0.5); // Hann: half the peak
    int toneTiles = 0;
    for (const auto& r : records) {
      SCOPED_TRACE(::testing::Message() << "ti " << r.ti << " ci " << r.ci << " fi " << r.fi);
      // The batch of rows 10 .. 19 is the first to touch time row 1. Its last row ends at sample
      // 19 x 32 + 64 = 672, beyond the 512 of the first file.
      EXPECT_EQ(r.fes, r.ti); // row 1's tiles were first placed from the second file
      const int slot = c.ascending ? static_cast<int>(r.ci) : 3 - static_cast<int>(r.ci);
      EXPECT_EQ(r.freqHz, low + slot * rate);
      const int lastRow = r.ti == 0 ? 15 : 13;
      const int lastCol = r.fi == 3 ? 14 : 15; // the channel's highest bin stays out
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          ASSERT_EQ(r.weights.at<uint8_t>(y, x), y <= lastRow && x <= lastCol ? 255 : 0) << x << "," << y;
        }
      }
      const bool hasTone = r.ci == static_cast<uint64_t>(c.channel) && r.fi == c.fi;
      toneTiles += hasTone;
      for (int y = 0; y <= lastRow; ++y) {
        int best = 0;
        for (int x = 0; x <= lastCol; ++x) {
          if (r.image.at<cv::Vec4b>(y, x)[0] > r.image.at<cv::Vec4b>(y, best)[0]) best = x;
        }
        // Undoes the scaling to 8 bits; the result is the natural logarithm of the amplitude, here
        // ln 3200, about 8.07. The tolerance of 0.1 leaves room for rounding to whole pixel
        // values.
        const double level = (r.image.at<cv::Vec4b>(y, best)[0] - r.offset) / r.scale;
        if (hasTone) {
          EXPECT_EQ(best, c.column) << "row " << y;
          EXPECT_NEAR(level, tone, 0.1) << "row " << y;
          for (int p = 0; p < 2; ++p) {
            const double other = (r.image.at<cv::Vec4b>(y, best)[p] - r.offset) / r.scale;
            EXPECT_NEAR(other, tone, 0.1) << "pol " << p << " row " << y;
          }
        } else {
          // 3 in natural logarithm is a factor of about 20 in amplitude. A Hann window spreads a
          // tone into the bins beside it, so the cases keep the tone away from the tile edges;
          // otherwise a neighbouring tile would fail here.
          EXPECT_LT(level, tone - 3) << "row " << y;
        }
      }
    }
    // One tile for each of the two time rows.
    EXPECT_EQ(toneTiles, 2);
  }
}

} // namespace
