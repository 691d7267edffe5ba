// The main window's frames without a window of its own: which page shows,
// the EULA answers, the landing page, the login popup in each state (against
// moto), and the recovery from an exception thrown inside nested windows.
#include "app/server.h"

#include "app/aws_login.h"
#include "app/sky_central.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/config_test_env.h"
#include "common/deployment_settings.h"
#include "gui_actions.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/base_authenticator.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"
#include "unwritable_directory.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// True when a child region whose name holds `name` was drawn in the last frame.
bool child_drawn(const std::string& name) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->Active && (w->Flags & ImGuiWindowFlags_ChildWindow) && std::string(w->Name).find("/" + name) != std::string::npos)
      return true;
  return false;
}

class ServerFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    forget_markdown_fonts();
    Config::reset();
    Config::config_errors.clear();
    Config::create_instance();
    settings_ = Config::config_struct();
    // One backend of the test's own.
    LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
    backend.name = "test";
    backend.data_directory = (share_.dir / "data").string();
    settings_->server.local_backends = {backend};
    settings_->server.current_local_backend = 0;
  }
  void TearDown() override {
    server_.reset();
    Config::reset();
    Config::config_errors.clear();
  }

  Server& server() {
    if (!server_) server_ = std::make_unique<Server>(Server::NoWindow{});
    return *server_;
  }
  void frame(int n = 1) {
    for (int i = 0; i < n; ++i) gui_.frame([this] { server().draw_frame(); });
  }
  void press(const char* window, const char* label) {
    ASSERT_TRUE(press_item(window, label)) << window << " is not drawn";
    frame(2);
  }
  // Frames until `done` holds, within a bounded number (for worker threads).
  bool frames_until(const std::function<bool()>& done, int max_frames = 3000) {
    for (int i = 0; i < max_frames; ++i) {
      if (done()) return true;
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  void accept_eula() {
    frame(2);
    press("Skyvane", "Accept");
  }
  // A window's place in the drawing order; later ones are in front.
  static int window_order(const char* name) {
    for (int i = 0; i < GImGui->Windows.Size; ++i)
      if (std::string(GImGui->Windows[i]->Name) == name) return i;
    return -1;
  }
  YAML::Node eula_file() const { return YAML::LoadFile((Config::share_path() / "engine_eula.yml").string()); }
  // The deployment settings the login reads, for the rest of the test.
  void use_deployment(const DeploymentSettings& d) {
    const fs::path file = share_.dir / "deployment.yml";
    std::ofstream(file) << deployment_settings_to_yaml(d);
    deployment_env_.emplace("SKYVANE_DEPLOYMENT", file.string());
  }

  TestShare share_;
  HeadlessGui gui_{kLargeDisplay};
  std::shared_ptr<ConfigStruct> settings_;
  std::unique_ptr<Server> server_;
  std::optional<ScopedEnv> deployment_env_;
};

TEST_F(ServerFrames, ConfigurationErrorsReplaceEverythingFromTwoCharacters) {
  Config::config_errors = "*";
  frame(2);
  EXPECT_TRUE(child_drawn("EULA"));  // one character is not an error text
  Config::config_errors = "* loglevel must be 2\n";
  frame(2);
  EXPECT_TRUE(child_drawn("##config-errors"));
  EXPECT_FALSE(child_drawn("EULA"));
}

TEST_F(ServerFrames, AcceptSkipsTheEulaFromTheNextFrame) {
  accept_eula();
  EXPECT_FALSE(eula_file()["accepted"].IsNull());
  EXPECT_FALSE(child_drawn("EULA"));
  EXPECT_FALSE(server().close_requested());
}

TEST_F(ServerFrames, DeclineStoresTheRefusalAndAsksToClose) {
  frame(2);
  press("Skyvane", "Decline");
  EXPECT_TRUE(eula_file()["accepted"].IsNull());
  EXPECT_TRUE(server().close_requested());
}

TEST_F(ServerFrames, StartUpProblemsShowTheErrorsWindowInsteadOfTheLandingPage) {
  settings_->server.skyvane_public.local = "never";
  accept_eula();
  EXPECT_EQ(server().config_error_text(), "server.local must be one of: require, allow, prevent\n");
  EXPECT_TRUE(popup_open("ERRORS"));
}

TEST_F(ServerFrames, RequireOpensTheBrowserWithoutALogin) {
  settings_->server.skyvane_public.local = "require";
  accept_eula();
  press("Skyvane", "OK");
  ASSERT_NE(server().sky_central(), nullptr);
  EXPECT_EQ(server().login(), nullptr);
  EXPECT_FALSE(popup_open("Login"));
  // The first query runs (the local list is missing: it ends with nothing), then the table shows.
  EXPECT_TRUE(frames_until([&] { return server().sky_central()->query_in_progress() == 0 && !popup_open("Query in progress..."); }));
  frame(2);
  EXPECT_TRUE(GImGui->CurrentTable == nullptr);
}

TEST_F(ServerFrames, LoginPopupInEachState) {
  auto& cloud = CloudFake::instance();
  use_deployment(cloud.make_deployment());
  accept_eula();

  // Cancel: the login object goes, the landing page stays.
  press("Skyvane", "OK");
  ASSERT_NE(server().login(), nullptr);
  EXPECT_TRUE(popup_open("Login"));
  press("Login", "Cancel");
  EXPECT_EQ(server().login(), nullptr);
  frame(2);
  EXPECT_FALSE(popup_open("Login"));

  // Next: logging in, then logged in: the browser exists and the login is released.
  press("Skyvane", "OK");
  press("Login", "Next");
  ASSERT_NE(server().login(), nullptr);
  ASSERT_NE(server().login()->authenticator, nullptr);
  EXPECT_TRUE(frames_until([&] { return server().sky_central() != nullptr; }));
  EXPECT_EQ(server().login(), nullptr);
  frame(2);
  EXPECT_FALSE(popup_open("Login"));
}

TEST_F(ServerFrames, AFailedLoginSaysSoAndOkReturnsToTheLandingPage) {
  auto& cloud = CloudFake::instance();
  CloudSeed seed;
  seed.identity_pool = false;  // the identity pool does not exist: the login fails
  use_deployment(cloud.make_deployment(seed));
  accept_eula();
  press("Skyvane", "OK");
  press("Login", "Next");
  ASSERT_NE(server().login(), nullptr);
  auto auth = server().login()->authenticator;
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(frames_until([&] { return auth->get_state() == LOGIN_FAILED; }));
  frame(2);
  press("Login", "OK");
  EXPECT_EQ(server().login(), nullptr);
  EXPECT_EQ(server().sky_central(), nullptr);
  frame(2);
  EXPECT_FALSE(popup_open("Login"));
}

// Closing the window while the login waits on a slow identity server: the
// window goes within a few seconds, its login stopped, not when the server
// answers or the login's 30 s limit passes.
TEST_F(ServerFrames, AWindowClosedDuringALoginGoesAtOnce) {
  ScriptedHttpServer identity;
  // A reply never idle long enough for the request time-out.
  identity.set_default(
      {.status = 200, .body = R"({"IdentityId": ")", .stream_bytes = UINT64_MAX, .piece_bytes = 1, .pause_ms = 200});
  DeploymentSettings slow;
  slow.account_id = "000000000000";
  slow.identity_pool_id = "us-east-1:11111111-2222-4333-8444-555555555555";
  slow.endpoints = {{"cognito-identity", identity.url()}};
  use_deployment(slow);
  accept_eula();
  press("Skyvane", "OK");
  press("Login", "Next");
  ASSERT_NE(server().login(), nullptr);
  identity.wait_for_requests(1);
  const auto start = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(AnonAwsAuthenticator::wait_until_none_alive(std::chrono::seconds(1)));
}

// An active backend in which nothing can be written: the start-up problem is
// shown in front of the landing page, the menus lead to Configuration, and
// choosing another backend and removing that one ends the problem without a
// dialog or dimmed window left behind.
TEST_F(ServerFrames, AnUnusableBackendCanBeFixedFromTheMenus) {
  UnwritableDirectory locked(share_.dir / "locked");
  if (!locked.ready()) GTEST_SKIP() << "cannot make an unwritable directory here";
  LocalBackendConfig bad{LocalBackendConfig::Unpopulated{}};
  bad.name = "locked";
  bad.data_directory = locked.string();
  settings_->server.local_backends.insert(settings_->server.local_backends.begin(), bad);
  settings_->server.current_local_backend = 0;
  settings_->server.skyvane_public.local = "require";
  accept_eula();
  EXPECT_NE(server().config_error_text().find("Failed to create " + (locked.path() / "downloads").string()),
            std::string::npos)
      << server().config_error_text();
  EXPECT_TRUE(popup_open("ERRORS"));

  // A click on the main window leaves the problem in front of it.
  gui_.mouse_to(ImVec2(900, 900));
  gui_.mouse_button(0, true);
  frame();
  gui_.mouse_button(0, false);
  frame();
  EXPECT_GT(window_order("ERRORS"), window_order("Skyvane"));

  // Tools > View/Edit Configuration.
  ImGui::ActivateItem(ImHashStr("Tools", 0, ImHashStr("##menubar", 0, ImGui::FindWindowByName("Skyvane")->ID)));
  frame(2);
  press("##Menu_00", "View/Edit Configuration");
  ASSERT_TRUE(popup_open("Configuration"));
  ASSERT_TRUE(press_item("Configuration", "##local_backend_1", "##local_backends"));
  frame(2);
  ASSERT_TRUE(press_item("Configuration", "\uF1F8##0", "##local_backends"));
  frame(2);
  press("Delete Data Directory?", "Remove");
  ASSERT_EQ(settings_->server.local_backends.size(), 1u);
  EXPECT_EQ(server().config_error_text(), "");
  ImGui::ActivateItem(ImGui::FindWindowByName("Configuration")->GetID("#CLOSE"));
  frame(3);
  EXPECT_FALSE(popup_open("Configuration"));
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  EXPECT_FALSE(popup_open("ERRORS"));
  // The landing page is drawn and answers.
  press("Skyvane", "OK");
  EXPECT_NE(server().sky_central(), nullptr);
}

// The landing page stays usable while a backend has a problem.
TEST_F(ServerFrames, ABackendsProblemDoesNotHideTheLandingPage) {
  std::ofstream(share_.dir / "not_a_directory") << "x";
  LocalBackendConfig file_backend{LocalBackendConfig::Unpopulated{}};
  file_backend.name = "file";
  file_backend.data_directory = (share_.dir / "not_a_directory").string();
  settings_->server.local_backends.push_back(file_backend);
  settings_->server.skyvane_public.local = "require";
  accept_eula();
  EXPECT_TRUE(popup_open("ERRORS"));
  press("Skyvane", "OK");
  EXPECT_NE(server().sky_central(), nullptr);
}

// A throw inside a modal and a collapsing header must not leave Dear ImGui's
// stacks open (it would assert at End or Render); the error modal has a way out.
TEST_F(ServerFrames, AnExceptionInNestedWindowsIsRecoveredAndShown) {
  LogCapture log({"Server"});
  accept_eula();
  YAML::Node info = server().usage_info();  // shares the server's node
  std::string body = info[0]["body"].as<std::string>();
  info[0].remove("body");
  server().show_how_to_use_open = true;
  frame(2);
  press("How to use", "Quick Start##howto");  // opening the section reads the missing body
  frame(2);
  EXPECT_TRUE(popup_open("Unexpected Error"));
  EXPECT_TRUE(log.mentions("Exception in custom_main_loop: ")) << log.dump();
  EXPECT_FALSE(server().show_how_to_use_open);

  info[0]["body"] = body;  // the fault is gone; the modal closes with its button
  press("Unexpected Error", "Close");
  frame(2);
  EXPECT_FALSE(popup_open("Unexpected Error"));
}

}  // namespace
