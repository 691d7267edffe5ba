#include "support/log_capture.h"

#include "common/loggers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>

namespace {

// Captures come and go while a thread of the code under test logs through the
// same logger: under AddressSanitizer an ended capture that freed its sink,
// or a new one that moved the logger's sink vector, shows as a use after free.
TEST(LogCapture, StartsAndEndsWhileAnotherThreadLogs) {
  ensure_loggers();
  auto logger = named_logger("SkyCentral");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) logger->trace("from the writer thread");
  });
  for (int i = 0; i < 300; ++i) {
    LogCapture log({"SkyCentral"});
    logger->debug("capture {}", i);
    EXPECT_TRUE(log.has("capture " + std::to_string(i))) << i;
  }
  stop = true;
  writer.join();
}

}  // namespace
