// The archive browser's views: the object list, the selected object's plot
// and file table, the system figures and the switch prompt.

#include "app/sky_central.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>

#include "app/collection_selection.h"
#include "app/imgui_utils.h"
#include "app/job_panel_view.h"
#include "platform/plot/plot.h"

namespace {

// The three bytes are the UTF-8 form of a private-use code point, so the font in use has to supply
// the glyph.
constexpr const char* kCheckGlyph = "\xef\x80\x8c";  // U+F00C
const ImVec4 kRed(1, 0, 0, 1);
const ImVec4 kGreen(0, 1, 0, 1);
const ImVec4 kCapacityColour(0.265625f, 0.734375f, 0.84375f, 1);

// View state kept for the life of the process, shared by every browser.
struct BrowserViewState {
  // A request outlives the frame of the click: it is set when a file of another object is chosen
  // and stays until the prompt is answered. Plot and table have a slot each, and each passes its
  // own to switch_object_modal, which clears it through the reference.
  std::shared_ptr<OpenDataArchiveFile> plot_switch_request;
  std::shared_ptr<OpenDataArchiveFile> table_switch_request;
  ImGuiTableFlags file_table_flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                     ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable |
                                     ImGuiTableFlags_SortMulti | ImGuiTableFlags_RowBg |
                                     ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersInnerV |
                                     ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_NoBordersInBody |
                                     ImGuiTableFlags_ScrollY;
  ImVec4 border{1, 0, 0, 1};
  ImVec4 unselected{0, 0, 1, 0.5f};
  ImVec4 selected{0, 1, 0, 0.5f};
  ImVec4 not_allowed{0.3f, 0.3f, 0.3f, 1};
  ImVec4 previous_job{1, 1, 0, 0.5f};
  ImVec4 downloaded{0, 1, 1, 0.5f};

  // The switch has no default, so a compiler that checks enum switches can report a new FileFill
  // kind left out here. NotAllowed, and a value outside the enum, reach the final return. The
  // reference points into the state, so colour edits show at the next draw.
  const ImVec4& fill(FileFill kind) const {
    switch (kind) {
      case FileFill::Selected: return selected;
      case FileFill::PreviousJob: return previous_job;
      case FileFill::Downloaded: return downloaded;
      case FileFill::Unselected: return unselected;
      case FileFill::NotAllowed: break;
    }
    return not_allowed;
  }
};

// Built on the first call and then the same object each time, which lets colours, table flags and
// pending requests last from one frame to the next.
BrowserViewState& view_state() {
  static BrowserViewState state;
  return state;
}

// Pairs a header with its column flags. The order of the entries in kFileColumns must match the
// order in which show_file_table_rows writes its cells, since cells go to columns by position; a
// column added in one place needs its cell in the other.
struct FileColumn {
  const char* header;
  ImGuiTableColumnFlags flags;
};
constexpr ImGuiTableColumnFlags kFixed = ImGuiTableColumnFlags_WidthFixed;
constexpr ImGuiTableColumnFlags kHide = ImGuiTableColumnFlags_DefaultHide;
// The user id of a column is its position.
constexpr FileColumn kFileColumns[] = {
    {"ID", kFixed | ImGuiTableColumnFlags_DefaultSort},
    {"Object", kFixed},
    {"Action", kFixed | ImGuiTableColumnFlags_NoSort},
    {"Prev Job", kFixed | kHide},
    {"Downloaded", kFixed | kHide},
    {"Center Freq (MHz)", kFixed | ImGuiTableColumnFlags_PreferSortAscending},
    {"Date/Time (UTC)", kFixed | ImGuiTableColumnFlags_PreferSortAscending},
    {"Start Timestamp", kFixed | kHide},
    {"Size (GB)", kFixed},
    {"Download Link", kFixed | kHide},
    {"File Type", kFixed | kHide},
    {"Telescope", kFixed | kHide},
    {"Declination", kFixed | kHide},
    {"Right Ascension", ImGuiTableColumnFlags_WidthStretch | kHide},
};

// Room for the figures up to thousands of GB; larger ones show whole on hover.
float system_info_width() {
  float widest = 0.0f;
  for (const char* line : {"Total disk capacity: 00000.000 GB", "Estimated collection size: 0000.000 GB",
                           "Download size: 00000.000 GB"})
    widest = std::max(widest, ImGui::CalcTextSize(line).x);
  return widest + 2 * ImGui::GetStyle().CellPadding.x;
}

constexpr ImGuiTableFlags kInfoTableFlags =
    ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;

}  // namespace

