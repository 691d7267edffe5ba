/*
 * Turns progress numbers into the short texts of the status lines, and a typed limit back into a
 * number. The functions keep no state between calls. stage_progress_text joins the results of
 * format_hms and format_eta, while md5_verify_line builds a whole line with its colour. Estimates
 * that cannot be shown become a placeholder instead of an error.
 */
#include "app/job_status_text.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

namespace {

// Doubles at or beyond this do not convert to int64 (2^63).
constexpr double kWholeSecondsLimit = 9223372036854775808.0;

}  // namespace

int64_t seconds_since(int64_t unix_seconds) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<int64_t>(now.count()) - unix_seconds;
}

std::string format_hms(int64_t seconds) {
  const int64_t hours = seconds / 3600;
  const int64_t rest = seconds % 3600;
  return fmt::format("{:02d}:{:02d}:{:02d}", hours, rest / 60, rest % 60);
}

std::string format_eta(int64_t elapsed, double percent) {
  if (percent == 0.0 || !std::isfinite(percent) || percent < 0.0) return "N/A";
  const double e = static_cast<double>(elapsed);
  // At 25 percent after 90 seconds the whole takes 360, so 270 remain: "00:04:30".
  const double remaining = e / (percent * 0.01) - e;
  // Past 100 percent the remainder is negative; one between -1 and 0 still truncates to 0.
  if (!std::isfinite(remaining) || remaining <= -1.0 || remaining >= kWholeSecondsLimit) return "N/A";
  return format_hms(static_cast<int64_t>(remaining));
}

std::string format_bit_rate(double bytes_per_second) {
  static const char* const units[] = {"b", "kb", "Mb", "Gb", "Tb"};
  double bits = 8.0 * bytes_per_second;
  int unit = 0;
  // 1,500,000 bytes are 12,000,000 bits; two divisions leave 12, shown as "12.0 Mbps". Tb is the
  // last unit, so larger rates stay in it.
  while (bits >= 1000.0 && unit < 4) {
    bits /= 1000.0;
    ++unit;
  }
  const int decimals = bits >= 100.0 ? 0 : bits >= 10.0 ? 1 : 2;
  return fmt::format("{:.{}f} {}ps", bits, decimals, units[unit]);
}

std::string format_transfer_eta(double eta_seconds) {
  if (!std::isfinite(eta_seconds) || eta_seconds < 0.0 || eta_seconds + 0.5 >= kWholeSecondsLimit) {
    return "\u2014";
  }
  // Adding 0.5 rounds to the nearest second: 59.6 becomes 60, shown as "1m 0s".
  const int64_t s = static_cast<int64_t>(eta_seconds + 0.5);
  const int64_t hours = s / 3600;
  const int64_t minutes = (s % 3600) / 60;
  const int64_t seconds = s % 60;
  if (hours > 0) return fmt::format("{}h {}m {}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m {}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::string stage_progress_text(double percent, uint64_t checkpoints, int64_t elapsed) {
  const std::string done =
      std::isfinite(percent) && percent >= 0.0 ? fmt::format("{:1.5f}%", percent) : "N/A";
  return fmt::format("{}. {} checkpoints. {} T-{}", done, checkpoints, format_hms(elapsed),
                     format_eta(elapsed, percent));
}

int64_t parse_fft_limit(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // Parsing stops at the first character that does not fit, so "12.5" gives 12. A leading plus or
  // an overflow ends in 0.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr == text.data() || value < 0) return 0;
  return value;
}

StatusLine md5_verify_line(uint64_t file_count, const std::vector<Md5Mark>& results, char spinner) {
  if (results.empty()) {
    return {fmt::format(" {} Verify MD5: waiting for downloads to complete", kGlyphMinus), kStatusBlue};
  }
  const std::string spin(1, spinner);
  std::vector<std::string> marks(file_count, ".");
  Rgba colour = kStatusBlue;
  bool in_progress = false;
  bool mismatch = false;
  for (const Md5Mark& result : results) {
    std::string mark = ".";
    if (result.md5_progress >= 100.0) {
      if (result.matches) {
        mark = kGlyphCheck;
      } else {
        mark = kGlyphCross;
        mismatch = true;
        colour = kStatusRed;
      }
    } else if (result.md5_progress > 0.0) {
      mark = spin;
      in_progress = true;
      // A mismatch found earlier keeps the line red.
      if (!mismatch) colour = kStatusGreen;
    }
    // A result for a file the job does not hold marks nothing.
    if (result.file_number >= 1 && static_cast<uint64_t>(result.file_number) <= file_count) {
      // File numbers start at 1. With three files, the first matching and the second at 40
      // percent, the marks are a check, the spinner and a dot.
      marks[result.file_number - 1] = mark;
    }
  }
  const bool complete = !in_progress && results.size() == file_count;
  std::string text = fmt::format(" {} {}", complete ? std::string(kGlyphMinus) : spin, " Verify MD5: ");
  for (const std::string& mark : marks) text += mark;
  return {text, colour};
}
