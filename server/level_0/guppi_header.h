#pragma once
// One GUPPI raw block header: 80-byte "KEY = value" cards up to END, validated,
// with the block's timing derived from them.

#include "common/prec_time.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace spdlog { class logger; }

class GuppiHeader {
 public:
  GuppiHeader();

  // Reads cards from the file's current position through the END card, then
  // validates. False on end of file, a damaged card or a failed check (each
  // logged); a numeric value that does not convert throws "Invalid value {}
  // for {} in {}" (value, key, `source`: the file being read).
  bool read_header(FILE* file, int64_t block_in_file, const std::string& source = "");
  // Called right after the END card; fixes data_start and the derived timing.
  bool validate(FILE* file);

  // Time of sample n of this block (n < 0: samples of earlier blocks).
  PrecTime get_sample_time(int64_t n) const;
  // Index of sample n of this block in the sample numbering of `other`.
  int64_t get_sample_index_in(const GuppiHeader& other, int64_t n) const;

  float AZ = 0.0f;
  float BMAJ = 0.0f;
  float BMIN = 0.0f;
  int64_t NBITS = 0;
  int64_t BLOCSIZE = 0;   // data bytes per block
  int64_t header_start = 0;
  int64_t data_start = 0; // after DIRECTIO alignment
  int64_t header_size = 0; // cards plus padding
  double OBSFREQ = 0.0;   // MHz, band centre
  double CHAN_BW = 0.0;   // MHz, negative when channel frequencies descend
  float DEC = 0.0f;
  bool DIRECTIO = false;
  int64_t STT_IMJD = 0;
  int64_t STT_SMJD = 0;
  int64_t unix_start_sec = 0;
  int64_t OBSNCHAN = 0;
  int64_t NPKT = 0;
  int32_t NPOL = 0;        // 1 or 2; larger values are stored as 2
  int64_t samples_per_block = 0; // time samples per channel
  std::string OBSERVER;
  std::string OBS_MODE;
  int64_t PKTIDX = 0;
  std::string PKTFMT;
  int64_t PKTSIZE = 0;
  std::string PROJID;
  float RA = 0.0f;
  int64_t start_sample = 0; // first sample of the block, counted from the scan start
  double TBIN = 0.0;
  double time_bin = 0.0;    // 1 / sample_rate
  PrecTime block_start_time;
  double sample_rate = 0.0; // complex samples per second per channel, Hz
  int64_t SCANLEN = 0;
  int64_t SCAN = 0;
  int64_t SCANREM = 0;
  std::string SRC_NAME;
  std::string TELESCOP;
  float ZA = 0.0f;
  int64_t block_in_file = 0;

 private:
  bool store_card(const std::string& key, const std::string& value);
  bool fail(const std::string& message) const;

  std::shared_ptr<spdlog::logger> logger_;
  char card_[81] = {};
};

// Non-printable bytes as \xNN, so header text echoed in logs stays inert.
std::string escape_header_text(const std::string& text);
