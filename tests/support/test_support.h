#pragma once
// Shared helpers for the test suites.

#include <filesystem>
#include <string>

// Registers the engine's named loggers once per process (idempotent).
void ensure_loggers();

// A unique scratch directory under $SKYVANE_TEST_TMP (or the system temp dir),
// removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command and returns its standard output (throws when it fails).
std::string run_command(const std::string& command);
