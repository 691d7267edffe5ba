/*
 * Checks the functions that turn job numbers into panel text: clock times, remaining time,
 * download rates, the stage line, the FFT limit field and the MD5 line. They are called directly
 * with tables of input and expected text, with no engine or window. Much of the input is NaN,
 * infinite, negative or out of range, since such values can reach a display before totals are
 * known and must give a readable placeholder.
 */
#include "app/job_status_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JobStatusText, TimeFormats) {
  struct HmsCase {
    int64_t seconds;
    const char* text;
  };
  // 3661 is 3600 + 60 + 1, one of each unit. 360000 / 3600 is 100 hours, so the hour field may
  // grow to three digits.
  const HmsCase hms[] = {
      {.seconds = 0, .text = "00:00:00"},
      {.seconds = 3661, .text = "01:01:01"},
      {.seconds = 360000, .text = "100:00:00"},  // hours are not wrapped
  };
  for (const auto& c : hms) EXPECT_EQ(format_hms(c.seconds), c.text) << c.seconds;

  // Remaining time of a stage: elapsed / fraction done - elapsed.
  struct EtaCase {
    int64_t elapsed;
    double percent;
    const char* text;
  };
  // At 25 % after 60 s the whole takes 60 / 0.25 = 240 s, leaving 180. At 200 % the result would
  // be 30 - 60 = -30, and at 1e-300 about 6e303 s, more than an int64_t can hold; both must be
  // caught before the conversion to whole seconds.
  const EtaCase etas[] = {
      {.elapsed = 60, .percent = 25, .text = "00:03:00"},
      {.elapsed = 60, .percent = 100, .text = "00:00:00"},
      {.elapsed = 60, .percent = 0, .text = "N/A"},
      {.elapsed = 60, .percent = kNaN, .text = "N/A"},          // stage one with a PREP total of 0
      {.elapsed = 60, .percent = kInf, .text = "N/A"},
      {.elapsed = 60, .percent = -5, .text = "N/A"},
      {.elapsed = 60, .percent = 200, .text = "N/A"},          // past its total: nothing left to say
      {.elapsed = 60, .percent = 1e-300, .text = "N/A"},       // beyond whole seconds
      {.elapsed = 0, .percent = 50, .text = "00:00:00"},
  };
  for (const auto& c : etas) {
    EXPECT_EQ(format_eta(c.elapsed, c.percent), c.text) << c.elapsed << " s at " << c.percent << " %";
  }

  // Measured from 0, the function returns the current Unix time, hence the large lower bound. The
  // next check allows more than 5 because the second may turn between the calls.
  const int64_t now = seconds_since(0);
  EXPECT_GT(now, 1700000000);
  EXPECT_GE(seconds_since(now - 5), 5);
}

TEST(JobStatusText, DownloadRateAndEta) {
  struct RateCase {
    double bytes_per_second;
    const char* text;
  };
  // Bytes become bits, are divided by 1000 per unit and keep three significant digits: 999 * 8 =
  // 7992, shown as 7.99 kbps. The units end at Tbps, so 1e18 bits stay a large number there.
  const RateCase rates[] = {
      {.bytes_per_second = 999, .text = "7.99 kbps"},
      {.bytes_per_second = 12.5, .text = "100 bps"},
      {.bytes_per_second = 0, .text = "0.00 bps"},
      {.bytes_per_second = 1.5375e6, .text = "12.3 Mbps"},
      {.bytes_per_second = 1.25e8, .text = "1.00 Gbps"},
      {.bytes_per_second = 1.25e17, .text = "1000000 Tbps"},  // four divisions at most
  };
  for (const auto& c : rates) EXPECT_EQ(format_bit_rate(c.bytes_per_second), c.text) << c.bytes_per_second;

  struct EtaCase {
    double eta;
    const char* text;
  };
  // The value is rounded before it is split: 3599.6 becomes 3600 and reads "1h 0m 0s", where
  // splitting first could give 60 seconds. Negative, non-finite and huge values show a dash.
  const EtaCase etas[] = {
      {.eta = 3599.6, .text = "1h 0m 0s"},
      {.eta = 59.4, .text = "59s"},
      {.eta = 125, .text = "2m 5s"},
      {.eta = 0, .text = "0s"},
      {.eta = -1, .text = "\u2014"},
      {.eta = kNaN, .text = "\u2014"},
      {.eta = kInf, .text = "\u2014"},
      {.eta = 1e300, .text = "\u2014"},
  };
  for (const auto& c : etas) EXPECT_EQ(format_transfer_eta(c.eta), c.text) << c.eta;
}

