#include "support/test_support.h"

#include "common/loggers.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

void ensure_loggers() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_engine_logger_names();
    setup_loggers();
    // Tests attach sinks while threads of the code under test log, and spdlog
    // walks the sinks without a lock: with room reserved now, attaching one
    // never moves the vector under them.
    std::lock_guard lock(logger_names_mutex);
    for (const auto& name : logger_names) named_logger(name)->sinks().reserve(8);
  });
}

TempDir::TempDir() {
  const char* base = std::getenv("SKYVANE_TEST_TMP");
  // An empty variable counts as unset.
  std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string templ = (root / "skyvane-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so the path is taken from templ only
  // afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed under " + root.string());
  path_ = templ;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int rc = pclose(pipe);
  // rc is a wait status, not the plain exit code: on Linux, exit 1 is reported as 256.
  if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
  return out;
}
