// A real window under Xvfb: the GUI set-up, Markdown and the plot drawn by
// OpenGL, read back with glReadPixels.
#include "app/imgui_utils.h"

#include "app_env.h"
#include "real_window.h"
#include "under_xvfb.h"
#include "platform/plot/plot.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <set>

namespace {

TEST(RealWindow, DrawsMarkdownAndAShadedPlotRectangle) {
  // Outside Xvfb the test starts itself again under it and judges only the exit code; the return
  // keeps the outer process from opening a window.
  if (!under_xvfb()) {
    int rc = rerun_under_xvfb("RealWindow.DrawsMarkdownAndAShadedPlotRectangle", "real_window.log");
    EXPECT_EQ(rc, 0) << "see build/tests/real_window.log";
    return;
  }
  AppEnv env;
  Config::install_fonts();
  GLFWwindow* window = imgui_utils::setup("server");
  ASSERT_NE(window, nullptr);

  // Set anew in each of the six frames, so it ends up matching the layout of the last one, the
  // frame that is read back.
  ImVec2 centre;
  const ReadBack frame = draw_and_read_back(
      window, 6,
      [&] {
        markdown::render("# Skyvane Engine\nSome *emphasis*, **strong** text and a [link](https://example.org) \xE2\x80\x94 done.",
                         imgui_utils::markdown_config);
        if (plot::begin_plot("GUPPI File Bounds", ImVec2(-1, 400), plot::PlotFlags_NoLegend)) {
          plot::setup_axes("Frequency (MHz)", "Time (UTC)", 0, plot::AxisFlags_Invert | plot::AxisFlags_Time);
          // The rectangle covers 2 to 8 on both axes, counted from 1704448800 on the second, so
          // (5, 1704448805) is its middle, well away from edges and their smoothing.
          plot::setup_axes_limits({0, 10, 1704448800, 1704448800 + 10});
          double xs[] = {2, 8}, lo[] = {1704448802, 1704448802}, hi[] = {1704448808, 1704448808};
          plot::set_next_fill_style(ImVec4(1, 0, 0, 1));
          plot::plot_shaded("shaded", xs, lo, hi, 2);
          centre = plot::plot_to_pixels(5, 1704448805);
          plot::end_plot();
        }
      },
      ImVec4(0.45f, 0.55f, 0.60f, 1.00f));
  // The pixels already lie in the frame's own matrix, so the window can go before the assertions,
  // which may leave the test early.
  imgui_utils::shutdown(window);
  ASSERT_TRUE(frame.save_png("real_window.png"));

  std::set<uint32_t> colours;
  // Every third pixel in both directions is enough; its four channel bytes are compared as one
  // integer.
  for (int y = 0; y < frame.rgba.rows; y += 3)
    for (int x = 0; x < frame.rgba.cols; x += 3) colours.insert(frame.rgba.at<uint32_t>(y, x));
  EXPECT_GT(colours.size(), 20u) << "the frame looks blank";
  cv::Vec4b px = frame.at(centre);
  EXPECT_GT(px[0], 230) << "red";
  EXPECT_LT(px[1], 30) << "green";
  EXPECT_LT(px[2], 30) << "blue";
}

}  // namespace