// A percent of 0 is a valid figure but gives no remaining time, so only the end reads N/A. A NaN
// or infinite percent replaces both.
TEST(JobStatusText, StageLine) {
  EXPECT_EQ(stage_progress_text(25, 3, 60), "25.00000%. 3 checkpoints. 00:01:00 T-00:03:00");
  EXPECT_EQ(stage_progress_text(0, 0, 7), "0.00000%. 0 checkpoints. 00:00:07 T-N/A");
  EXPECT_EQ(stage_progress_text(kNaN, 0, 7), "N/A. 0 checkpoints. 00:00:07 T-N/A");
  EXPECT_EQ(stage_progress_text(kInf, 2, 7), "N/A. 2 checkpoints. 00:00:07 T-N/A");
}

// Leading digits count and the rest is dropped, so "12x" gives 12. Text without a number gives 0,
// and a negative number is raised to 0.
TEST(JobStatusText, FftLimitField) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {.text = "-3", .value = 0}, {.text = "", .value = 0},     {.text = "5", .value = 5},
      {.text = "9999", .value = 9999}, {.text = "12x", .value = 12}, {.text = "x", .value = 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fft_limit(c.text), c.value) << '"' << c.text << '"';
}

// Marks stand in file order, whatever the order of the results, and file numbers count from 1. In
// "hashing, then a mismatch" file 2 comes first in the list, yet the text is the cross for file 1
// followed by the spinner. Red for a mismatch wins over the green of hashing, while the spinner at
// the front remains.
TEST(JobStatusText, Md5Line) {
  const std::string minus = kGlyphMinus;
  const std::string check = kGlyphCheck;
  const std::string cross = kGlyphCross;
  struct Case {
    const char* name;
    uint64_t file_count;
    std::vector<Md5Mark> results;
    std::string text;
    Rgba colour;
  };
  const Case cases[] = {
      {.name = "no results", .file_count = 3, .results = {},
       .text = " " + minus + " Verify MD5: waiting for downloads to complete", .colour = kStatusBlue},
      {.name = "second of three hashing", .file_count = 3,
       .results = {{.file_number = 2, .md5_progress = 1}},
       .text = " |  Verify MD5: .|.", .colour = kStatusGreen},
      {.name = "all known and matching", .file_count = 2,
       .results = {{.file_number = 1, .md5_progress = 100, .matches = true},
                   {.file_number = 2, .md5_progress = 100, .matches = true}},
       .text = " " + minus + "  Verify MD5: " + check + check, .colour = kStatusBlue},
      {.name = "a mismatch stays red while another hashes", .file_count = 3,
       .results = {{.file_number = 1, .md5_progress = 100, .matches = false},
                   {.file_number = 2, .md5_progress = 1}},
       .text = " |  Verify MD5: " + cross + "|.", .colour = kStatusRed},
      {.name = "hashing, then a mismatch", .file_count = 2,
       .results = {{.file_number = 2, .md5_progress = 1},
                   {.file_number = 1, .md5_progress = 100, .matches = false}},
       .text = " |  Verify MD5: " + cross + "|", .colour = kStatusRed},
      {.name = "a result not started", .file_count = 1,
       .results = {{.file_number = 1, .md5_progress = 0}},
       .text = " " + minus + "  Verify MD5: .", .colour = kStatusBlue},
      // File numbers outside the job mark nothing instead of writing past the marks.
      {.name = "file numbers out of range", .file_count = 2,
       .results = {{.file_number = 0, .md5_progress = 100, .matches = true},
                   {.file_number = 3, .md5_progress = 100, .matches = true}},
       .text = " " + minus + "  Verify MD5: ..", .colour = kStatusBlue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusLine line = md5_verify_line(c.file_count, c.results, '|');
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.colour, c.colour);
  }
}

}  // namespace
