/*
 * Drives a directory picker over a small temporary tree, first by direct calls and then through
 * real GUI frames. A test builds its own tree, points the chooser at the root, and checks path,
 * entries, error text and selection as it goes. The direct tests need no GUI context; the frame
 * test aims its clicks at the rectangles the chooser reports from its last drawn layout, so the
 * dialog has to be drawn before the first click.
 */
#include "platform/dir_chooser/dir_chooser.h"

#include "support/headless_gui.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// root/{alpha/{inner}, beta, .hidden, file.txt}
struct Tree {
  Tree() {
    fs::create_directories(dir / "root" / "alpha" / "inner");
    fs::create_directories(dir / "root" / "beta");
    fs::create_directories(dir / "root" / ".hidden");
    std::ofstream(dir / "root" / "file.txt") << "x";
  }
  // Canonical, because the temporary directory may lie behind a symlink and the tests compare
  // whole paths.
  fs::path root() const { return fs::canonical(dir / "root"); }
  TempDir dir;
};

TEST(DirChooser, ListsOnlyDirectoriesAndNavigates) {
  Tree tree;
  DirChooser chooser;
  chooser.set_pwd(tree.root());
  EXPECT_EQ(chooser.entries(), (std::vector<std::string>{"alpha", "beta"}));
  chooser.enter("alpha");
  EXPECT_EQ(chooser.pwd(), tree.root() / "alpha");
  EXPECT_EQ(chooser.entries(), (std::vector<std::string>{"inner"}));
  chooser.go_up();
  EXPECT_EQ(chooser.pwd(), tree.root());
  chooser.enter("file.txt");  // not a directory: stays, says why
  EXPECT_EQ(chooser.pwd(), tree.root());
  EXPECT_NE(chooser.error().find("Not a directory"), std::string::npos);
}

TEST(DirChooser, MakesDirectoriesAndRefusesBadNames) {
  Tree tree;
  DirChooser chooser;
  chooser.set_pwd(tree.root());
  EXPECT_TRUE(chooser.make_directory("gamma"));
  EXPECT_TRUE(fs::is_directory(tree.root() / "gamma"));
  EXPECT_EQ(chooser.highlighted(), "gamma");
  // "beta" is refused because the tree already has it. "a/b" must fail as a whole, without leaving
  // its first part behind, which the check after the loop covers.
  for (std::string bad : {"", ".", "..", "a/b", "beta"}) {
    EXPECT_FALSE(chooser.make_directory(bad)) << bad;
    EXPECT_FALSE(chooser.error().empty()) << bad;
  }
  EXPECT_FALSE(fs::exists(tree.root() / "a"));
}

TEST(DirChooser, OkGivesTheHighlightedOrTheCurrentDirectory) {
  Tree tree;
  DirChooser chooser;
  chooser.set_pwd(tree.root());
  chooser.open();
  chooser.confirm();
  ASSERT_TRUE(chooser.has_selected());
  EXPECT_EQ(chooser.selected(), tree.root());
  // Reopening drops the selection of the previous round, so a cancel can't hand back the old path.
  chooser.open();
  EXPECT_FALSE(chooser.has_selected());
  chooser.highlight("beta");
  chooser.confirm();
  EXPECT_EQ(chooser.selected(), tree.root() / "beta");
  chooser.open();
  chooser.cancel();
  EXPECT_FALSE(chooser.has_selected());
  EXPECT_FALSE(chooser.is_opened());
}

// The modal in real frames: "+" with a typed name, then OK, then Esc on a reopen.
TEST(DirChooserFrames, PlusOkAndEscape) {
  Tree tree;
  DirChooser chooser;  // built before the context, as its owner does
  HeadlessGui gui;
  chooser.set_pwd(tree.root());
  chooser.open();
  auto frame = [&] { gui.frame([&] { chooser.display(); }); };
  frame();
  frame();
  ASSERT_TRUE(chooser.is_opened());
  // Move, press and release each get a frame of their own, since ImGui finds hover and clicks by
  // comparing input from one frame to the next.
  auto click = [&](ImVec2 min, ImVec2 max) {
    gui.mouse_to(ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2));
    frame();
    gui.mouse_button(0, true);
    frame();
    gui.mouse_button(0, false);
    frame();
  };
  click(chooser.last_layout().plus_min, chooser.last_layout().plus_max);
  frame();  // the name field takes the keyboard
  for (char c : std::string("delta")) ImGui::GetIO().AddInputCharacter(c);
  frame();
  // Enter only commits the typed name here; the dialog stays open until OK is clicked.
  gui.key(ImGuiKey_Enter, true);
  frame();
  gui.key(ImGuiKey_Enter, false);
  frame();
  EXPECT_TRUE(fs::is_directory(tree.root() / "delta")) << chooser.error();

  click(chooser.last_layout().ok_min, chooser.last_layout().ok_max);
  ASSERT_TRUE(chooser.has_selected());
  EXPECT_EQ(chooser.selected(), tree.root() / "delta");  // the new directory is highlighted
  EXPECT_FALSE(chooser.is_opened());

  chooser.clear_selected();
  chooser.open();
  frame();
  frame();
  gui.key(ImGuiKey_Escape, true);
  frame();
  gui.key(ImGuiKey_Escape, false);
  frame();
  EXPECT_FALSE(chooser.is_opened());
  EXPECT_FALSE(chooser.has_selected());
}

}  // namespace