void SkyCentral::show_object_table() {
  apply_file_marks();
  std::string shown_object_name;
  {
    std::lock_guard lock(selected_object_mutex);
    if (selected_object) shown_object_name = selected_object->name;
  }
  // Selecting takes the selection mutex, which must not be held with objects_mutex.
  std::shared_ptr<ODAObject> clicked;
  {
    std::lock_guard lock(objects_mutex);
    if (ImGui::BeginTable("object_table", 1, ImGuiTableFlags_ScrollY)) {
      if (!oda_objects) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextColored(kRed, "Open Data Archive object failed to populated");
      } else {
        int row = 0;
        for (const auto& object : *oda_objects) {
          ImGui::TableNextRow();
          ImGui::TableNextColumn();
          // The name is text, not a label: "##" or "###" in it would hide
          // its end or change the button's id.
          ImGui::PushID(row++);
          if (ImGui::RadioButton("##object", object->name == shown_object_name)) clicked = object;
          ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
          imgui_utils::text_whole_on_hover(object->name);
          if (ImGui::IsItemClicked()) clicked = object;
          ImGui::PopID();
        }
      }
      ImGui::EndTable();
    }
  }
  if (clicked) select_object(clicked);
}

void SkyCentral::show_object_info() {
  std::lock_guard lock(selected_object_mutex);
  if (!selected_object) return;
  if (!ImGui::BeginTable("object_info_table", 1, kInfoTableFlags)) return;
  ImGui::TableSetupColumn("Info Column");
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  if (ImGui::BeginTable("controls_progress", 3, kInfoTableFlags)) {
    // The controls and figures get the room they need; the status, whose
    // paths may be longer than any window, takes the rest.
    ImGui::TableSetupColumn("Controls", ImGuiTableColumnFlags_WidthFixed, job_controls_width());
    ImGui::TableSetupColumn("System Info", ImGuiTableColumnFlags_WidthFixed, system_info_width());
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    show_job_controls();
    ImGui::TableNextColumn();
    show_system_info();
    ImGui::TableNextColumn();
    show_job_status();
    ImGui::EndTable();
  }
  // The plot takes what is left of the window above the file table, less the
  // swatch line above it and the rows' padding and borders.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float table_height = 10.0f * ImGui::GetTextLineHeightWithSpacing();
  const float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowContentRegionMax().y;
  const float overhead = ImGui::GetFrameHeightWithSpacing() + 6 * style.CellPadding.y + 2 * style.ItemSpacing.y + 4;
  const float plot_height =
      std::max(4.0f * ImGui::GetFrameHeight(), bottom - ImGui::GetCursorScreenPos().y - table_height - overhead);
  ImGui::TableNextRow(ImGuiTableRowFlags_None, plot_height);
  ImGui::TableNextColumn();
  show_file_plot(plot_height);
  ImGui::TableNextRow(ImGuiTableRowFlags_None, table_height);
  ImGui::TableNextColumn();
  show_file_table(table_height);
  ImGui::EndTable();
}

void SkyCentral::show_system_info() {
  using imgui_utils::text_whole_on_hover;
  const ODAObject& object = *selected_object;
  text_whole_on_hover("Object: " + object.name);
  text_whole_on_hover("Description: " + object.description);
  text_whole_on_hover(fmt::format("Total number of files: {}", object.num_files));
  text_whole_on_hover(fmt::format("Download size: {:1.3f} GB", static_cast<double>(object.total_size_bytes) / 1e9));
  text_whole_on_hover(fmt::format("Total disk capacity: {:1.3f} GB", capacity_gb), &kCapacityColour);
  text_whole_on_hover(fmt::format("Total disk space: {:1.3f} GB", free_space_gb));
  // An estimate that is no size at all cannot be said to fit.
  const bool fits = size_is_known(collection_size_gb) && collection_size_gb <= 0.9 * free_space_gb;
  const ImVec4& colour = fits ? kGreen : kRed;
  text_whole_on_hover("Total download size: " + format_gb(download_size_gb), &colour);
  text_whole_on_hover("Estimated collection size: " + format_gb(collection_size_gb), &colour);
}

