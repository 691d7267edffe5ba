/*
 * Renders markdown in a headless Dear ImGui and checks what was drawn, in which font, where lines
 * break and when a link fires. The fixture installs callbacks that write into a record reached
 * through a global pointer, while the drawn words come back as the text of ImGui's log. Window
 * tests go through real frames, and the link test needs several in a row because a click spans
 * more than one. The line-breaking rule is also tested alone, with a made-up character width, so
 * its numbers depend on no font.
 */
#include "platform/markdown/markdown.h"

#include "support/headless_gui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Filled by the two callbacks below. Nothing clears it between frames, so a test that renders
// several times sees the sum of all of them, except for the link rectangle, which is overwritten.
struct Recorded {
  std::vector<markdown::FormatType> starts;
  std::vector<ImFont*> heading_fonts;  // font in use right after each heading start
  ImVec2 link_min, link_max;           // the last link's last item
  std::vector<std::string> links;
};
// The callbacks are plain functions and capture nothing, so they find the current test's record
// here. It must be set before any render that uses them.
Recorded* recorded = nullptr;

// The default callback has to run first: at a heading's start it switches the font, and GetFont()
// read before that would still give the surrounding text's font.
void recording_format(const markdown::FormatInfo& info, bool start) {
  markdown::default_format_callback(info, start);
  if (start) recorded->starts.push_back(info.type);
  if (start && info.type == markdown::FormatType::Heading) recorded->heading_fonts.push_back(ImGui::GetFont());
  if (!start && info.type == markdown::FormatType::Link) {
    recorded->link_min = ImGui::GetItemRectMin();
    recorded->link_max = ImGui::GetItemRectMax();
  }
}

void recording_link(const markdown::LinkCallbackData& data) {
  // The link is copied by its length, not up to a terminating zero, since it may be a slice of the
  // document.
  recorded->links.emplace_back(data.link, static_cast<size_t>(data.link_length));
}

class MarkdownFrames : public ::testing::Test {
 protected:
  // The lambda loads the fonts while gui is being constructed; the body relies on that when it
  // copies h1 to h3 into the config. The sizes 26, 20 and 16 give separate font objects, which the
  // heading test tells apart by pointer.
  MarkdownFrames()
      : gui(ImVec2(800, 600), [this] {
          ImGuiIO& io = ImGui::GetIO();
          io.Fonts->AddFontDefault();
          ImFontConfig big;
          big.SizePixels = 26;
          h1 = io.Fonts->AddFontDefault(&big);
          big.SizePixels = 20;
          h2 = io.Fonts->AddFontDefault(&big);
          big.SizePixels = 16;
          h3 = io.Fonts->AddFontDefault(&big);
        }) {
    recorded = &rec;
    config.heading_formats[0] = {h1, true};
    config.heading_formats[1] = {h2, true};
    config.heading_formats[2] = {h3, false};
    config.format_callback = recording_format;
    config.link_callback = recording_link;
  }
  // The record dies with the fixture, so the global pointer must not outlive it.
  ~MarkdownFrames() override { recorded = nullptr; }

  std::string render(const std::string& text) {
    return gui.window_frame([&] { markdown::render(text, config); });
  }

  // Declared before gui on purpose: members are initialised in this order, and after gui these
  // null initialisers would wipe out the pointers its lambda had stored.
  ImFont *h1 = nullptr, *h2 = nullptr, *h3 = nullptr;
  HeadlessGui gui;
  markdown::Config config;
  Recorded rec;
};

