#pragma once
// A Dear ImGui context without a platform or renderer back-end, for frame
// tests: a display size, a built font atlas and simulated mouse and keys.
// Header-only so that only GUI test executables pull in ImGui.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

class HeadlessGui {
 public:
  explicit HeadlessGui(ImVec2 display = ImVec2(1024, 768), std::function<void()> add_fonts = {}) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;  // never write a layout file
    io.LogFilename = nullptr;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;  // keys are their own indices
    if (add_fonts)
      add_fonts();
    else
      io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ~HeadlessGui() { ImGui::DestroyContext(context_); }
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;

  // One frame; `draw` runs between NewFrame and Render.
  void frame(const std::function<void()>& draw) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    ImGui::GetIO().MouseWheel = 0;
    ImGui::GetIO().MouseWheelH = 0;
  }

  // A borderless window covering the display at (0, 0), for stable positions.
  // Returns the text drawn in it (Dear ImGui's log of the window: one item a line).
  std::string window_frame(const std::function<void()>& draw) {
    std::string text;
    frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::LogToBuffer();
      draw();
      text = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
      ImGui::End();
    });
    return text;
  }

  void mouse_to(ImVec2 p) { ImGui::GetIO().MousePos = p; }
  void mouse_button(int button, bool down) { ImGui::GetIO().MouseDown[button] = down; }
  void wheel(float steps) { ImGui::GetIO().MouseWheel = steps; }
  void ctrl(bool down) { ImGui::GetIO().KeyCtrl = down; }
  void key(ImGuiKey_ key, bool down) { ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[key]] = down; }

  ImGuiContext* context() const { return context_; }

 private:
  ImGuiContext* context_;
};
