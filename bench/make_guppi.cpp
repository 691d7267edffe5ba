// Writes synthetic GUPPI raw files for the benchmarks (and for trying the reader by hand).
#include "common/utilities.h"
#include "support/guppi_writer.h"

#include <cstdio>
#include <iostream>

#include <cxxopts.hpp>
#include <fmt/format.h>

// Turns command-line options into a GuppiFileParams, gives it one signal per channel and hands it
// to write_guppi_files. The paths written go to standard output and a size summary to standard
// error. Options and content are checked before the writer is called, so a bad command line leaves
// no files behind. Exit code 2 stands for such a command line, 1 for an error while writing or
// measuring the files.
int main(int argc, char** argv) {
  ignore_file_size_signal();
  cxxopts::Options options("make_guppi", "Write synthetic GUPPI raw files");
  options.add_options()
      ("dir", "output directory", cxxopts::value<std::string>())
      ("stem", "file name stem", cxxopts::value<std::string>()->default_value("synthetic"))
      ("channels", "OBSNCHAN", cxxopts::value<int64_t>()->default_value("64"))
      ("npol", "NPOL (1 or 2)", cxxopts::value<int32_t>()->default_value("2"))
      ("nbits", "NBITS (8 or 2)", cxxopts::value<int32_t>()->default_value("8"))
      ("samples-per-block", "time samples per channel and block", cxxopts::value<int64_t>()->default_value("32768"))
      ("blocks", "blocks per file", cxxopts::value<int64_t>()->default_value("16"))
      ("files", "number of files", cxxopts::value<int64_t>()->default_value("2"))
      ("no-directio", "data right after the header instead of 512-byte aligned")
      ("obsfreq", "OBSFREQ, MHz", cxxopts::value<double>()->default_value("1500"))
      ("chan-bw", "CHAN_BW, MHz (negative: descending channels)", cxxopts::value<double>()->default_value("2.9296875"))
      ("stt-imjd", "STT_IMJD", cxxopts::value<int64_t>()->default_value("40587"))
      ("content", "noise, tone or zeros", cxxopts::value<std::string>()->default_value("noise"))
      ("tone-bin", "tone bin (of --tone-nfft) from the channel centre", cxxopts::value<double>()->default_value("0"))
      ("tone-nfft", "FFT length the tone bin refers to", cxxopts::value<int64_t>()->default_value("4096"))
      ("amplitude", "tone peak or noise standard deviation", cxxopts::value<double>()->default_value("20"))
      ("seed", "noise seed", cxxopts::value<uint64_t>()->default_value("1"))
      ("h,help", "Print help");
  cxxopts::ParseResult args;
  try {
    args = options.parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << options.help() << "\n";
    return 2;
  }
  // A missing --dir also prints the help, but ends with 2 so that a script notices it; an explicit
  // --help ends with 0.
  if (args.count("help") || !args.count("dir")) {
    std::cout << options.help() << "\n";
    return args.count("help") ? 0 : 2;
  }

  // The defaults give blocks of 64 channels x 32768 samples x 2 polarisations x 2 components =
  // 8388608 bytes; 16 blocks in each of 2 files make about 268 MB of samples.
  GuppiFileParams params;
  params.obsnchan = args["channels"].as<int64_t>();
  params.npol = args["npol"].as<int32_t>();
  params.nbits = args["nbits"].as<int32_t>();
  params.samples_per_block = args["samples-per-block"].as<int64_t>();
  params.blocks_per_file = args["blocks"].as<int64_t>();
  params.files = args["files"].as<int64_t>();
  params.directio = !args.count("no-directio");
  params.obsfreq = args["obsfreq"].as<double>();
  params.chan_bw = args["chan-bw"].as<double>();
  params.stt_imjd = args["stt-imjd"].as<int64_t>();
  const std::string content = args["content"].as<std::string>();
  const double amplitude = args["amplitude"].as<double>();
  // Adds exactly obsnchan entries, in channel order, all of the same kind of content.
  for (int64_t c = 0; c < params.obsnchan; ++c) {
    if (content == "noise") {
      // Each channel gets its own seed, counted up from --seed: seed 1 with 64 channels uses 1 to
      // 64. Sets meant to share no channel noise need base seeds at least the channel count apart.
      params.channels.push_back(GuppiSignal::noise(amplitude, args["seed"].as<uint64_t>() + static_cast<uint64_t>(c)));
    } else if (content == "tone") {
      // Every channel carries the same tone, placed relative to its own centre. The amplitude is
      // the peak here, but the standard deviation for noise.
      params.channels.push_back(GuppiSignal::tone(args["tone-bin"].as<double>(), args["tone-nfft"].as<int64_t>(), amplitude));
    } else if (content == "zeros") {
      params.channels.push_back(GuppiSignal::zeros());
    } else {
      std::cerr << "unknown content " << content << "\n";
      return 2;
    }
  }
  try {
    const auto paths = write_guppi_files(args["dir"].as<std::string>(), args["stem"].as<std::string>(), params);
    uintmax_t total = 0;
    for (const auto& p : paths) {
      total += std::filesystem::file_size(p);
      // One bare path per line, so the output can be passed on as the file arguments of another
      // tool; the summary stays out of it.
      std::cout << p.string() << "\n";
    }
    std::cerr << fmt::format("{} files, {:.1f} MB, BLOCSIZE {}\n", paths.size(), static_cast<double>(total) / 1e6,
                             params.blocsize());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
