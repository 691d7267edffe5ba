#pragma once
// A share directory of the test's own with the configuration loaded from it.

#include "common/config.h"
#include "common/config_struct.h"
#include "common/config_test_env.h"
#include "support/test_support.h"

struct AppEnv {
  AppEnv() {
    ensure_loggers();
    Config::create_instance();
  }
  ~AppEnv() { Config::reset(); }
  std::shared_ptr<ConfigStruct> settings() const { return Config::config_struct(); }

  TestShare share;  // before the configuration: it must point there first
};
