/*
 * Draws Markdown straight into the current ImGui window while md4c parses it. render() routes the
 * parser's callbacks to a Renderer, which turns blocks into spacing, indents and markers, and text
 * into word-wrapped pieces that join up on one line. Styling goes through the configured format
 * callback, called in start and end pairs; default_format_callback() is one such callback, which
 * pushes and pops fonts and colours. The central state is line_started_: it decides whether the
 * next item continues the current line or falls below it.
 */
#include "platform/markdown/markdown.h"

#include <imgui_internal.h>
#include <md4c.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace markdown {
namespace {

// UTF-8 bytes of one code point (invalid ones become U+FFFD).
std::string utf8(unsigned long cp) {
  // Zero also arrives here when strtoul() finds no digits, and an overflowing number arrives as
  // its largest value, so both end as U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes: the upper bits go into the lead byte and the lower six into the next, so U+00E9
    // becomes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The entities md4c hands over verbatim; unknown ones stay as written.
std::string decode_entity(std::string_view e) {
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    // Drops the "&#" or "&#x" in front and the ';' behind: "&#65;" leaves "65" and "&#x41;" leaves
    // "41", both of which give "A".
    std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
    return utf8(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10));
  }
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\xC2\xA0"},
      {"&mdash;", "\xE2\x80\x94"}, {"&ndash;", "\xE2\x80\x93"}, {"&copy;", "\xC2\xA9"}, {"&deg;", "\xC2\xB0"}};
  for (auto& [name, text] : named)
    if (e == name) return std::string(text);
  return std::string(e);
}

