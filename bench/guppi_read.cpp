// GUPPI reader throughput (full blocks, a channel subset, header-only scans), or
// with --dump one JSON line per block for comparing the decoded samples with
// another tool.
#include "common/utilities.h"
#include "server/level_0/guppi_reader.h"
#include "support/guppi_writer.h"
#include "support/test_support.h"

#include <chrono>
#include <complex>
#include <iostream>
#include <optional>

#include <cxxopts.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace {

using Clock = std::chrono::steady_clock;

// Result of one run over the files. data_bytes stays 0 in header-only runs, and seconds covers the
// block loop alone.
struct Pass {
  int64_t blocks = 0;
  int64_t data_bytes = 0; // bytes of sample data decoded
  double seconds = 0;
};

// Reads the whole file list once with a new reader, so each pass starts again at the first file.
// The block pointer is fetched once and looked at after each advance, so it relies on the reader
// refilling that same object.
Pass read_all(const std::vector<std::filesystem::path>& files, bool read_data, int64_t first, int64_t count) {
  GuppiReader reader(files, false, false);
  auto block = reader.get_block_ptr();
  Pass pass;
  // The clock starts after the reader has been built, which keeps its construction out of the
  // rate.
  const auto t0 = Clock::now();
  while (reader.advance_block(read_data, first, count)) {
    ++pass.blocks;
    // BLOCSIZE covers all OBSNCHAN channels, so the quotient is the bytes of one channel, and
    // shape[0] scales it to the channels read. In the synthetic set 8388608 / 64 = 131072 bytes
    // per channel, and 8 channels give 1048576 bytes per block.
    if (read_data) pass.data_bytes += block->shape[0] * (block->header.BLOCSIZE / block->header.OBSNCHAN);
  }
  pass.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return pass;
}

// Best of `repeats` after one warm-up pass (the files then come from the page cache).
Pass best_of(int repeats, const std::vector<std::filesystem::path>& files, bool read_data, int64_t first, int64_t count) {
  read_all(files, read_data, first, count);
  Pass best;
  for (int i = 0; i < repeats; ++i) {
    Pass p = read_all(files, read_data, first, count);
    // A default Pass has seconds = 0, which no real pass could beat, so the first one is taken
    // unconditionally.
    if (i == 0 || p.seconds < best.seconds) best = p;
  }
  return best;
}

