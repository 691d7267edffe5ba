#include "app/server.h"

#include "app/aws_login.h"
#include "app/documents.h"
#include "app/eula.h"
#include "app/imgui_utils.h"
#include "app/sky_central.h"
#include "app/startup_checks.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "platform/plot/plot.h"
#include "server/engine/anon_aws_authenticator.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#ifndef SKYVANE_VERSION
#define SKYVANE_VERSION "0.0.0"
#endif
#ifndef SKYVANE_RELEASE_DATE
#define SKYVANE_RELEASE_DATE "unknown"
#endif

namespace {

constexpr double resize_settle_s = 0.5;  // a size unchanged this long is where the user left it

const Strings& strings() { return *Config::config_struct()->strings; }

void render_markdown(const std::string& text) { markdown::render(text, imgui_utils::markdown_config); }

// The bordered region of the configuration-error and EULA pages.
void bordered_markdown(const char* id, const std::string& text) {
  // The space is measured after the one-line inset, so the region ends two lines short of the
  // right edge and four short of the bottom, where the EULA page puts its buttons. With 20-pixel
  // lines and 800 x 600 left, the child is 760 x 520.
  float line = ImGui::GetTextLineHeightWithSpacing();
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + line, ImGui::GetCursorPosY() + line));
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::BeginChild(id, ImVec2(avail.x - 2 * line, avail.y - 4 * line), true);
  render_markdown(text);
  ImGui::EndChild();
}

// Matches the callback type of ImGui's recovery function, with the raw logger as user_data.
// Messages are cut at 255 characters.
void recovery_log(void* user_data, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  static_cast<spdlog::logger*>(user_data)->debug("{}", text);
}

}  // namespace

Server::Server() : logger_(named_logger("Server")), config_(Config::config_struct()) {
  logger_->debug("Server::Server()");
  window_ = imgui_utils::setup("server");
  // A throw from the constructor means ~Server() does not run; main reports the error and exits.
  if (!window_) throw std::runtime_error("imgui_utils::setup() failed");
  logger_->debug("Server::Server() complete");
  start();
}

// window_ stays null here, so only draw_frame() and its parts may be used; run_frame() and the
// main loop need a window.
Server::Server(NoWindow) : logger_(named_logger("Server")), config_(Config::config_struct()) { start(); }

// Both results are kept for the frames to read; drawing does not compute them again.
void Server::start() {
  build_usage_info();
  validate_local_backends();
}

Server::~Server() {
  logger_->debug("Server::~Server()");
  if (window_) {
    // A resize that had not settled yet still counts.
    if (size_pending_) {
      config_->server.imgui.display_size = {pending_width_, pending_height_};
      Config::write_instance();
    }
    imgui_utils::shutdown(window_);
  }
  logger_->debug("Server::~Server() complete");
}

// The leading :: selects the free function; inside the class the bare name finds this member and
// hides the other.
void Server::build_usage_info() { usage_info_ = ::build_usage_info(usage_markdown(), *logger_); }

void Server::validate_local_backends() { startup_problems_ = ::validate_local_backends(*config_, *logger_); }

void Server::custom_main_loop() {
  while (!glfwWindowShouldClose(window_)) run_frame();
}

void Server::run_frame(const std::function<void()>& after_render) {
  // Events come first so that this frame sees the latest input, and both backends must start their
  // frame before ImGui::NewFrame().
  glfwPollEvents();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  draw_frame();
  render_and_swap(after_render);
  track_window_size();
}

void Server::render_and_swap(const std::function<void()>& after_render) {
  ImGui::Render();
  int width = 0, height = 0;
  // The viewport is counted in pixels, not in screen coordinates: an 800 x 600 window on a display
  // scaled by 2 has a 1600 x 1200 framebuffer.
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // Has to run before the swap, after which the contents of the back buffer are undefined.
  if (after_render) after_render();
  glfwSwapBuffers(window_);
}

