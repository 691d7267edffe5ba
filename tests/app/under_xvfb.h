#pragma once
// Tests that need a real window: run outside a display, the test starts its
// own executable again under xvfb-run (a private X server on a free display)
// and passes when that run passes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

inline bool under_xvfb() { return std::getenv("SKYVANE_UNDER_XVFB") != nullptr; }

// The environment of a run under Xvfb. Mesa's GL driver is unloaded at exit
// while its globals still hold allocations, which LeakSanitizer then reports
// without a stack that a suppression could match.
inline constexpr const char* kXvfbRunEnvironment = "SKYVANE_UNDER_XVFB=1 ASAN_OPTIONS=\"detect_leaks=0 $ASAN_OPTIONS\" ";

// This executable on a private Xvfb display, running the tests `filter` (the
// disabled ones too when `disabled_too`).
inline std::string self_under_xvfb(const std::string& filter, bool disabled_too) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return "xvfb-run -a -s '-screen 0 1280x1024x24' '" + self + "'" +
         (disabled_too ? " --gtest_also_run_disabled_tests" : "") + " --gtest_filter='" + filter + "'";
}

// The exit status of `command`, whose output is appended to `log` after a
// line naming it. Two runs may pick the same free display at once: the
// loser's server fails to start and it tries again, up to three times.
inline int run_retrying_xvfb(const std::string& command, const std::string& log) {
  const std::string heading = "==== " + command + " ====";
  int rc = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::ofstream(log, std::ios::app) << heading << "\n";
    rc = std::system((command + " >> '" + log + "' 2>&1").c_str());
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    if (output.find("Xvfb failed to start", output.rfind(heading)) == std::string::npos) break;
  }
  return rc;
}

// The exit status of the test `filter` run under Xvfb; its output goes to `log`.
inline int rerun_under_xvfb(const std::string& filter, const std::string& log) {
  std::filesystem::remove(log);
  return run_retrying_xvfb(std::string(kXvfbRunEnvironment) + self_under_xvfb(filter, false), log);
}

// The exit status of the disabled test `inner_filter` of this executable run
// under Xvfb inside the local deployment of scripts/run (state in
// `state_dir`), with the variable assignments `environment` ("NAME='value'
// ..."); its output is appended to `log`.
inline int rerun_in_local_deployment(const std::string& inner_filter, const std::string& log,
                                     const std::filesystem::path& state_dir, const std::string& environment = "") {
  return run_retrying_xvfb(std::string(kXvfbRunEnvironment) + environment +
                               " python3 '" SKYVANE_SOURCE_DIR "/scripts/local_deployment.py' --build '" SKYVANE_BINARY_DIR
                               "' --state '" + state_dir.string() + "' -- " + self_under_xvfb(inner_filter, true),
                           log);
}
