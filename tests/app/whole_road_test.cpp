// The whole road in a real window: the local deployment of scripts/run
// (moto, the function fake, nginx over HTTPS with synthetic GUPPI files),
// Xvfb, and the application's own main window driven by clicks and keys:
// EULA, login, archive query, two Ctrl+clicks on the plot (real X events
// through xdotool), "Start Download & Process", and the finished collection
// checked on disk. Then the same selection again, with and without Force
// Clean; and a job whose window is closed during stage one, resumed after a
// relaunch on the same deployment state. A screenshot of each step lands in
// build/tests.
#include "app/server.h"

#include "app/sky_central.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/metadata_files.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "real_window.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/window_drive.h"
#include "under_xvfb.h"
#include "view_probe.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What one launch of the inner test does (WHOLE_ROAD_PLAN).
constexpr const char* kAgainAndForceClean = "again-and-force-clean";
constexpr const char* kCloseInStageOne = "close-in-stage-one";
constexpr const char* kRun = "run";

bool make_guppi_built() { return fs::exists(fs::path(SKYVANE_BINARY_DIR) / "bench" / "make_guppi"); }

// One launch of the application as scripts/run makes it: the local deployment
// with its state in `state`, the window on a private Xvfb display, the share
// and data directories given. Returns the exit status; the output is appended
// to `log`.
int launch(const fs::path& state, const fs::path& share, const fs::path& data, const std::string& plan,
           const std::string& log, const std::string& extra_env = "") {
  return rerun_in_local_deployment(
      "WholeRoadInner.*", log, state,
      fmt::format("WHOLE_ROAD_SHARE='{}' WHOLE_ROAD_DATA='{}' WHOLE_ROAD_PLAN={} {}", share.string(), data.string(),
                  plan, extra_env));
}

// The tiles and metadata of the public collections under `data`.
std::map<std::string, std::string> stored_tiles(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(data / "engine_data" / "public")) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".sds") && !name.ends_with(".sdm")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(WholeRoad, FromTheEulaToACompletedCollectionThenAgainAndForceClean) {
  if (!make_guppi_built()) GTEST_SKIP() << "needs bench/make_guppi (benchmarks are not built)";
  TempDir state, share, data;
  EXPECT_EQ(launch(state.path(), share.path(), data.path(), kAgainAndForceClean, "whole_road.log"), 0)
      << "see build/tests/whole_road.log and build/tests/whole_road_*.png";
}

TEST(WholeRoad, AWindowClosedInStageOneResumesAfterARelaunch) {
  if (!make_guppi_built()) GTEST_SKIP() << "needs bench/make_guppi (benchmarks are not built)";
  TempDir state, share, data, reference_state, reference_data;
  const char* log = "whole_road_resume.log";
  fs::remove(log);
  ASSERT_EQ(launch(state.path(), share.path(), data.path(), kCloseInStageOne, log), 0) << "see build/tests/" << log;
  // The database of the first launch is restored by the second.
  EXPECT_TRUE(fs::exists(state / "database.json"));
  ASSERT_EQ(launch(state.path(), share.path(), data.path(), kRun, log, "WHOLE_ROAD_EXPECT_RESUME=1"), 0)
      << "see build/tests/" << log;
  // The same job, never interrupted, on a deployment of its own.
  ASSERT_EQ(launch(reference_state.path(), share.path(), reference_data.path(), kRun, log), 0)
      << "see build/tests/" << log;
  const auto resumed = stored_tiles(data.path());
  const auto uninterrupted = stored_tiles(reference_data.path());
  EXPECT_FALSE(resumed.empty());
  EXPECT_TRUE(resumed == uninterrupted) << resumed.size() << " files resumed, " << uninterrupted.size()
                                        << " uninterrupted";
}

// Drives the window frame by frame as a user goes; waits are bounded in
// frames, not in time.
class Road {
 public:
  Road(Server& server, std::string name)
      : server_(server),
        drive_(server, [this] { last_rects_ = plot_fill_rects(ImGui::GetDrawData()); }),
        name_(std::move(name)) {}

  void frames(int n = 1) { drive_.frames(n); }
  bool until(const std::function<bool()>& done, int max_frames = 20000) { return drive_.until(done, max_frames); }
  // Presses the item `label` of `window` in the next frame, as keyboard
  // navigation would; `path` names the tables between the window and the item.
  void press(const char* window, const char* label, std::initializer_list<const char*> path = {}) {
    ASSERT_TRUE(drive_.press(window, label, path)) << window << " is not drawn";
  }
  void press_control(const char* label) { press("Skyvane", label, {"main_table", "object_info_table", "controls_progress"}); }
  void shot(const std::string& name) {
    ReadBack back;
    server_.run_frame([&] {
      int w = 0, h = 0;
      glfwGetFramebufferSize(server_.window(), &w, &h);
      back.rgba.create(h, w, CV_8UC4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, back.rgba.data);
    });
    cv::flip(back.rgba, back.rgba, 0);
    back.save_png(fmt::format("whole_road_{}_{}_{}.png", name_, ++shots_, name));
  }
  // A real Ctrl+click at a point of the window, through the X server.
  void ctrl_click(ImVec2 at) {
    int x = 0, y = 0;
    glfwGetWindowPos(server_.window(), &x, &y);
    auto xdotool = [&](const std::string& args) {
      ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
      frames(4);
    };
    xdotool(fmt::format("mousemove --sync {} {}", x + static_cast<int>(at.x), y + static_cast<int>(at.y)));
    xdotool("keydown ctrl");
    xdotool("mousedown 1");
    xdotool("mouseup 1");
    xdotool("keyup ctrl");
  }
  const std::vector<FillRect>& rects() const { return last_rects_; }

