#pragma once
// The main window: owns the window and GUI contexts, the EULA store, the login
// in progress and, past the landing page, the archive browser. Each frame
// draws the menus, the help and settings windows and exactly one page:
// configuration errors, the EULA, the landing page with its login, or the browser.
// GUI thread only.

#include "app/config_window.h"
#include "app/startup_checks.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <string>

namespace spdlog { class logger; }
struct ConfigStruct;
struct GLFWwindow;
class Eula;
class SkyCentral;
class BaseLogin;

class Server {
 public:
  Server();
  // Without a window of its own, inside the caller's Dear ImGui context
  // (frame tests); everything else is as in the window.
  struct NoWindow {};
  explicit Server(NoWindow);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs frames until the window is asked to close.
  void custom_main_loop();
  // One frame in the window: events, drawing, rendering, then `after_render`
  // (the frame is in the back buffer, its draw data current), and the swap.
  void run_frame(const std::function<void()>& after_render = {});
  GLFWwindow* window() const { return window_; }
  // What one frame draws, between NewFrame and Render.
  void draw_frame();

  // Parts of a frame, in drawing order.
  void show_how_to_use();
  void show_about();
  void show_configuration();
  void show_config_errors();
  bool eula_accepted();
  void show_eula();
  void show_main_content();
  bool show_validate_config();
  void show_welcome();
  void show_login_popup();
  void show_query_in_progress();
  void show_main_table();

  void build_usage_info();
  void validate_local_backends();

  const YAML::Node& usage_info() const { return usage_info_; }
  // Every start-up problem as lines (the ERRORS window's text).
  std::string config_error_text() const { return startup_problems_.text(); }
  const StartupProblems& startup_problems() const { return startup_problems_; }
  const std::shared_ptr<SkyCentral>& sky_central() const { return sky_central_; }
  const std::shared_ptr<BaseLogin>& login() const { return login_; }
  // "Decline" asks the window to close.
  bool close_requested() const { return close_requested_; }

  bool show_how_to_use_open = false;
  bool show_about_open = false;

 private:
  void start();
  void render_and_swap(const std::function<void()>& after_render);
  // Keeps the window size for the next start: screen coordinates, only real
  // sizes, written once a resize has settled.
  void track_window_size();

  std::shared_ptr<spdlog::logger> logger_;
  GLFWwindow* window_ = nullptr;
  std::shared_ptr<ConfigStruct> config_;
  std::shared_ptr<Eula> eula_;
  YAML::Node usage_info_;
  StartupProblems startup_problems_;
  std::shared_ptr<SkyCentral> sky_central_;
  std::shared_ptr<BaseLogin> login_;
  ConfigWindow config_window_;

  bool close_requested_ = false;
  bool size_pending_ = false;
  int pending_width_ = 0, pending_height_ = 0;
  double size_changed_at_ = 0;
};
