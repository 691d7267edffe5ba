#include "support/log_capture.h"

#include "common/loggers.h"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> copy() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Later lines are dropped and the kept ones freed.
  void mute() {
    std::lock_guard lock(mutex_);
    muted_ = true;
    std::vector<Line>().swap(lines_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!muted_) lines_.push_back({static_cast<int>(msg.level), std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
  bool muted_ = false;
};

namespace {

// spdlog walks a logger's sinks without a lock, so a thread of the code under
// test may still be inside a sink when its capture ends: ended captures leave
// their muted sinks here for the rest of the process instead of freeing them.
std::mutex retired_mutex;
auto* const retired = new std::vector<std::shared_ptr<spdlog::sinks::sink>>();

}  // namespace

LogCapture::LogCapture(const std::vector<std::string>& logger_names) : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  for (const auto& name : logger_names) {
    auto logger = named_logger(name);
    // spdlog does not lock the sink list, so create and destroy a capture while no other thread
    // uses these loggers.
    logger->sinks().push_back(sink_);
    loggers_.push_back(logger);
  }
}

LogCapture::~LogCapture() {
  for (auto& logger : loggers_) {
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  sink_->mute();
  std::lock_guard lock(retired_mutex);
  retired->push_back(std::move(sink_));
}

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->copy(); }

bool LogCapture::has(const std::string& text) const {
  const auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.text == text; });
}

bool LogCapture::has(int level, const std::string& text) const {
  const auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.level == level && l.text == text; });
}

bool LogCapture::mentions(const std::string& fragment) const {
  const auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.text.find(fragment) != std::string::npos; });
}

void LogCapture::clear() { sink_->clear(); }

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& l : lines()) out += std::to_string(l.level) + " " + l.text + "\n";
  return out;
}
