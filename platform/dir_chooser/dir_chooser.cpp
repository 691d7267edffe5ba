/*
 * Keeps the state of a directory picker and draws it as an ImGui modal. The state methods work on
 * the file system without ImGui, and display() translates each frame's clicks and keys into calls
 * to them. open() raises a request that the next display() turns into a real popup; confirm() or
 * cancel() then settles result_ and closes. A change of directory goes through set_pwd(), which
 * also rebuilds the listing and clears the highlight.
 */
#include "platform/dir_chooser/dir_chooser.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

DirChooser::DirChooser(int flags) : flags_(flags) {
  std::error_code ec;
  pwd_ = fs::current_path(ec);
  // The root stands in when the current directory cannot be read, so pwd_ has a usable value. The
  // listing stays empty until open(), set_pwd() or refresh() runs.
  if (ec) pwd_ = "/";
}

void DirChooser::set_title(const std::string& title) { title_ = title; }

void DirChooser::set_window_size(int width, int height) {
  size_ = ImVec2(static_cast<float>(width), static_cast<float>(height));
}

void DirChooser::set_pwd(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  // On failure the previous directory, its listing and the highlight stay in place, and just the
  // error text changes.
  if (ec || !fs::is_directory(p, ec)) {
    error_ = "Not a directory: " + dir.string();
    return;
  }
  pwd_ = p;
  highlighted_.clear();
  refresh();
}

void DirChooser::open() {
  open_ = open_requested_ = true;
  result_.reset();
  highlighted_.clear();
  naming_ = false;
  error_.clear();
  refresh();
}

void DirChooser::close() {
  open_ = false;
  open_requested_ = false;
  naming_ = false;
}

void DirChooser::refresh() {
  entries_.clear();
  std::error_code ec;
  // The error_code overloads keep an unreadable directory from throwing. A failure midway ends the
  // loop, and the names gathered so far remain listed beside the error.
  for (fs::directory_iterator it(pwd_, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate code, so that one entry whose type cannot be read is skipped without ending the
    // loop. Symbolic links are followed, so a link to a directory is listed.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;  // directories only, whatever the flags say
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') entries_.push_back(std::move(name));
  }
  if (ec) error_ = "Cannot list " + pwd_.string() + ": " + ec.message();
  std::sort(entries_.begin(), entries_.end());
}

void DirChooser::enter(const std::string& name) {
  // Cleared before set_pwd(), which may put a new error there.
  error_.clear();
  set_pwd(pwd_ / name);
}

void DirChooser::go_up() {
  error_.clear();
  // The root is its own parent, hence the explicit comparison.
  if (pwd_.has_parent_path() && pwd_ != pwd_.root_path()) set_pwd(pwd_.parent_path());
}

void DirChooser::highlight(const std::string& name) { highlighted_ = name; }

bool DirChooser::make_directory(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    error_ = "Not a directory name: " + name;
    return false;
  }
  std::error_code ec;
  if (!fs::create_directory(pwd_ / name, ec)) {
    // create_directory() returns false without an error code when the directory already exists, so
    // the two cases are told apart here.
    error_ = ec ? "Cannot create " + (pwd_ / name).string() + ": " + ec.message()
                : "Already exists: " + (pwd_ / name).string();
    return false;
  }
  error_.clear();
  refresh();
  highlighted_ = name;
  return true;
}

void DirChooser::confirm() {
  // pwd_ and highlighted_ are read before close(); an empty highlight means the current directory
  // itself.
  result_ = highlighted_.empty() ? pwd_ : pwd_ / highlighted_;
  close();
}

void DirChooser::cancel() {
  result_.reset();
  close();
}

// ImGui shows the part before "##" but derives the popup's identity from the whole string. A title
// changed while the modal is open therefore names another popup, and display() treats the old one
// as cancelled.
std::string DirChooser::popup_id() const { return title_ + "##dir_chooser"; }

