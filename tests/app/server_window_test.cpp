// The main window in a real window under Xvfb: the size kept for the next start.
#include "app/server.h"

#include "app_env.h"
#include "under_xvfb.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Frames until `done`, bounded in count (the size is stored once it has been
// still for half a second of the window's clock).
bool frames_until(Server& server, const std::function<bool()>& done, int max_frames = 2000) {
  for (int i = 0; i < max_frames && !done(); ++i) {
    server.run_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(ServerWindow, TheSizeIsStoredInScreenCoordinatesOnceAResizeSettles) {
  if (!under_xvfb()) {
    EXPECT_EQ(rerun_under_xvfb("ServerWindow.*", "server_window.log"), 0) << "see build/tests/server_window.log";
    return;
  }
  AppEnv env;
  Config::install_fonts();
  env.settings()->server.imgui.display_size = {900, 700};
  Server server;
  const fs::path file = Config::config_file_path;
  for (int i = 0; i < 40; ++i) server.run_frame();
  // An unchanged size writes nothing: the file stays away once removed.
  fs::remove(file);
  for (int i = 0; i < 40; ++i) server.run_frame();
  EXPECT_FALSE(fs::exists(file));

  glfwSetWindowSize(server.window(), 1000, 650);
  auto stored = [&] {
    if (!fs::exists(file)) return DisplaySize{};
    YAML::Node size = YAML::LoadFile(file.string())["server"]["imgui"]["display_size"];
    return DisplaySize{size["width"].as<int32_t>(), size["height"].as<int32_t>()};
  };
  ASSERT_TRUE(frames_until(server, [&] { return fs::exists(file); })) << "the new size was never written";
  int w = 0, h = 0;
  glfwGetWindowSize(server.window(), &w, &h);
  EXPECT_EQ(stored().width, w);
  EXPECT_EQ(stored().height, h);
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 650);
}

}  // namespace
