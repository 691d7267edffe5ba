// The archive browser in a real window under Xvfb, drawn by OpenGL and read
// back: a selected and an allowed file show their own fill colours.

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/imgui_utils.h"
#include "browser_fixture.h"
#include "common/config.h"
#include "real_window.h"
#include "under_xvfb.h"
#include "view_probe.h"

namespace {

const char* const kWindowList = R"({"oda_files": [
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 1700000000.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/a0.raw", "md5_sum": "0"},
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 1700000100.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/a1.raw", "md5_sum": "1"},
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 1700000200.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/a2.raw", "md5_sum": "2"}
]})";

}  // namespace

using SkyCentralWindow = BrowserFixture;

TEST_F(SkyCentralWindow, ScreenshotShowsSelectedAndUnselectedFills) {
  if (!under_xvfb()) {
    const int rc = rerun_under_xvfb("SkyCentralWindow.ScreenshotShowsSelectedAndUnselectedFills",
                                    "sky_central_window.log");
    EXPECT_EQ(rc, 0) << "see build/tests/sky_central_window.log";
    return;
  }
  write_list(kWindowList);
  run_query();
  SkyCentral& sky = browser();
  const auto objects = sky.objects();
  ASSERT_TRUE(objects);
  const auto a = (*objects)[0];
  sky.select_object(a);
  ASSERT_EQ(sky.add_to_next_collection(*a->files->begin()), nullptr);

  Config::install_fonts();
  GLFWwindow* window = imgui_utils::setup("server");
  ASSERT_NE(window, nullptr);
  ImGui::GetStyle().AntiAliasedFill = false;  // rectangles of four vertices, found in the draw data

  std::vector<FillRect> rects;
  const ReadBack frame = draw_and_read_back(
      window, 4, [&] { draw_browser(sky); }, ImVec4(0, 0, 0, 1),
      [&] { rects = plot_fill_rects(ImGui::GetDrawData()); });
  imgui_utils::shutdown(window);
  ASSERT_TRUE(frame.save_png("sky_central_window.png"));

  ASSERT_EQ(rects.size(), 3u);
  ASSERT_EQ(rects[0].colour, kSelectedFill);
  ASSERT_EQ(rects[1].colour, kUnselectedFill);
  // Half-transparent fills over a dark background: the fill's own channel
  // stands far above the other two.
  const cv::Vec4b selected = frame.at(rects[0].centre());
  EXPECT_GT(selected[1], 100) << "green of the selected file";
  EXPECT_LT(selected[0], 60) << "red of the selected file";
  EXPECT_LT(selected[2], 60) << "blue of the selected file";
  const cv::Vec4b unselected = frame.at(rects[1].centre());
  EXPECT_GT(unselected[2], 100) << "blue of the allowed file";
  EXPECT_LT(unselected[0], 60) << "red of the allowed file";
  EXPECT_LT(unselected[1], 60) << "green of the allowed file";
}
