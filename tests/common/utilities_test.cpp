/*
 * Checks small helpers that share no state: memory and file access, number and date formatting,
 * identifiers, colour tables and pixel mapping. Bad input is reported in different ways, which the
 * tests fix: the file helpers return 0 or false, the formatters return the text "invalid", and the
 * power of two search throws. The last test runs in a child process because it changes limits that
 * apply to the whole process.
 */
#include "common/utilities.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

TEST(Utilities, AvailableMemoryFromMeminfo) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    double gb;
  };
  // A GB here is 1,000,000 kB, so 16000000 kB gives 16.0. The field name must match in full, so
  // MemAvailableX is passed over and the next line is used.
  const Case cases[] = {
      {.name = "typical",
       .content = "MemTotal:       32000000 kB\nMemFree:         1000000 kB\nMemAvailable:   16000000 kB\n",
       .gb = 16.0},
      {.name = "no MemAvailable line", .content = "MemTotal: 32000000 kB\nMemFree: 1000 kB\n", .gb = 0.0},
      {.name = "prefix only", .content = "MemAvailableX: 5 kB\nMemAvailable: 2500000 kB\n", .gb = 2.5},
      {.name = "empty", .content = "", .gb = 0.0},
  };
  for (const auto& c : cases) {
    const auto path = dir / "meminfo";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // it is read. Opening it also empties the file left by the previous case.
    std::ofstream(path) << c.content;
    EXPECT_DOUBLE_EQ(get_available_memory_gb(path), c.gb) << c.name;
  }
  EXPECT_EQ(get_available_memory_gb(dir / "missing"), 0.0);
}

TEST(Utilities, NextPow2AboveRatio) {
  struct Case {
    double a, b;
    uint64_t expected;
  };
  const Case cases[] = {
      {1.0, 0.5, 1},   {10.0, 80.0, 16}, {10.0, 79.0, 8}, {1.0, 0.0, 1},   {1.0, 1.0, 2},
      {1.0, 7.0, 8},   {1.0, 8.0, 16},   {-1.0, -8.0, 16}, {1.0, -0.0, 1},
      {3.0, 3e6, 1048576},  // 1e6 -> 2^20
      {1.0, 9223372036854775808.0, 1},  // n = 2^63 has no wider power of two
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_pow2_above_ratio(c.a, c.b), c.expected) << c.a << ", " << c.b;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Refused are a zero divisor, a negative ratio, and ratios that are not finite or do not fit 64
  // bits, such as 1e20.
  const std::pair<double, double> bad[] = {{0.0, 1.0},  {0.0, 0.0},       {-10.0, 80.0}, {1.0, -0.5},
                                           {1.0, inf},  {1.0, std::nan("")}, {1.0, 1e20}};
  for (const auto& [a, b] : bad) {
    EXPECT_THROW(next_pow2_above_ratio(a, b), std::runtime_error) << a << ", " << b;
  }
}

TEST(Utilities, Formatting) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // Units are chosen before rounding, so 999.9996 stays in Hz and prints as 1000.000. The longest
  // duration accepted here, 7.7e12 s, is 2138888888 hours, just under the 32-bit signed limit of
  // 2147483647; 7.8e12 s would be 2166666666 hours. A URL leaves out the port only when it is the
  // default for its own scheme or an empty string.
  const Case cases[] = {
      {format_duration(59.9996), "00:00:60.000"},
      {format_duration(3600), "01:00:0.000"},
      {format_duration(3723.5), "01:02:3.500"},
      {format_frequency(999.9996), "1000.000 Hz"},
      {format_frequency(1000), "1.000 kHz"},
      {format_frequency(1.42e9), "1.420 GHz"},
      {format_frequency(1.5e6), "1.500 MHz"},
      {format_frequency(-5e6), "-5000000.000 Hz"},
      {format_utc_datetime(0), "1970-01-01 00:00:00 UTC"},
      {format_utc_datetime(1700000000.9), "2023-11-14 22:13:20 UTC"},
      // The tests run in the "C" locale.
      {format_date(1700000000), "11/14/23"},
      {format_time_12h(1700000000), "10:13:20 PM"},
      // Values read from files that no calendar or clock holds.
      {format_duration(std::nan("")), "invalid"},
      {format_duration(std::numeric_limits<double>::infinity()), "invalid"},
      {format_duration(-std::numeric_limits<double>::infinity()), "invalid"},
      {format_duration(1e300), "invalid"},
      {format_duration(-1e300), "invalid"},
      {format_duration(7.7e12), "2138888888:53:20.000"},
      {format_duration(7.8e12), "invalid"},
      {format_utc_datetime(std::nan("")), "invalid"},
      {format_utc_datetime(std::numeric_limits<double>::infinity()), "invalid"},
      {format_utc_datetime(1e19), "invalid"},
      {format_utc_datetime(-1e19), "invalid"},
      {format_utc_datetime(9.2e18), "invalid"},  // time_t holds it, the year does not
      {format_utc_datetime(-1), "1969-12-31 23:59:59 UTC"},
      {format_date(std::nan("")), "invalid"},
      {format_time_12h(1e300), "invalid"},
      {make_url(true, "h.example", 443), "https://h.example"},
      {make_url(true, "h.example", 80), "https://h.example:80"},
      {make_url(false, "h.example", 80), "http://h.example"},
      {make_url(false, "h.example", 443), "http://h.example:443"},
      {make_url(false, "127.0.0.1", 8080), "http://127.0.0.1:8080"},
      {make_url(true, "h", std::string("443")), "https://h"},
      {make_url(true, "h", std::string("80")), "https://h:80"},
      {make_url(false, "h", std::string("80")), "http://h"},
      {make_url(false, "h", std::string("")), "http://h"},
      {make_url(true, "h", std::string("")), "https://h"},
      {make_url(false, "h", std::string("8443")), "http://h:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Utilities, UuidForm) {
  const std::string a = generate_uuid();
  const std::string b = generate_uuid();
  EXPECT_NE(a, b);
  for (const auto& u : {a, b}) {
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t i = 0; i < u.size(); ++i) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at these positions.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[i])) && !std::isupper(static_cast<unsigned char>(u[i])))
            << u;
      }
    }
  }
}