// Relies on the caller for the lock on selected_object and for its being set. The swatches come
// before the plot, so a changed colour is used in the same frame.
void SkyCentral::show_file_plot(float height) {
  BrowserViewState& state = view_state();
  imgui_utils::help_marker(
      "Right click and drag to zoom in.\nHover over time or frequency axis and scroll to zoom in and out\n"
      "Ctrl+Click on an Unselected area to add/remove a file from the next collection.",
      "Need Help?");
  constexpr ImGuiColorEditFlags swatch = ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoSidePreview |
                                         ImGuiColorEditFlags_NoDragDrop;
  const std::pair<const char*, ImVec4*> swatches[] = {
      {"Border", &state.border},         {"Unselected", &state.unselected},
      {"Selected", &state.selected},     {"Not Allowed", &state.not_allowed},
      {"Previous Job", &state.previous_job}, {"Downloaded", &state.downloaded},
  };
  for (const auto& [label, colour] : swatches) {
    ImGui::SameLine();
    // ColorEdit4 edits four floats in a row starting at x, thus the whole ImVec4 in the shared
    // view state and not a copy.
    ImGui::ColorEdit4(label, &colour->x, swatch);
  }

  plot::Style& style = plot::get_style();
  style.use_local_time = false;
  style.use_iso8601 = true;
  style.use_24_hour_clock = true;

  if (plot::begin_plot("GUPPI File Bounds", ImVec2(-1, height), plot::PlotFlags_NoLegend)) {
    plot::setup_axes("Frequency (MHz)", "Time (UTC)", plot_axis_flags,
                     plot_axis_flags | plot::AxisFlags_Invert | plot::AxisFlags_Time);
    plot_axis_flags = 0;  // the fit after a selection acts once
    for (const auto& file : *selected_object->files) {
      // Each file is a rectangle: the area between a start line and an end line over two
      // frequencies. A centre of 1400 with a bandwidth of 200 spans 1300 to 1500; a start of 1000
      // with a duration of 60 spans 1000 to 1060.
      const double freqs[2] = {file->center_frequency - file->bandwidth / 2.0,
                               file->center_frequency + file->bandwidth / 2.0};
      const double starts[2] = {file->start_utc, file->start_utc};
      const double ends[2] = {file->start_utc + file->duration, file->start_utc + file->duration};
      plot::set_next_fill_style(state.fill(file_fill(*file)));
      plot::plot_shaded("shaded", freqs, starts, ends, 2);
      plot::set_next_line_style(state.border, 1.0f);
      plot::plot_line("line", file->outlineFreqs(), file->outlineTimes(), 5);
    }
    // Ctrl separates choosing a file from ordinary clicks in the plot. The mouse position is read
    // before end_plot, while this plot is still the current one.
    if (plot::is_plot_hovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::GetIO().KeyCtrl) {
      const plot::Point mouse = plot::get_plot_mouse_pos();
      logger->debug("mouse_pos = ({}, {})", mouse.x, mouse.y);
      if (const auto file = file_at(*selected_object->files, mouse.x, mouse.y)) {
        logger->debug("selected file {}", file->id);
        // Selected is tested first, so a file in the collection can be taken out whatever its
        // allowed flag says. An unselected file that is not allowed is left alone with a log line.
        if (file->selected) {
          remove_from_next_collection(file);
        } else if (!file->allowed) {
          logger->debug("file not in next collection");
        } else {
          // The result is empty when the file was added, which also leaves no prompt pending. A
          // returned file belongs to another object, and the modal below then asks about it.
          state.plot_switch_request = add_to_next_collection(file);
        }
      }
    }
    plot::end_plot();
  }
  // Called after the plot has ended and also when begin_plot returned false, so a pending prompt
  // is submitted on each frame that this view is drawn.
  switch_object_modal(state.plot_switch_request);
}

void SkyCentral::show_file_table(float height) {
  BrowserViewState& state = view_state();
  ImGui::CheckboxFlags("Multisort", &state.file_table_flags, ImGuiTableFlags_SortMulti);
  ImGui::SameLine();
  imgui_utils::help_marker(
      "Hold shift when clicking headers to sort on multiple column. TableGetSortSpecs() may return specs where "
      "(SpecsCount > 1).");
  ImGui::SameLine();
  // EndTable may follow only a BeginTable that returned true, so this return skips the rows as
  // well. On success the table stays open, and show_file_table_rows closes it.
  if (!ImGui::BeginTable("table_sorting", static_cast<int>(std::size(kFileColumns)), state.file_table_flags, ImVec2(0, height))) return;

  for (size_t i = 0; i < std::size(kFileColumns); ++i)
    ImGui::TableSetupColumn(kFileColumns[i].header, kFileColumns[i].flags, 0.0f, static_cast<ImGuiID>(i));
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableHeadersRow();

  // Rows keep the object's order; a click on a header does not reorder them.
  if (ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs(); specs && specs->SpecsDirty)
    logger->trace("Implement sorting");

  show_file_table_rows();
}

