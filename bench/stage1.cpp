// Stage one on given GUPPI files: builds the descriptor the engine's
// preparation would (grid from nfft, sample rate and tile size), runs
// Tiler0::process into a preparation directory and reports throughput, the
// multiple of real time, peak resident memory against the budget, and the
// tiles and checkpoints written. Running it again on the same directory with
// the same key file resumes from the checkpoint.
//
//   stage1 --input-dir D --prep-dir P --files a.raw,b.raw --nfft N [--tile W H]
//          [--iq] [--swap-iq] [--inv-chan] [--limit-ffts N] [--memory-gb X]
//          [--stop-after-checkpoints K] [--key-file F] [--threads N]
//
// After the run it measures the bound for the same work on all cores: FFTW
// doing the run's transforms (two per channel and spectrum row) and the PNGs it
// wrote encoded again from the written files, and prints the run's time as a
// multiple of it.
//
// --key-file names a file with the key and the IV as hex on two lines; without
// it a random key is used and written nowhere.

#include "bench/bench_bound.h"
#include "bench/bench_common.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "common/safe_name.h"
#include "common/utilities.h"
#include "records/backend_kind.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "server/level_0/guppi_block.h"
#include "server/level_0/guppi_reader.h"
#include "server/level_0/level0_checkpoint_info.h"
#include "server/level_0/stage1_plan.h"
#include "common/stage_progress.h"
#include "server/level_0/tiler0.h"

#include <cxxopts.hpp>
#include <opencv2/core/utility.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = BenchClock;

