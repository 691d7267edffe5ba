#pragma once
// A browser over a scratch share directory and data directory: the
// configuration loaded there, local-only policy, one local backend, and an
// archive list written by flatc from JSON (an independent writer).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/sky_central.h"
#include "app_env.h"

class BrowserFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An archive list built by flatc from `json`.
  std::string list_bytes(const std::string& json);
  // The share directory's "oda_files_valid.fb" built from `json`.
  void write_list(const std::string& json);
  std::filesystem::path list_path() const;
  // Builds the browser (the configuration as it stands now) with `login`.
  SkyCentral& browser();
  // Queues the policy's query and returns once the query thread is idle again.
  void run_query();

  AppEnv app;  // scratch share directory with the configuration loaded
  const TestShare& env = app.share;
  std::shared_ptr<ConfigStruct> config;
  std::filesystem::path data;  // the first backend's data directory
  std::shared_ptr<BaseAuthenticator> login;  // none: local-only
  std::unique_ptr<SkyCentral> central;
};

// Three files: "B" at 1400 MHz, then two of "A" (1000 and 1187.5 MHz, 100 s
// apart); their links end in b0.raw, a1.raw and x.raw.
extern const char* const kThreeFileList;
