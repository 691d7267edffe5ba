#pragma once
// Small shared helpers: memory probe, FFT-length rule, text formatters, UUIDs,
// clock, value/pixel transforms, colour-map table, server URLs, matrix dump.

#include <cstdint>
#include <filesystem>
#include <string>

namespace cv { class Mat; }

// "MemAvailable:" of /proc/meminfo in GB (1 GB = 10^6 kB); 0 when unreadable.
double get_available_memory_gb();
double get_available_memory_gb(const std::filesystem::path& meminfo_path);

// Smallest power of two strictly greater than n = floor(b / a); 1 when n is 0
// or n >= 2^63. Throws std::runtime_error when b / a is not finite, negative,
// or too large for a 64-bit count.
uint64_t next_pow2_above_ratio(double a, double b);

// A value that is not finite or out of range formats as kInvalidTime.
inline constexpr const char* kInvalidTime = "invalid";
std::string format_duration(double seconds);      // "{:02d}:{:02d}:{:0.3f}", h, m, s
std::string format_date(double unix_seconds);     // "%x", UTC
std::string format_time_12h(double unix_seconds); // "%r", UTC
std::string format_utc_datetime(double unix_seconds); // "%Y-%m-%d %H:%M:%S UTC"
std::string format_frequency(double hz);          // "{:1.3f} Hz|kHz|MHz|GHz"

// Random UUID, 36 lower-case characters, 8-4-4-4-12.
std::string generate_uuid();
int64_t now_ms(); // system clock, ms since the Unix epoch

double value_to_pixel(double v, double lo, double hi, float size);
double pixel_to_value(double p, double lo, double hi, float size);
double ratio_times_count(double a, double b, uint64_t n);

// 256 x 1 CV_8UC3 RGB table of OpenCV colour map `index` (clamped to 21).
cv::Mat make_colormap_lut(int index);

// Leaves the port out for (secure, 443) and (not secure, 80); the text form
// also for an empty port.
std::string make_url(bool secure, const std::string& host, int port);
std::string make_url(bool secure, const std::string& host, const std::string& port);

// Every executable's main calls this first: past a file-size limit a write then
// fails with EFBIG and its caller's own "Failed to write ..." text, instead of
// SIGXFSZ ending the process without a word.
void ignore_file_size_signal();

// rows, cols, channels, depth as 32-bit ints, then each row's raw bytes.
// False when the file cannot be opened or written.
bool save_mat_binary(const cv::Mat& mat, const std::filesystem::path& path);