namespace {

// Reads up to each comma and drops empty pieces, so "a.raw,,b.raw," gives two names. Order is
// kept, since it is the collection order. Blanks are not trimmed and stay part of the name.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// "--tile W H" becomes "--tile=W,H" for the option parser.
std::vector<std::string> join_tile_values(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Starts after the program name and needs two further arguments, so a "--tile" with fewer is
  // left for the parser to judge. The comma test leaves the form "--tile 512,256" as it is.
  for (size_t i = 1; i + 2 < args.size(); ++i) {
    if (args[i] == "--tile" && args[i + 1].find(',') == std::string::npos) {
      args[i] = "--tile=" + args[i + 1] + "," + args[i + 2];
      // Removes the two values now held in the joined argument: "--tile 512 256 --iq" shrinks from
      // four arguments to two, "--tile=512,256" and "--iq". Left in place, they would reach the
      // parser as stray positional arguments.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    }
  }
  return args;
}

// What the engine's preparation measures: every block header of every file.
struct Extent {
  // Hz per channel. It also serves as the channel's bandwidth, which complex sampling makes equal
  // to the rate.
  double sampleRate = 0.0;
  double total = 0.0;    // Hz x s, stage one's work
  double seconds = 0.0;  // data time of all files
  // Size on disk, block headers included; the MB/s figure is based on it.
  uint64_t bytes = 0;
  int64_t channels = 0;  // of the first block
  int64_t samples = 0;   // per channel, all files
  std::vector<FrontEndSetting> settings;  // per file, as the job measures them
};

// Steps through the blocks of each file and widens one time range and one frequency range per file
// to cover them. The ranges become the front-end settings of the descriptor, and their areas add
// up to the work that progress is measured against.
Extent measure(const std::vector<fs::path>& paths, bool swapIQ, bool invChan) {
  Extent e;
  for (const auto& path : paths) {
    GuppiReader reader(path, swapIQ, invChan);
    // Fetched once per reader: the loop reads every new header through this same pointer after
    // advance_block.
    const auto block = reader.get_block_ptr();
    double start = 0.0, end = 0.0, low = DBL_MAX, high = -DBL_MAX;
    bool first = true;
    while (reader.advance_block(false, 0, 0)) {
      const GuppiHeader& h = block->header;
      // Overwritten at the first block of each file, while the channel count keeps the first
      // nonzero value. The grid and the bound therefore take the files of a collection to share
      // both.
      if (first) e.sampleRate = h.sample_rate;
      if (first && e.channels == 0) e.channels = h.OBSNCHAN;
      e.samples += h.samples_per_block;
      const double s = h.block_start_time.to_double();
      const double t = h.get_sample_time(h.samples_per_block).to_double();
      // Width of the whole band. OBSFREQ is its centre in MHz: 64 channels of 2 MHz around 1500
      // give a span of 128e6 Hz, so low is 1436e6 and high is 1564e6.
      const double span = static_cast<double>(h.OBSNCHAN) * h.sample_rate;
      start = first ? s : std::min(start, s);
      end = first ? t : std::max(end, t);
      low = std::min(low, h.OBSFREQ * 1e6 - span / 2);
      high = std::max(high, h.OBSFREQ * 1e6 + span / 2);
      first = false;
    }
    // No header was read, so low and high still hold their extreme starting values. Used below,
    // they would turn the total into NaN (minus infinity times zero).
    if (first) throw std::runtime_error("No block in " + path.string());
    e.settings.emplace_back(DoubleRange{start, end}, DoubleRange{low, high}, std::vector<DoubleRange>{});
    // Area of the rectangle around the file's blocks, so a time gap between blocks counts as well:
    // 128 MHz over 10 s adds 1.28e9.
    e.total += (high - low) * (end - start);
    e.seconds += end - start;
    e.bytes += fs::file_size(path);
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  ignore_file_size_signal();
  cxxopts::Options options("stage1", "Run stage one on GUPPI files");
  options.add_options()
      ("input-dir", "directory of the raw files", cxxopts::value<std::string>())
      ("prep-dir", "preparation directory (fragments, descriptor, checkpoint)", cxxopts::value<std::string>())
      ("files", "comma-separated file names, in collection order", cxxopts::value<std::string>())
      ("nfft", "FFT length", cxxopts::value<uint64_t>())
      ("tile", "tile width and height", cxxopts::value<std::vector<int32_t>>()->default_value("1024,1024"))
      ("iq", "also store IQ tiles")
      ("swap-iq", "swap I and Q")
      ("inv-chan", "inverted channel order")
      ("limit-ffts", "spectrum rows per pass, 0 for all", cxxopts::value<uint64_t>()->default_value("0"))
      ("memory-gb", "memory budget; default 80% of the available memory", cxxopts::value<float>())
      ("stop-after-checkpoints", "request a stop after this many checkpoints", cxxopts::value<uint64_t>())
      ("key-file", "key and IV as hex on two lines", cxxopts::value<std::string>())
      ("threads", "threads of the pool, 0 for every core", cxxopts::value<int>()->default_value("0"))
      ("h,help", "Print help");
  const std::vector<std::string> args = join_tile_values(argc, argv);
  std::vector<char*> argp;
  // The parser wants a mutable argv. These pointers lead into the strings of args, which is
  // complete by now and must outlive the parse call.
  for (const auto& a : args) argp.push_back(const_cast<char*>(a.c_str()));
  cxxopts::ParseResult opt;
  try {
    opt = options.parse(static_cast<int>(argp.size()), argp.data());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << options.help() << "\n";
    return 2;
  }
  if (opt.count("help") || !opt.count("input-dir") || !opt.count("prep-dir") || !opt.count("files") ||
      !opt.count("nfft")) {
    std::cout << options.help() << "\n";
    // Exit codes: 0 for requested help, 2 for a command line that cannot be used, 1 for a run that
    // fails later.
    return opt.count("help") ? 0 : 2;
  }

  try {
    register_engine_logger_names();
    setup_loggers();
    spdlog::set_level(spdlog::level::warn);
    for (const char* name : {"Stage1", "Stage1Plane", "Stage1Writer", "IQPlane", "IQWriter", "GupHead", "GupRead"}) {
      named_logger(name)->set_level(spdlog::level::warn);
    }

    const fs::path inputDir = opt["input-dir"].as<std::string>();
    const fs::path prepDir = opt["prep-dir"].as<std::string>();
    const auto names = split_names(opt["files"].as<std::string>());
    const uint64_t nfft = opt["nfft"].as<uint64_t>();
    const auto tile = opt["tile"].as<std::vector<int32_t>>();
    // The overlap is nfft / 2, so only an even nfft makes overlap and hop equal. With 5 the
    // overlap would be 2 and the grid's hop 3, while the bound below would count with a hop of 2.
    if (names.empty() || tile.size() != 2 || tile[0] <= 0 || tile[1] <= 0 || nfft < 2 || nfft % 2 != 0) {
      throw std::runtime_error("need files, an even nfft and a tile of two positive sizes");
    }
    std::vector<fs::path> paths;
    for (const auto& name : names) {
      // Checked before the join, because operator/ of fs::path drops inputDir altogether when the
      // right-hand name is absolute.
      check_safe_file_name(name);
      paths.push_back(inputDir / name);
    }
    const bool iq = opt.count("iq") > 0;
    const bool swapIQ = opt.count("swap-iq") > 0;
    const bool invChan = opt.count("inv-chan") > 0;

    auto start = Clock::now();
    const Extent extent = measure(paths, swapIQ, invChan);
    std::vector<IQFile> files;
    // Names and paths run in parallel by index. Hashing reads each file in full, so the timed run
    // may find the data already in the page cache.
    for (size_t i = 0; i < names.size(); ++i) files.emplace_back(names[i], md5_file_hex(paths[i]));
    const double prepSeconds = seconds_since(start);

    const double r = extent.sampleRate;
    const uint64_t overlap = nfft / 2;
    // Grid sizes are one tile's extent: bin width times tile width, and hop time times tile
    // height. With a rate of 1024000 Hz, nfft 1024 and a tile of 1024 x 512, a bin is 1000 Hz and
    // a hop 0.0005 s, so the grid is 1.024 MHz x 0.256 s.
    auto sdc = std::make_shared<SDCMetadata>(files, iq, swapIQ, invChan, opt["limit-ffts"].as<uint64_t>(),
                                             r / static_cast<double>(nfft) * tile[0],
                                             static_cast<double>(nfft - overlap) / r * tile[1], nfft, overlap,
                                             TileSize{tile[0], tile[1]});
    sdc->provider = BackendKind::LOCAL;
    sdc->frontEndSettings = extent.settings;
    sdc->bounds.power_min = DBL_MAX;
    sdc->bounds.power_max = DBL_MIN;
    // A run that is to be stopped and resumed needs the key file: a generated key ends with the
    // process.
    if (opt.count("key-file")) {
      read_key_file(opt["key-file"].as<std::string>(), sdc->encryptionKey.data(), sdc->encryptionIv.data());
    } else if (!generate_key_and_iv(sdc->encryptionKey.data(), sdc->encryptionIv.data())) {
      throw std::runtime_error("Failed to make a key");
    }

    float budget = 0.0f;
    if (opt.count("memory-gb")) {
      budget = opt["memory-gb"].as<float>();
    } else {
      // Depends on the memory free at this moment, so the plan can differ between runs. Give
      // --memory-gb when results are to be compared.
      budget = configured_memory_budget_gb(0, 80.0f, static_cast<float>(get_available_memory_gb()), nullptr);
    }
    fs::create_directories(prepDir);

    Tiler0 tiler(inputDir.string(), prepDir.string(), sdc, false, budget);
    uint64_t checkpoints = 0, passes = 0;
    const uint64_t stopAfter = opt.count("stop-after-checkpoints") ? opt["stop-after-checkpoints"].as<uint64_t>() : 0;
    tiler.setCheckpointObserver([&](const Level0CheckpointInfo& record) {
      ++checkpoints;
      // The bool adds 0 or 1; a record with groupComplete set adds nothing.
      passes += record.passComplete && !record.groupComplete;
      // Tested for equality, so the stop is requested once, and 0 means no stop. process() then
      // returns by itself and the report below still follows.
      if (stopAfter != 0 && checkpoints == stopAfter) tiler.requestStop();
    });
    StageProgress progress;
    const int threads = opt["threads"].as<int>();
    cv::setNumThreads(threads > 0 ? threads : cv::getNumberOfCPUs());
    // Read back now, because the pool is set to every core again before the bound is measured.
    const int threadsUsed = cv::getNumThreads();
    start = Clock::now();
    // The counter covers the whole process, header reading and hashing included, so only the
    // difference belongs to the stage.
    const double cpuBefore = process_cpu_seconds();
    tiler.process(&progress);
    const double seconds = seconds_since(start);
    const double cpuSeconds = process_cpu_seconds() - cpuBefore;
    cv::setNumThreads(cv::getNumberOfCPUs());

    // Taken before the bound runs, as a peak never falls and the bound's own memory would count.
    // Converts MiB to decimal GB like the budget: 2048 MiB is 2.147 GB.
    const double peakGb = peak_resident_mib() * 1048576.0 / 1e9;
    const auto sdm = sdm_file_path(prepDir.string(), sdc->basename, true);
    // Counts 88 bytes per tile, so 880 bytes are 10 tiles. The count covers what the file holds,
    // including tiles of earlier runs on this directory, unlike the checkpoint count.
    const uint64_t tiles = fs::exists(sdm) ? fs::file_size(sdm) / 88 : 0;
    const auto iqm = iqm_file_path(prepDir.string(), sdc->basename, true);
    const uint64_t iqTiles = iq && fs::exists(iqm) ? fs::file_size(iqm) / 88 : 0;

    fmt::print("collection {}: {} files, {:.1f} MB, {:.3f} s of data at {} Hz per channel\n", sdc->basename,
               files.size(), static_cast<double>(extent.bytes) / 1e6, extent.seconds, r);
    fmt::print("nfft {}, tiles {} x {}, grid {:.3f} Hz x {:.6f} s, IQ {}, {} tiles per pass\n", nfft, tile[0],
               tile[1], sdc->gridHz, sdc->gridSec, iq ? "on" : "off", tiler.getPassTileCount());
    const Stage1MemoryPlan& plan = tiler.getMemoryPlan();
    const Stage1PassBytes& b = plan.bytes;
    fmt::print("memory plan: {} tile workers, at most {} channels and {} IQ tiles a pass, {} of {} rows a tile held, "
               "{:.3f} GB accounted (MB: "
               "base {:.0f}, FFT {:.0f}, workers {:.0f}, reader {:.0f}, converter {:.0f}, checkpoint {:.0f}, tiles "
               "{:.0f}, IQ tiles {:.0f}, stored row {:.0f}, placed batch {:.0f}); rows stored {}, batches placed {}, blocks "
               "read {}\n",
               plan.workers, plan.channels, plan.iqTiles, plan.heldRows, tile[1],
               static_cast<double>(b.total()) / 1e9, b.base / 1e6,
               b.fft / 1e6, b.workers / 1e6, b.reader / 1e6, b.converter / 1e6, b.checkpoint / 1e6, b.tiles / 1e6,
               b.iqTiles / 1e6, b.storedRow / 1e6, b.placedBatch / 1e6,
               plan.storeBeside ? "beside the next row's work" : "before the next row",
               plan.placeBeside ? "beside the next batch's transforms" : "before the next batch",
               plan.readAhead ? "ahead beside the transforms" : "when needed");
    fmt::print("headers and MD5 {:.2f} s (not counted below)\n", prepSeconds);
    // Bytes and data time are those of the complete files, so both rates presuppose a run that
    // does the whole job in one go. 10 s of data in 4 s is 2.5 x real time, and 32 CPU-s in those
    // 4 s are 8 busy cores.
    fmt::print("stage one {:.2f} s: {:.1f} MB/s raw, {:.3f} x real time, {:.2f} CPU-s ({:.1f} cores busy)\n",
               seconds, static_cast<double>(extent.bytes) / 1e6 / seconds, extent.seconds / seconds, cpuSeconds,
               seconds > 0 ? cpuSeconds / seconds : 0.0);
    fmt::print("peak resident {:.3g} GB against a budget of {:.3g} GB\n", peakGb, budget);
    fmt::print("{} level-0 tiles, {} IQ tiles, {} checkpoints this run ({} passes), progress {:.1f}%\n", tiles,
               iqTiles, checkpoints, passes, extent.total > 0 ? progress.progress.load() * 100 / extent.total : 0.0);

    // The bound: rows of nfft / 2 new samples after the first nfft, per channel
    // and polarisation; each channel once, however the passes overlap.
    const int64_t hop = static_cast<int64_t>(nfft / 2);
    // With nfft 1024 and 4096 samples, (4096 - 512) / 512 gives 7 rows, starting at samples 0, 512
    // and so on to 3072. The length test keeps an empty extent from giving -1.
    const int64_t rows = extent.samples >= static_cast<int64_t>(nfft) ? (extent.samples - hop) / hop : 0;
    // For 7 rows and 64 channels this is 896 transforms.
    const int64_t transforms = rows * extent.channels * 2;
    const double fft = fft_bound_seconds(static_cast<int>(nfft), transforms);
    const std::string id = sdc->basename;
    // The metadata file lists the records, and the callback turns a data file number into its
    // path.
    auto records = stored_records(sdm, false, [&](uint64_t n) { return sds_file_path(prepDir.string(), id, n, true); });
    if (iq) {
      const auto iqRecords =
          stored_records(iqm, true, [&](uint64_t n) { return iqs_file_path(prepDir.string(), id, n, true); });
      records.insert(records.end(), iqRecords.begin(), iqRecords.end());
    }
    const PngBound png = png_bound(records);
    // Added, not overlapped, since both parts are timed on all cores. 2 s of transforms and 1 s of
    // encoding bound a 4.5 s run at a ratio of 1.50. With a small --threads the ratio also
    // contains the cores the run left idle.
    const double bound = fft + png.encodeSeconds;
    fmt::print("threads {}; bound on {} threads: FFTW {} transforms of {} in {:.3f} s + encoding {} PNGs in {:.3f} s "
               "= {:.3f} s; run / bound = {:.2f}\n",
               threadsUsed, cv::getNumThreads(), transforms, nfft, fft, png.images, png.encodeSeconds, bound,
               bound > 0 ? seconds / bound : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "stage1: " << e.what() << "\n";
    return 1;
  }
}
