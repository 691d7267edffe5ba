#pragma once
// The application's main window driven frame by frame, as a user would:
// items pressed the way keyboard navigation presses them, waits bounded in
// frames, not in time.

#include "app/server.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

class WindowDrive {
 public:
  // `after_render` runs in each frame once it is rendered (its draw data current).
  explicit WindowDrive(Server& server, std::function<void()> after_render = {})
      : server_(server), after_render_(std::move(after_render)) {}

  void frames(int n = 1) {
    for (int i = 0; i < n; ++i) server_.run_frame(after_render_);
  }
  // Frames at least 2 ms apart until `done`, at most `max_frames`; whether it is.
  bool until(const std::function<bool()>& done, int max_frames = 20000) {
    for (int i = 0; i < max_frames && !done(); ++i) {
      frames();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Presses the item `label` of `window` in the next frame; `path` names the
  // tables between the window and the item. False when the window is not drawn.
  bool press(const char* window, const char* label, std::initializer_list<const char*> path = {}) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return false;
    ImGuiID id = 0;
    bool first = true;
    for (const char* table : path) {
      id = first ? w->GetID(table) : ImHashStr(table, 0, id);
      first = false;
    }
    ImGui::ActivateItem(first ? w->GetID(label) : ImHashStr(label, 0, id));
    frames(3);
    return true;
  }

  Server& server() const { return server_; }

 private:
  Server& server_;
  std::function<void()> after_render_;
};
