/*
 * Draws markdown into the current ImGui window by parsing the same text twice with md4c. The first
 * parse gathers the shown texts, from which the rest of each text's last word is worked out; the
 * second parse draws while it runs. Both passes have to skip the same texts, because a text finds
 * its word tail by running index alone. Blocks and spans change state such as indentation, gaps
 * and pushed styles, while text is cut into line-sized pieces by wrap_end and submitted as
 * ordinary ImGui items. Colours and fonts go through the format callback in matching start and end
 * calls.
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
  // Zero, surrogates and anything past the Unicode range are replaced. A number too large for
  // strtoul comes back as ULONG_MAX and ends up here as well.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 5 + 6 bits: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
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
  // The length test makes e[2] readable and keeps the subtraction below from going under zero.
  // "&#65;" takes 5 - 3 = 2 digits from index 2, "&#x41;" takes 6 - 4 = 2 from index 3; both give
  // "A".
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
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

// What a text callback shows; a line break as "\n".
std::string shown_text(MD_TEXTTYPE type, const char* text, size_t size) {
  switch (type) {
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: return "\n";
    // U+FFFD in UTF-8, the same character that utf8() gives for code point zero.
    case MD_TEXT_NULLCHAR: return "\xEF\xBF\xBD";
    case MD_TEXT_ENTITY: return decode_entity(std::string_view(text, size));
    default: return std::string(text, size);
  }
}

// A line break counts as blank here, so a word's tail ends at it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The shown texts of a document in order, images left out: a first pass, so
// that the drawing pass knows how each text's last word goes on.
class TextCollector {
 public:
  // One entry per text callback outside images, in callback order; Renderer::next_text_ counts
  // through the same sequence.
  std::vector<std::string> texts;

  // Per text: what the next texts add to its last word without a blank
  // between ("." after a link, the rest of a word after an entity).
  std::vector<std::string> word_tails() const {
    std::vector<std::string> tails(texts.size());
    // Runs from the back so that tails[i] is complete when tails[i - 1] needs it. For "link", ")",
    // ". Next" the second tail is "." and the first is ")" plus that, ").". The last text keeps an
    // empty tail, and with no texts or just one the loop does not run.
    for (size_t i = texts.size(); i-- > 1;) {
      const std::string& next = texts[i];
      const size_t run = std::find_if(next.begin(), next.end(), is_blank) - next.begin();
      tails[i - 1] = next.substr(0, run) + (run == next.size() ? tails[i] : std::string());
    }
    return tails;
  }

  // Counted rather than flagged, since an image's alt text can itself hold an image. Returning 0
  // tells md4c to carry on; any other value would stop the parse.
  int enter_span(MD_SPANTYPE type) {
    if (type == MD_SPAN_IMG) ++image_depth_;
    return 0;
  }
  int leave_span(MD_SPANTYPE type) {
    if (type == MD_SPAN_IMG) --image_depth_;
    return 0;
  }
  int text(MD_TEXTTYPE type, const char* text, size_t size) {
    // Must leave out exactly what Renderer::text leaves out, or every later tail would belong to
    // the wrong text.
    if (image_depth_ == 0) texts.push_back(shown_text(type, text, size));
    return 0;
  }

 private:
  int image_depth_ = 0;
};

// Draws as md4c reports blocks, spans and texts. Since ImGui puts each item on a new line unless
// told otherwise, line_started_ decides whether the next piece joins the current line, and gap_
// remembers that an empty line is due before the next block.
class Renderer {
 public:
  Renderer(const Config& config, std::vector<std::string> word_tails)
      : config_(config), word_tails_(std::move(word_tails)) {}

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_P:
        // Inside a list the paragraph has to stay on the line of its bullet or number; start_block
        // would clear line_started_ and push the text below it.
        if (lists_.empty()) start_block();
        break;
      case MD_BLOCK_H:
        start_block();
        // Remembered because leave_block gets no detail to read the level from.
        heading_level_ = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        format(FormatType::Heading, heading_level_, true);
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (lists_.empty()) start_block();
        // A nested list skips start_block, so the line of its parent item is closed here.
        finish_line();
        lists_.push_back(type == MD_BLOCK_OL ? static_cast<int>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start) : -1);
        ImGui::Indent();
        break;
      case MD_BLOCK_LI:
        finish_line();
        if (!lists_.empty() && lists_.back() >= 0) {
          // The list's entry is its running counter: a list that starts at 3 prints "3. " and
          // leaves 4 for the next item.
          std::string number = std::to_string(lists_.back()++) + ". ";
          ImGui::TextUnformatted(number.c_str());
        } else {
          // Comes before the bullet so that a callback's styling covers it as well.
          format(FormatType::UnorderedList, 0, true);
          ImGui::Bullet();
          next_spacing_ = ImGui::GetStyle().ItemInnerSpacing.x;  // the item's text keeps clear of its bullet
        }
        // The marker counts as content of the line, so the item's first text joins it through
        // SameLine.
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
        // Paragraphs and code within a list follow each other without an empty line.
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
        lists_.pop_back();
        // Tested after the pop, so only the end of the outermost list asks for a gap.
        gap_ = lists_.empty();
        break;
      case MD_BLOCK_LI:
        finish_line();
        // Nested lists are popped by now, so back() is this item's own list and the test pairs
        // with the one in enter_block.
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
        // Copied because the address is used later, when leave_span calls finish_link.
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
        // The link format ends before finish_link, otherwise the tooltip would be drawn in the
        // link's colour.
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
    tail_ = next_text_ < word_tails_.size() ? word_tails_[next_text_] : std::string();
    // Advances for every text outside images, even an empty one, to stay in step with
    // TextCollector.
    ++next_text_;
    // Code blocks carry their line ends inside the text.
    const std::string shown = shown_text(type, text, size);
    std::string_view rest(shown);
    // "a\nb" draws "a", breaks the line and leaves "b" for the final draw. Only that final piece
    // touches the next text, so only it is told to heed the tail. A text ending in a line break
    // leaves an empty rest, which draws nothing.
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      draw(rest.substr(0, nl), false);
      line_break();
    }
    draw(rest, true);
    return 0;
  }

 private:
  // The info lives only for the duration of the call. Without a callback the text is drawn
  // unstyled.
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
    // After drawn text, clearing the flag is enough, as ImGui moves down by itself. For "a\n\nb"
    // the first break only ends the line of "a"; the second finds nothing on the line and adds the
    // empty one.
    if (!line_started_) ImGui::NewLine();  // an empty line
    line_started_ = false;
  }

  void start_block() {
    finish_line();
    if (gap_) ImGui::NewLine();
    // Cleared at once so that blocks opening together, such as a quote and its first paragraph,
    // share one gap.
    gap_ = false;
  }

  // Word-wrapped text continuing the current line; `last` when the text's
  // last word may go on in the next text (tail_).
  void draw(std::string_view s, bool last) {
    // Collected before wrapping drops any blanks, so the callbacks get the text of the link whole.
    if (link_depth_ > 0) link_text_ += s;
    const auto skip_blanks = [&s] {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    ImFont* font = ImGui::GetFont();
    // Glyph advances are stored for the font's own size and have to be scaled to the size in use.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    const auto advance = [font, scale](unsigned int c) {
      return font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    };
    float tail = 0.0f;
    // After a trailing blank the next text begins a new word, so nothing has to be kept together.
    if (last && !s.empty() && !is_blank(s.back())) {
      for (const char* c = tail_.data(); c < tail_.data() + tail_.size();) {
        unsigned int cp = 0;
        const int bytes = ImTextCharFromUtf8(&cp, c, tail_.data() + tail_.size());
        c += bytes > 0 ? bytes : 1;
        tail += advance(cp);
      }
    }
    while (!s.empty()) {
      // Has to precede the width query below: only then is the room measured from the end of what
      // the line already holds. The spacing applies once, after a bullet; later pieces join
      // without space.
      if (line_started_) ImGui::SameLine(0.0f, next_spacing_);
      next_spacing_ = 0.0f;
      const std::size_t n = wrap_end(s, ImGui::GetContentRegionAvail().x, line_started_, advance, tail);
      // Zero is returned only while line_started_ is true. Clearing it makes the retry place at
      // least one character, so the loop always ends.
      if (n == 0) {
        // The next word does not fit after what the line holds: it starts the next line.
        line_started_ = false;
        ImGui::NewLine();
        skip_blanks();
        continue;
      }
      ImGui::TextUnformatted(s.data(), s.data() + n);
      note_link_item();
      s.remove_prefix(n);
      // If something is left the line is full, and the rest must not be joined to it.
      line_started_ = s.empty();
      // Wrapped: the rest starts a new line without its leading blanks.
      skip_blanks();
    }
  }

  // Runs after every piece, since a wrapped link consists of several items and hovering one of
  // them is enough. A click counts on release over the link.
  void note_link_item() {
    if (link_depth_ == 0 || !ImGui::IsItemHovered()) return;
    link_hovered_ = true;
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) link_clicked_ = true;
  }

  // The pointers refer to this object's strings and hold only during the callbacks; one that needs
  // them later has to copy them.
  void finish_link() {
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
    if (link_clicked_ && config_.link_callback) config_.link_callback(data);
  }

  // Held by reference, so the config must outlive the renderer; render() keeps both within one
  // call.
  const Config& config_;
  const std::vector<std::string> word_tails_;
  size_t next_text_ = 0;  // index of the next text in word_tails_
  std::string tail_;      // the current text's word tail
  // True while the line holds an item that the next text should join.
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

// Start and end push and pop ImGui's stacks, so each start needs its end, with the same type and
// level.
void default_format_callback(const FormatInfo& info, bool start) {
  const ImGuiStyle& style = ImGui::GetStyle();
  switch (info.type) {
    case FormatType::Heading: {
      // A level 5 heading is clamped to 3 and uses heading_formats[2].
      int level = std::clamp(info.level, 1, Config::heading_levels);
      const HeadingFormat& f = info.config->heading_formats[level - 1];
      if (start) {
        // Pushed before the NewLine here and popped after the one at the end, so both empty lines
        // are as high as the heading's font.
        if (f.font) ImGui::PushFont(f.font);
        ImGui::NewLine();
      } else {
        if (f.separator) ImGui::Separator();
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
        // Moving the top edge down to the bottom edge turns the item's rectangle into a horizontal
        // line.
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
        ImFont* font = info.config->heading_formats[Config::heading_levels - 1].font;
        // Start and end test the same font pointer, so without a font neither pushes nor pops.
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

std::size_t wrap_end(std::string_view text, float room, bool line_started,
                     const std::function<float(unsigned int)>& advance, float tail) {
  // A line break is not listed, as Renderer::text has already cut the text there.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // One character's width; `at` moves past it.
  const auto step = [&](const char*& at) {
    unsigned int c = 0;
    const int bytes = ImTextCharFromUtf8(&c, at, end);
    at += bytes > 0 ? bytes : 1;
    return advance(c);
  };
  // With characters 10 wide and room for 75, "one two three" places "one" (30) and " two" (70); "
  // three" would make 130, so the result is 7 bytes.
  float width = 0.0f;           // of the words placed so far and the blanks between them
  const char* placed = begin;   // after the last word placed
  const char* at = begin;
  while (at < end) {
    float blanks = 0.0f;
    while (at < end && blank(*at)) blanks += step(at);
    if (at == end) return text.size();  // trailing blanks take no room
    const char* const word = at;
    float word_width = 0.0f;
    while (at < end && !blank(*at)) word_width += step(at);
    // The word's tail in the next text goes with it, unless nothing would be
    // gained: on an empty line the word stays there anyway.
    const bool has_company = placed > begin || line_started;
    // The tail matters only for a word that touches the end of the text; a word followed by a
    // blank is complete.
    const float own_tail = at == end && has_company ? tail : 0.0f;
    if (width + blanks + word_width + own_tail > room) {
      // Zero when not even the first word was placed, which can only happen on a started line.
      if (has_company) return static_cast<std::size_t>(placed - begin);
      // A word wider than a whole line: cut it where it stops fitting.
      const char* cut = word;
      // Leading blanks are part of the returned piece, so their width counts too.
      float cut_width = blanks;
      while (cut < at) {
        const char* after = cut;
        const float w = step(after);
        // The first character is taken even if it does not fit, so the caller always moves on.
        // Going by whole characters keeps a UTF-8 sequence together.
        if (cut > word && cut_width + w > room) break;
        cut_width += w;
        cut = after;
      }
      return static_cast<std::size_t>(cut - begin);
    }
    width += blanks + word_width;
    placed = at;
  }
  return text.size();
}

void render(std::string_view text, const Config& config) {
  // Raw HTML is shown as text; nothing in our texts is meant as markup.
  TextCollector texts;
  // Value-initialised, which leaves abi_version at the 0 md4c expects and the unused pointers
  // null.
  MD_PARSER collect{};
  collect.flags = MD_FLAG_NOHTML;
  collect.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  collect.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  collect.enter_span = [](MD_SPANTYPE t, void*, void* u) { return static_cast<TextCollector*>(u)->enter_span(t); };
  collect.leave_span = [](MD_SPANTYPE t, void*, void* u) { return static_cast<TextCollector*>(u)->leave_span(t); };
  collect.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<TextCollector*>(u)->text(t, s, n);
  };
  // Runs to its end before any drawing, because a tail depends on texts that come later.
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &collect, &texts);

  Renderer r(config, texts.word_tails());
  MD_PARSER parser{};
  // The same flags as in the first pass; others could split the text differently and shift the
  // tails.
  parser.flags = MD_FLAG_NOHTML;
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_block(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void*, void* u) { return static_cast<Renderer*>(u)->leave_block(t); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_span(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return static_cast<Renderer*>(u)->leave_span(t); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<Renderer*>(u)->text(t, s, n);
  };
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &r);
}

}  // namespace markdown