  // From the first frame to the pulsar's first two files selected, as a user
  // goes: the EULA when it is asked, the landing page, the anonymous login.
  SkyCentral* open_and_select() {
    const bool first_launch = !fs::exists(Config::share_path() / "engine_eula.yml");
    frames(5);
    if (first_launch) {
      shot("eula");
      press("Skyvane", "Accept");
    }
    shot("landing");
    press("Skyvane", "OK");
    EXPECT_NE(server_.login(), nullptr);
    if (!server_.login()) return nullptr;
    shot("login");
    press("Login", "Next");
    EXPECT_TRUE(until([&] { return server_.sky_central() != nullptr; })) << "no login";
    if (!server_.sky_central()) return nullptr;
    SkyCentral& sky = *server_.sky_central();
    EXPECT_TRUE(until([&] {
      auto objects = sky.objects();
      return sky.query_in_progress() == 0 && objects && objects->size() == 2;
    })) << "no archive objects";
    frames(3);
    shot("browser");

    std::shared_ptr<ODAObject> pulsar;
    for (const auto& o : *sky.objects())
      if (o->name == "SYNTH-PULSAR") pulsar = o;
    EXPECT_NE(pulsar, nullptr);
    if (!pulsar) return nullptr;
    sky.select_object(pulsar);  // the object table's radio button
    EXPECT_TRUE(until([&] { return rects().size() == 3; }, 200)) << rects().size() << " boxes";
    frames(3);  // the plot fits its view to the object's files after the first frame
    shot("object");
    // Boxes in file order: the first two are neighbours in time.
    ctrl_click(rects()[0].centre());
    EXPECT_EQ(sky.next_collection_files().size(), 1u) << "first Ctrl+click missed";
    ctrl_click(rects()[1].centre());
    EXPECT_EQ(sky.next_collection_files().size(), 2u) << "second Ctrl+click missed";
    shot("selected");
    return &sky;
  }

  // Presses the start button and waits for the job's end.
  JobState start_and_wait(SkyCentral& sky, const std::string& what) {
    const std::string uuid_before = sky.engine.progress.job_params_copy().uuid;
    press_control(sky.job_params.download_only ? "Start Download" : "Start Download & Process");
    EXPECT_TRUE(until([&] { return sky.engine.progress.job_params_copy().uuid != uuid_before; }, 500))
        << what << ": the job did not start";
    EXPECT_TRUE(until([&] { return !sky.engine.is_running(); }, 60000)) << what << ": the job did not end";
    frames(3);
    shot(what);
    return sky.engine.progress.state.load();
  }

 private:
  Server& server_;
  std::vector<FillRect> last_rects_;  // of the last frame
  WindowDrive drive_;
  std::string name_;
  int shots_ = 0;
};

// The public collection: the clear descriptor, its metadata file's digest,
// and every tile record's digest over its bytes.
void expect_sound_collection(const std::string& dir, const std::string& id) {
  auto log = named_logger("Server");
  auto collection = loadSDC(sdc_file_path(dir, id), log, nullptr, nullptr);
  ASSERT_NE(collection, nullptr) << sdc_file_path(dir, id);
  const std::string sdm = sdm_file_path(dir, id, false);
  EXPECT_EQ(collection->descriptor->sdmHash, blake3_file_hex(sdm));
  auto records = loadSDM(sdm, false, log, 0, collection->descriptor->sdmHash);
  ASSERT_NE(records, nullptr);
  EXPECT_FALSE(records->empty());
  for (const auto& r : *records) {
    std::ifstream in(sds_file_path(dir, id, r->fileIndex, false), std::ios::binary);
    std::string bytes(r->sizeBytes, '\0');
    in.seekg(static_cast<std::streamoff>(r->startBytes));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(in) << "tile record beyond its data file";
    EXPECT_EQ(blake3_string_hex(bytes), blake3_to_hex(r->hash.data()));
  }
}