// Decodes each block and reduces it to three sums, so two tools can be compared without exchanging
// samples. The sums don't depend on sample order apart from rounding; a reordering shows up in the
// shape at most.
int dump(const std::vector<std::filesystem::path>& files, int64_t first, int64_t count, bool swap_iq, bool inv_chan) {
  GuppiReader reader(files, swap_iq, inv_chan);
  auto block = reader.get_block_ptr();
  int64_t blocks = 0;
  while (reader.advance_block(true, first, count)) {
    ++blocks;
    double re = 0;
    double im = 0;
    double abs2 = 0;
    for (const auto& s : block->samples) {
      re += s.real();
      im += s.imag();
      // The cast on the first factor makes each product a double before it is added.
      abs2 += static_cast<double>(s.real()) * s.real() + static_cast<double>(s.imag()) * s.imag();
    }
    // The ordered variant keeps the keys as inserted, so the lines can be compared as text.
    nlohmann::ordered_json line;
    line["file"] = reader.get_file_index();
    line["block"] = reader.get_block_index();
    line["start"] = block->header.block_start_time.to_string();
    line["shape"] = {block->shape[0], block->shape[1], block->shape[2]};
    line["sum_re"] = re;
    line["sum_im"] = im;
    line["sum_abs2"] = abs2;
    std::cout << line.dump() << "\n";
  }
  // An empty file or one of only invalid headers is no dump of anything.
  if (blocks == 0) {
    std::cerr << "No block could be read from the " << files.size() << " file(s) given\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ignore_file_size_signal();
  cxxopts::Options options("guppi_read", "GUPPI reader throughput; --dump prints per-block sums");
  options.add_options()
      ("files", "GUPPI raw files (none: a synthetic set in a temporary directory)",
       cxxopts::value<std::vector<std::string>>())
      ("dump", "print one JSON line per block instead of timing")
      ("first-channel", "first channel to read", cxxopts::value<int64_t>())
      ("channels", "channels to read (0: to the last)", cxxopts::value<int64_t>())
      ("swap-iq", "swap real and imaginary parts")
      ("inv-chan", "inverted channel order")
      ("repeats", "timed passes per measurement", cxxopts::value<int>()->default_value("3"))
      ("generate-mb", "size of the synthetic set", cxxopts::value<int64_t>()->default_value("512"))
      ("h,help", "Print help");
  // Lets paths be given without --files; it has to be set before parse() runs.
  options.parse_positional({"files"});
  cxxopts::ParseResult args;
  try {
    args = options.parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    // Exit code 2 means an unusable command line, 1 a failure while reading or an empty dump.
    return 2;
  }
  if (args.count("help")) {
    std::cout << options.help() << "\n";
    return 0;
  }
  ensure_loggers();
  spdlog::set_level(spdlog::level::warn);

  // Declared outside the branch that fills it, because the synthetic files in it are read until
  // the end of main.
  std::optional<TempDir> scratch;
  std::vector<std::filesystem::path> files;
  if (args.count("files")) {
    for (const auto& f : args["files"].as<std::vector<std::string>>()) files.emplace_back(f);
  } else {
    // 64 channels, 8-bit, 2 polarisations: 8 MiB blocks of 32768 samples.
    scratch.emplace();
    GuppiFileParams params;
    params.obsnchan = 64;
    params.samples_per_block = 32768;
    params.files = 2;
    // Megabytes are 10^6 bytes here, and the last division shares the blocks between the two
    // files. The default 512 gives 512000000 / 8388608 = 61, then 30 blocks per file; small sizes
    // are raised to one block.
    params.blocks_per_file = std::max<int64_t>(1, args["generate-mb"].as<int64_t>() * 1000000 / params.blocsize() / 2);
    // The channel number is the seed, so channels differ from each other while repeated runs ask
    // for the same noise.
    for (int64_t c = 0; c < params.obsnchan; ++c) params.channels.push_back(GuppiSignal::noise(20, static_cast<uint64_t>(c)));
    files = write_guppi_files(scratch->path(), "bench", params);
  }

  try {
    if (args.count("dump")) {
      // Missing channel options become 0, 0 here, which reads all channels. The timing branch
      // below picks a partial range instead.
      return dump(files, args.count("first-channel") ? args["first-channel"].as<int64_t>() : 0,
                  args.count("channels") ? args["channels"].as<int64_t>() : 0, args.count("swap-iq") > 0,
                  args.count("inv-chan") > 0);
    }
    int64_t total = 0;
    // The full size on disk is the numerator of every "MB/s of file" figure, whatever part of it a
    // pass decodes, so the three rates compare directly as speed through the files.
    for (const auto& f : files) total += static_cast<int64_t>(std::filesystem::file_size(f));
    GuppiReader probe(files, false, false);
    auto block = probe.get_block_ptr();
    // Reads just the first header, outside any timed pass, because the default channel range
    // depends on OBSNCHAN.
    if (!probe.advance_block(false, 0, 0)) throw std::runtime_error("no readable block");
    const int64_t channels = block->header.OBSNCHAN;
    // By default the subset starts a quarter of the way up and spans an eighth of the channels:
    // with 64 channels that is [16, 24). The lower bound of 1 matters below 8 channels, where the
    // division gives 0 and a count of 0 would mean "to the last".
    const int64_t first = args.count("first-channel") ? args["first-channel"].as<int64_t>() : channels / 4;
    const int64_t count = args.count("channels") ? args["channels"].as<int64_t>() : std::max<int64_t>(1, channels / 8);
    const int repeats = args["repeats"].as<int>();

    std::cout << fmt::format("{} files, {:.1f} MB, OBSNCHAN {}, NBITS {}, NPOL {}, BLOCSIZE {}\n", files.size(),
                             total / 1e6, channels, block->header.NBITS, block->header.NPOL, block->header.BLOCSIZE);
    const Pass full = best_of(repeats, files, true, 0, 0);
    std::cout << fmt::format("full read      : {:8.1f} MB/s of file, {:7.1f} blocks/s\n", total / 1e6 / full.seconds,
                             full.blocks / full.seconds);
    const Pass subset = best_of(repeats, files, true, first, count);
    // Two rates from the same pass: the first counts the skipped channels as well, the second just
    // the bytes decoded. With 8 of 64 channels the second is about an eighth of the first.
    std::cout << fmt::format("channels [{}, {}): {:8.1f} MB/s of file, {:8.1f} MB/s of data read, {:7.1f} blocks/s\n",
                             first, first + count, total / 1e6 / subset.seconds, subset.data_bytes / 1e6 / subset.seconds,
                             subset.blocks / subset.seconds);
    const Pass headers = best_of(repeats, files, false, 0, 0);
    std::cout << fmt::format("header-only    : {:8.1f} MB/s of file, {:7.0f} headers/s\n", total / 1e6 / headers.seconds,
                             headers.blocks / headers.seconds);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
