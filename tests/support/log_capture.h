#pragma once
// Records what named loggers write while it lives, at every level, so tests
// can assert exact message texts.

#include <memory>
#include <string>
#include <vector>

namespace spdlog { class logger; }

class LogCapture {
 public:
  struct Line {
    int level; // spdlog's: 0 trace .. 6 off
    std::string text;
  };

  explicit LogCapture(const std::vector<std::string>& logger_names);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // True when a line equals `text` exactly (any level, or the given one).
  bool has(const std::string& text) const;
  bool has(int level, const std::string& text) const;
  // True when a line contains `fragment`.
  bool mentions(const std::string& fragment) const;
  void clear();
  std::string dump() const; // every line, for assertion messages

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};
