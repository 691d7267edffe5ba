#pragma once
// A directories-only chooser drawn as a Dear ImGui modal: the path as buttons,
// "..", the sub-directories (click selects, double click enters), "+" to make
// a directory here, "OK" (the selected sub-directory, else the current one),
// "Cancel" and Esc. Construction touches no ImGui state, so an owner may build
// it before the GUI context exists.

#include <imgui.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class DirChooser {
 public:
  enum Flags {
    SelectDirectory = 1,
    CloseOnEsc = 32,
    CreateNewDir = 64,  // shows "+"
    HideRegularFiles = 256,
  };

  explicit DirChooser(int flags = SelectDirectory | CloseOnEsc | CreateNewDir | HideRegularFiles);

  void set_title(const std::string& title);
  void set_window_size(int width, int height);
  // Relative paths are taken against the process's current directory.
  void set_pwd(const std::filesystem::path& dir);
  const std::filesystem::path& pwd() const { return pwd_; }

  void open();   // re-reads the listing and clears the selection
  void close();
  bool is_opened() const { return open_; }
  // Draws the modal while open; call every frame.
  void display();

  bool has_selected() const { return result_.has_value(); }
  std::filesystem::path selected() const { return result_.value_or(std::filesystem::path()); }
  void clear_selected() { result_.reset(); }

  // The intents the window's controls send; errors land in error().
  void refresh();
  void enter(const std::string& name);
  void go_up();
  void highlight(const std::string& name);  // "" clears
  bool make_directory(const std::string& name);
  void confirm();
  void cancel();
  const std::vector<std::string>& entries() const { return entries_; }
  const std::string& highlighted() const { return highlighted_; }
  const std::string& error() const { return error_; }

  // Screen rectangles of the last drawn controls.
  struct Layout {
    ImVec2 ok_min, ok_max;
    ImVec2 cancel_min, cancel_max;
    ImVec2 plus_min, plus_max;
  };
  const Layout& last_layout() const { return layout_; }

 private:
  std::string popup_id() const;

  int flags_;
  std::string title_ = "Choose a directory";
  ImVec2 size_{700, 450};
  std::filesystem::path pwd_;
  std::vector<std::string> entries_;
  std::string highlighted_;
  std::string error_;
  std::optional<std::filesystem::path> result_;
  bool open_ = false;
  bool open_requested_ = false;
  bool naming_ = false;  // the "+" name field is showing
  char new_name_[256] = {};
  Layout layout_;
};
