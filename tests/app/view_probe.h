#pragma once
// Reading the browser's plot back from a frame's draw data: the filled file
// rectangles in draw order with their colours, and a Ctrl+click at a point.
// Needs anti-aliased fills off, so each rectangle is four vertices.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "app/sky_central.h"
#include "support/headless_gui.h"

// The plot's initial fill colours.
inline const ImU32 kUnselectedFill = ImGui::ColorConvertFloat4ToU32(ImVec4(0, 0, 1, 0.5f));
inline const ImU32 kSelectedFill = ImGui::ColorConvertFloat4ToU32(ImVec4(0, 1, 0, 0.5f));
inline const ImU32 kNotAllowedFill = ImGui::ColorConvertFloat4ToU32(ImVec4(0.3f, 0.3f, 0.3f, 1));
inline const ImU32 kPreviousJobFill = ImGui::ColorConvertFloat4ToU32(ImVec4(1, 1, 0, 0.5f));
inline const ImU32 kDownloadedFill = ImGui::ColorConvertFloat4ToU32(ImVec4(0, 1, 1, 0.5f));

struct FillRect {
  ImU32 colour;
  ImVec2 min, max;
  ImVec4 clip;
  ImVec2 centre() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
};

// Rectangles in one of the fill colours drawn under the plot's clip
// rectangle, which is the one the half-transparent fills are drawn under (the
// colour swatches show their colours opaque, elsewhere).
inline std::vector<FillRect> plot_fill_rects(const ImDrawData* data) {
  const ImU32 fills[] = {kUnselectedFill, kSelectedFill, kNotAllowedFill, kPreviousJobFill, kDownloadedFill};
  auto is_fill = [&](ImU32 c) {
    for (ImU32 f : fills)
      if (c == f) return true;
    return false;
  };
  std::vector<FillRect> all;
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      // Vertices are appended in order, so a command covers one vertex range.
      unsigned lo = ~0u, hi = 0;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const unsigned v = cmd.VtxOffset + list->IdxBuffer.Data[cmd.IdxOffset + i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      const ImDrawVert* v = list->VtxBuffer.Data;
      for (unsigned j = lo; j + 3 <= hi; ++j) {
        const ImU32 c = v[j].col;
        if (!is_fill(c) || (j > lo && v[j - 1].col == c)) continue;
        if (v[j + 1].col != c || v[j + 2].col != c || v[j + 3].col != c) continue;
        if (j + 4 <= hi && v[j + 4].col == c) continue;  // not a lone rectangle
        FillRect r{c, v[j].pos, v[j].pos, cmd.ClipRect};
        for (unsigned k = 1; k < 4; ++k) {
          r.min = ImVec2(std::min(r.min.x, v[j + k].pos.x), std::min(r.min.y, v[j + k].pos.y));
          r.max = ImVec2(std::max(r.max.x, v[j + k].pos.x), std::max(r.max.y, v[j + k].pos.y));
        }
        all.push_back(r);
      }
    }
  }
  const ImVec4* plot_clip = nullptr;
  for (const auto& r : all)
    if ((r.colour >> IM_COL32_A_SHIFT & 0xFF) < 0xFF) plot_clip = &r.clip;
  std::vector<FillRect> in_plot;
  if (!plot_clip) return in_plot;
  const ImVec4 clip = *plot_clip;
  for (const auto& r : all)
    if (r.clip.x == clip.x && r.clip.y == clip.y && r.clip.z == clip.z && r.clip.w == clip.w) in_plot.push_back(r);
  return in_plot;
}

// Moves there, presses the left button with Ctrl held for one frame, releases.
inline void click_with_ctrl(HeadlessGui& gui, ImVec2 at, const std::function<void()>& frame) {
  gui.mouse_to(at);
  frame();
  gui.ctrl(true);
  gui.mouse_button(0, true);
  frame();
  gui.mouse_button(0, false);
  gui.ctrl(false);
  frame();
}

// True while the popup window of that name is drawn. (A modal ends Dear
// ImGui's text log, so popups are read through their windows.)
inline bool popup_shown(const char* name) {
  const ImGuiWindow* w = ImGui::FindWindowByName(name);
  return w && w->Active;
}

// Presses the button `label` of the popup `window` in the next frame, as
// keyboard navigation would, then draws one more frame.
inline void press_in(const char* window, const char* label, const std::function<void()>& frame) {
  ImGuiWindow* w = ImGui::FindWindowByName(window);
  if (!w) return;
  ImGui::ActivateItem(w->GetID(label));
  frame();
  frame();
}

// The main window's two cells as the frame loop draws them.
inline void draw_browser(SkyCentral& sky) {
  if (ImGui::BeginTable("main_table", 2)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    sky.show_object_table();
    ImGui::TableNextColumn();
    sky.show_object_info();
    ImGui::EndTable();
  }
}
