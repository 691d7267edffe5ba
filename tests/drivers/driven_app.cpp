// The application driven through its own window, then closed, exiting as the
// application does (run_application is all of its main). Run under Xvfb in a
// local deployment by tests/app/app_exit_test.cpp.
//
// Environment: SKYVANE_DRIVEN_DATA, the data directory of the one local
// backend; SKYVANE_DRIVEN_RUN, the run's number, which picks the moment of the
// abort and whether alpha logs are sent. The exit code is the application's,
// or 3 when a step of the drive did not happen (printed on standard error).

#include "app/application.h"
#include "app/aws_login.h"
#include "app/server.h"
#include "app/sky_central.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "support/window_drive.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <opencv2/core/utility.hpp>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string failure;

bool fail(const std::string& what) {
  failure = what;
  return false;
}

// EULA, login, two neighbouring files, a job started and aborted (Request
// Stop) at its start or in stage ONE, or left to end on its own; then the
// window is closed, with the stop still under way or after it.
bool drive_once(Server& server, int run) {
  const char* data = std::getenv("SKYVANE_DRIVEN_DATA");
  if (!data) return fail("SKYVANE_DRIVEN_DATA is not set");
  auto settings = Config::config_struct();
  LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
  backend.name = "driven";
  backend.data_directory = data;
  backend.enable = true;
  settings->server.local_backends = {backend};
  settings->server.current_local_backend = 0;
  settings->server.local_backends[0].create_directories();

  WindowDrive d(server);
  d.frames(5);
  d.press("Skyvane", "Accept");  // only drawn before the first acceptance
  if (!d.press("Skyvane", "OK") || !server.login()) return fail("no login dialog");
  AwsLogin::alpha_logs = run % 2 == 1;
  d.press("Login", "Next");
  if (!d.until([&] { return server.sky_central() != nullptr; })) return fail("no login");
  SkyCentral& sky = *server.sky_central();
  if (!d.until([&] {
        auto objects = sky.objects();
        return sky.query_in_progress() == 0 && objects && !objects->empty();
      })) {
    return fail("no archive objects");
  }
  std::shared_ptr<ODAObject> object;
  for (const auto& o : *sky.objects()) {
    if (o->files && o->files->size() >= 2) object = o;
  }
  if (!object) return fail("no object with two files");
  sky.select_object(object);
  d.frames(2);
  // Neighbours in time: the object's first two files.
  const auto first = object->files->begin();
  if (sky.add_to_next_collection(*first) || sky.add_to_next_collection(*std::next(first))) {
    return fail("the files were not added");
  }
  sky.job_params.desired_bin_size = run % 3 == 2 ? 1000.0f : 10.0f;
  // Each run processes the collection anew: the stages run whatever the runs
  // before left.
  sky.job_params.force_clean = true;
  d.frames(2);
  d.press("Skyvane", "Start Download & Process", {"main_table", "object_info_table", "controls_progress"});
  if (!d.until([&] { return sky.engine.is_running() || sky.engine.progress.state.load() != JobState::NOT_STARTED; },
               500)) {
    return fail("the job did not start");
  }

  const auto running_in = [&](JobStage from) {
    return sky.engine.progress.state.load() == JobState::RUNNING && sky.engine.progress.stage.load() >= from;
  };
  switch (run % 3) {
    case 0: d.until([&] { return running_in(JobStage::DOWNLOAD) || !sky.engine.is_running(); }); break;
    case 1: d.until([&] { return running_in(JobStage::ONE) || !sky.engine.is_running(); }); break;
    default: d.until([&] { return !sky.engine.is_running(); }, 60000); break;
  }
  if (sky.engine.is_running()) {
    d.press("Skyvane", "Abort", {"main_table", "object_info_table", "controls_progress"});
    if (!ImGui::FindWindowByName("Abort?")) return fail("no Abort? dialog");
    d.press("Abort?", "Request Stop");
    if (run % 4 < 2 && !d.until([&] { return !sky.engine.is_running(); }, 60000)) {
      return fail("the job did not stop");
    }
  }
  // An error line just before the close: with alpha logs its upload (lines
  // of 100 kB, enough to take moto a while) is under way as the application ends.
  auto logger = named_logger("Server");
  for (int i = 0; i < 99; ++i) logger->debug("driven: {}", std::string(100000, 'x'));
  logger->error("driven: closing the window");
  glfwSetWindowShouldClose(server.window(), GLFW_TRUE);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __SANITIZE_THREAD__
  // OpenCV's pool (TBB) and Mesa's rasteriser threads hand work over inside
  // libraries that ThreadSanitizer cannot see into: without them its reports
  // are about the application's own threads.
  cv::setNumThreads(1);
  setenv("LP_NUM_THREADS", "0", 1);
#endif
  const char* run_text = std::getenv("SKYVANE_DRIVEN_RUN");
  const int run = run_text ? std::atoi(run_text) : 0;
  const int rc = run_application(argc, argv, [run](Server& server) {
    if (!drive_once(server, run)) std::fprintf(stderr, "driven: %s\n", failure.c_str());
  });
  return rc == 0 && !failure.empty() ? 3 : rc;
}
