#pragma once
// A Dear ImGui context without a window or renderer, for frame tests: frames
// are begun, drawn and rendered to draw lists that nobody displays. Items are
// pressed the way keyboard navigation presses them, by their ID.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

class HeadlessGui {
 public:
  HeadlessGui() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1920, 1200);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessGui() { ImGui::DestroyContext(context_); }
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;

  // One frame with `draw` inside a full-screen window, as the main loop does.
  void frame(const std::function<void()>& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Skyvane", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    draw();
    ImGui::End();
    ImGui::Render();
  }

  void frames(int count, const std::function<void()>& draw) {
    for (int i = 0; i < count; ++i) frame(draw);
  }

  // The ID of `label` drawn at the top level of the window (or popup) named
  // `window`; inside a table of that window when `table` is given.
  static ImGuiID item_id(const char* window, const char* label, const char* table = nullptr) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return 0;
    if (!table) return w->GetID(label);
    return ImHashStr(label, 0, w->GetID(table));
  }

  // Presses the item in the next frame; false when the window was not drawn.
  static bool press(const char* window, const char* label, const char* table = nullptr) {
    ImGuiID id = item_id(window, label, table);
    if (id == 0) return false;
    ImGui::ActivateItem(id);
    return true;
  }

  static bool popup_open(const char* window) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    return w && w->Active;
  }

 private:
  ImGuiContext* context_ = nullptr;
};
