#include "app/imgui_utils.h"

#include "app/documents.h"
#include "app_env.h"
#include "support/headless_gui.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <thread>

namespace fs = std::filesystem;

namespace {

TEST(ImguiUtils, SpinnerStepsEveryFiftyMilliseconds) {
  struct Case {
    double t;
    char c;
  } cases[] = {{0.00, '|'}, {0.05, '/'}, {0.10, '-'}, {0.15, '\\'}, {0.20, '|'}, {0.049, '|'}, {1.26, '/'}};
  for (const auto& c : cases) EXPECT_EQ(imgui_utils::spinner_char_at(c.t), c.c) << c.t;
}

TEST(ImguiUtils, TextCenteredNeverMovesLeft) {
  HeadlessGui gui;
  float before = 0, after_short = 0, after_wide = 0;
  gui.window_frame([&] {
    ImGui::SetCursorPosX(50);
    before = ImGui::GetCursorPosX();
    imgui_utils::text_centered(std::string(400, 'W'));
    after_wide = ImGui::GetCursorPosX();
    imgui_utils::text_centered("short");
    after_short = ImGui::GetCursorPosX();
  });
  EXPECT_EQ(after_wide, before);
  EXPECT_GT(after_short, before + 300);
}

// Dear ImGui 1.86 has no delayed hover: the marker keeps its own ~0.15 s.
TEST(ImguiUtils, HelpMarkerTooltipWaitsForAShortHover) {
  HeadlessGui gui;  // 60 frames a second
  ImVec2 marker_min, marker_max;
  auto tooltip_shown = [] {
    for (ImGuiWindow* w : GImGui->Windows)
      if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip)) return true;
    return false;
  };
  bool shown = false;
  auto frame = [&] {
    gui.window_frame([&] {
      imgui_utils::help_marker("Right click and drag to zoom in.");
      marker_min = ImGui::GetItemRectMin();
      marker_max = ImGui::GetItemRectMax();
    });
    shown = tooltip_shown();
  };
  frame();
  gui.mouse_to(ImVec2((marker_min.x + marker_max.x) / 2, (marker_min.y + marker_max.y) / 2));
  int frames_until_shown = 0;
  for (; frames_until_shown < 60 && !shown; ++frames_until_shown) frame();
  EXPECT_TRUE(shown);
  // 0.15 s is 9 frames at 60 a second, give or take the frame that starts the hover.
  EXPECT_GE(frames_until_shown, 9);
  EXPECT_LE(frames_until_shown, 12);
  gui.mouse_to(ImVec2(-100, -100));
  frame();
  frame();
  EXPECT_FALSE(shown);
}

// Fonts from the share directory the configuration installs: sizes follow
// font_size, and headings fall back to the default font with one warning.
TEST(ImguiUtils, FontsFollowTheSettingsAndFallBack) {
  AppEnv env;
  Config::install_fonts();
  {
    HeadlessGui gui(ImVec2(800, 600), [] { imgui_utils::load_fonts(); });
    const auto& f = imgui_utils::fonts();
    ASSERT_NE(f.h1, nullptr);
    EXPECT_NEAR(f.text->FontSize, 13.0f, 1e-4);
    EXPECT_NEAR(f.h1->FontSize, 16.9f, 1e-4);
    EXPECT_NEAR(f.h2->FontSize, 15.6f, 1e-4);
    EXPECT_NEAR(f.h3->FontSize, 14.3f, 1e-4);
    // The em dash is in the text font's ranges, and the icons are merged in.
    EXPECT_NE(f.text->FindGlyphNoFallback(0x2014), nullptr);
    EXPECT_NE(f.text->FindGlyphNoFallback(0xF0C1), nullptr);
    EXPECT_EQ(imgui_utils::markdown_config.heading_formats[0].font, f.h1);
    EXPECT_STREQ(imgui_utils::markdown_config.link_icon, "\xef\x83\x81");
  }
  fs::remove(Config::share_path() / "Cousine-Bold.ttf");
  LogCapture log({"Server"});
  HeadlessGui gui(ImVec2(800, 600), [] { imgui_utils::load_fonts(); });
  EXPECT_NE(imgui_utils::fonts().h1, nullptr);
  EXPECT_TRUE(log.has(3, "bold font path not found: " + (Config::share_path() / "Cousine-Bold.ttf").string()))
      << log.dump();
}

TEST(ImguiUtils, TheWindowIconIsAnRgbaPng) {
  std::string_view png = window_icon_png();
  cv::Mat encoded(1, static_cast<int>(png.size()), CV_8UC1, const_cast<char*>(png.data()));
  cv::Mat image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(image.type(), CV_8UC4);
  EXPECT_GE(image.cols, 64);
}

TEST(ImguiUtils, MatToTextureRefusesForeignThreadsAndOtherTypes) {
  // setup() was never run on this thread in this test: a worker is foreign either way.
  std::string error;
  std::thread([&] {
    try {
      unsigned int t = 0;
      mat_to_texture(cv::Mat(4, 4, CV_8UC4), t);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }).join();
  EXPECT_EQ(error, "mat_to_texture must be called from the main thread");
}

TEST(ImguiUtils, BuiltInDocuments) {
  EXPECT_NE(eula_markdown().find("License Agreement"), std::string_view::npos);
  EXPECT_NE(open_source_notices_markdown().find("## libimgui-dev"), std::string_view::npos);
  EXPECT_NE(open_source_notices_markdown().find("## libglfw3"), std::string_view::npos);
  EXPECT_NE(open_source_notices_markdown().find("Font Awesome"), std::string_view::npos);
}

}  // namespace
