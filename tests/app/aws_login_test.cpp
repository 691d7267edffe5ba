/*
 * Drives the login dialog headlessly, frame by frame, and checks what its buttons leave behind: an
 * authenticator after "Next", the cancelled flag after "Cancel". The fixture builds a new dialog
 * for each test, but the name, login method and checkbox values are statics of AwsLogin, so they
 * outlive a test within one process.
 */
#include "app/aws_login.h"

#include "gui_actions.h"
#include "common/loggers.h"
#include "server/engine/alpha_sink.h"
#include "server/engine/anon_aws_authenticator.h"
#include "support/cloud_fake.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace {

// Sinks reach the loggers through the shared sink they carry from the start.
std::size_t sinks_of(const char* logger) { return named_logger(logger)->sinks().size() + shared_sinks().size(); }

// The dialog inside the main window's modal "Login", against a moto deployment.
class LoginDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    auto& cloud = CloudFake::instance();
    write_deployment_file(cloud.make_deployment(), dir_ / "deployment.yml");
    setenv("SKYVANE_DEPLOYMENT", (dir_ / "deployment.yml").c_str(), 1);
    login_ = std::make_unique<AwsLogin>();
    forget_markdown_fonts();
  }
  void TearDown() override {
    // The dialog, with any authenticator it still holds, is released while the deployment variable
    // is still set.
    login_.reset();
    unsetenv("SKYVANE_DEPLOYMENT");
  }

  void draw(int frames = 1) {
    for (int i = 0; i < frames; ++i) {
      gui_.window_frame([this] {
        // As the main window's popup: the dialog only until a login started.
        if (!login_->cancelled && !login_->authenticator) ImGui::OpenPopup("Login");
        if (ImGui::BeginPopupModal("Login", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
          // Checked again because the popup can still be open in the frame after a login started;
          // rendering then could start another.
          if (!login_->authenticator) login_->render();
          ImGui::EndPopup();
        }
      });
    }
  }
  // A failed ASSERT here returns from this helper only, so the tests check the authenticator for
  // null before using it.
  void press(const char* label) {
    ASSERT_TRUE(press_item("Login", label));
    draw();
  }
  // Polls every 5 ms for at most 30 s. On a timeout it returns LOGGING_IN, so the caller's
  // comparison fails instead of hanging. Needs an authenticator.
  int32_t outcome() {
    auto& auth = *login_->authenticator;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (auth.get_state() == LOGGING_IN && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return auth.get_state();
  }

  // Members are destroyed in reverse order: the dialog goes before the GUI, and the directory
  // last.
  TempDir dir_;
  HeadlessGui gui_{kLargeDisplay};
  std::unique_ptr<AwsLogin> login_;
};

TEST_F(LoginDialog, OpensWithItsDefaults) {
  EXPECT_STREQ(AwsLogin::name, "Skyvane Public");
  EXPECT_EQ(AwsLogin::login_method, 0);
  EXPECT_FALSE(AwsLogin::alpha_logs) << "remote logs are sent only once the user opts in";
  EXPECT_TRUE(AwsLogin::check_data_hashes);
  EXPECT_FALSE(login_->cancelled);
  EXPECT_EQ(login_->authenticator, nullptr);
  draw(2);
  EXPECT_TRUE(popup_open("Login"));
}

TEST_F(LoginDialog, NextLogsInWithoutTheLogSink) {
  // Taken before the login, since the loggers are process-wide and only the difference counts.
  const std::size_t sinks = sinks_of("Engine");
  draw(2);
  press("Next");
  ASSERT_NE(login_->authenticator, nullptr);
  EXPECT_EQ(login_->authenticator->get_name(), "Skyvane Public");
  EXPECT_NE(dynamic_cast<AnonAwsAuthenticator*>(login_->authenticator.get()), nullptr);
  const BaseAuthenticator* first = login_->authenticator.get();
  draw(2);  // the dialog is gone: no second authenticator
  EXPECT_EQ(login_->authenticator.get(), first);
  EXPECT_EQ(outcome(), LOGGED_IN);
  EXPECT_FALSE(alpha_logs_enabled());
  EXPECT_EQ(sinks_of("Engine"), sinks);
}

TEST_F(LoginDialog, TickedAlphaLogsAttachTheSinkToTheNewLogin) {
  const std::size_t sinks = sinks_of("Engine");
  draw(2);
  press("Enable alpha logs");
  ASSERT_TRUE(AwsLogin::alpha_logs);
  press("Next");
  ASSERT_NE(login_->authenticator, nullptr);
  EXPECT_TRUE(alpha_logs_enabled());
  EXPECT_EQ(sinks_of("Engine"), sinks + 1);
  EXPECT_EQ(outcome(), LOGGED_IN);
  // Restores the static: left true, it would break the defaults test, and another press would
  // untick the box.
  AwsLogin::alpha_logs = false;
}

TEST_F(LoginDialog, CancelLeavesNoAuthenticator) {
  draw(2);
  press("Cancel");
  EXPECT_TRUE(login_->cancelled);
  EXPECT_EQ(login_->authenticator, nullptr);
  draw();
  EXPECT_FALSE(popup_open("Login"));
}

}  // namespace