TEST_F(MarkdownFrames, DrawsTheWordsOfEachKindOfDocument) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;   // each must be drawn
    std::vector<std::string> absent;  // none may be drawn
  } cases[] = {
      {"headings", "# Config File Errors\n* bad value\n\n## Second\n### Third\n#### Fourth",
       {"Config File Errors", "bad value", "Second", "Third", "Fourth"}, {"#"}},
      {"emphasis", "plain *soft* and **strong** _u_", {"plain ", "soft", " and ", "strong", "u"}, {"*", "_"}},
      {"percent", "100 % done, %s %d %n stay", {"100 % done, %s %d %n stay"}, {}},
      {"link", "see [the archive](https://example.org/a%20b) now", {"see ", "the archive", " now"},
       {"https://example.org"}},
      {"image", "before ![alt words](pic.png) after", {"before ", " after"}, {"alt words"}},
      {"lines", "Version: 2.4.0\nDate: 2026-03-24", {"Version: 2.4.0", "Date: 2026-03-24"}, {}},
      {"list", "- one\n- two\n  - nested", {"one", "two", "nested"}, {"- "}},
      {"entities", "a &amp; b &lt;c&gt; &#8212;", {"&", "<", ">", "\xE2\x80\x94"}, {"&amp;"}},
      {"html as text", "<b>bold?</b>", {"<b>bold?</b>"}, {}},
  };
  for (const auto& c : cases) {
    std::string drawn = render(c.text);
    // Each string is searched for on its own, so order is not checked, but a string must appear
    // unbroken: "100 % done, %s %d %n stay" also shows that text is never taken as a printf
    // format.
    for (const auto& w : c.words) EXPECT_NE(drawn.find(w), std::string::npos) << c.name << ": " << w << " in\n" << drawn;
    for (const auto& w : c.absent) EXPECT_EQ(drawn.find(w), std::string::npos) << c.name << ": " << w << " in\n" << drawn;
  }
}

TEST_F(MarkdownFrames, HeadingsUseTheirFontsAndDeeperOnesTheThird) {
  render("# One\n## Two\n### Three\n#### Four\ntext");
  // Three heading formats are configured, so level 4 falls back to the third: four headings give
  // h1, h2, h3, h3.
  std::vector<ImFont*> expected{h1, h2, h3, h3};
  EXPECT_EQ(rec.heading_fonts, expected);
  // The fonts are popped again: the frame ends balanced (ImGui would assert otherwise).
}

TEST_F(MarkdownFrames, LongLinesWrapInsideTheWindow) {
  std::string words;
  // 1490 characters without a line end: 10 words of 6 with their blank, 90 of 7 and 100 of 8.
  for (int i = 0; i < 200; ++i) words += "word" + std::to_string(i) + " ";
  float max_x = 0;
  gui.window_frame([&] {
    markdown::render(words, config);
    max_x = ImGui::GetWindowContentRegionMax().x;
    // Being more than ten line heights down proves the text wrapped; a single clipped line would
    // also keep within the width.
    EXPECT_GT(ImGui::GetCursorPosY(), 10 * ImGui::GetTextLineHeight());
  });
  ImGuiWindow* w = ImGui::FindWindowByName("test");
  ASSERT_NE(w, nullptr);
  EXPECT_LE(w->ContentSize.x, max_x + 1);
}

// Every word drawn whole, whatever the width: a line that a link's text
// reaches the edge of breaks before the word, never inside it ("Sk" / "yvane").
TEST_F(MarkdownFrames, WrappedTextBreaksBetweenWordsOnly) {
  const std::string doc =
      "An error occurred. You can post details on the [Skyvane Discord channel](https://chat.invalid/invite). "
      "Thanks for your help!";
  // The words as shown (no link markup), and where each ends in the text
  // without its blanks.
  const std::vector<std::string> words = {"An", "error", "occurred.", "You", "can", "post", "details", "on", "the",
                                          "Skyvane", "Discord", "channel.", "Thanks", "for", "your", "help!"};
  std::string letters;
  std::set<std::size_t> word_ends;
  // Appends the word and records the running length: "An" ends at 2, "error" at 7, "occurred." at
  // 16.
  for (const auto& w : words) word_ends.insert((letters += w).size());
  int wrapped_at_the_link = 0;
  // 41 widths from 120 to 400, so the line edge falls at many different places in the sentence.
  for (float width = 120; width <= 400; width += 7) {
    std::string drawn;
    gui.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(width, 600));
      ImGui::Begin("narrow", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::LogToBuffer();
      markdown::render(doc, config);
      // Copy the log before LogFinish(), which clears the buffer.
      drawn = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
      ImGui::End();
    });
    // Dear ImGui's log puts a line end between lines and a blank between the
    // items of one line: each line must end where a word ends.
    std::string all;
    for (std::size_t b = 0, e; b < drawn.size(); b = e + 1) {
      // The last line may have no line end: find() then gives npos, min() turns it into the size,
      // and the loop stops.
      e = std::min(drawn.find('\n', b), drawn.size());
      std::string line = drawn.substr(b, e - b);
      // Dropping blanks joins pieces that were drawn as separate items, such as "channel" and the
      // "." after the link.
      std::erase(line, ' ');
      if (line.empty()) continue;
      all += line;
      // "the" ends at 38 and "Skyvane" at 45, so a line cut after "Sk" would stop at 40, which is
      // not in the set.
      EXPECT_TRUE(word_ends.count(all.size())) << "width " << width << ": a word cut at \"" << line << "\" in\n"
                                               << drawn;
      wrapped_at_the_link += line.ends_with("the") || line.ends_with("Skyvane") || line.ends_with("Discord");
    }
    EXPECT_EQ(all, letters) << "width " << width << ":\n" << drawn;
  }
  // Without this the test could pass with every break outside the link, the place it is about.
  EXPECT_GT(wrapped_at_the_link, 0) << "no width wraps the link";
}

