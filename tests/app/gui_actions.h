#pragma once
// Pressing items of a headless frame by their ID, the way keyboard navigation
// presses them, and asking which popups are drawn.

#include "app/imgui_utils.h"
#include "support/headless_gui.h"

// The ID of `label` drawn at the top level of the window (or popup) named
// `window`; inside a table of that window when `table` is given.
inline ImGuiID item_id(const char* window, const char* label, const char* table = nullptr) {
  ImGuiWindow* w = ImGui::FindWindowByName(window);
  if (!w) return 0;
  if (!table) return w->GetID(label);
  return ImHashStr(label, 0, w->GetID(table));
}

// Presses the item in the next frame; false when the window was not drawn.
inline bool press_item(const char* window, const char* label, const char* table = nullptr) {
  ImGuiID id = item_id(window, label, table);
  if (id == 0) return false;
  ImGui::ActivateItem(id);
  return true;
}

// True when the window or popup was drawn in the last frame.
inline bool popup_open(const char* window) {
  ImGuiWindow* w = ImGui::FindWindowByName(window);
  return w && w->Active;
}

// The main window of frame tests (HeadlessGui::window_frame) and a display
// large enough that no dialog is clipped.
inline constexpr const char* kTestWindow = "test";
inline const ImVec2 kLargeDisplay{1920, 1200};

// Heading fonts that imgui_utils::load_fonts left in the shared Markdown
// configuration belong to the context they were loaded into; a test with a
// new context draws headings in its current font instead.
inline void forget_markdown_fonts() {
  for (auto& heading : imgui_utils::markdown_config.heading_formats) heading.font = nullptr;
}
