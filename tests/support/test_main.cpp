// Test entry point: points HOME and SKYVANE_SHARE at a scratch directory before any
// test runs, so no test can reach the real home or share directory.
#include "common/utilities.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  ignore_file_size_signal();
  ::testing::InitGoogleTest(&argc, argv);
  TempDir scratch;
  auto home = scratch / "home";
  auto share = scratch / "share";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("SKYVANE_SHARE", share.c_str(), 1);
  return RUN_ALL_TESTS();
}
