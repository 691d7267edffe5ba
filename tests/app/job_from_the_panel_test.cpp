// A job started with the panel's start button on synthetic GUPPI files served
// by nginx over HTTPS, logged in against moto, runs to COMPLETED while the
// status is drawn every frame. Also run under ThreadSanitizer by
// `scripts/test --tsan`.
#include "app/job_panel_view.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "gui_actions.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/engine.h"
#include "support/archive_record.h"
#include "support/cloud_fake.h"
#include "support/guppi_writer.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes unchanged, and the default-constructed iterator marks the end of the
// stream. A file that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the setup matters: the files are served before their records carry URLs, and the
// deployment is complete before the authenticator receives it. Login has to finish before the
// engine is built on it.
TEST(JobFromThePanel, RunsToCompletedWhileThePanelIsDrawn) {
  ensure_loggers();
  Config::reset();
  Config::create_instance();
  forget_markdown_fonts();
  TempDir dir;
  auto config = Config::config_struct();
  LocalBackendConfig backend("panel", (dir / "data").string(), true);
  backend.create_directories();
  config->server.local_backends = {backend};
  config->server.current_local_backend = 0;
  config->server.engine.min_disk_space_GB = 0.0f;

  fs::create_directories(dir / "nginx");
  NginxServer nginx(dir / "nginx");
  const GuppiFileParams guppi = stage1_params(40);
  ODAFileSet files;
  double start = 0.0;
  // Each file is both uploaded and described by a record with its URL. Start times rise by 1.0 per
  // file (0, 1, 2 and so on), so no two records share one.
  for (const fs::path& path : write_guppi_files(dir / "raw", "blc00_guppi_panel", guppi)) {
    nginx.put_file(path.filename().string(), bytes_of(path));
    files.insert(archive_record_of(path, guppi, nginx.url("/files/" + path.filename().string()), start));
    start += 1.0;
  }

  auto& cloud = CloudFake::instance();
  DeploymentSettings deployment = cloud.make_deployment();
  // The test server's certificate is vouched for by its own CA, so the deployment must name that
  // CA before it is written out and passed on.
  deployment.ca_file = nginx.ca_file().string();
  cloud.set_function_reply(deployment.throttle_function, R"({"status": "success", "message": "go"})");
  write_deployment_file(deployment, dir / "deployment.yml");
  setenv("SKYVANE_DEPLOYMENT", (dir / "deployment.yml").c_str(), 1);

  auto auth = std::make_shared<AnonAwsAuthenticator>("panel", deployment);
  // Login continues after this call returns, so the state is polled until it leaves LOGGING_IN.
  auth->login(AnonAwsCredentials(), YAML::Node());
  while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(auth->get_state(), LOGGED_IN);

  {
    // The inner scope destroys the engine and the GUI before the environment variable and the
    // configuration are taken away.
    HeadlessGui gui{kLargeDisplay};
    Engine engine(auth);
    JobParams params;
    params.desired_bin_size = 25000.0f;  // nfft 64 on these files
    std::mutex selection_mutex;
    JobControlsState controls;
    JobStatusTexts texts;
    // The panel shows next_collection, while the start callback hands the same files and
    // parameters to the engine.
    const JobStartContext context{.params = params,
                                  .selection_mutex = selection_mutex,
                                  .next_collection = files,
                                  .local_backend_enabled = true,
                                  .start = [&] { return engine.start(files, params); },
                                  .update_collection_size = {}};
    auto frame = [&] {
      gui.window_frame([&] {
        draw_job_controls(controls, context);
        draw_job_status(engine, backend.data_directory, texts);
      });
    };
    // The first frame draws the button and must come before the press, which needs a drawn window
    // and the label in controls. The second frame handles the press and calls start.
    frame();
    ASSERT_TRUE(press_item(kTestWindow, controls.start_label.c_str()));
    frame();
    ASSERT_EQ(controls.refusal, "");
    ASSERT_TRUE(engine.is_running());
    // Bounded only so that a hung job fails instead of holding the suite.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (engine.is_running() && std::chrono::steady_clock::now() < give_up) frame();
    // The job may end after the loop's last draw, so one more frame draws the final status.
    frame();
    // If the time limit ended the loop, the state is not COMPLETED and this check fails with the
    // job's error text.
    EXPECT_EQ(engine.progress.state.load(), JobState::COMPLETED) << engine.progress.error_msg_copy();
    std::vector<JobStatusLine> shown = job_status_lines(engine.progress, backend.data_directory, texts, '|');
    EXPECT_EQ(shown.back().text, "Job complete!");
    // Both output files are named after the collection ID, which is read from the finished job.
    const std::string id = engine.progress.collection_id_copy();
    EXPECT_TRUE(fs::is_regular_file(backend.public_path() / (id + ".sdc")));
    EXPECT_TRUE(fs::is_regular_file(backend.public_path() / (id + ".sdm")));
  }
  unsetenv("SKYVANE_DEPLOYMENT");
  Config::reset();
}

}  // namespace
