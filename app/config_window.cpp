/*
 * Draws the configuration popup and applies its edits straight to the process-wide settings, so a
 * widget's new value is live before it is saved. The rows share one `changed` flag;
 * show_configuration writes the file once at the end of the frame if it is set and then calls the
 * hook. A backend is removed in two steps: the table notes the row in remove_index, and the dialog
 * drawn after it checks and carries out the removal. Each popup is tied to an open flag, which has
 * to be cleared for the popup to stay closed.
 */
#include "app/config_window.h"

#include "app/imgui_utils.h"
#include "app/job_status_text.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "common/strings.h"
#include "server/engine/engine.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

namespace fs = std::filesystem;

namespace {

const ImVec4 kRed{1, 0, 0, 1};
const ImVec4 kGreen{0, 1, 0, 1};

// Fetched from Config at each call, not kept in the window, so the rows work on the current
// settings object.
ConfigStruct& settings() { return *Config::config_struct(); }
const Strings& strings() { return *settings().strings; }

// `size` must be at least 1, as one byte is kept for the terminator. Longer text is cut: of a path
// of 2000 bytes, a buffer of 1024 keeps the first 1023.
void copy_text(char* buffer, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

std::optional<fs::path> running_job_directory(const Engine& engine) {
  if (!engine.is_running()) return std::nullopt;
  return engine.local_backend.data_directory_path();
}

float font_scale_for(float font_size) {
  // Before the fonts are loaded, and after shutdown, there is no text font; 13 stands in and also
  // keeps the division away from zero. With fonts loaded at 16, a chosen size of 24 gives a scale
  // of 1.5.
  const ImFont* text = imgui_utils::fonts().text;
  const float loaded = text && text->FontSize > 0 ? text->FontSize : 13.0f;
  return font_size / loaded;
}

ConfigWindow::ConfigWindow()
    : directory_chooser(DirChooser::SelectDirectory | DirChooser::CreateNewDir | DirChooser::CloseOnEsc |
                        DirChooser::HideRegularFiles),
      logger_(named_logger("Server")) {
  directory_chooser.set_title("file browser");
  directory_chooser.set_window_size(700, 450);
  directory_chooser.set_pwd(fs::current_path());
}

void ConfigWindow::show_configuration(const Hooks& hooks) {
  const std::string title = strings().configuration;
  // Asked for again each frame while the flag is set. BeginPopupModal clears the flag when the
  // title bar's close button is used, and closes the popup when the flag was cleared elsewhere. It
  // then returns false, and EndPopup must not be called.
  if (open) ImGui::OpenPopup(title.c_str());
  if (!ImGui::BeginPopupModal(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) return;

  // Changes made here would otherwise be lost without a word.
  const std::string problem = Config::write_problem();
  if (!problem.empty()) {
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
    ImGui::TextColored(kRed, "%s", problem.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Separator();
  }

  bool changed = false;
  setting_language(changed);
  setting_enable_viewports(changed);
  setting_dark_mode(changed);
  setting_font_size(changed);
  setting_memory_limit(changed);
  setting_min_disk_space(changed);
  setting_iq_default(changed);
  // The table comes before the removal dialog, so a click on a row's button opens the dialog in
  // the same frame. The removal itself waits until the table is done, because the table's loop
  // holds references into the backend list.
  show_local_backends_table(changed, remove_index, hooks.unusable_directories);
  show_add_local_backend(changed);
  show_remove_local_backend(changed, remove_index, hooks.running_job_directory);
  ImGui::EndPopup();

  // One write covers however many rows changed in this frame. The hook runs after it, so whoever
  // reads the file there finds the new values.
  if (changed) {
    Config::write_instance();
    if (hooks.settings_changed) hooks.settings_changed();
  }
}

void ConfigWindow::setting_language(bool& changed) {
  ConfigStruct& s = settings();
  // -1 marks the first display. After that the combo works on its own copy, and the settings
  // follow it only when an item is picked.
  if (language_index_ < 0) language_index_ = s.language;
  static const char* const languages[] = {"English"};
  if (ImGui::Combo(strings().language.c_str(), &language_index_, languages, IM_ARRAYSIZE(languages))) {
    s.language = language_index_;
    // Runs after the new language is stored, since it is handed the settings themselves. The rows
    // below fetch their labels anew through strings().
    make_strings(s);
    logger_->info("Language set to {}", language_index_);
    changed = true;
  }
}

void ConfigWindow::setting_enable_viewports(bool& changed) {
  // Dear ImGui 1.86 as packaged has no multi-viewport support: the setting is
  // kept for the file and the viewer, and changes nothing here.
  if (ImGui::Checkbox(strings().enable_viewports.c_str(), &settings().imgui.enable_viewports)) changed = true;
}

void ConfigWindow::setting_dark_mode(bool& changed) {
  bool& dark = settings().imgui.enable_dark_mode;
  if (ImGui::Checkbox(strings().enable_dark_mode.c_str(), &dark)) {
    if (dark) {
      ImGui::StyleColorsDark();
    } else {
      ImGui::StyleColorsLight();
    }
    changed = true;
  }
}

void ConfigWindow::setting_font_size(bool& changed) {
  float& size = settings().imgui.font_size;
  if (ImGui::SliderFloat(strings().font_size.c_str(), &size, 8.0f, 32.0f, "%.1f")) {
    // Scales the glyphs already loaded instead of loading the fonts again, so the effect is
    // immediate. load_fonts uses the saved size at the next start. A drag reports a change on each
    // frame that moves the value, and each of those is saved.
    ImGui::GetIO().FontGlobalScale = font_scale_for(size);
    changed = true;
  }
}

void ConfigWindow::setting_memory_limit(bool& changed) {
  auto& engine = settings().server.engine;
  static const char* const methods[] = {"percent used", "percent free", "GB used", "GB free"};
  if (ImGui::Combo(strings().memory_limit_method.c_str(), &engine.memory_limit_method, methods,
                   IM_ARRAYSIZE(methods))) {
    changed = true;
  }
  imgui_utils::help_marker(
      "Defines how memory (RAM) is limited to avoid out-of-memory errors. There are hard-coded settings to "
      "prevent more than 80%% of the available memory from being used. Please note: the memory check is only "
      "made at the beginning of each processing stage. Please avoid starting other RAM heavy processing after "
      "starting the processing of a collection.");
  // Looked up after the combo, so a method picked in this frame already sets the slider's range
  // and format.
  const MemoryLimitSlider slider = memory_limit_slider(engine.memory_limit_method);
  if (ImGui::SliderFloat(strings().memory_limit.c_str(), &engine.memory_limit, slider.min, slider.max,
                         slider.format)) {
    changed = true;
  }
}

void ConfigWindow::setting_min_disk_space(bool& changed) {
  float& min_disk = settings().server.engine.min_disk_space_GB;
  ImGui::InputFloat(strings().min_disk_space.c_str(), &min_disk, 0.1f, 1.0f, "%.1f GB");
  // Typing stays free (a "0." on the way to "0.5" is not clamped); the value is
  // settled and saved when an edit ends, whatever frame the typing changed it in.
  if (ImGui::IsItemDeactivatedAfterEdit()) {
    // Written as a negation so that a value that is not a number also becomes 1.0. An entry of 0.5
    // is raised to 1.0, while 2.5 stays.
    if (!(min_disk >= 1.0f)) min_disk = 1.0f;
    changed = true;
  }
  imgui_utils::help_marker(
      "Specifies the minimum amount of disk space to leave available. This is checked frequently to avoid "
      "filling your drive.");
}

void ConfigWindow::setting_iq_default(bool& changed) {
  if (ImGui::Checkbox(strings().enable_iq_default.c_str(), &settings().server.engine.iq_default)) changed = true;
  imgui_utils::help_marker(
      "Raw data processing allows more detailed analysis than simply looking at the spectrogram, but is much "
      "more disk intensive. Please ensure that you have ample storage available.");
}

void ConfigWindow::show_local_backends_table(bool& changed, int& chosen,
                                             const std::map<std::string, std::string>* unusable_directories) {
  ConfigStruct& s = settings();
  ImGui::TextUnformatted(strings().local_backends.c_str());
  const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;
  // The count must match the seven names set up below, and each row must fill its cells in that
  // same order.
  if (ImGui::BeginTable("##local_backends", 7, flags)) {
    for (const char* column : {"Status", "Active", "Name", "Data Directory", "Free", "Used", "Actions"}) {
      ImGui::TableSetupColumn(column);
    }
    ImGui::TableHeadersRow();
    auto& backends = s.server.local_backends;
    for (int i = 0; i < static_cast<int>(backends.size()); ++i) {
      const LocalBackendConfig& backend = backends[i];
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      const std::string* unusable = nullptr;
      if (unusable_directories) {
        // The key is the directory exactly as the settings spell it.
        if (const auto it = unusable_directories->find(backend.data_directory); it != unusable_directories->end())
          unusable = &it->second;
      }
      // A disabled backend falls through to the last case even if a reason is known for its
      // directory; the reason shows only for an enabled one.
      if (backend.enable && unusable) {
        ImGui::TextColored(kRed, "%s Unusable", kGlyphCross);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", unusable->c_str());
      } else if (backend.enable) {
        ImGui::TextColored(kGreen, "%s %s", kGlyphCheck, strings().available.c_str());
      } else {
        ImGui::TextColored(kRed, "%s %s", kGlyphCross, strings().missing.c_str());
      }
      ImGui::TableNextColumn();
      // The text after ## is not displayed but makes the ID unique per row. Without the index the
      // rows' buttons would share one ID, and clicks could not be told apart.
      const std::string radio = fmt::format("##local_backend_{}", i);
      if (ImGui::RadioButton(radio.c_str(), &s.server.current_local_backend, i)) changed = true;
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(backend.name.c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(backend.data_directory.c_str());
      ImGui::TableNextColumn();
      ImGui::Text("%.2f GB", static_cast<double>(backend.available_bytes) / 1e9);
      ImGui::TableNextColumn();
      ImGui::Text("%.2f GB", static_cast<double>(backend.used_bytes) / 1e9);
      ImGui::TableNextColumn();
      const std::string button = fmt::format("{}##{}", kGlyphTrash, i);
      if (ImGui::Button(button.c_str())) {
        // The current backend is stored as an index into this list, and its row is turned away
        // here before the removal dialog can open.
        if (i == s.server.current_local_backend) {
          logger_->debug("Can't remove the currently selected backend");
          cannot_remove_open = true;
        } else {
          logger_->debug("Remove backend {}", i);
          chosen = i;
          // A refusal from an earlier attempt must not greet the user when the dialog opens for
          // another row.
          remove_error.clear();
          remove_backend_open = true;
        }
      }
    }
    ImGui::EndTable();
  }

  // Opened outside the table: popups are found by the ID stack they were opened in.
  const char* sorry = "Sorry, can't do that.";
  if (cannot_remove_open) ImGui::OpenPopup(sorry);
  if (ImGui::BeginPopupModal(sorry, &cannot_remove_open, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted(
        "Sorry, you can't remove the currently selected local backend. Please select a different backend and "
        "try again.");
    ImGui::Separator();
    if (ImGui::Button("OK")) {
      // The flag has to go as well as the popup: left set, it would open the popup again on the
      // next frame.
      cannot_remove_open = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void ConfigWindow::show_add_local_backend(bool& changed) {
  const char* title = "Add New Local Backend";
  if (ImGui::Button("Add Local Backend")) {
    logger_->debug("Add Local Backend");
    add_backend_open = true;
  }
  if (add_backend_open) ImGui::OpenPopup(title);
  if (!ImGui::BeginPopupModal(title, &add_backend_open, ImGuiWindowFlags_AlwaysAutoResize)) return;

  ImGui::InputText("Name", name_buffer, sizeof(name_buffer));
  ImGui::InputText("Data Directory", directory_buffer, sizeof(directory_buffer));
  ImGui::SameLine();
  if (ImGui::Button("Browse")) directory_chooser.open();
  if (!add_error.empty()) ImGui::TextColored(kRed, "%s", add_error.c_str());

  // Drawn inside this modal, since a window outside it would get no input while the modal is open.
  directory_chooser.display();
  if (directory_chooser.has_selected()) {
    copy_text(directory_buffer, sizeof(directory_buffer), directory_chooser.selected().string());
    // Takes the choice once. If it stayed selected, it would overwrite the text field on each
    // frame and undo what the user types there.
    directory_chooser.clear_selected();
  }

  if (ImGui::Button(strings().add.c_str())) {
    // An empty text means the backend was added. Otherwise the dialog stays open with its entries,
    // and the reason appears from the next frame on, as it is drawn above this button.
    add_error = add_local_backend(settings(), name_buffer, directory_buffer);
    if (add_error.empty()) {
      changed = true;
      add_backend_open = false;
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(strings().cancel.c_str())) {
    add_backend_open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void ConfigWindow::show_remove_local_backend(bool& changed, int& remove_index_ref,
                                             const std::optional<fs::path>& running_job_directory) {
  const char* title = "Delete Data Directory?";
  ConfigStruct& s = settings();
  if (remove_backend_open &&
      (remove_index_ref < 0 || remove_index_ref >= static_cast<int>(s.server.local_backends.size()))) {
    remove_backend_open = false;  // the list changed under the dialog
    remove_index_ref = -1;
  }
  if (remove_backend_open) ImGui::OpenPopup(title);
  if (!ImGui::BeginPopupModal(title, &remove_backend_open, ImGuiWindowFlags_AlwaysAutoResize)) return;
  if (remove_index_ref < 0 || remove_index_ref >= static_cast<int>(s.server.local_backends.size())) {
    ImGui::CloseCurrentPopup();
    // BeginPopupModal returned true, so EndPopup is due on this early way out too.
    ImGui::EndPopup();
    return;
  }

  // Refers into the backend list, so it must not be read after remove_local_backend has run.
  const LocalBackendConfig& backend = s.server.local_backends[remove_index_ref];
  if (backend.enable) {
    ImGui::TextUnformatted(backend.data_directory.c_str());
    ImGui::TextUnformatted("Do you want to delete any data files associated with this backend?");
    // Tags are shown in MB because they would vanish in the GB format: 2,500,000 bytes read 2.5 MB
    // but 0.0 GB.
    const std::string labels[] = {
        fmt::format("Delete Download {:.1f} GB of Download Files?", backend.download_bytes / 1e9),
        fmt::format("Delete {:.1f} GB of Public Files?", backend.public_bytes / 1e9),
        fmt::format("Delete {:.1f} GB of Prep Files?", backend.prep_bytes / 1e9),
        fmt::format("Delete {:.1f} MB of Tag Files?", backend.tag_bytes / 1e6),
    };
    ImGui::Checkbox(labels[0].c_str(), &deletion.downloads);
    ImGui::Checkbox(labels[1].c_str(), &deletion.public_files);
    ImGui::Checkbox(labels[2].c_str(), &deletion.prep);
    ImGui::Checkbox(labels[3].c_str(), &deletion.tags);
  } else {
    ImGui::TextUnformatted("This backend is disabled. You can remove it without deleting any data files.");
  }
  if (!remove_error.empty()) ImGui::TextColored(kRed, "%s", remove_error.c_str());
  ImGui::Separator();
  if (ImGui::Button("Remove")) {
    // The check comes first and changes the outcome: the removal runs only on an empty answer. Any
    // other answer keeps the dialog open and is shown in red from the next frame.
    remove_error = check_remove_local_backend(s, remove_index_ref, deletion, running_job_directory);
    if (remove_error.empty()) {
      remove_local_backend(s, remove_index_ref, deletion);
      changed = true;
      remove_backend_open = false;
      // The index belonged to the list as it was before the removal; reset, it cannot pick another
      // backend in a later frame.
      remove_index_ref = -1;
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(strings().cancel.c_str())) {
    remove_backend_open = false;
    remove_index_ref = -1;
    remove_error.clear();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}
