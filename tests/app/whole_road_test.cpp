// The whole road in a real window: the local deployment of scripts/run
// (moto, the function fake, nginx over HTTPS with synthetic GUPPI files),
// Xvfb, and the application's own main window driven by clicks and keys:
// EULA, login, archive query, two Ctrl+clicks on the plot (real X events
// through xdotool), "Start Download & Process", and the finished collection
// checked on disk. A screenshot of each step lands in build/tests.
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
#include "support/test_support.h"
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
#include <thread>

namespace fs = std::filesystem;

namespace {

TEST(WholeRoad, FromTheEulaToACompletedCollection) {
  fs::path tool = fs::path(SKYVANE_BINARY_DIR) / "bench" / "make_guppi";
  if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool << " (benchmarks are not built)";
  TempDir state;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = std::string(kXvfbRunEnvironment) + "python3 '" SKYVANE_SOURCE_DIR "/scripts/local_deployment.py' --build '" +
                    std::string(SKYVANE_BINARY_DIR) + "' --state '" + state.path().string() +
                    "' -- xvfb-run -a -s '-screen 0 1280x1024x24' '" + self +
                    "' --gtest_also_run_disabled_tests --gtest_filter='WholeRoadInner.*' > whole_road.log 2>&1";
  // Two runs may pick the same free display at once: the loser's Xvfb fails and it tries again.
  int rc = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = std::system(cmd.c_str());
    std::ifstream in("whole_road.log");
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    if (output.find("Xvfb failed to start") == std::string::npos) break;
  }
  EXPECT_EQ(rc, 0) << "see build/tests/whole_road.log and build/tests/whole_road_*.png";
}

// Drives the window frame by frame; waits are bounded in frames, not in time.
class Road {
 public:
  explicit Road(Server& server) : server_(server) {}

  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) server_.run_frame([this] { last_rects_ = plot_fill_rects(ImGui::GetDrawData()); });
  }
  bool until(const std::function<bool()>& done, int max_frames = 20000) {
    for (int i = 0; i < max_frames && !done(); ++i) {
      frames();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Presses the item `label` of `window` in the next frame, as keyboard
  // navigation would; `path` names the tables between the window and the item.
  void press(const char* window, const char* label, std::initializer_list<const char*> path = {}) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    ASSERT_NE(w, nullptr) << window << " is not drawn";
    ImGuiID id = 0;
    bool first = true;
    for (const char* table : path) {
      id = first ? w->GetID(table) : ImHashStr(table, 0, id);
      first = false;
    }
    ImGui::ActivateItem(first ? w->GetID(label) : ImHashStr(label, 0, id));
    frames(3);
  }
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
    back.save_png(fmt::format("whole_road_{}_{}.png", ++shots_, name));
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

 private:
  Server& server_;
  std::vector<FillRect> last_rects_;
  int shots_ = 0;
};

TEST(WholeRoadInner, DISABLED_Road) {
  ASSERT_NE(std::getenv("SKYVANE_DEPLOYMENT"), nullptr) << "run by WholeRoad.FromTheEulaToACompletedCollection";
  ensure_loggers();
  TempDir data;
  Config::reset();
  Config::config_errors.clear();
  Config::create_instance();
  auto settings = Config::config_struct();
  LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
  backend.name = "road";
  backend.data_directory = (data / "engine_data").string();
  settings->server.local_backends = {backend};
  settings->server.current_local_backend = 0;
  Config::install_fonts();
  {
    Server server;
    glfwFocusWindow(server.window());
    ImGui::GetStyle().AntiAliasedFill = false;  // plot rectangles of four vertices, found in the draw data
    Road road(server);

    road.frames(5);
    road.shot("eula");
    road.press("Skyvane", "Accept");
    road.shot("landing");
    road.press("Skyvane", "OK");
    ASSERT_NE(server.login(), nullptr);
    road.shot("login");
    road.press("Login", "Next");
    ASSERT_TRUE(road.until([&] { return server.sky_central() != nullptr; })) << "no login";
    SkyCentral& sky = *server.sky_central();
    ASSERT_TRUE(road.until([&] {
      auto objects = sky.objects();
      return sky.query_in_progress() == 0 && objects && objects->size() == 2;
    })) << "no archive objects";
    road.frames(3);
    road.shot("browser");

    std::shared_ptr<ODAObject> pulsar;
    for (const auto& o : *sky.objects())
      if (o->name == "SYNTH-PULSAR") pulsar = o;
    ASSERT_NE(pulsar, nullptr);
    sky.select_object(pulsar);  // the object table's radio button
    ASSERT_TRUE(road.until([&] { return road.rects().size() == 3; }, 200)) << road.rects().size() << " boxes";
    road.frames(3);  // the plot fits its view to the object's files after the first frame
    road.shot("object");
    // Boxes in file order: the first two are neighbours in time.
    road.ctrl_click(road.rects()[0].centre());
    ASSERT_EQ(sky.next_collection_files().size(), 1u) << "first Ctrl+click missed";
    road.ctrl_click(road.rects()[1].centre());
    ASSERT_EQ(sky.next_collection_files().size(), 2u) << "second Ctrl+click missed";
    road.shot("selected");

    // The value the "Frequency Resolution (Hz)" field edits: 1 kHz keeps the
    // pyramid small (4096-point FFTs), so the road takes seconds, not minutes.
    sky.job_params.desired_bin_size = 1000.0f;
    road.frames(2);
    road.press("Skyvane", "Start Download & Process", {"main_table", "object_info_table", "controls_progress"});
    ASSERT_TRUE(road.until([&] { return sky.engine.progress.state.load() != JobState::NOT_STARTED; }, 500))
        << "the job did not start";
    road.shot("running");
    ASSERT_TRUE(road.until([&] {
      JobState s = sky.engine.progress.state.load();
      return s != JobState::RUNNING && s != JobState::NOT_STARTED && s != JobState::IDLE;
    }, 60000));
    road.frames(3);
    road.shot("finished");
    ASSERT_EQ(sky.engine.progress.state.load(), JobState::COMPLETED) << sky.engine.progress.error_msg_copy();

    // The public collection: the clear descriptor, its metadata file's digest,
    // and every tile record's digest over its bytes.
    const std::string id = sky.engine.progress.collection_id_copy();
    const std::string dir = settings->server.local_backends[0].public_path().string();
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
  Config::reset();
}

}  // namespace