// Holds the drawing state of one parse. Blocks and spans nest, so every indent, font or colour
// opened on entry has to be undone on the matching exit. The handlers return 0 because any other
// value makes md4c stop, which would leave such pairs open.
class Renderer {
 public:
  explicit Renderer(const Config& config) : config_(config) {}

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_P:
        // Inside a list the paragraph stays on the line of its bullet or number, so it must not
        // start a block there.
        if (lists_.empty()) start_block();
        break;
      case MD_BLOCK_H:
        start_block();
        // Remembered because leave_block() is not given the detail but must report the same level
        // when the heading ends.
        heading_level_ = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        format(FormatType::Heading, heading_level_, true);
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (lists_.empty()) start_block();
        finish_line();
        // A list from 3 stores 3; its items print "3. " and "4. " as the number is counted up.
        // Nested lists keep their own entries, so the outer count resumes afterwards.
        lists_.push_back(type == MD_BLOCK_OL ? static_cast<int>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start) : -1);
        ImGui::Indent();
        break;
      case MD_BLOCK_LI:
        finish_line();
        if (!lists_.empty() && lists_.back() >= 0) {
          std::string number = std::to_string(lists_.back()++) + ". ";
          ImGui::TextUnformatted(number.c_str());
        } else {
          format(FormatType::UnorderedList, 0, true);
          ImGui::Bullet();
          next_spacing_ = ImGui::GetStyle().ItemInnerSpacing.x;  // the item's text keeps clear of its bullet
        }
        // The marker counts as the start of the line, so the item's text is placed beside it.
        line_started_ = true;
        break;
      case MD_BLOCK_CODE:
        start_block();
        break;
      case MD_BLOCK_QUOTE:
        start_block();
        ImGui::Indent();
        break;
      case MD_BLOCK_HR:
        start_block();
        ImGui::Separator();
        break;
      default:
        break;
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_CODE:
        finish_line();
        // Space is owed to the next block after a paragraph or code block at top level, while list
        // items stay close together.
        gap_ = lists_.empty();
        break;
      case MD_BLOCK_H:
        finish_line();
        format(FormatType::Heading, heading_level_, false);
        gap_ = false;  // the heading's own end already left room
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        finish_line();
        ImGui::Unindent();
        // Popped before the test below, so that closing the outermost list leaves a gap and
        // closing an inner one does not.
        lists_.pop_back();
        gap_ = lists_.empty();
        break;
      case MD_BLOCK_LI:
        finish_line();
        // Mirrors the entry of an item: numbered items made no start call, so they get no end
        // call.
        if (lists_.empty() || lists_.back() < 0) format(FormatType::UnorderedList, 0, false);
        break;
      case MD_BLOCK_QUOTE:
        finish_line();
        ImGui::Unindent();
        gap_ = true;
        break;
      case MD_BLOCK_HR:
        gap_ = false;
        break;
      default:
        break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        format(FormatType::Emphasis, 1, true);
        break;
      case MD_SPAN_STRONG:
        format(FormatType::Emphasis, 2, true);
        break;
      case MD_SPAN_A: {
        auto* a = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // Copied, since the address is needed again in finish_link() after the link's text has
        // been drawn.
        link_.assign(a->href.text, a->href.size);
        link_text_.clear();
        link_hovered_ = link_clicked_ = false;
        ++link_depth_;
        format(FormatType::Link, 0, true);
        break;
      }
      case MD_SPAN_IMG:
        ++image_depth_;
        break;
      default:
        break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM:
        format(FormatType::Emphasis, 1, false);
        break;
      case MD_SPAN_STRONG:
        format(FormatType::Emphasis, 2, false);
        break;
      case MD_SPAN_A:
        // The end of the format comes before finish_link(), so the callback can still use the
        // rectangle of the last text item before a tooltip or click handler runs.
        format(FormatType::Link, 0, false, link_hovered_);
        --link_depth_;
        finish_link();
        break;
      case MD_SPAN_IMG:
        --image_depth_;
        break;
      default:
        break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, const char* text, size_t size) {
    if (image_depth_ > 0) return 0;  // images and their alt text are not shown
    switch (type) {
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        line_break();
        break;
      case MD_TEXT_NULLCHAR:
        draw("\xEF\xBF\xBD");
        break;
      case MD_TEXT_ENTITY:
        draw(decode_entity(std::string_view(text, size)));
        break;
      default: {
        // Code blocks carry their line ends inside the text.
        std::string_view rest(text, size);
        // For "a\n\nb" the first break ends the line of "a", the second finds no line started and
        // adds an empty one, and "b" is drawn after the loop.
        for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
          draw(rest.substr(0, nl));
          line_break();
        }
        draw(rest);
      }
    }
    return 0;
  }

 private:
  void format(FormatType type, int level, bool start, bool hovered = false) {
    if (!config_.format_callback) return;
    FormatInfo info;
    info.type = type;
    info.level = level;
    info.item_hovered = hovered;
    info.config = &config_;
    config_.format_callback(info, start);
  }

  // The next item goes below whatever this line holds.
  void finish_line() { line_started_ = false; }

  void line_break() {
    // ImGui moves to the next line after each item by itself, so NewLine() is needed just for a
    // line that holds nothing.
    if (!line_started_) ImGui::NewLine();  // an empty line
    line_started_ = false;
  }

  void start_block() {
    finish_line();
    // The gap is owed by the block before and is drawn when another block follows, so the text
    // does not end in blank space.
    if (gap_) ImGui::NewLine();
    gap_ = false;
  }

  // Word-wrapped text continuing the current line.
  void draw(std::string_view s) {
    // Collected before wrapping, so the callbacks get the link text whole, however many pieces it
    // is drawn in.
    if (link_depth_ > 0) link_text_ += s;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    while (b < e) {
      // Zero spacing joins neighbouring spans without a visible gap, as in a word that is partly
      // bold. After a bullet, next_spacing_ holds its distance once and is then reset.
      if (line_started_) ImGui::SameLine(0.0f, next_spacing_);
      next_spacing_ = 0.0f;
      float avail = ImGui::GetContentRegionAvail().x;
      ImFont* font = ImGui::GetFont();
      // The wrap function measures at the font's own size times this factor: text shown at 26 with
      // a font of size 13 gives 2.
      float scale = ImGui::GetFontSize() / font->FontSize;
      const char* end = avail > 0 ? font->CalcWordWrapPositionA(scale, b, e, avail) : b;
      if (end <= b) {
        if (line_started_) {  // nothing more fits here: continue on the next line
          line_started_ = false;
          // Cancels the SameLine() above. The next pass has line_started_ false and the full
          // width, so it either places text or reaches the forced cut below, and the loop cannot
          // hang.
          ImGui::NewLine();
          continue;
        }
        // A word wider than the whole line: cut it after one character.
        unsigned int c = 0;
        // Cuts after a whole UTF-8 character, and by at least one byte so that the loop advances.
        end = b + std::max(1, ImTextCharFromUtf8(&c, b, e));
      }
      ImGui::TextUnformatted(b, end);
      // Must directly follow the text, because ImGui's hover test refers to the last item drawn.
      note_link_item();
      b = end;
      if (b < e) {
        // Wrapped: the rest starts a new line without its leading blanks.
        while (b < e && (*b == ' ' || *b == '\t')) ++b;
        line_started_ = false;
      } else {
        line_started_ = true;
      }
    }
  }

  // Called for each wrapped piece, so hovering over any of them marks the whole link. The flags
  // are reset when the next link begins.
  void note_link_item() {
    if (link_depth_ == 0 || !ImGui::IsItemHovered()) return;
    link_hovered_ = true;
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) link_clicked_ = true;
  }

  void finish_link() {
    // The pointers refer to link_text_ and link_, which the next link overwrites; a callback that
    // keeps the data has to copy it.
    LinkCallbackData data;
    data.text = link_text_.data();
    data.text_length = static_cast<int>(link_text_.size());
    data.link = link_.data();
    data.link_length = static_cast<int>(link_.size());
    data.user_data = config_.user_data;
    if (link_hovered_) {
      if (config_.tooltip_callback) {
        config_.tooltip_callback({data, config_.link_icon});
      } else {
        ImGui::BeginTooltip();
        std::string head = std::string(config_.link_icon ? config_.link_icon : "") + " Open in browser";
        ImGui::TextUnformatted(head.c_str());
        ImGui::TextUnformatted(link_.c_str());
        ImGui::EndTooltip();
      }
    }
    // Runs after the tooltip. A click is recorded just for a hovered piece, so link_clicked_
    // implies link_hovered_.
    if (link_clicked_ && config_.link_callback) config_.link_callback(data);
  }

  // A reference, so the Config must outlive the Renderer; render() uses both within one call.
  const Config& config_;
  bool line_started_ = false;
  float next_spacing_ = 0.0f;  // before the next piece of text on this line
  bool gap_ = false;
  int heading_level_ = 1;
  std::vector<int> lists_;  // per open list: next number, or -1 for bullets
  int image_depth_ = 0;
  int link_depth_ = 0;
  std::string link_;
  std::string link_text_;
  bool link_hovered_ = false;
  bool link_clicked_ = false;
};

}  // namespace