// Must be called with the table from show_file_table open, and ends that table itself. The prompt
// comes after EndTable so that it is submitted outside the scrolling table.
void SkyCentral::show_file_table_rows() {
  BrowserViewState& state = view_state();
  const ODAFileSet& files = *selected_object->files;
  ImGuiListClipper clipper;
  // The clipper is told the full row count but asks only for the rows in view, which keeps a long
  // file list cheap to draw while the scroll bar still covers all of it.
  clipper.Begin(static_cast<int>(files.size()));
  bool past_end = false;
  while (!past_end && clipper.Step()) {
    auto it = files.begin();
    // Capping the step at the size keeps the iterator from passing the end. If the range began at
    // 500 with 300 files, it would move 300 places to end(), and the check in the loop would stop
    // there.
    std::advance(it, std::min<size_t>(static_cast<size_t>(clipper.DisplayStart), files.size()));
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row, ++it) {
      if (it == files.end()) {
        logger->debug("n >= selected_object->files->size()");
        // The break leaves just the inner loop; the flag stops the outer one from asking the
        // clipper for another range.
        past_end = true;
        break;
      }
      const auto& file = *it;
      // Every row has a button labelled "Add", so the file's id is pushed to tell them apart. The
      // matching PopID stands at the end of the row, and a path leaving the row early would have
      // to pop it too.
      ImGui::PushID(static_cast<int>(file->id));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::Text("%06ld", static_cast<long>(file->id));
      ImGui::TableNextColumn();
      ImGui::Text("%s", file->object.c_str());
      ImGui::TableNextColumn();
      // RadioButton returns true on a click and does not change the flag itself, so the button
      // works as a toggle: the branches decide by the state before the click, in the same order as
      // in the plot.
      if (ImGui::RadioButton("Add", file->selected)) {
        if (file->selected) {
          logger->trace("remove from next collection");
          remove_from_next_collection(file);
        } else if (!file->allowed) {
          logger->debug("file not a neighbor");
        } else {
          logger->trace("add to next collection");
          state.table_switch_request = add_to_next_collection(file);
        }
      }
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(file->previous_job ? kCheckGlyph : "");
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(file->downloaded ? kCheckGlyph : "");
      ImGui::TableNextColumn();
      ImGui::Text("%1.3f", file->center_frequency);
      ImGui::TableNextColumn();
      ImGui::Text("%s", file->utc_time.c_str());
      ImGui::TableNextColumn();
      ImGui::Text("%f", file->start_utc);
      ImGui::TableNextColumn();
      // Sizes are shown in decimal gigabytes: 2500000000 bytes appear as 2.500.
      ImGui::Text("%1.3f", static_cast<double>(file->size_bytes) / 1e9);
      ImGui::TableNextColumn();
      ImGui::Text("%s", file->downlink_link.c_str());
      ImGui::TableNextColumn();
      ImGui::Text("%s", file->file_type.c_str());
      ImGui::TableNextColumn();
      ImGui::Text("%s", file->telescope.c_str());
      ImGui::TableNextColumn();
      ImGui::Text("%1.3f", file->declination);
      ImGui::TableNextColumn();
      ImGui::Text("%1.3f", file->right_ascension);
      ImGui::PopID();
    }
  }
  clipper.End();
  ImGui::EndTable();
  switch_object_modal(state.table_switch_request);
}

// Runs each frame with the caller's slot and does nothing while it is empty. Both answers clear
// the slot, which stops the popup from being opened again on the next frame; closing the popup
// without clearing it would bring the question back.
void SkyCentral::switch_object_modal(std::shared_ptr<OpenDataArchiveFile>& request) {
  if (!request) return;
  logger->trace("open switch_object_modal popup");
  ImGui::OpenPopup("Switch Object?");
  if (ImGui::BeginPopupModal("Switch Object?", nullptr, ImGuiWindowFlags_None)) {
    logger->trace("switch_object_modal popup");
    ImGui::TextUnformatted("A collection can only consist of a single object.");
    const std::string current = next_collection_object_name();
    ImGui::Text("Do you want to switch from %s to %s?", current.c_str(), request->object.c_str());
    if (ImGui::Button("Yes")) {
      logger->trace("switch_object_modal popup: Yes");
      // The switch must come before the reset, because request is a reference to the slot that
      // holds the file and would be empty afterwards.
      switch_next_collection(request);
      request.reset();
      ImGui::CloseCurrentPopup();
    }
    if (ImGui::Button("No")) {
      // "No" drops the request without touching the next collection.
      request.reset();
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}
