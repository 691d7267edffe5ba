// Frames of the archive browser without a window: the object table, one
// rectangle per file on the plot in its flag's colour, and Ctrl+click picks.

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_fixture.h"
#include "platform/plot/plot.h"
#include "support/headless_gui.h"
#include "support/log_capture.h"
#include "view_probe.h"

namespace {

// Object "A": three consecutive 100 s recordings at 1000 MHz and one at
// 1187.5 MHz during the middle one; object "B": one file.
const char* const kViewList = R"({"oda_files": [
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 1700000000.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/a0.raw", "md5_sum": "0"},
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 1700000100.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/a1.raw", "md5_sum": "1"},
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 1700000200.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/a2.raw", "md5_sum": "2"},
  {"object": "A", "center_frequency": 1187.5, "bandwidth": 187.5, "start_utc": 1700000100.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/a3.raw", "md5_sum": "3"},
  {"object": "B", "center_frequency": 1400.0, "bandwidth": 187.5, "start_utc": 1700000000.0, "duration": 100.0, "size_bytes": 2000000000, "downlink_link": "https://h/b0.raw", "md5_sum": "4"}
]})";

}  // namespace

class SkyCentralViews : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    plot_context = plot::create_context();
    // Plain triangles: each filled rectangle is four vertices of its colour.
    ImGui::GetStyle().AntiAliasedFill = false;
    ImGui::GetStyle().AntiAliasedLines = false;
  }
  void TearDown() override {
    plot::destroy_context(plot_context);
    BrowserFixture::TearDown();
  }

  // One frame of the main window's two cells.
  std::string frame() {
    return gui.window_frame([&] { draw_browser(browser()); });
  }

  // The list's first object ("A") queried and viewed; its files in set order.
  std::vector<std::shared_ptr<OpenDataArchiveFile>> view_first_object() {
    write_list(kViewList);
    run_query();
    const auto a = (*browser().objects())[0];
    browser().select_object(a);
    return {a->files->begin(), a->files->end()};
  }

  HeadlessGui gui;
  plot::Context* plot_context = nullptr;
};

TEST_F(SkyCentralViews, ObjectTableBeforeAndAfterTheQuery) {
  EXPECT_NE(frame().find("Open Data Archive object failed to populated"), std::string::npos);
  write_list(kViewList);
  run_query();
  const std::string text = frame();
  EXPECT_EQ(text.find("Open Data Archive object failed to populated"), std::string::npos) << text;
  EXPECT_NE(text.find("A"), std::string::npos) << text;
  EXPECT_NE(text.find("B"), std::string::npos) << text;
  // Nothing about an object is drawn before one is chosen.
  EXPECT_EQ(text.find("GUPPI File Bounds"), std::string::npos) << text;
}

TEST_F(SkyCentralViews, PlotFillsEachFileAndCtrlClickSelects) {
  write_list(kViewList);
  std::ofstream(data / "downloads" / "a3.raw") << "x";
  run_query();
  SkyCentral& sky = browser();
  const auto objects = sky.objects();
  ASSERT_TRUE(objects);
  const auto a = (*objects)[0];
  const std::vector<std::shared_ptr<OpenDataArchiveFile>> files(a->files->begin(), a->files->end());
  sky.select_object(a);
  ASSERT_EQ(sky.add_to_next_collection(files[0]), nullptr);

  const std::string text = frame();
  EXPECT_NE(text.find("Object: A"), std::string::npos) << text;
  EXPECT_NE(text.find("Total number of files: 4"), std::string::npos) << text;
  EXPECT_NE(text.find("Download size: 8.000 GB"), std::string::npos) << text;
  EXPECT_NE(text.find("Estimated collection size: 302.000 GB"), std::string::npos) << text;
  EXPECT_EQ(sky.plot_axis_flags, 0);  // the first frame fitted the axes to the files, once
  frame();

  // Set order 1000@0, 1000@100, 1000@200, 1187.5@100: selected, its
  // neighbour, not allowed, downloaded (the flag outranks "not allowed").
  auto rects = plot_fill_rects(ImGui::GetDrawData());
  ASSERT_EQ(rects.size(), 4u);
  const ImU32 expected[] = {kSelectedFill, kUnselectedFill, kNotAllowedFill, kDownloadedFill};
  for (size_t i = 0; i < rects.size(); ++i) EXPECT_EQ(rects[i].colour, expected[i]) << i;
  // Time grows downwards, frequency to the right.
  EXPECT_LT(rects[0].min.y, rects[1].min.y);
  EXPECT_LT(rects[1].min.y, rects[2].min.y);
  EXPECT_LT(rects[1].max.x, rects[3].max.x);

  LogCapture log({"SkyCentral"});
  // Ctrl+click on the not-allowed file changes nothing.
  click_with_ctrl(gui, rects[2].centre(), [&] { frame(); });
  EXPECT_TRUE(log.has("file not in next collection")) << log.dump();
  EXPECT_FALSE(files[2]->selected);

  click_with_ctrl(gui, rects[1].centre(), [&] { frame(); });
  EXPECT_TRUE(files[1]->selected) << log.dump();
  EXPECT_EQ(sky.next_collection_files().size(), 2u);
  frame();
  rects = plot_fill_rects(ImGui::GetDrawData());
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_EQ(rects[1].colour, kSelectedFill);
  EXPECT_EQ(rects[2].colour, kUnselectedFill);  // now the selected file's neighbour

  // A click without Ctrl pans the view instead of picking.
  gui.mouse_to(rects[0].centre());
  frame();
  gui.mouse_button(0, true);
  frame();
  gui.mouse_button(0, false);
  frame();
  EXPECT_TRUE(files[0]->selected);
  EXPECT_EQ(sky.next_collection_files().size(), 2u);
}