// Each start call pushes what the matching end call pops, so the fonts in the Config must not
// change while a text is being drawn.
void default_format_callback(const FormatInfo& info, bool start) {
  const ImGuiStyle& style = ImGui::GetStyle();
  switch (info.type) {
    case FormatType::Heading: {
      // Levels below the last configured one use the last format, and the clamp keeps the index
      // inside the array.
      int level = std::clamp(info.level, 1, Config::heading_levels);
      const HeadingFormat& f = info.config->heading_formats[level - 1];
      if (start) {
        if (f.font) ImGui::PushFont(f.font);
        ImGui::NewLine();
      } else {
        if (f.separator) ImGui::Separator();
        // Comes before PopFont(), so that the space below the heading is measured in the heading's
        // font, like the space above it.
        ImGui::NewLine();
        if (f.font) ImGui::PopFont();
      }
      break;
    }
    case FormatType::Link:
      if (start) {
        ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_ButtonHovered]);
      } else {
        ImGui::PopStyleColor();
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        // Flattens the rectangle of the last drawn item to its bottom edge, which makes the
        // underline.
        min.y = max.y;
        ImU32 col = ImGui::GetColorU32(info.item_hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button);
        ImGui::GetWindowDrawList()->AddLine(min, max, col, 1.0f);
      }
      break;
    case FormatType::Emphasis:
      if (info.level == 1) {
        if (start)
          ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
        else
          ImGui::PopStyleColor();
      } else {
        // Strong text borrows the font of the last heading level. If that is null nothing is
        // pushed, and the end call, making the same test, pops nothing.
        ImFont* font = info.config->heading_formats[Config::heading_levels - 1].font;
        if (font) {
          if (start)
            ImGui::PushFont(font);
          else
            ImGui::PopFont();
        }
      }
      break;
    case FormatType::NormalText:
    case FormatType::UnorderedList:
      break;
  }
}

void render(std::string_view text, const Config& config) {
  Renderer r(config);
  MD_PARSER parser{};
  // Raw HTML is shown as text; nothing in our texts is meant as markup.
  parser.flags = MD_FLAG_NOHTML;
  // md4c takes plain function pointers, so the lambdas capture nothing and reach the Renderer
  // through the user pointer.
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_block(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void*, void* u) { return static_cast<Renderer*>(u)->leave_block(t); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_span(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return static_cast<Renderer*>(u)->leave_span(t); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<Renderer*>(u)->text(t, s, n);
  };
  // Parsing and drawing happen inside this call, so r can live on the stack; text must stay valid
  // until it returns.
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &r);
}

}  // namespace markdown
