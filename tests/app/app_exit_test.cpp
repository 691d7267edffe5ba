// The application closed after an aborted job exits 0, every time: no thread
// that uses libcurl or OpenSSL (login, log uploads, MD5 checks, heartbeat) is
// left running into the static destruction after main, and OpenCV's pool
// threads, which exit only then, hold nothing of OpenSSL (a job that ends on
// its own encrypts checkpoints there). Each run is the
// application's own code from its command line to its exit (the driven_app
// executable) in a local deployment under Xvfb.
#include "support/test_support.h"
#include "under_xvfb.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AppExit, ClosedAfterAnAbortedJobExitsZeroEveryTime) {
  fs::path tool = fs::path(SKYVANE_BINARY_DIR) / "bench" / "make_guppi";
  if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool << " (benchmarks are not built)";
  TempDir state;
  fs::remove("app_exit.log");
  const int rc = rerun_in_local_deployment("AppExitInner.*", "app_exit.log", state.path());
  EXPECT_EQ(rc, 0) << "see build/tests/app_exit.log and build/tests/app_exit_*.log";
}

// Disabled: only the outer test runs it, inside the deployment and Xvfb.
TEST(AppExitInner, DISABLED_TwentyRuns) {
  ASSERT_NE(std::getenv("SKYVANE_DEPLOYMENT"), nullptr) << "run by AppExit.ClosedAfterAnAbortedJobExitsZeroEveryTime";
  TempDir dir;
  // One share and data directory for every run: the EULA is accepted once,
  // and the files the first run downloaded are only checked by the others.
  fs::create_directories(dir / "home");
  for (int run = 0; run < 20; ++run) {
    const std::string log = fmt::format("app_exit_{}.log", run);
    const std::string cmd = fmt::format(
        "HOME='{}' SKYVANE_SHARE='{}' SKYVANE_DRIVEN_DATA='{}' SKYVANE_DRIVEN_RUN={} '{}' > '{}' 2>&1",
        (dir / "home").string(), (dir / "share").string(), (dir / "data").string(), run, SKYVANE_DRIVEN_APP, log);
    const int status = std::system(cmd.c_str());
    const bool zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(zero) << "run " << run << ": "
                      << (WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                              : fmt::format("exit {}", WEXITSTATUS(status)))
                      << "\n" << text_of(log);
    if (zero) fs::remove(log);
  }
}

}  // namespace
