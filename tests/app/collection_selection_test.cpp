#include "app/collection_selection.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FileSpec {
  double center_mhz;
  double start_s;
  double duration_s = 100.0;
  double bandwidth_mhz = 187.5;
};

std::vector<std::shared_ptr<OpenDataArchiveFile>> make_files(const std::vector<FileSpec>& specs,
                                                             const std::string& object = "A") {
  std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
  uint64_t id = 0;
  for (const auto& spec : specs) {
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->id = id++;
    file->object = object;
    file->center_frequency = spec.center_mhz;
    file->bandwidth = spec.bandwidth_mhz;
    file->start_utc = spec.start_s;
    file->duration = spec.duration_s;
    file->updateOutline();
    files.push_back(file);
  }
  return files;
}

spdlog::logger& quiet_logger() {
  static spdlog::logger logger("collection_selection_test", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

std::string flags_text(const std::vector<std::shared_ptr<OpenDataArchiveFile>>& files) {
  std::string text;
  for (const auto& f : files) text += f->allowed ? 'T' : 'F';
  return text;
}

// Three consecutive 100 s recordings at 1000 MHz and one at 1187.5 MHz (one
// bandwidth higher) recorded at the same time as the middle one.
const std::vector<FileSpec> kBands = {{1000.0, 0.0}, {1000.0, 100.0}, {1000.0, 200.0}, {1187.5, 100.0}};

}  // namespace

TEST(MarkAllowedFiles, NeighboursAndSimultaneousOverlaps) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    std::vector<int> members;  // indices into files
    const char* allowed;       // per file, in the order of `files`
  };
  const Case cases[] = {
      {.name = "empty collection allows every file", .files = kBands, .members = {}, .allowed = "TTTT"},
      // Both same-frequency neighbours, and the 1187.5 file overlaps the
      // widened band (half-width 187.5 / 1.8 = 104.2 MHz) at the same time.
      {.name = "middle file", .files = kBands, .members = {1}, .allowed = "TTTT"},
      {.name = "first file: its neighbour only", .files = kBands, .members = {0}, .allowed = "TTFF"},
      // The next file in order (1187.5 MHz) differs in frequency; the
      // simultaneous 1187.5 file ends before the middle 80 % of this one.
      {.name = "last file at 1000 MHz", .files = kBands, .members = {2}, .allowed = "FTTF"},
      // Its predecessor in order (1000 MHz at 200 s) differs in frequency;
      // only the 1000 MHz file of the same time overlaps.
      {.name = "the 1187.5 MHz file", .files = kBands, .members = {3}, .allowed = "FTFT"},
      {.name = "two members admit the union", .files = kBands, .members = {0, 3}, .allowed = "TTFT"},
      // 1.2 bandwidths apart the widened bands no longer meet.
      {.name = "bands 1.2 bandwidths apart",
       .files = {{1000.0, 0.0}, {1225.0, 0.0}},
       .members = {0},
       .allowed = "TF"},
      // Touching windows count: the member's window ends at 90 s, the other starts there.
      {.name = "time window edge is inclusive",
       .files = {{1000.0, 0.0}, {1100.0, 90.0}},
       .members = {0},
       .allowed = "TT"},
  };
  for (const auto& c : cases) {
    const auto files = make_files(c.files);
    ODAFileSet object_files(files.begin(), files.end());
    ODAFileSet collection;
    for (int i : c.members) collection.insert(files[static_cast<size_t>(i)]);
    // A stale flag must not survive the recomputation.
    for (const auto& f : files) f->allowed = !collection.empty();
    mark_allowed_files(object_files, collection, quiet_logger());
    EXPECT_EQ(flags_text(files), c.allowed) << c.name;
  }
}

TEST(MarkAllowedFiles, FindsMembersByOrderAcrossQueries) {
  const auto files = make_files(kBands);
  ODAFileSet object_files(files.begin(), files.end());
  // The same record from an earlier query: an equal copy, not the same object.
  auto earlier = std::make_shared<OpenDataArchiveFile>(*files[0]);
  mark_allowed_files(object_files, ODAFileSet{earlier}, quiet_logger());
  EXPECT_EQ(flags_text(files), "TTFF");
}

TEST(EstimateCollectionSize, DownloadAndCollectionGigabytes) {
  struct Case {
    const char* name;
    bool download_only;
    bool enable_iq;
    double download_gb;
    double collection_gb;
  };
  // One file of 2e9 B, 100 s, 187.5 MHz: c = 4 x 100 x 187.5e6 B = 75 GB.
  const Case cases[] = {
      {"spectrograms: d + 4c", false, false, 2.0, 302.0},
      {"with IQ: d + 6c", false, true, 2.0, 452.0},
      {"download only", true, false, 2.0, 2.0},
      {"download only ignores IQ", true, true, 2.0, 2.0},
  };
  auto file = std::make_shared<OpenDataArchiveFile>();
  file->size_bytes = 2000000000ULL;
  file->duration = 100.0;
  file->bandwidth = 187.5;
  const ODAFileSet files{file};
  for (const auto& c : cases) {
    const auto size = estimate_collection_size(files, c.download_only, c.enable_iq);
    EXPECT_DOUBLE_EQ(size.download_gb, c.download_gb) << c.name;
    EXPECT_DOUBLE_EQ(size.collection_gb, c.collection_gb) << c.name;
  }
  const auto none = estimate_collection_size(ODAFileSet{}, false, true);
  EXPECT_EQ(none.download_gb, 0.0);
  EXPECT_EQ(none.collection_gb, 0.0);
}

TEST(FileFill, FirstMatchingFlagWins) {
  struct Case {
    bool selected, previous_job, downloaded, allowed;
    FileFill fill;
  };
  const Case cases[] = {
      {true, true, true, true, FileFill::Selected},
      {true, false, false, false, FileFill::Selected},
      {false, true, true, true, FileFill::PreviousJob},
      {false, false, true, true, FileFill::Downloaded},
      {false, false, true, false, FileFill::Downloaded},
      {false, false, false, true, FileFill::Unselected},
      {false, false, false, false, FileFill::NotAllowed},
  };
  for (const auto& c : cases) {
    OpenDataArchiveFile file;
    file.selected = c.selected;
    file.previous_job = c.previous_job;
    file.downloaded = c.downloaded;
    file.allowed = c.allowed;
    EXPECT_EQ(file_fill(file), c.fill) << c.selected << c.previous_job << c.downloaded << c.allowed;
  }
}

TEST(FileAt, FirstRectangleHoldingThePoint) {
  const auto files = make_files(kBands);
  const ODAFileSet set(files.begin(), files.end());
  struct Case {
    double freq, time;
    int index;  // -1: none
  };
  const Case cases[] = {
      {1000.0, 150.0, 1},
      {906.25, 0.0, 0},     // lower-left corner
      {1093.75, 100.0, 0},  // shared edge: the first in set order wins
      {1187.5, 150.0, 3},
      {1093.75, 150.0, 1},  // edge of both the middle and the 1187.5 file
      {1300.0, 150.0, -1},
      {1000.0, 300.5, -1},
  };
  for (const auto& c : cases) {
    const auto hit = file_at(set, c.freq, c.time);
    if (c.index < 0)
      EXPECT_EQ(hit, nullptr) << c.freq << " " << c.time;
    else
      EXPECT_EQ(hit, files[static_cast<size_t>(c.index)]) << c.freq << " " << c.time;
  }
}