TEST(Utilities, ClockAndTransformsSmoke) {
  // The bound is a moment in 2020 in milliseconds; a clock counting seconds would fall far below
  // it.
  EXPECT_GT(now_ms(), int64_t{1600000000000});
  // 15 lies halfway between 10 and 20, so it maps to half of 100 pixels, and the next line goes
  // back.
  EXPECT_DOUBLE_EQ(value_to_pixel(15, 10, 20, 100.0f), 50.0);
  EXPECT_DOUBLE_EQ(pixel_to_value(50, 10, 20, 100.0f), 15.0);
  EXPECT_DOUBLE_EQ(ratio_times_count(3, 4, 8), 6.0);
}

TEST(Utilities, ColormapIndexIsClamped) {
  const cv::Mat last = make_colormap_lut(21);
  ASSERT_EQ(last.rows, 256);
  ASSERT_EQ(last.cols, 1);
  ASSERT_EQ(last.type(), CV_8UC3);
  // An index out of range on either side selects the last map, 21, so -1 does not fall back to map
  // 0.
  for (int index : {-1, 30}) {
    const cv::Mat m = make_colormap_lut(index);
    EXPECT_EQ(cv::norm(m, last, cv::NORM_INF), 0.0) << index;
  }
  // Guards against a function that ignores its index, which would pass the loop above.
  EXPECT_GT(cv::norm(make_colormap_lut(0), last, cv::NORM_INF), 0.0);
}

TEST(Utilities, SaveMatBinaryLayout) {
  TempDir dir;
  cv::Mat m(2, 3, CV_16UC1);
  // Adding 0x0100 makes the high byte non-zero, so losing it would show.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) m.at<uint16_t>(r, c) = static_cast<uint16_t>(r * 3 + c + 0x0100);
  const auto path = dir / "mat.bin";
  ASSERT_TRUE(save_mat_binary(m, path));
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Four 32-bit header fields, then 2 x 3 values of two bytes each.
  ASSERT_EQ(bytes.size(), 16u + 12u);
  int32_t header[4];
  std::memcpy(header, bytes.data(), sizeof header);
  EXPECT_EQ(header[0], 2);
  EXPECT_EQ(header[1], 3);
  EXPECT_EQ(header[2], 1);
  EXPECT_EQ(header[3], CV_16U);
  uint16_t values[6];
  std::memcpy(values, bytes.data() + 16, sizeof values);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], 0x0100 + i);
  // A column view has padded rows: only cols x element bytes per row are written.
  const cv::Mat column = m.col(1);
  // Two rows of one 2-byte value give 4 bytes. The same path held 28 bytes before, so the size
  // also proves that the old content was dropped.
  ASSERT_TRUE(save_mat_binary(column, path));
  EXPECT_EQ(std::filesystem::file_size(path), 16u + 4u);
  EXPECT_FALSE(save_mat_binary(m, dir / "no" / "such" / "dir"));
}

TEST(Utilities, PastAFileSizeLimitAWriteFailsInsteadOfKillingTheProcess) {
  TempDir dir;
  const auto path = dir / "big.bin";
  // The limit and the signal setting apply to a whole process, so a child takes them and the test
  // runner stays unaffected.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 the write failed with EFBIG and the process lived on.
    ignore_file_size_signal();
    const rlimit limit{4096, 4096};
    // _exit skips the exit handlers and stream buffers inherited from the parent. Codes 3, 4 and 5
    // tell which step went wrong.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) _exit(4);
    const std::vector<char> bytes(8192, 'x');
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Buffering may delay the error, so a full count from fwrite proves nothing until the flush
    // succeeds as well.
    const bool failed = written < bytes.size() || std::fflush(f) != 0;
    _exit(failed && errno == EFBIG ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The default action of the file size signal ends the process, and this check would then report
  // the signal number.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
