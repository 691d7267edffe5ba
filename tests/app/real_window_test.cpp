// A real window under Xvfb: the GUI set-up, Markdown and the plot drawn by
// OpenGL, read back with glReadPixels.
#include "app/imgui_utils.h"

#include "app_env.h"
#include "platform/plot/plot.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <set>

namespace {

// Run outside a display, the test starts itself again under xvfb-run (a
// private X server on a free display) and passes when that run passes.
bool under_xvfb() { return std::getenv("SKYVANE_UNDER_XVFB") != nullptr; }

int rerun_under_xvfb(const std::string& filter) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = "SKYVANE_UNDER_XVFB=1 xvfb-run -a -s '-screen 0 1280x1024x24' '" + self +
                    "' --gtest_filter='" + filter + "' > real_window.log 2>&1";
  return std::system(cmd.c_str());
}

TEST(RealWindow, DrawsMarkdownAndAShadedPlotRectangle) {
  if (!under_xvfb()) {
    int rc = rerun_under_xvfb("RealWindow.DrawsMarkdownAndAShadedPlotRectangle");
    EXPECT_EQ(rc, 0) << "see build/tests/real_window.log";
    return;
  }
  AppEnv env;
  Config::install_fonts();
  GLFWwindow* window = imgui_utils::setup("server");
  ASSERT_NE(window, nullptr);

  ImVec2 centre;
  cv::Mat frame;
  for (int i = 0; i < 6; ++i) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Skyvane", nullptr, ImGuiWindowFlags_NoDecoration);
    markdown::render("# Skyvane Engine\nSome *emphasis*, **strong** text and a [link](https://example.org) \xE2\x80\x94 done.",
                     imgui_utils::markdown_config);
    if (plot::begin_plot("GUPPI File Bounds", ImVec2(-1, 400), plot::PlotFlags_NoLegend)) {
      plot::setup_axes("Frequency (MHz)", "Time (UTC)", 0, plot::AxisFlags_Invert | plot::AxisFlags_Time);
      plot::setup_axes_limits({0, 10, 1704448800, 1704448800 + 10});
      double xs[] = {2, 8}, lo[] = {1704448802, 1704448802}, hi[] = {1704448808, 1704448808};
      plot::set_next_fill_style(ImVec4(1, 0, 0, 1));
      plot::plot_shaded("shaded", xs, lo, hi, 2);
      centre = plot::plot_to_pixels(5, 1704448805);
      plot::end_plot();
    }
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (i == 5) {
      frame.create(h, w, CV_8UC4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, frame.data);
    }
    glfwSwapBuffers(window);
  }
  int win_w = 0, win_h = 0;
  glfwGetWindowSize(window, &win_w, &win_h);
  imgui_utils::shutdown(window);

  cv::flip(frame, frame, 0);  // OpenGL rows start at the bottom
  cv::Mat bgra;
  cv::cvtColor(frame, bgra, cv::COLOR_RGBA2BGRA);
  ASSERT_TRUE(cv::imwrite("real_window.png", bgra));

  std::set<uint32_t> colours;
  for (int y = 0; y < frame.rows; y += 3)
    for (int x = 0; x < frame.cols; x += 3) colours.insert(frame.at<uint32_t>(y, x));
  EXPECT_GT(colours.size(), 20u) << "the frame looks blank";
  float sx = static_cast<float>(frame.cols) / win_w, sy = static_cast<float>(frame.rows) / win_h;
  cv::Vec4b px = frame.at<cv::Vec4b>(static_cast<int>(centre.y * sy), static_cast<int>(centre.x * sx));
  EXPECT_GT(px[0], 230) << "red";
  EXPECT_LT(px[1], 30) << "green";
  EXPECT_LT(px[2], 30) << "blue";
}

}  // namespace
