#pragma once
// Frames drawn into a real window by OpenGL and read back (under Xvfb, see
// under_xvfb.h).

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <string>

struct ReadBack {
  cv::Mat rgba;  // top row first
  float scale_x = 1, scale_y = 1;  // framebuffer pixels per window unit

  cv::Vec4b at(ImVec2 p) const {
    return rgba.at<cv::Vec4b>(static_cast<int>(p.y * scale_y), static_cast<int>(p.x * scale_x));
  }
  bool save_png(const std::string& path) const {
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    return cv::imwrite(path, bgra);
  }
};

// Draws `count` frames of `draw` inside a window covering the display, over
// `clear`; `last` runs once the last frame is rendered (its draw data still
// current), then that frame is read back.
inline ReadBack draw_and_read_back(GLFWwindow* window, int count, const std::function<void()>& draw,
                                   ImVec4 clear = ImVec4(0, 0, 0, 1), const std::function<void()>& last = {}) {
  ReadBack out;
  for (int i = 0; i < count; ++i) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Skyvane", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (i + 1 == count) {
      if (last) last();
      out.rgba.create(h, w, CV_8UC4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.rgba.data);
      int win_w = 0, win_h = 0;
      glfwGetWindowSize(window, &win_w, &win_h);
      out.scale_x = static_cast<float>(w) / static_cast<float>(win_w);
      out.scale_y = static_cast<float>(h) / static_cast<float>(win_h);
    }
    glfwSwapBuffers(window);
  }
  cv::flip(out.rgba, out.rgba, 0);  // OpenGL rows start at the bottom
  return out;
}