void Server::track_window_size() {
  // Window creation takes screen coordinates, so those are what is stored (the
  // framebuffer is larger on scaled displays); a minimised window reports 0 x 0.
  if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) return;
  int width = 0, height = 0;
  glfwGetWindowSize(window_, &width, &height);
  if (width <= 0 || height <= 0) return;
  const DisplaySize& stored = config_->server.imgui.display_size;
  double now = glfwGetTime();
  // While a resize is pending, the size is compared with the pending one, so each further step
  // restarts the clock. A drag that reaches 900 x 600 at 1.0 s and 1000 x 600 at 1.2 s is saved
  // once, in the first frame from 1.7 s on.
  bool differs = size_pending_ ? (width != pending_width_ || height != pending_height_)
                               : (width != stored.width || height != stored.height);
  if (differs) {
    size_pending_ = true;
    pending_width_ = width;
    pending_height_ = height;
    size_changed_at_ = now;
    return;
  }
  if (size_pending_ && now - size_changed_at_ >= resize_settle_s) {
    size_pending_ = false;
    // A window dragged away and back to its stored size needs no write.
    if (width != stored.width || height != stored.height) {
      config_->server.imgui.display_size = {width, height};
      Config::write_instance();
    }
  }
}

void Server::draw_frame() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos, ImGuiCond_Always, ImVec2(0, 0));
  ImGui::SetNextWindowSize(viewport->WorkSize, ImGuiCond_Always);
  // The main window is the background: a click on it must not raise it over
  // the windows drawn on it (the "ERRORS" window would vanish behind it).
  ImGui::Begin("Skyvane", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_MenuBar |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGuiContext& g = *GImGui;
  const int window_depth = g.CurrentWindowStack.Size;
  const int font_depth = g.FontStack.Size;
  try {
    if (ImGui::BeginMenuBar()) {
      if (ImGui::BeginMenu("Tools")) {
        if (ImGui::MenuItem("View/Edit Configuration")) config_window_.open = !config_window_.open;
        ImGui::EndMenu();
      }
      if (ImGui::BeginMenu("Help")) {
        if (ImGui::MenuItem("How to use")) show_how_to_use_open = !show_how_to_use_open;
        if (ImGui::MenuItem("About")) show_about_open = !show_about_open;
        ImGui::EndMenu();
      }
      ImGui::EndMenuBar();
    }
    show_how_to_use();
    show_about();
    show_configuration();
    if (Config::config_errors.size() >= 2)
      show_config_errors();
    else if (eula_accepted())
      show_main_content();
    else
      show_eula();
  } catch (const std::exception& e) {
    // Unwind whatever the throw left open (windows, popups, tables, pushes,
    // our plot) back to this window, so that End and Render stay balanced.
    plot::recover();
    while (g.CurrentWindowStack.Size > window_depth) {
      ImGui::ErrorCheckEndWindowRecover(recovery_log, logger_.get());
      if (g.CurrentWindow->Flags & ImGuiWindowFlags_ChildWindow)
        ImGui::EndChild();
      else
        ImGui::End();
    }
    ImGui::ErrorCheckEndWindowRecover(recovery_log, logger_.get());
    while (g.FontStack.Size > font_depth) ImGui::PopFont();
    logger_->error("Exception in custom_main_loop: {}", e.what());
    // The error modal takes the place of the help and settings windows (they
    // would reopen over it every frame); a fault in a page still recurs.
    show_how_to_use_open = show_about_open = config_window_.open = false;
    ImGui::OpenPopup("Unexpected Error");
  }
  if (ImGui::BeginPopupModal("Unexpected Error", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted("An unexpected error was just experienced. You may need to close and re-open this application.");
    // The error stays in the log; the window must not stay locked behind this modal.
    if (ImGui::Button("Close")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  ImGui::End();
}

void Server::show_config_errors() {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeight());
  bordered_markdown("##config-errors", fmt::format("# Config File Errors\n{}", Config::config_errors));
}

bool Server::eula_accepted() {
  // Created on first use and then kept; the answer is asked anew each frame, so a click on accept
  // changes the page without further steps.
  if (!eula_) eula_ = std::make_shared<Eula>();
  return eula_->engine_accepted();
}

void Server::show_eula() {
  const Strings& s = strings();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeight());
  imgui_utils::text_centered(s.eula_prompt);
  ImGui::TextUnformatted(s.eula_prompt.c_str());
  bordered_markdown("EULA", std::string(eula_markdown()));

  const ImGuiStyle& style = ImGui::GetStyle();
  // Width of both buttons: two labels, padding on both sides of each, and two item spacings.
  // Labels of 50 and 60 with padding 4 and spacing 8 give 142, so with 542 available the row moves
  // right by 200.
  float row = ImGui::CalcTextSize(s.accept.c_str()).x + ImGui::CalcTextSize(s.decline.c_str()).x +
              4 * style.FramePadding.x + 2 * style.ItemSpacing.x;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeightWithSpacing());
  float avail = ImGui::GetContentRegionAvail().x;
  if (avail > row) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - row) / 2);
  if (ImGui::Button(s.accept.c_str())) {
    bool yes = true;
    eula_->set_engine_accepted(yes);
  }
  ImGui::SameLine();
  if (ImGui::Button(s.decline.c_str())) {
    bool no = false;
    eula_->set_engine_accepted(no);
    close_requested_ = true;
    // Ends custom_main_loop() after this frame. Without a window, close_requested_ alone carries
    // the request.
    if (window_) glfwSetWindowShouldClose(window_, GLFW_TRUE);
  }
}