void DirChooser::display() {
  const std::string id = popup_id();
  // OpenPopup() needs a running ImGui frame, so open() leaves it to be done here, once.
  if (open_requested_) {
    ImGui::OpenPopup(id.c_str());
    open_requested_ = false;
  }
  if (!open_) return;
  ImGui::SetNextWindowSize(size_, ImGuiCond_Appearing);
  bool keep = true;
  if (!ImGui::BeginPopupModal(id.c_str(), &keep)) {
    // Closed from outside (the title bar's X): count as a cancel.
    if (open_) cancel();
    return;
  }
  if (!keep) {
    cancel();
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }

  // The path, one button per component.
  fs::path walk;
  int index = 0;
  // The click is applied after the loop, because set_pwd() replaces the pwd_ being iterated. For
  // /srv/data the buttons are "/", "srv" and "data", and "srv" leads to /srv.
  std::string go_to;
  for (const auto& part : pwd_) {
    walk /= part;
    if (index > 0) ImGui::SameLine(0, 2);
    // Numbered IDs keep equal component names, as in /a/a, from colliding.
    ImGui::PushID(index++);
    if (ImGui::SmallButton(part.string().c_str())) go_to = walk.string();
    ImGui::PopID();
  }
  if (!go_to.empty()) set_pwd(go_to);
  if (flags_ & CreateNewDir) {
    ImGui::SameLine();
    if (ImGui::Button("+")) {
      naming_ = true;
      new_name_[0] = '\0';
    }
    layout_.plus_min = ImGui::GetItemRectMin();
    layout_.plus_max = ImGui::GetItemRectMax();
  }
  if (naming_) {
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 20);
    // Focus returns to the name field when no item is active; taking it during a press would
    // disturb the buttons beside it.
    if (ImGui::IsWindowAppearing() || !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    bool enter = ImGui::InputText("New directory", new_name_, sizeof new_name_, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    if (ImGui::Button("Create") || enter) {
      if (make_directory(new_name_)) naming_ = false;
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel##new")) naming_ = false;
  }
  if (!error_.empty()) ImGui::TextColored(ImVec4(1, 0.3f, 0.3f, 1), "%s", error_.c_str());

  // Room kept below the list for the button row; the negative child height means "all but this
  // much".
  float footer = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
  ImGui::BeginChild("##entries", ImVec2(0, -footer), true);
  // Entering a directory rebuilds entries_, so it waits until the loop over them has ended.
  std::string enter_name;
  if (ImGui::Selectable("..", false, ImGuiSelectableFlags_AllowDoubleClick) && ImGui::IsMouseDoubleClicked(0))
    enter_name = "..";
  for (const auto& name : entries_) {
    bool is_selected = name == highlighted_;
    if (ImGui::Selectable(name.c_str(), is_selected, ImGuiSelectableFlags_AllowDoubleClick)) {
      if (ImGui::IsMouseDoubleClicked(0))
        enter_name = name;
      else
        highlighted_ = is_selected ? std::string() : name;
    }
  }
  ImGui::EndChild();
  if (enter_name == "..")
    go_up();
  else if (!enter_name.empty())
    enter(enter_name);

  bool done = false;
  if (ImGui::Button("OK")) {
    confirm();
    done = true;
  }
  layout_.ok_min = ImGui::GetItemRectMin();
  layout_.ok_max = ImGui::GetItemRectMax();
  ImGui::SameLine();
  // Drawn even after OK was pressed, so the row stays complete and the rectangles below belong to
  // this button.
  bool cancel_pressed = ImGui::Button("Cancel");
  if (!done && cancel_pressed) {
    cancel();
    done = true;
  }
  layout_.cancel_min = ImGui::GetItemRectMin();
  layout_.cancel_max = ImGui::GetItemRectMax();
  // While a new name is being typed, Esc does not close the chooser.
  if (!done && !naming_ && (flags_ & CloseOnEsc) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    cancel();
    done = true;
  }
  if (done) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}
