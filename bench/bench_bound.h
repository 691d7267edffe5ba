#pragma once
// What a stage's run is compared with, measured right after it on the same
// machine: the same FFTs by FFTW on all cores, and the PNGs of the records it
// read or wrote, decoded and encoded again on all cores.

#include "records/schemas/iq_tile_table_generated.h"
#include "records/schemas/tile_table_generated.h"
#include "records/iq_metadatum.h"
#include "records/sky_metadatum.h"
#include "server/level_0/dft.h"

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// Seconds for `transforms` FFTs of nfft points on every pool thread, each with
// its own plan (made before the clock starts).
inline double fft_bound_seconds(int nfft, int64_t transforms) {
  if (transforms <= 0) return 0.0;
  FftPlanSet plans(nfft);
  const int parts = static_cast<int>(std::min<int64_t>(transforms, 4 * cv::getNumThreads()));
  const auto body = [&](int64_t count) {
    cv::parallel_for_(
        cv::Range(0, parts),
        [&](const cv::Range& r) {
          auto plan = plans.borrow();
          std::mt19937 rng(static_cast<uint32_t>(r.start));
          std::uniform_real_distribution<float> u(-50, 50);
          for (int i = 0; i < nfft; ++i) plan->input()[i] = {u(rng), u(rng)};
          for (int k = r.start; k < r.end; ++k) {
            const int64_t first = count * k / parts, end = count * (k + 1) / parts;
            for (int64_t t = first; t < end; ++t) plan->execute();
          }
        },
        parts);
  };
  body(std::min<int64_t>(transforms, parts));  // plans and caches warm
  const auto start = std::chrono::steady_clock::now();
  body(transforms);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A record in a data file: a tile (TileTable) or an IQ tile (IQTileTable).
struct StoredRecordRef {
  std::string path;
  uint64_t start = 0;
  uint64_t size = 0;
  bool iq = false;
};

struct PngBound {
  uint64_t images = 0;
  double decodeSeconds = 0.0;
  double encodeSeconds = 0.0;
};

// Every distinct PNG of the records (a level image stored twice counts once):
// decoded, then the decoded images encoded again, each timed on all cores, in
// batches of about 512 MB of decoded pixels and PNG bytes.
inline PngBound png_bound(const std::vector<StoredRecordRef>& records);

// The records of a metadata file of 88-byte records (".sdm" or ".iqm") whose
// tiles pass `keep` (level, time and frequency zoom), with their data files.
inline std::vector<StoredRecordRef> stored_records(const std::string& metaPath, bool iq,
                                                   const std::function<std::string(uint64_t)>& dataPath,
                                                   const std::function<bool(int64_t tz, int64_t fz)>& keep = {}) {
  std::ifstream in(metaPath, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<StoredRecordRef> out;
  for (size_t at = 0; at + kMetadatumRecordSize <= bytes.size(); at += kMetadatumRecordSize) {
    if (iq) {
      const auto m = IQMetadatum::fromRecord(bytes.data() + at);
      out.push_back({dataPath(m->fileIndex), m->startByte, m->sizeBytes, true});
    } else {
      const auto m = SkyMetadatum::fromRecord(bytes.data() + at);
      if (keep && !keep(m->tz, m->fz)) continue;
      out.push_back({dataPath(m->fileIndex), m->startBytes, m->sizeBytes, false});
    }
  }
  return out;
}

// Bytes of a PNG once decoded, from its header (width, height, bit depth and
// colour type): tiles of smooth data compress a hundredfold, so the compressed
// size says little about the pixels a batch decodes.
inline size_t png_decoded_bytes(const uint8_t* png, size_t size) {
  if (size < 26) return size;
  const auto be32 = [&](size_t at) {
    return uint64_t{png[at]} << 24 | uint64_t{png[at + 1]} << 16 | uint64_t{png[at + 2]} << 8 | uint64_t{png[at + 3]};
  };
  const uint64_t channels[] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t colour = png[25] < 7 ? std::max<uint64_t>(channels[png[25]], 1) : 4;
  return static_cast<size_t>(be32(16) * be32(20) * colour * std::max<uint64_t>(png[24], 8) / 8);
}

inline PngBound png_bound(const std::vector<StoredRecordRef>& records) {
  PngBound bound;
  size_t next = 0;
  while (next < records.size()) {
    std::vector<std::vector<uint8_t>> pngs;
    size_t pixels = 0;
    for (; next < records.size() && pixels < (size_t{512} << 20); ++next) {
      const auto& r = records[next];
      std::vector<uint8_t> bytes(r.size);
      std::ifstream in(r.path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(r.start));
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!in) throw std::runtime_error("cannot read a record of " + r.path);
      std::vector<const flatbuffers::Vector<uint8_t>*> images;
      if (r.iq) {
        const auto* t = flatbuffers::GetRoot<IQTileTable>(bytes.data());
        images = {t->iqPng(), t->weightPng()};
      } else {
        const auto* t = flatbuffers::GetRoot<TileTable>(bytes.data());
        images = {t->dbPng(), t->auxPng(), t->weightPng()};
      }
      for (size_t i = 0; i < images.size(); ++i) {
        const auto* v = images[i];
        if (!v || v->size() == 0) continue;
        const bool repeat = std::any_of(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(i), [&](auto* w) {
          return w && w->size() == v->size() && std::memcmp(w->data(), v->data(), v->size()) == 0;
        });
        if (repeat) continue;
        pngs.emplace_back(v->data(), v->data() + v->size());
        pixels += png_decoded_bytes(v->data(), v->size()) + 2 * v->size();  // decoded, read and encoded again
      }
    }
    std::vector<cv::Mat> decoded(pngs.size());
    std::vector<std::vector<uint8_t>> encoded(pngs.size());
    const int n = static_cast<int>(pngs.size());
    auto start = std::chrono::steady_clock::now();
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        const cv::Mat raw(1, static_cast<int>(pngs[static_cast<size_t>(i)].size()), CV_8U,
                          pngs[static_cast<size_t>(i)].data());
        decoded[static_cast<size_t>(i)] = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
      }
    });
    bound.decodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i)
        cv::imencode(".png", decoded[static_cast<size_t>(i)], encoded[static_cast<size_t>(i)]);
    });
    bound.encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bound.images += pngs.size();
  }
  return bound;
}