TEST_F(SkyCentralViews, FileOfAnotherObjectOpensTheSwitchPrompt) {
  write_list(kViewList);
  run_query();
  SkyCentral& sky = browser();
  const auto objects = sky.objects();
  ASSERT_TRUE(objects);
  const auto a_first = *(*objects)[0]->files->begin();
  const auto b_file = *(*objects)[1]->files->begin();
  sky.select_object((*objects)[0]);
  ASSERT_EQ(sky.add_to_next_collection(a_first), nullptr);
  sky.select_object((*objects)[1]);
  frame();
  frame();
  const auto rects = plot_fill_rects(ImGui::GetDrawData());
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].colour, kUnselectedFill);  // clickable: the prompt must be reachable
  click_with_ctrl(gui, rects[0].centre(), [&] { frame(); });
  ASSERT_TRUE(popup_shown("Switch Object?"));
  EXPECT_EQ(sky.next_collection_object_name(), "A");

  // "No" keeps the collection and closes the prompt.
  press_in("Switch Object?", "No", [&] { frame(); });
  EXPECT_FALSE(popup_shown("Switch Object?"));
  EXPECT_EQ(sky.next_collection_object_name(), "A");
  EXPECT_FALSE(b_file->selected);

  // "Yes" leaves exactly that file selected.
  click_with_ctrl(gui, rects[0].centre(), [&] { frame(); });
  ASSERT_TRUE(popup_shown("Switch Object?"));
  press_in("Switch Object?", "Yes", [&] { frame(); });
  EXPECT_FALSE(popup_shown("Switch Object?"));
  EXPECT_EQ(sky.next_collection_object_name(), "B");
  EXPECT_TRUE(b_file->selected);
  EXPECT_FALSE(a_first->selected);
  EXPECT_EQ(sky.next_collection_files(), ODAFileSet{b_file});
}

// Items of the browser pressed as keyboard navigation presses them, by id:
// tables push their own ids, file-table rows push the file's id.
namespace {
ImGuiID table_id(std::initializer_list<const char*> tables) {
  ImGuiID id = ImGui::FindWindowByName("test")->ID;
  for (const char* table : tables) id = ImHashStr(table, 0, id);
  return id;
}
ImGuiID add_button_id(uint64_t file_id) {
  const int row = static_cast<int>(file_id);
  return ImHashStr("Add", 0, ImHashData(&row, sizeof row, table_id({"main_table", "object_info_table", "table_sorting"})));
}
ImGuiID control_id(const char* label) {
  return ImHashStr(label, 0, table_id({"main_table", "object_info_table", "controls_progress"}));
}
}  // namespace

TEST_F(SkyCentralViews, FileTableAddButtonFollowsTheRule) {
  const auto files = view_first_object();
  SkyCentral& sky = browser();
  frame();
  LogCapture log({"SkyCentral"});
  auto press = [&](const std::shared_ptr<OpenDataArchiveFile>& file) {
    ImGui::ActivateItem(add_button_id(file->id));
    frame();
    frame();
  };
  press(files[0]);
  ASSERT_TRUE(files[0]->selected) << log.dump();
  press(files[2]);  // not a neighbour of the first file
  EXPECT_TRUE(log.has("file not a neighbor")) << log.dump();
  EXPECT_FALSE(files[2]->selected);
  press(files[0]);  // pressed again: removed
  EXPECT_FALSE(files[0]->selected);
  EXPECT_TRUE(sky.next_collection_files().empty());
}

