/*
 * Drives the configuration window through headless frames and compares its own state, the shared
 * settings and the YAML file on disk. Each test starts with three backends, of which index 1 is
 * disabled and index 2 is active. A press takes effect in the frame drawn right after it, and a
 * dialog it opens is looked for only after one more draw. The settings_changed hook counts how
 * often the window reports a change.
 */
#include "app/config_window.h"
#include "app/imgui_utils.h"

#include "common/config.h"
#include "common/share_path.h"
#include "common/config_struct.h"
#include "server/engine/engine.h"
#include "gui_actions.h"
#include "support/test_support.h"

#include <yaml-cpp/yaml.h>

#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order: the window goes before the GUI context, and the
// directory with the backends' files goes last.
class ConfigWindowFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    // Configuration state is process-wide, so the old instance, its errors and its file are all
    // cleared before create_instance runs.
    Config::reset();
    Config::config_errors.clear();
    // Start from the defaults, not from a file an earlier test of this process left.
    fs::remove(default_share_path() / "skyvane_config.yml");
    Config::create_instance();
    settings_ = Config::config_struct();
    settings_->server.local_backends.clear();
    for (const char* name : {"zero", "one", "two"}) {
      // The steps build on each other: the directories need data_directory, and populate comes
      // once they exist.
      LocalBackendConfig backend{LocalBackendConfig::Unpopulated{}};
      backend.name = name;
      backend.data_directory = (dir_ / name).string();
      backend.create_directories();
      backend.populate();
      settings_->server.local_backends.push_back(std::move(backend));
    }
    settings_->server.local_backends[1].enable = false;
    settings_->server.current_local_backend = 2;
    window_ = std::make_unique<ConfigWindow>();
    window_->open = true;
    hooks_.settings_changed = [this] { ++changes_; };
  }
  void TearDown() override { Config::reset(); }

  void draw(int frames = 1) {
    for (int i = 0; i < frames; ++i) gui_.window_frame([this] { window_->show_configuration(hooks_); });
  }
  // Presses an item of the window's own popups in the next frame, then draws it.
  void press(const char* popup, const std::string& label, const char* table = nullptr) {
    // A failed ASSERT here leaves only this helper; the calling test carries on with its next
    // line.
    ASSERT_TRUE(press_item(popup, label.c_str(), table)) << popup << " is not drawn";
    draw();
  }
  YAML::Node file() const { return YAML::LoadFile(Config::config_file_path); }

  TempDir dir_;
  HeadlessGui gui_{kLargeDisplay};
  std::shared_ptr<ConfigStruct> settings_;
  std::unique_ptr<ConfigWindow> window_;
  ConfigWindow::Hooks hooks_;
  int changes_ = 0;
};

TEST_F(ConfigWindowFrames, ActiveBackendCannotBeRemoved) {
  // The window must have been drawn before press can find it by name.
  draw(2);
  ASSERT_TRUE(popup_open("Configuration"));
  // The whole label is hashed into the ID, icon included, and ##2 is the row of the active
  // backend. Rows are drawn inside a table, so its name has to seed the ID too.
  press("Configuration", "\uF1F8##2", "##local_backends");
  EXPECT_TRUE(window_->cannot_remove_open);
  draw();
  EXPECT_TRUE(popup_open("Sorry, can't do that."));
  press("Sorry, can't do that.", "OK");
  EXPECT_FALSE(window_->cannot_remove_open);
  EXPECT_EQ(settings_->server.local_backends.size(), 3u);
  EXPECT_EQ(changes_, 0);
}

TEST_F(ConfigWindowFrames, RemoveBeforeTheActiveOneKeepsItActive) {
  draw(2);
  press("Configuration", "\uF1F8##0", "##local_backends");
  EXPECT_EQ(window_->remove_index, 0);
  draw();
  ASSERT_TRUE(popup_open("Delete Data Directory?"));
  press("Delete Data Directory?", "Remove");
  EXPECT_FALSE(window_->remove_backend_open);
  EXPECT_EQ(window_->remove_index, -1);
  // The active index was 2 ("two"). With row 0 gone that entry moves to 1, so the index has to
  // drop by one to keep naming the same backend.
  EXPECT_EQ(settings_->server.current_local_backend, 1);
  EXPECT_EQ(changes_, 1);
  YAML::Node written = file();
  EXPECT_EQ(written["server"]["current_local_backend"].as<int>(), 1);
  ASSERT_EQ(written["server"]["local_backends"].size(), 2u);
  EXPECT_EQ(written["server"]["local_backends"][0]["name"].as<std::string>(), "one");
  EXPECT_EQ(written["server"]["local_backends"][1]["name"].as<std::string>(), "two");
}

