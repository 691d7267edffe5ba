// scripts/local_deployment.py, the deployment behind scripts/run: it starts the
// servers, then runs this executable again as its command, which checks from
// the inside what the application will find.
#include "common/deployment_settings.h"
#include "common/hash.h"
#include "platform/aws/cloud_config.h"
#include "platform/aws/credentials_provider.h"
#include "platform/aws/s3_client.h"
#include "records/open_data_archive_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

TEST(LocalDeployment, SeedsTheArchiveAndServesItsFiles) {
  fs::path tool = fs::path(SKYVANE_BINARY_DIR) / "bench" / "make_guppi";
  if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool << " (benchmarks are not built)";
  TempDir state;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = "SKYVANE_LOCAL_DEPLOYMENT_INNER=1 python3 '" SKYVANE_SOURCE_DIR "/scripts/local_deployment.py' --build '" +
                    std::string(SKYVANE_BINARY_DIR) + "' --state '" + state.path().string() + "' -- '" + self +
                    "' --gtest_also_run_disabled_tests --gtest_filter='LocalDeploymentInner.*' > local_deployment.log 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "see build/tests/local_deployment.log";
  // Everything it started has stopped: nginx removed its pid file.
  EXPECT_FALSE(fs::exists(state / "nginx" / "nginx.pid"));
}

// Disabled: only the outer test runs it, inside the deployment.
TEST(LocalDeploymentInner, DISABLED_WhatTheApplicationFinds) {
  const char* file = std::getenv("SKYVANE_DEPLOYMENT");
  if (!std::getenv("SKYVANE_LOCAL_DEPLOYMENT_INNER") || !file) GTEST_SKIP() << "run by the outer test";
  DeploymentLoad load = load_deployment_settings_file(file);
  ASSERT_TRUE(load.settings) << load.error;
  const DeploymentSettings& d = *load.settings;
  EXPECT_EQ(check_deployment_settings(d), "");

  S3Client s3(make_cloud_config(d), std::make_shared<StaticCredentialsProvider>(AwsCredentials{"testing", "testing", ""}));
  auto list = s3.get_object(d.archive_list_bucket, "oda_file_lists/oda_files_valid.fb");
  ASSERT_TRUE(list) << list.message();
  EXPECT_EQ(list.value().info.metadata["md5"], md5_hex(list.value().body));
  auto sw = s3.get_object(d.archive_list_bucket, d.switch_object_key);
  ASSERT_TRUE(sw) << sw.message();
  EXPECT_EQ(sw.value().body, d.switch_text);

  auto files = read_oda_file_list(list.value().body.data(), list.value().body.size());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 5u);
  std::set<std::string> objects;
  for (const auto& f : *files) {
    objects.insert(f->object);
    EXPECT_EQ(f->downlink_link.rfind("https://127.0.0.1:", 0), 0u) << f->downlink_link;
    EXPECT_GT(f->duration, 0);
    EXPECT_EQ(f->md5_sum.size(), 32u);
  }
  EXPECT_EQ(objects, (std::set<std::string>{"SYNTH-BEACON", "SYNTH-PULSAR"}));
  // Neighbours in time: the second file of an object starts where the first ends.
  EXPECT_NEAR((*files)[1]->start_utc, (*files)[0]->start_utc + (*files)[0]->duration, 1e-6);
}

}  // namespace