void Server::show_main_content() {
  // The existence of sky_central_ is the switch from landing page to browser, and nothing in this
  // class resets it, so there is no way back.
  if (sky_central_) {
    if (sky_central_->query_in_progress())
      show_query_in_progress();
    else
      show_main_table();
    return;
  }
  if (show_validate_config()) show_welcome();
}

bool Server::show_validate_config() {
  const std::string text = startup_problems_.text();
  if (text.empty()) return true;
  logger_->trace("Showing config errors in show_validate_config()");
  ImGui::Begin("ERRORS", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::TextUnformatted(text.c_str());
  if (!startup_problems_.backends.empty())
    ImGui::TextUnformatted("Fix or remove the backend under Tools > View/Edit Configuration.");
  ImGui::End();
  // A backend's problem leaves the way on open; the file's own do not.
  return startup_problems_.settings.empty();
}

void Server::show_welcome() {
  const Strings& s = strings();
  const ImGuiStyle& style = ImGui::GetStyle();
  auto centre_framed = [&](const std::string& text) {
    float offset = (ImGui::GetContentRegionAvail().x -
                    (ImGui::CalcTextSize(text.c_str()).x + 2 * style.FramePadding.x + style.ItemSpacing.x)) / 2;
    // A negative offset means the text is wider than the space; it then starts at the left edge.
    if (offset > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
  };
  centre_framed(s.lets_get_started);
  float down = (ImGui::GetContentRegionAvail().y - ImGui::GetTextLineHeightWithSpacing()) / 2;
  if (down > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + down);
  ImGui::TextUnformatted(s.lets_get_started.c_str());
  centre_framed(s.ok);
  if (ImGui::Button(s.ok.c_str())) {
    if (config_->server.skyvane_public.local == "require") {
      logger_->debug("Using only local resources. No login required");
      // Local-only use has no authenticator, so the browser is created at once with a null one and
      // the login is skipped.
      sky_central_ = std::make_shared<SkyCentral>(nullptr);
      sky_central_->request_archive_query();
    } else {
      logger_->debug("Using non-local resources. Create login object");
      login_ = std::make_shared<AwsLogin>();
    }
  }
  // Repeated every frame while login_ exists. Closing the popup therefore has to go with resetting
  // login_, or the next frame would open it again.
  if (login_) ImGui::OpenPopup("Login");
  if (ImGui::BeginPopupModal("Login", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) show_login_popup();
}

void Server::show_login_popup() {
  // The order of the tests is the course of a login: cancelled, still choosing (no authenticator
  // yet), then the authenticator's state. The caller has begun the popup, and this method ends it.
  if (login_ && login_->cancelled) {
    logger_->debug("Login canceled");
    login_.reset();
    ImGui::CloseCurrentPopup();
  } else if (login_ && !login_->authenticator) {
    login_->render();
  } else if (login_) {
    switch (login_->authenticator->get_state()) {
      case LOGGING_IN:
        ImGui::Text("%c Logging in...", imgui_utils::spinner_char());
        break;
      case LOGGED_IN: {
        logger_->debug("Login successful");
        auto anon = std::dynamic_pointer_cast<AnonAwsAuthenticator>(login_->authenticator);
        // The throw leaves the popup open; the handler in draw_frame() closes it and shows the
        // error modal.
        if (!anon) throw std::runtime_error("DEVELOPER ERROR: login_object->authenticator is not AnonAwsAuthenticator");
        // The browser takes its share of the authenticator before login_ is reset.
        sky_central_ = std::make_shared<SkyCentral>(anon);
        sky_central_->request_archive_query();
        login_.reset();
        ImGui::CloseCurrentPopup();
        break;
      }
      case LOGIN_FAILED:
        ImGui::TextUnformatted("Sorry, login failed. Please check your network connection and try again.");
        if (ImGui::Button("OK")) {
          // The failure stays on screen until OK; dropping login_ then returns to the welcome
          // page, where a new attempt can start.
          login_.reset();
          ImGui::CloseCurrentPopup();
        }
        break;
      default:
        logger_->critical("Unknown login state");
    }
  } else {
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void Server::show_query_in_progress() {
  ImGui::OpenPopup("Query in progress...");
  if (ImGui::BeginPopupModal("Query in progress...", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::Text("%c query in progress...", imgui_utils::spinner_char());
    ImGui::EndPopup();
  }
}

void Server::show_main_table() {
  if (!ImGui::BeginTable("main_table", 2,
                         ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable |
                             ImGuiTableFlags_Borders))
    return;
  // Object names need far less room than the object's controls, figures and
  // status: the list keeps a fixed share, the rest goes to the object.
  const float list_width =
      std::min(16.0f * ImGui::GetFontSize(), 0.25f * ImGui::GetContentRegionAvail().x);
  ImGui::TableSetupColumn("ODA Objects", ImGuiTableColumnFlags_WidthFixed, list_width);
  ImGui::TableSetupColumn("Object Info", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  sky_central_->show_object_table();
  ImGui::TableSetColumnIndex(1);
  sky_central_->show_object_info();
  ImGui::EndTable();
}

void Server::show_about() {
  const Strings& s = strings();
  if (show_about_open) {
    ImGui::OpenPopup(s.about.c_str());
    // Applied once per run, so a size the user gives the window later is kept.
    ImGui::SetNextWindowSize(ImVec2(300, 400), ImGuiCond_Once);
  }
  // The flag is passed on so that the title bar's close button clears it; otherwise the popup
  // would be reopened next frame.
  if (!ImGui::BeginPopupModal(s.about.c_str(), &show_about_open)) return;
  // Formatted when the window is first shown and reused after that.
  static const std::string heading =
      fmt::format("# {}\nVersion: {}\nDate: {}\n\n", s.engine_title, SKYVANE_VERSION, SKYVANE_RELEASE_DATE);
  render_markdown(heading);
  render_markdown(
      "Skyvane Engine turns public GUPPI raw recordings into spectrogram tile collections for the viewer. "
      "Questions, problems and ideas are welcome through the project's issue tracker; see the README "
      "that comes with the source.");
  ImGui::Separator();
  if (ImGui::CollapsingHeader("EULA")) render_markdown(std::string(eula_markdown()));
  if (ImGui::CollapsingHeader("Open Source Licenses")) render_markdown(std::string(open_source_notices_markdown()));
  ImGui::EndPopup();
}

void Server::show_how_to_use() {
  const Strings& s = strings();
  if (show_how_to_use_open) {
    ImGui::OpenPopup(s.how_to_use.c_str());
    float f = ImGui::GetFontSize();
    // Measured in font heights, so the window grows with the font: 16 pixels give 720 x 640.
    ImGui::SetNextWindowSize(ImVec2(45 * f, 40 * f), ImGuiCond_Once);
  }
  if (!ImGui::BeginPopupModal(s.how_to_use.c_str(), &show_how_to_use_open)) return;
  for (const auto& section : usage_info_) {
    // A section whose heading is missing or not text throws here and ends in the error handler of
    // draw_frame().
    std::string heading = section["heading"].as<std::string>();
    if (ImGui::CollapsingHeader(heading.c_str(), ImGuiTreeNodeFlags_Bullet))
      render_markdown(section["body"].as<std::string>());
  }
  if (ImGui::Button(s.ok.c_str())) {
    // The flag must be cleared too, because a set flag opens the popup again in the next frame.
    show_how_to_use_open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void Server::show_configuration() {
  ConfigWindow::Hooks hooks;
  // A fixed or removed backend takes its problems with it.
  hooks.settings_changed = [this] {
    validate_local_backends();
    if (sky_central_) sky_central_->update_directories();
  };
  hooks.unusable_directories = &startup_problems_.unusable;
  if (sky_central_) {
    // The backend the job started on, not the one active now: the user may have switched.
    hooks.running_job_directory = running_job_directory(sky_central_->engine);
  }
  config_window_.show_configuration(hooks);
}