// The job controls work on this browser's options, collection and backend.
TEST_F(SkyCentralViews, JobControlsEditTheNextJob) {
  write_list(kViewList);
  run_query();
  SkyCentral& sky = browser();
  const auto a = (*sky.objects())[0];
  sky.select_object(a);
  frame();
  ImGui::ActivateItem(control_id("Start Download & Process"));
  frame();
  frame();
  EXPECT_TRUE(popup_shown("No files selected"));
  press_in("No files selected", "OK", [&] { frame(); });

  ASSERT_EQ(sky.add_to_next_collection(*a->files->begin()), nullptr);
  EXPECT_DOUBLE_EQ(sky.collection_size_gb, 302.0);
  ImGui::ActivateItem(control_id("Download only"));
  frame();
  frame();
  EXPECT_TRUE(sky.job_params.download_only);
  EXPECT_DOUBLE_EQ(sky.collection_size_gb, 2.0);  // the estimate follows the option

  sky.local_backend.enable = false;
  ImGui::ActivateItem(control_id("Start Download"));
  frame();
  frame();
  EXPECT_TRUE(popup_shown("Local backend missing"));
  EXPECT_FALSE(sky.engine.is_running());
}

// A hostile list: sizes that sum past 2^64, spans that make the estimate
// infinite or not a number, and names with Dear ImGui's label syntax.
TEST_F(SkyCentralViews, HostileListIsShownAsItSays) {
  write_list(R"({"oda_files": [
    {"object": "A##hidden", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 0.0, "duration": -inf,
     "size_bytes": 18446744073709551615, "downlink_link": "https://h/a0.raw", "md5_sum": "0"},
    {"object": "A##hidden", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 100.0, "duration": 100.0,
     "size_bytes": 2, "downlink_link": "https://h/a1.raw", "md5_sum": "1"},
    {"object": "B###same", "center_frequency": 1000.0, "bandwidth": 0.0, "start_utc": 0.0, "duration": inf,
     "size_bytes": 1, "downlink_link": "https://h/b0.raw", "md5_sum": "2"},
    {"object": "C###same", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 0.0, "duration": 100.0,
     "size_bytes": 1, "downlink_link": "https://h/c0.raw", "md5_sum": "3"}
  ]})");
  run_query();
  SkyCentral& sky = browser();
  const auto objects = sky.objects();
  ASSERT_TRUE(objects && objects->size() == 3u);
  std::string text = frame();
  for (const char* name : {"A##hidden", "B###same", "C###same"}) EXPECT_NE(text.find(name), std::string::npos) << text;

  // Each row's button selects its own object, whatever the names say.
  const ImGuiID table = table_id({"main_table", "object_table"});
  for (int row = 0; row < 3; ++row) {
    ImGui::ActivateItem(ImHashStr("##object", 0, ImHashData(&row, sizeof row, table)));
    frame();
    frame();
    const auto shown = sky.current_object();
    EXPECT_EQ(shown ? shown->name : "none", (*objects)[row]->name) << row;
  }

  struct Case {
    int object;
    const char* download;  // the object's total size saturates instead of wrapping
    const char* estimate;
  } cases[] = {
      {0, "Download size: 18446744073.710 GB", "Estimated collection size: N/A"},  // -inf
      {1, "Download size: 0.000 GB", "Estimated collection size: N/A"},            // inf x 0 = nan
  };
  for (const Case& c : cases) {
    const auto object = (*objects)[c.object];
    sky.select_object(object);
    ASSERT_EQ(sky.add_to_next_collection(*object->files->begin()), nullptr);
    text = frame();
    EXPECT_NE(text.find(c.download), std::string::npos) << text;
    EXPECT_NE(text.find(c.estimate), std::string::npos) << text;
    sky.remove_from_next_collection(*object->files->begin());
  }
}

// A job that ended leaves its downloads behind: the plot shows them as
// downloaded from the next frames on, without a new archive query.
TEST_F(SkyCentralViews, FilesAJobDownloadedShowAsDownloadedWhenItEnds) {
  const auto files = view_first_object();
  SkyCentral& sky = browser();
  ASSERT_EQ(sky.add_to_next_collection(files[0]), nullptr);
  frame();
  EXPECT_FALSE(files[1]->downloaded);

  std::ofstream(data / "downloads" / "a0.raw") << "x";
  std::ofstream(data / "downloads" / "a1.raw") << "x";
  sky.job_started = true;  // as the start button leaves it; the engine is not running
  bool shown = false;
  for (int i = 0; i < 500 && !shown; ++i) {
    frame();
    EXPECT_EQ(sky.query_in_progress(), 0);
    shown = files[1]->downloaded;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(files[0]->downloaded);  // the selected file too (the selection's colour still wins)
  EXPECT_FALSE(files[2]->downloaded);
  frame();
  const auto rects = plot_fill_rects(ImGui::GetDrawData());
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_EQ(rects[0].colour, kSelectedFill);
  EXPECT_EQ(rects[1].colour, kDownloadedFill);
}