// Every file of a directory with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(WholeRoadInner, DISABLED_Road) {
  const char* plan_env = std::getenv("WHOLE_ROAD_PLAN");
  ASSERT_NE(std::getenv("SKYVANE_DEPLOYMENT"), nullptr) << "run by the WholeRoad tests";
  ASSERT_NE(plan_env, nullptr) << "run by the WholeRoad tests";
  const std::string plan = plan_env;
  // The share directory lives across launches, as a user's does.
  setenv("SKYVANE_SHARE", std::getenv("WHOLE_ROAD_SHARE"), 1);
  const fs::path data = std::getenv("WHOLE_ROAD_DATA");
  ensure_loggers();
  Config::reset();
  Config::config_errors.clear();
  Config::create_instance();
  auto settings = Config::config_struct();
  LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
  backend.name = "road";
  backend.data_directory = (data / "engine_data").string();
  settings->server.local_backends = {backend};
  settings->server.current_local_backend = 0;
  // The machine's free disk must not end the job LOW_DISK_SPACE.
  settings->server.engine.min_disk_space_GB = 0.0f;
  Config::install_fonts();
  LogCapture log({"Engine"});
  {
    Server server;
    glfwFocusWindow(server.window());
    ImGui::GetStyle().AntiAliasedFill = false;  // plot rectangles of four vertices, found in the draw data
    Road road(server, plan);
    SkyCentral* found = road.open_and_select();
    ASSERT_NE(found, nullptr);
    SkyCentral& sky = *found;
    const std::string pub = settings->server.local_backends[0].public_path().string();

    if (plan == kAgainAndForceClean) {
      // The value the "Frequency Resolution (Hz)" field edits: 1 kHz keeps the
      // pyramid small (4096-point FFTs), so the road takes seconds, not minutes.
      sky.job_params.desired_bin_size = 1000.0f;
      road.frames(2);
      ASSERT_EQ(road.start_and_wait(sky, "finished"), JobState::COMPLETED) << sky.engine.progress.error_msg_copy();
      const std::string id = sky.engine.progress.collection_id_copy();
      expect_sound_collection(pub, id);
      const auto first = files_of(pub);

      // "Start" again at once on the same selection: the collection is
      // complete, so the job only finds that out.
      log.clear();
      ASSERT_EQ(road.start_and_wait(sky, "again"), JobState::COMPLETED)
          << sky.engine.progress.error_msg_copy() << "\n" << sky.engine.progress.error_cause_copy();
      EXPECT_FALSE(log.has("Starting with no checkpoint")) << log.dump();
      EXPECT_EQ(sky.engine.progress.one_progress.count.load(), 0u) << "stage one ran again";
      EXPECT_TRUE(files_of(pub) == first) << "the public files changed";

      // Force Clean: the work in progress goes, the collection is made anew
      // under its recorded key, to the same tiles.
      sky.job_params.force_clean = true;
      log.clear();
      ASSERT_EQ(road.start_and_wait(sky, "force_clean"), JobState::COMPLETED)
          << sky.engine.progress.error_msg_copy() << "\n" << sky.engine.progress.error_cause_copy();
      EXPECT_TRUE(log.has("Starting with no checkpoint")) << log.dump();
      expect_sound_collection(pub, id);
      const auto cleaned = files_of(pub);
      for (const auto& [name, bytes] : first) {
        if (name.ends_with(".sds") || name.ends_with(".sdm")) {
          EXPECT_TRUE(cleaned.at(name) == bytes) << name;
        }
      }
    } else {
      // 100 Hz in several passes (0.18 GB: the files are short, so a tile
      // holds few rows and a pass many tiles): stage one saves checkpoints
      // one can close the window between, the whole job takes seconds.
      sky.job_params.desired_bin_size = 100.0f;
      settings->server.engine.memory_limit_method = 2;  // GB used
      settings->server.engine.memory_limit = 0.18f;
      road.frames(2);
      const std::string what = plan == kCloseInStageOne ? "closing" : "finished";
      if (plan == kCloseInStageOne) {
        road.press_control("Start Download & Process");
        ASSERT_TRUE(road.until([&] {
          return sky.engine.progress.stage.load() == JobStage::ONE &&
                 sky.engine.progress.state.load() == JobState::RUNNING &&
                 sky.engine.progress.one_progress.count.load() >= 1;
        }, 60000)) << "no checkpoint of stage one seen: " << job_state_name(sky.engine.progress.state.load());
        road.shot("stage_one");
        glfwSetWindowShouldClose(server.window(), GLFW_TRUE);  // the window's close button
      } else {
        ASSERT_EQ(road.start_and_wait(sky, what), JobState::COMPLETED)
            << sky.engine.progress.error_msg_copy() << "\n" << sky.engine.progress.error_cause_copy();
        if (std::getenv("WHOLE_ROAD_EXPECT_RESUME")) {
          EXPECT_TRUE(log.has("chkpt found. Resuming step 1")) << log.dump();
        }
        expect_sound_collection(pub, sky.engine.progress.collection_id_copy());
      }
    }
  }
  // The window is gone: the job it ran was stopped and joined with it.
  Config::reset();
}

}  // namespace