// Where a line ends, in characters of width 1.
TEST(MarkdownWrap, WholeWordsGoOnALineUnlessOneIsWiderThanTheLine) {
  struct Case {
    const char* what;
    std::string text;
    float room;
    bool line_started;
    // A byte offset, although room counts characters: in the row with three characters of room,
    // two of them take two bytes each, so the end is 2 + 1 + 2 = 5.
    std::size_t end;
    // Width of what follows the text without a blank. "on the Skyvane" is exactly 14 wide, but a
    // tail of 1 makes 15, so the last word moves down and the line ends at 6.
    float tail = 0.0f;
  };
  const Case cases[] = {
      {"all of it fits", "one two", 10, false, 7},
      {"the words that fit", "one two three", 9, false, 7},
      {"exactly the room", "one two", 7, true, 7},
      // The fault: the room left after "post details on the " cut the link's first word.
      {"a word that does not fit after the line's text", "Skyvane Discord", 3, true, 0},
      {"blanks first, then a word that does not fit", " Skyvane", 5, true, 0},
      {"blanks at the end take no room", "one   ", 3, true, 6},
      {"only blanks", "   ", 0, true, 3},
      {"a word wider than a whole line is cut", "Skyvane", 3, false, 3},
      {"one character at least", "Sky", 0.5f, false, 1},
      {"a multi-byte character counts once", "\xC3\xA9t\xC3\xA9 x", 3, false, 5},
      {"cut inside a multi-byte word only between characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, false, 4},
      // The next text goes on with the last word ("." after a link's text).
      {"a last word whose tail does not fit", "on the Skyvane", 14, false, 6, 1},
      {"the only word of a started line and its tail", "channel", 7, true, 0, 1},
      {"on an empty line the tail changes nothing", "channel", 7, false, 7, 1},
      {"no tail after a blank", "one ", 3, true, 4, 5},
  };
  const auto unit = [](unsigned int) { return 1.0f; };
  for (const Case& c : cases) {
    EXPECT_EQ(markdown::wrap_end(c.text, c.room, c.line_started, unit, c.tail), c.end) << c.what;
  }
}

// Hover, press and release each get a frame of their own, because ImGui sees input when a frame is
// run. The first render just finds out where the link lies, and the second one after the release
// shows that it does not fire again.
TEST_F(MarkdownFrames, ALinkFiresOnceOnRelease) {
  const std::string doc = "Go to [the site](<https://example.org/x?a=1;b=\"2\" c>) please";
  render(doc);
  ImVec2 centre((rec.link_min.x + rec.link_max.x) / 2, (rec.link_min.y + rec.link_max.y) / 2);
  gui.mouse_to(centre);
  render(doc);
  gui.mouse_button(0, true);
  render(doc);
  EXPECT_TRUE(rec.links.empty()) << "fired on press";
  gui.mouse_button(0, false);
  render(doc);
  render(doc);
  ASSERT_EQ(rec.links.size(), 1u);
  // The angle brackets are stripped, and the blank and quotes inside them are kept.
  EXPECT_EQ(rec.links[0], "https://example.org/x?a=1;b=\"2\" c");
}

}  // namespace
