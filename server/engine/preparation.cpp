/*
 * Fills in a collection's descriptor from the headers of its downloaded raw files and logs the
 * result. The scan finds the time and frequency span of each file and its channel bands, and
 * checks every block against the job's sample rate; the spans then merge into the collection's
 * bounds. The descriptor is not touched until all files have been scanned, so a throw during the
 * scan leaves it as it was. The files must already lie in the downloads directory.
 */
#include "server/engine/engine.h"

#include "common/utilities.h"
#include "records/sdc_metadata.h"
#include "server/engine/download_link.h"
#include "server/level_0/guppi_reader.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace {

// Interval that grows to cover what it is given: widen(5, 7) and then widen(3, 6) give 3 to 7. The
// flag keeps the initial 0 to 0 from counting as data; callers pass a <= b.
struct Range {
  double lo = 0.0;
  double hi = 0.0;
  bool empty = true;

  void widen(double a, double b) {
    if (empty) {
      lo = a;
      hi = b;
      empty = false;
    } else {
      lo = std::min(lo, a);
      hi = std::max(hi, b);
    }
  }
};

}  // namespace

void Engine::initialize_sdc_metadata(const JobParams& params, const std::filesystem::path& downloads_directory,
                                     PrepProgress& prep, std::shared_ptr<SDCMetadata>& d,
                                     const std::shared_ptr<spdlog::logger>& logger, int32_t checkpoint_stage) {
  logger->debug("Engine::initialize_sdc_metadata()");
  const double r = params.sample_rate();
  // The loop raises the index before it opens a file, so the first file shows as 0.
  prep.file_index.store(-1);
  prep.total.store(0.0);
  Range T, F;
  std::vector<FrontEndSetting> settings;

  for (const auto& file : params.files) {
    prep.file_index.fetch_add(1);
    const std::string name = link_file_name(file->downlink_link);
    GuppiReader reader(downloads_directory / name, params.swap_iq, params.inv_chan_order);
    // A file without one readable block is an error, while in the loop further down the same false
    // return just ends the file.
    if (!reader.advance_block(false, 0, 0)) {
      throw std::runtime_error("Failed to read block during initialize_sdc_metadata()");
    }
    // Fetched once and read again after every advance, which relies on the reader refilling this
    // same block.
    auto block = reader.get_block_ptr();
    // Band edges in Hz around the centre frequency; the header values are in MHz. OBSFREQ 1500
    // with 64 channels of CHAN_BW -2.5 gives 1420e6 to 1580e6: fabs keeps a negative channel width
    // from swapping the edges.
    const auto band_of = [](const GuppiHeader& h) {
      const double fs = std::fabs(h.CHAN_BW) * 1e6;
      const double n = static_cast<double>(h.OBSNCHAN) * fs;
      return std::pair{h.OBSFREQ * 1e6 - n / 2, h.OBSFREQ * 1e6 + n / 2};
    };
    Range time, freq;
    {
      const auto& h = block->header;
      const double start = h.get_sample_time(0).to_double();
      time.widen(start, start);
      const auto [lo, hi] = band_of(h);
      freq.widen(lo, hi);
    }
    std::vector<DoubleRange> channels;
    {
      // The channel bands come from the first block alone; later blocks only widen the file's
      // overall ranges.
      const double fs = std::fabs(block->header.CHAN_BW) * 1e6;
      for (int64_t n = 0; n < block->header.OBSNCHAN; ++n) {
        const double c = block->get_channel_frequency(n) * 1e6;
        channels.push_back({c - fs / 2, c + fs / 2});
      }
    }
    // Back to the start, so that the first block also passes the checks and adds its full
    // duration.
    reader.rewind();
    while (reader.advance_block(false, 0, 0)) {
      const auto& h = block->header;
      const double fs = std::fabs(h.CHAN_BW) * 1e6;
      const double start = h.get_sample_time(0).to_double();
      // The time just past the block's last sample, so the range covers that sample too.
      const double end = h.get_sample_time(h.samples_per_block).to_double();
      const double bandwidth = static_cast<double>(h.OBSNCHAN) * fs;
      logger->debug("File {}={} block {} has {} samples from {} to {}, fc={} fs={}", reader.get_file_index(), name,
                    reader.get_block_index(), h.samples_per_block, start, end, h.OBSFREQ, bandwidth);
      time.widen(start, end);
      const auto [lo, hi] = band_of(h);
      freq.widen(lo, hi);
      // A zero or negative TBIN or channel width would reach the FFT arithmetic.
      if (!(h.TBIN > 0.0) || !(fs > 0.0)) {
        // NaN ends here as well: both tests are negated, and a comparison with NaN is false.
        throw std::runtime_error(fmt::format("Block {} of {} has no usable sample rate (TBIN {}, CHAN_BW {})",
                                             reader.get_block_index(), name, h.TBIN, h.CHAN_BW));
      }
      // r is 1 / tbin of the first file and fs comes from this block's channel width, so one rate
      // holds for every block of every file. The tolerance is an absolute 1e-5 Hz, enough for
      // rounding.
      if (std::fabs(r - fs) > 1e-5) throw std::runtime_error(fmt::format("Sample rate is inconsistent! {} vs {}", r, fs));
      if (h.NPOL != 2) throw std::runtime_error("NPOLS != 2");
    }
    settings.emplace_back(DoubleRange{time.lo, time.hi}, DoubleRange{freq.lo, freq.hi}, std::move(channels));
    T.widen(time.lo, time.hi);
    F.widen(freq.lo, freq.hi);
    // A file of 160 MHz and 20 s adds 3.2e9. Load and store are two steps, which is correct only
    // while no other thread writes the total.
    prep.total.store(prep.total.load() + (freq.hi - freq.lo) * (time.hi - time.lo));
  }

  const uint64_t nfft = params.nfft();
  // Step between FFT starts at half overlap, rounded up for an odd length: 8 gives 4, 5 gives 3.
  const uint64_t hop = nfft - nfft / 2;
  if (d->basename != params.collection_id) {
    throw std::runtime_error(fmt::format("Collection ID mismatch: {} vs {}", d->basename, params.collection_id));
  }
  const double h = d->hzPerPixel();
  d->provider = BackendKind::LOCAL;
  // The set has a first file here, since sample_rate() has already thrown on an empty one.
  d->description = (*params.files.begin())->object;
  d->bounds.time_min = T.lo;
  d->bounds.time_max = T.hi;
  d->timestamp = static_cast<int64_t>(std::trunc(T.lo));
  d->bounds.freq_min = F.lo;
  d->bounds.freq_max = F.hi;
  if (params.limit_num_ffts != 0) {
    // Each FFT advances by hop samples: a limit of 1000 with nfft 262144 at 2.5 MHz ends 1000 *
    // 131072 / 2.5e6 = 52.4288 s after the start.
    double e = T.lo + static_cast<double>(params.limit_num_ffts) * static_cast<double>(hop) / r;
    if (e > T.hi) {
      logger->warn("Limiting number of FFTs to {} exceeds the available data", params.limit_num_ffts);
      e = T.hi;
    }
    d->bounds.time_max = e;
  }
  d->maxTimeZoom = 0;
  d->maxFreqZoom = 0;
  // kNoCheckpoint is negative and lands here; with a checkpoint stage the power bounds already in
  // the descriptor are kept.
  if (checkpoint_stage < 0) {
    // Power not yet known; stage ONE measures it.
    d->bounds.power_min = DBL_MAX;
    d->bounds.power_max = DBL_MIN;
  }
  d->frontEndSettings = std::move(settings);
  // The upper ends are the full extent of the files, even when an FFT limit has shortened
  // time_max.
  d->uiFreqSpanHz = {5 * h, F.hi - F.lo};
  d->uiTimeSpanSec = {5 / h, T.hi - T.lo};
  logger->info("Collection ID: {}", d->basename);
  logger->debug("{} raw FFT freq bins are averaged into each tile freq pixel", (d->gridHz / 1024) / (r / nfft));
  logger->debug("and {} raw FFT time bins are averaged into each tile time pixel",
                (d->gridSec / 1024) / (static_cast<double>(hop) / r));
  logger->debug("Engine::initialize_sdc_metadata() complete");
}

void log_collection_info(const std::shared_ptr<SDCMetadata>& d, const std::shared_ptr<spdlog::logger>& logger) {
  logger->info("Collection Information:");
  logger->info("======================");
  logger->info("Start time: {}", d->timestamp);
  logger->info("Time range: {}-{} sec", d->bounds.time_min, d->bounds.time_max);
  logger->info("Freq range: {}-{} MHz", d->bounds.freq_min * 1e-6, d->bounds.freq_max * 1e-6);
  logger->info("Nfft: {}", d->nfft);
  logger->info("Overlap: {}", d->overlap);
  logger->debug("The plane has grid size {} Hz x {} sec", d->gridHz, d->gridSec);
  // The quotient is not rounded: 160 MHz on a 10240 Hz grid logs 15625.
  logger->debug("This collect will have up to {} tiles for each level 0 row",
                (d->bounds.freq_max - d->bounds.freq_min) / d->gridHz);
  logger->debug("The tile pixels are {} Hz x {} sec", d->gridHz / d->tileSize.width,
                d->gridSec / d->tileSize.height);
}
