#pragma once
// Environment for the configuration tests: HOME and SKYVANE_SHARE inside a
// TempDir for the test's lifetime, restored afterwards.

#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

// Sets or unsets one variable; restores the earlier value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A home and a share directory of the test's own.
struct TestShare {
  TestShare()
      : home(dir / "home"), share(dir / "share"), home_env("HOME", home.string()),
        share_env("SKYVANE_SHARE", share.string()) {
    std::filesystem::create_directories(home);
  }

  TempDir dir;
  std::filesystem::path home;
  std::filesystem::path share;
  ScopedEnv home_env;
  ScopedEnv share_env;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
