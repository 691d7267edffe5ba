#pragma once
// The window, the GUI contexts and fonts, and the small helpers every window
// of the application draws with. GUI thread only.

#include "platform/markdown/markdown.h"

#include <string>

struct GLFWwindow;
struct ImFont;
struct ImVec4;
namespace cv { class Mat; }

void glfw_error_callback(int error, const char* description);

namespace imgui_utils {

// kind "server" or "client"; nullptr when GLFW or the window cannot start.
// Throws "unknown app type: {}" for any other kind.
GLFWwindow* setup(const std::string& kind);
void shutdown(GLFWwindow* window);

// The Dear ImGui fonts loaded by setup (nullptr before).
struct Fonts {
  ImFont* text = nullptr;
  ImFont* h1 = nullptr;
  ImFont* h2 = nullptr;
  ImFont* h3 = nullptr;
};
const Fonts& fonts();

// Without a window: the configured fonts into the current context's atlas and
// the Markdown configuration. setup() calls it; headless tests call it too.
void load_fonts();

// '|', '/', '-', '\\' stepping every 0.05 s of Dear ImGui time.
char spinner_char();
char spinner_char_at(double seconds);

// Disabled-text label ("(?)" by default) whose tooltip shows after a short hover.
void help_marker(const char* tooltip, const char* label = nullptr);

// One line of text (in `colour` when given); when the column cuts it, hovering
// it shows the whole text as a tooltip.
void text_whole_on_hover(const std::string& text, const ImVec4* colour = nullptr);

// Moves the cursor so that `text` would be centred in the column; never left.
void text_centered(const std::string& text);

// Every Markdown text of the GUI is drawn with this configuration.
extern markdown::Config markdown_config;
void markdown_link_callback(const markdown::LinkCallbackData& data);
void markdown_format_callback(const markdown::FormatInfo& info, bool start);

// Offered for the viewer; nothing in this application calls them.
bool slider_time(const char* label, double* value, double min, double max, const char* format, int flags = 0);
bool slider_double(const char* label, double* value, double min, double max, const char* format, int flags = 0);

}  // namespace imgui_utils

// Uploads an 8-bit RGBA image as a 2-D texture; GUI thread only.
void mat_to_texture(const cv::Mat& image, unsigned int& texture);
