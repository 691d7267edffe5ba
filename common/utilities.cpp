/*
 * Collects independent helpers that keep no state between calls. The date and time formatters
 * share format_utc, which does the range checks and the calendar conversion. Failure is reported
 * in different ways: the time formatters return kInvalidTime, the memory probe 0, save_mat_binary
 * false, and next_pow2_above_ratio throws. ignore_file_size_signal is the one that changes the
 * whole process.
 */
#include "common/utilities.h"

#include <bit>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <uuid/uuid.h>

namespace {

// 2^64: the first double past the uint64 range.
constexpr double kCountLimit = 18446744073709551616.0;
constexpr int kLastColormap = 21;

// Times come from files and database items: a value the calendar cannot hold
// prints as kInvalidTime rather than reaching an undefined cast.
std::string format_utc(double unix_seconds, const char* pattern, const char* suffix = "") {
  // 2^63, the first double past the time_t range.
  constexpr double kTimeLimit = 9223372036854775808.0;
  // The bounds differ on purpose: -2^63 itself fits a signed 64-bit integer, +2^63 does not.
  if (!std::isfinite(unix_seconds) || unix_seconds >= kTimeLimit || unix_seconds < -kTimeLimit) return kInvalidTime;
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Null when the year does not fit the int in tm, which happens well inside the range allowed
  // above.
  if (gmtime_r(&t, &tm) == nullptr) return kInvalidTime;
  char buf[80];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n) + suffix;
}

}  // namespace

double get_available_memory_gb() { return get_available_memory_gb("/proc/meminfo"); }

double get_available_memory_gb(const std::filesystem::path& meminfo_path) {
  std::ifstream in(meminfo_path);
  if (!in) return 0.0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    double kb = 0.0;
    if (!(fields >> word)) continue;
    // The first word must match exactly, colon included; other lines are skipped.
    if (word != "MemAvailable:") continue;
    if (!(fields >> kb)) return 0.0;
    // The file counts in kB: 16000000 gives 16.0.
    return kb * 1e-6;
  }
  return 0.0;
}

uint64_t next_pow2_above_ratio(double a, double b) {
  const double ratio = b / a;
  // A cast of a negative, non-finite or too large value to an unsigned count is undefined.
  if (!std::isfinite(ratio) || ratio < 0.0 || ratio >= kCountLimit) {
    throw std::runtime_error(fmt::format(
        "next_pow2_above_ratio(): ratio {} / {} = {} is not a finite count >= 0", b, a, ratio));
  }
  const auto n = static_cast<uint64_t>(std::floor(ratio));
  // From 2^63 on, bit_width is 64, and shifting a 64-bit value by 64 is undefined.
  if (n == 0 || n >= (uint64_t{1} << 63)) return 1;
  // bit_width is the position of the highest set bit counted from 1, so an exact power also moves
  // up: a = 3, b = 24 gives n = 8, width 4, result 16.
  return uint64_t{1} << std::bit_width(n);
}

std::string format_duration(double seconds) {
  // The hour count must fit its int32.
  constexpr double kHourLimit = 2147483648.0 * 3600.0;
  if (!std::isfinite(seconds) || seconds >= kHourLimit || seconds <= -kHourLimit) return kInvalidTime;
  double x = seconds;
  // The cast drops the fraction, and what remains goes on to minutes and seconds: 3725.5 gives h =
  // 1, then 125.5 left, m = 2, s = 5.5, printed as "01:02:5.500".
  const auto h = static_cast<int32_t>(x / 3600);
  x -= h * 3600.0;
  const auto m = static_cast<int32_t>(x / 60);
  const double s = x - m * 60.0;
  return fmt::format("{:02d}:{:02d}:{:0.3f}", h, m, s);
}

std::string format_date(double unix_seconds) { return format_utc(unix_seconds, "%x"); }

std::string format_time_12h(double unix_seconds) { return format_utc(unix_seconds, "%r"); }

std::string format_utc_datetime(double unix_seconds) {
  return format_utc(unix_seconds, "%Y-%m-%d %H:%M:%S", " UTC");
}

std::string format_frequency(double hz) {
  if (hz < 1000) return fmt::format("{:1.3f} Hz", hz);
  if (hz < 1e6) return fmt::format("{:1.3f} kHz", hz * 0.001);
  if (hz < 1e9) return fmt::format("{:1.3f} MHz", hz * 1e-6);
  return fmt::format("{:1.3f} GHz", hz * 1e-9);
}

std::string generate_uuid() {
  uuid_t uuid;
  uuid_generate(uuid);
  // 36 characters and the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Linear map of lo..hi onto 0..size, undone by pixel_to_value: with 100..200 over 400 pixels, 150
// maps to 200 and back. hi must differ from lo, or the division is by zero.
double value_to_pixel(double v, double lo, double hi, float size) { return (v - lo) / (hi - lo) * size; }

double pixel_to_value(double p, double lo, double hi, float size) { return p / size * (hi - lo) + lo; }

double ratio_times_count(double a, double b, uint64_t n) { return a / b * static_cast<double>(n); }

cv::Mat make_colormap_lut(int index) {
  // Compared unsigned, so a negative index also lands on the last map.
  const int map = static_cast<unsigned>(index) > static_cast<unsigned>(kLastColormap) ? kLastColormap : index;
  // Each grey level 0 to 255 appears once, so after applyColorMap row i holds the colour of level
  // i.
  cv::Mat ramp(256, 1, CV_8UC1);
  for (int i = 0; i < 256; ++i) ramp.at<uint8_t>(i, 0) = static_cast<uint8_t>(i);
  cv::Mat bgr;
  cv::applyColorMap(ramp, bgr, map);
  cv::Mat rgb;
  // applyColorMap writes BGR, while the callers are promised RGB.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

std::string make_url(bool secure, const std::string& host, int port) {
  if (secure) return port == 443 ? fmt::format("https://{}", host) : fmt::format("https://{}:{}", host, port);
  return port == 80 ? fmt::format("http://{}", host) : fmt::format("http://{}:{}", host, port);
}

std::string make_url(bool secure, const std::string& host, const std::string& port) {
  const char* scheme = secure ? "https" : "http";
  // Ports are compared as text, and only with the default of the chosen scheme: "80" stays in an
  // https URL.
  if (port.empty() || port == (secure ? "443" : "80")) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

bool save_mat_binary(const cv::Mat& mat, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "Error: Failed to open file " << path.string() << " for writing." << std::endl;
    return false;
  }
  // Written in the machine's own byte order, 16 bytes in all. depth() is OpenCV's element type
  // code, not a bit count.
  const int32_t header[4] = {mat.rows, mat.cols, mat.channels(), mat.depth()};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  const size_t row_bytes = static_cast<size_t>(mat.cols) * mat.elemSize();
  // Row by row because a Mat that views part of a larger one has gaps between its rows.
  for (int r = 0; r < mat.rows; ++r) {
    out.write(reinterpret_cast<const char*>(mat.ptr(r)), static_cast<std::streamsize>(row_bytes));
  }
  // Closing flushes the buffer, so an error that shows only then is still caught by the check
  // below. The partly written file stays on disk.
  out.close();
  if (!out) {
    std::cerr << "Error: Failed to write file " << path.string() << std::endl;
    return false;
  }
  std::cout << "Matrix data saved to file: " << path.string() << std::endl;
  return true;
}

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }
