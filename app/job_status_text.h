#pragma once
// The texts of the job panel's status lines, apart from the widgets: time and
// rate formats, the stage and download lines, the MD5 marks.

#include <cstdint>
#include <string>
#include <vector>

struct Rgba {
  float r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kStatusBlue{0.265625f, 0.734375f, 0.84375f, 1.0f};
inline constexpr Rgba kStatusGreen{0.0f, 1.0f, 0.0f, 1.0f};
inline constexpr Rgba kStatusRed{1.0f, 0.0f, 0.0f, 1.0f};

// Icon-font glyphs (UTF-8) of the status lines.
inline constexpr const char* kGlyphCirclePause = "\uF28B";
inline constexpr const char* kGlyphMinus = "\uF068";
inline constexpr const char* kGlyphSkull = "\uF714";
inline constexpr const char* kGlyphPoo = "\uF619";
inline constexpr const char* kGlyphTrophy = "\uF091";
inline constexpr const char* kGlyphFire = "\uF06D";
inline constexpr const char* kGlyphExtinguisher = "\uF134";
inline constexpr const char* kGlyphWarning = "\uF071";
inline constexpr const char* kGlyphCheck = "\uF00C";
inline constexpr const char* kGlyphCross = "\uF00D";
inline constexpr const char* kGlyphTrash = "\uF1F8";

// Whole seconds from a stored Unix time to now.
int64_t seconds_since(int64_t unix_seconds);

// "{:02d}:{:02d}:{:02d}" of hours, minutes, seconds.
std::string format_hms(int64_t seconds);

// Time left for a stage that is `percent` done after `elapsed` seconds; "N/A"
// when that cannot be said (0 %, a percent that is not a finite number >= 0,
// a remaining time that is negative or too large for whole seconds).
std::string format_eta(int64_t elapsed, double percent);

// A download rate in bits per second with three significant figures:
// "7.99 kbps", "12.3 Mbps", "100 bps".
std::string format_bit_rate(double bytes_per_second);

// A download's time left, rounded to whole seconds: "1h 0m 0s", "2m 5s",
// "59s"; "—" when unknown (negative, not finite or beyond whole seconds).
std::string format_transfer_eta(double eta_seconds);

// "{:1.5f}%. {} checkpoints. {} T-{}"; "N/A" stands for a percent that is not
// a finite number >= 0 (stage one before its work total is known).
std::string stage_progress_text(double percent, uint64_t checkpoints, int64_t elapsed);

// The FFT-limit field: a decimal count; anything else or a negative value is 0.
int64_t parse_fft_limit(const std::string& text);

// What the MD5 line needs of one download result.
struct Md5Mark {
  int64_t file_number = 0;  // 1-based position in the job's files
  double md5_progress = 0;  // 0 not started, in between running, >= 100 known
  bool matches = false;     // computed sum equals the expected one
};

struct StatusLine {
  std::string text;
  Rgba colour;
};

// " {icon}  Verify MD5: " and one mark per file; results whose file number
// lies outside 1..file_count mark nothing.
StatusLine md5_verify_line(uint64_t file_count, const std::vector<Md5Mark>& results, char spinner);