// The job keeps writing to the backend it started on after the user switched.
TEST_F(ConfigWindowFrames, RunningJobsFilesAreNotDeleted) {
  const fs::path prep_file = dir_ / "zero" / "prep" / "0123456789abcdef0123456789abcdef.chk";
  std::ofstream(prep_file) << "checkpoint";
  // Populating again takes in the file just written, which the dialog then offers for deletion.
  // Its 10 bytes show as 0.0 GB in the button's label.
  settings_->server.local_backends[0].populate();
  // The active backend is still index 2, so the refusal below comes from the job's directory and
  // not from the active index.
  hooks_.running_job_directory = dir_ / "zero";
  draw(2);
  press("Configuration", "\uF1F8##0", "##local_backends");
  draw();
  press("Delete Data Directory?", "Delete 0.0 GB of Prep Files?");
  EXPECT_TRUE(window_->deletion.prep);
  press("Delete Data Directory?", "Remove");
  // A refused removal changes nothing: the dialog stays open, and both the file and the list entry
  // survive.
  EXPECT_FALSE(window_->remove_error.empty());
  EXPECT_TRUE(popup_open("Delete Data Directory?"));
  EXPECT_TRUE(fs::exists(prep_file));
  EXPECT_EQ(settings_->server.local_backends.size(), 3u);

  // The dialog was never closed and its prep choice still stands, so pressing Remove again is
  // enough.
  hooks_.running_job_directory.reset();  // the job ended
  press("Delete Data Directory?", "Remove");
  EXPECT_FALSE(fs::exists(prep_file));
  EXPECT_EQ(settings_->server.local_backends.size(), 2u);
}

TEST_F(ConfigWindowFrames, AddDialog) {
  draw(2);
  press("Configuration", "Add Local Backend");
  draw();
  ASSERT_TRUE(popup_open("Add New Local Backend"));
  // Text goes straight into the dialog's buffer in place of typed input.
  std::snprintf(window_->name_buffer, sizeof(window_->name_buffer), "SKYVANE public");
  press("Add New Local Backend", "Add");
  EXPECT_EQ(window_->add_error, "Name is reserved");
  EXPECT_TRUE(window_->add_backend_open);

  fs::create_directories(dir_ / "new");
  std::snprintf(window_->name_buffer, sizeof(window_->name_buffer), "new");
  std::snprintf(window_->directory_buffer, sizeof(window_->directory_buffer), "%s", (dir_ / "new").c_str());
  press("Add New Local Backend", "Add");
  EXPECT_FALSE(window_->add_backend_open);
  // The new entry is appended after the three existing ones, so it is found at index 3.
  ASSERT_EQ(settings_->server.local_backends.size(), 4u);
  EXPECT_EQ(file()["server"]["local_backends"][3]["name"].as<std::string>(), "new");
  // Only the successful Add is counted; the rejected name reported no change.
  EXPECT_EQ(changes_, 1);
  // The fields keep their texts for the next opening.
  EXPECT_STREQ(window_->name_buffer, "new");
}

TEST_F(ConfigWindowFrames, ChoosingTheActiveBackendIsWritten) {
  draw(2);
  press("Configuration", "##local_backend_0", "##local_backends");
  EXPECT_EQ(settings_->server.current_local_backend, 0);
  EXPECT_EQ(file()["server"]["current_local_backend"].as<int>(), 0);
  EXPECT_EQ(changes_, 1);
  // These options lie outside the backend table, so no table name is passed.
  press("Configuration", settings_->strings->enable_iq_default);
  EXPECT_TRUE(file()["server"]["engine"]["iq_default"].as<bool>());
  press("Configuration", settings_->strings->enable_dark_mode);
  EXPECT_FALSE(settings_->imgui.enable_dark_mode);
  // One change each for the backend, the IQ default and the dark mode.
  EXPECT_EQ(changes_, 3);
}

// The fonts were rasterised at the configured size; the slider scales from there.
TEST_F(ConfigWindowFrames, FontScaleIsAgainstTheLoadedSize) {
  // The size has to be set before load_fonts, as it becomes the divisor: 24 / 16 = 1.5.
  settings_->imgui.font_size = 16.0f;
  ImGui::GetIO().Fonts->Clear();
  imgui_utils::load_fonts();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Called for its side effect of building the atlas that Clear emptied; the pixels are not used.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  EXPECT_FLOAT_EQ(font_scale_for(16.0f), 1.0f);
  EXPECT_FLOAT_EQ(font_scale_for(24.0f), 1.5f);
  // The heading fonts belong to this test's context and would dangle in the shared Markdown
  // configuration once it is destroyed.
  forget_markdown_fonts();
}

TEST_F(ConfigWindowFrames, RunningJobDirectoryIsTheEnginesBackend) {
  Engine engine(nullptr);
  engine.local_backend.data_directory = (dir_ / "zero").string();
  // A directory alone is not enough: an idle engine yields nullopt.
  EXPECT_EQ(running_job_directory(engine), std::nullopt);
  // The flag is set by hand, so no job is started, and it is cleared again before the engine is
  // destroyed.
  engine.running = true;
  EXPECT_EQ(running_job_directory(engine), dir_ / "zero");
  engine.running = false;
}

TEST_F(ConfigWindowFrames, ClosedWindowDrawsNothing) {
  window_->open = false;
  draw(2);
  EXPECT_FALSE(popup_open("Configuration"));
}

}  // namespace
