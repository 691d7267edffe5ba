#pragma once
// OpenCV's pool size for one scope, and the pool sizes whose runs must give
// byte-identical files.

#include "support/store_bytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

class ScopedCvThreads {
 public:
  explicit ScopedCvThreads(int n) : previous_(cv::getNumThreads()) { cv::setNumThreads(n); }
  ~ScopedCvThreads() { cv::setNumThreads(previous_); }
  ScopedCvThreads(const ScopedCvThreads&) = delete;
  ScopedCvThreads& operator=(const ScopedCvThreads&) = delete;

 private:
  int previous_;
};

// 1, 2, 3 and every core of the machine.
inline std::vector<int> thread_counts_to_compare() { return {1, 2, 3, cv::getNumberOfCPUs()}; }

// Every regular file under dir, by its path relative to dir.
inline std::map<std::string, std::vector<uint8_t>> tree_bytes(const std::filesystem::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[std::filesystem::relative(entry.path(), dir).string()] = read_bytes(entry.path());
  return files;
}

// Empty when both trees hold the same files with the same bytes; otherwise the first difference.
inline std::string compare_trees(const std::map<std::string, std::vector<uint8_t>>& a,
                                 const std::map<std::string, std::vector<uint8_t>>& b) {
  for (const auto& [name, bytes] : a) {
    const auto it = b.find(name);
    if (it == b.end()) return name + " is missing";
    if (it->second != bytes) return name + " differs";
  }
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) return name + " is extra";
  return {};
}

// run() under each pool size of thread_counts_to_compare(); it returns the files
// it left, which must be the same on every count.
inline void expect_same_files_on_every_thread_count(
    const std::function<std::map<std::string, std::vector<uint8_t>>()>& run) {
  std::map<std::string, std::vector<uint8_t>> first;
  for (int threads : thread_counts_to_compare()) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::map<std::string, std::vector<uint8_t>> files;
    {
      const ScopedCvThreads pool(threads);
      files = run();
    }
    ASSERT_FALSE(files.empty());
    if (first.empty())
      first = std::move(files);
    else
      EXPECT_EQ(compare_trees(first, files), "");
  }
}
