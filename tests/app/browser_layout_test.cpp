// The browser's layout at the default window size and at 1280 x 1024, drawn by
// the main window with the application's own fonts, without a window: every
// job control lies inside the visible part of its column, nothing needs the
// main window to scroll, and a line cut by its column shows whole on hover.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>
#include <string>
#include <thread>

#include "app/imgui_utils.h"
#include "app/server.h"
#include "browser_fixture.h"
#include "gui_actions.h"
#include "platform/plot/plot.h"

namespace {

const char* const kLayoutList = R"({"oda_files": [
  {"object": "SYNTH-PULSAR", "center_frequency": 1420.0, "bandwidth": 11.71875, "start_utc": 1704067200.0, "duration": 0.18, "size_bytes": 8389120, "downlink_link": "https://127.0.0.1:1/files/synth-pulsar.0000.raw", "md5_sum": "00000000000000000000000000000000"},
  {"object": "SYNTH-PULSAR", "center_frequency": 1420.0, "bandwidth": 11.71875, "start_utc": 1704067200.18, "duration": 0.18, "size_bytes": 8389120, "downlink_link": "https://127.0.0.1:1/files/synth-pulsar.0001.raw", "md5_sum": "11111111111111111111111111111111"},
  {"object": "SYNTH-BEACON", "center_frequency": 8420.0, "bandwidth": 11.71875, "start_utc": 1704153600.0, "duration": 0.18, "size_bytes": 8389120, "downlink_link": "https://127.0.0.1:1/files/synth-beacon.0000.raw", "md5_sum": "22222222222222222222222222222222"}
]})";

ImGuiID id_in(ImGuiID seed, std::initializer_list<const char*> path) {
  for (const char* part : path) seed = ImHashStr(part, 0, seed);
  return seed;
}

class BrowserLayout : public BrowserFixture, public ::testing::WithParamInterface<ImVec2> {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    Config::install_fonts();
    forget_markdown_fonts();
    gui = std::make_unique<HeadlessGui>(GetParam(), [] { imgui_utils::load_fonts(); });
    plot_context = plot::create_context();
    std::ofstream(Config::share_path() / "engine_eula.yml") << "accepted: 1\n";
    // Long enough to be cut in any column of these sizes.
    config->server.local_backends[0].data_directory = (data / std::string(60, 'd')).string();
    config->server.local_backends[0].create_directories();
    write_list(kLayoutList);
    server = std::make_unique<Server>(Server::NoWindow{});
  }
  void TearDown() override {
    server.reset();
    plot::destroy_context(plot_context);
    gui.reset();
    forget_markdown_fonts();
    BrowserFixture::TearDown();
  }
  void frame(int n = 1) {
    for (int i = 0; i < n; ++i) gui->frame([&] { server->draw_frame(); });
  }
  // The landing page's OK, the first query, the pulsar chosen.
  SkyCentral& open_pulsar() {
    frame(2);
    EXPECT_TRUE(press_item("Skyvane", "OK"));
    frame(2);
    SkyCentral& sky = *server->sky_central();
    for (int i = 0; i < 2000 && !(sky.objects() && sky.query_in_progress() == 0); ++i) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const auto& o : *sky.objects())
      if (o->name == "SYNTH-PULSAR") sky.select_object(o);
    frame(3);
    return sky;
  }
  // Where the item of `id` in the main window was drawn in the last frame:
  // the navigation keeps the rectangle of the item it points at, relative to
  // the start of the window's content.
  ImRect item_rect(ImGuiID id) {
    ImGuiWindow* w = ImGui::FindWindowByName("Skyvane");
    ImGui::SetFocusID(id, w);
    w->NavRectRel[0] = ImRect();
    frame();
    EXPECT_TRUE(GImGui->NavIdIsAlive) << "item not drawn";
    ImRect rect = w->NavRectRel[0];
    rect.Translate(w->DC.CursorStartPos);  // relative to where the window's content starts
    return rect;
  }

  std::unique_ptr<HeadlessGui> gui;
  plot::Context* plot_context = nullptr;
  std::unique_ptr<Server> server;
};

TEST_P(BrowserLayout, EveryJobControlShowsInsideItsColumn) {
  open_pulsar();
  ImGuiWindow* w = ImGui::FindWindowByName("Skyvane");
  const ImGuiID cells = id_in(w->ID, {"main_table", "object_info_table", "controls_progress"});
  ImGuiTable* controls = ImGui::TableFindByID(cells);
  ASSERT_NE(controls, nullptr);
  for (const char* label : {"##desired_bin_size", "##limit_num_ffts", "Start Download & Process"}) {
    const ImRect item = item_rect(ImHashStr(label, 0, cells));
    ImRect visible = controls->Columns[0].ClipRect;
    visible.ClipWith(w->InnerClipRect);
    EXPECT_GT(item.GetWidth(), 0.0f) << label;
    EXPECT_TRUE(visible.Contains(item)) << label << ": item (" << item.Min.x << ", " << item.Min.y << ")-("
                                        << item.Max.x << ", " << item.Max.y << "), column (" << visible.Min.x
                                        << ", " << visible.Min.y << ")-(" << visible.Max.x << ", " << visible.Max.y
                                        << ")";
  }
  // The plot and the file table fit under them: the main window does not scroll.
  EXPECT_EQ(w->ScrollMax.y, 0.0f);

  // The status column's first line, the output directory, is cut: hovering
  // it shows it whole; the short line under it needs no tooltip.
  const float top = item_rect(ImHashStr("##desired_bin_size", 0, cells)).Min.y;
  const float x = controls->Columns[2].WorkMinX + 10;
  ASSERT_LT(controls->Columns[2].MaxX - controls->Columns[2].WorkMinX,
            ImGui::CalcTextSize(("Output Directory: " + config->server.local_backends[0].data_directory).c_str()).x);
  gui->mouse_to(ImVec2(x, top + 4));
  frame(2);
  EXPECT_TRUE(popup_open("##Tooltip_00"));
  gui->mouse_to(ImVec2(x, top + 4 + ImGui::GetTextLineHeightWithSpacing()));
  frame(2);
  EXPECT_FALSE(popup_open("##Tooltip_00"));
}

INSTANTIATE_TEST_SUITE_P(DefaultAndLarge, BrowserLayout, ::testing::Values(ImVec2(1200, 800), ImVec2(1280, 1024)),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.x)) + "x" +
                                  std::to_string(static_cast<int>(info.param.y));
                         });

}  // namespace
