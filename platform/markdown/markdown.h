#pragma once
// Markdown for Dear ImGui, parsed with md4c and drawn as wrapped ImGui text:
// headings 1-3 (deeper ones look like 3), emphasis, strong, links, lists
// (nested by their leading spaces), code as plain text, rules. Text is always
// drawn unformatted, so '%' is safe. Images are skipped. A line break in the
// source is a line break on screen, as the application's texts expect.
// Formatting goes through a callback so the application decides colours and fonts.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace markdown {

struct Config;

struct LinkCallbackData {
  const char* text = nullptr;  // the link's visible text
  int text_length = 0;
  const char* link = nullptr;  // the URL, not NUL-terminated
  int link_length = 0;
  void* user_data = nullptr;
  bool is_image = false;
};

struct TooltipCallbackData {
  LinkCallbackData link_data;
  const char* link_icon = "";
};

enum class FormatType { NormalText, Heading, UnorderedList, Link, Emphasis };

struct FormatInfo {
  FormatType type = FormatType::NormalText;
  int32_t level = 0;  // heading level 1-3; emphasis 1 (single) or 2 (double)
  bool item_hovered = false;
  const Config* config = nullptr;
};

struct HeadingFormat {
  ImFont* font = nullptr;  // nullptr: the current font
  bool separator = true;
};

using LinkCallback = void (*)(const LinkCallbackData& data);
using TooltipCallback = void (*)(const TooltipCallbackData& data);
using ImageCallback = void (*)(const LinkCallbackData& data);  // never called: images are skipped
using FormatCallback = void (*)(const FormatInfo& info, bool start);

// The standard formatting: heading fonts and separators, link colour and
// underline, emphasis as disabled-text colour, strong in the level-3 font.
void default_format_callback(const FormatInfo& info, bool start);

struct Config {
  static constexpr int heading_levels = 3;
  LinkCallback link_callback = nullptr;      // called once when a click on a link is released
  TooltipCallback tooltip_callback = nullptr;  // nullptr: a tooltip with the icon and the URL
  ImageCallback image_callback = nullptr;
  const char* link_icon = "";
  HeadingFormat heading_formats[heading_levels];
  void* user_data = nullptr;
  FormatCallback format_callback = default_format_callback;
};

void render(std::string_view text, const Config& config);

// How many bytes of `text` go on the current line, which has `room` left:
// whole words only, as many as fit (blanks after the last one ride along).
// None when the first word does not fit on a line that already holds text
// (it starts the next line); on an empty line a word wider than the line is
// cut where it stops fitting, after one character at least. `advance` is a
// character's width; `tail` the width of what the next text adds to the last
// word without a blank between (a full stop after a link), which must fit too.
std::size_t wrap_end(std::string_view text, float room, bool line_started,
                     const std::function<float(unsigned int)>& advance, float tail = 0.0f);

}  // namespace markdown
