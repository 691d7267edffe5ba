/*
 * Renders markdown in headless ImGui frames and checks the drawn text, the heading fonts, the
 * wrapping and the link clicks. The fixture installs two callbacks that write what they see into
 * its Recorded object, which they reach through a file-level pointer. One call of render draws one
 * frame and returns the text drawn in it, so a test with mouse input changes the input between
 * calls and renders the same document again.
 */
#include "platform/markdown/markdown.h"

#include "support/headless_gui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorded {
  std::vector<markdown::FormatType> starts;
  std::vector<ImFont*> heading_fonts;  // font in use right after each heading start
  ImVec2 link_min, link_max;           // the last link's last item
  std::vector<std::string> links;
};
// Set by the fixture's constructor and cleared by its destructor. The callbacks use it unchecked,
// so they may run only while a fixture is alive.
Recorded* recorded = nullptr;

// The default formatting runs first, so that GetFont at a heading start sees the font just pushed
// for it.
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
  // Copies exactly link_length characters, so nothing that follows the target in the document gets
  // in.
  recorded->links.emplace_back(data.link, static_cast<size_t>(data.link_length));
}

class MarkdownFrames : public ::testing::Test {
 protected:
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
    // The fonts are read here, so the font callback must already have run while gui was being
    // constructed.
    config.heading_formats[0] = {h1, true};
    config.heading_formats[1] = {h2, true};
    config.heading_formats[2] = {h3, false};
    config.format_callback = recording_format;
    config.link_callback = recording_link;
  }
  ~MarkdownFrames() override { recorded = nullptr; }

  std::string render(const std::string& text) {
    return gui.window_frame([&] { markdown::render(text, config); });
  }

  // Must stay declared before gui: members are initialised in this order, and after gui these null
  // initialisers would wipe the fonts its callback has just stored.
  ImFont *h1 = nullptr, *h2 = nullptr, *h3 = nullptr;
  HeadlessGui gui;
  markdown::Config config;
  Recorded rec;
};

TEST_F(MarkdownFrames, DrawsTheWordsOfEachKindOfDocument) {
  // Words are matched as substrings of all the text drawn in the frame. The spaces in "plain " and
  // " and " show that the gaps between differently styled runs survive, and &#8212; must come out
  // as the three UTF-8 bytes of U+2014.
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
    for (const auto& w : c.words) EXPECT_NE(drawn.find(w), std::string::npos) << c.name << ": " << w << " in\n" << drawn;
    for (const auto& w : c.absent) EXPECT_EQ(drawn.find(w), std::string::npos) << c.name << ": " << w << " in\n" << drawn;
  }
}

TEST_F(MarkdownFrames, HeadingsUseTheirFontsAndDeeperOnesTheThird) {
  render("# One\n## Two\n### Three\n#### Four\ntext");
  std::vector<ImFont*> expected{h1, h2, h3, h3};
  EXPECT_EQ(rec.heading_fonts, expected);
  // The fonts are popped again: the frame ends balanced (ImGui would assert otherwise).
}

TEST_F(MarkdownFrames, LongLinesWrapInsideTheWindow) {
  std::string words;
  // Gives 1490 characters without a line break (10 words of 6 with the space, 90 of 7, 100 of 8),
  // so any height beyond one line comes from wrapping.
  for (int i = 0; i < 200; ++i) words += "word" + std::to_string(i) + " ";
  float max_x = 0;
  gui.window_frame([&] {
    markdown::render(words, config);
    max_x = ImGui::GetWindowContentRegionMax().x;
    EXPECT_GT(ImGui::GetCursorPosY(), 10 * ImGui::GetTextLineHeight());
  });
  ImGuiWindow* w = ImGui::FindWindowByName("test");
  ASSERT_NE(w, nullptr);
  EXPECT_LE(w->ContentSize.x, max_x + 1);
}

TEST_F(MarkdownFrames, ALinkFiresOnceOnRelease) {
  const std::string doc = "Go to [the site](<https://example.org/x?a=1;b=\"2\" c>) please";
  // The first frame only finds out where the link is drawn; the text stays the same, so the
  // rectangle holds for the later frames.
  render(doc);
  ImVec2 centre((rec.link_min.x + rec.link_max.x) / 2, (rec.link_min.y + rec.link_max.y) / 2);
  gui.mouse_to(centre);
  render(doc);
  gui.mouse_button(0, true);
  render(doc);
  EXPECT_TRUE(rec.links.empty()) << "fired on press";
  gui.mouse_button(0, false);
  render(doc);
  // One more frame with the button up shows that the release isn't reported twice.
  render(doc);
  ASSERT_EQ(rec.links.size(), 1u);
  // The angle brackets are dropped, while the space, semicolon and quotes between them are kept.
  EXPECT_EQ(rec.links[0], "https://example.org/x?a=1;b=\"2\" c");
}

}  // namespace
