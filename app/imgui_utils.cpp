/*
 * Builds the window, its OpenGL context and the Dear ImGui state, takes them down again, and
 * offers small drawing helpers on top. setup must run first and on the thread that draws: it
 * records that thread, creates the contexts and then loads the fonts, which the markdown settings
 * and fonts() share from then on. shutdown undoes this in reverse and clears the font pointers.
 * mat_to_texture uploads images and refuses to run on a thread other than the recorded one.
 */
#include "app/imgui_utils.h"

#include "app/documents.h"
#include "app/url_opener.h"
#include "common/config.h"
#include "common/config_struct.h"
#include "common/loggers.h"
#include "platform/plot/plot.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

void glfw_error_callback(int error, const char* description) {
  std::printf("Glfw Error %d: %s\n", error, description);
}

namespace imgui_utils {
namespace {

// Set by setup. Until then it equals no running thread, so mat_to_texture throws.
std::thread::id gui_thread;
Fonts loaded_fonts;
// Dear ImGui keeps a pointer to the layout file name: it must outlive the context.
std::string layout_file_path;

// Latin-1 plus General Punctuation (dashes, quotes, ellipsis used in the panels' texts).
constexpr ImWchar text_ranges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};
// Pairs of first and last code point, ended by 0. Dear ImGui keeps the pointer until the font
// atlas is built, so these arrays must not be locals.
constexpr ImWchar icon_ranges[] = {0xE005, 0xF8FF, 0};
constexpr const char* icon_files[] = {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"};
constexpr double help_hover_delay_s = 0.15;

// Falls back to the default logger, so that a helper can still report when the named one cannot be
// had.
std::shared_ptr<spdlog::logger> log() {
  try {
    return named_logger("Server");
  } catch (const std::exception&) {
    return spdlog::default_logger();
  }
}

// Configured font names are resolved against the share directory.
fs::path share_file(const std::string& name) {
  fs::path p(name);
  return p.is_absolute() ? p : Config::share_path() / p;
}

// With an error code, a missing or unreadable path counts as no file instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string layout_file_for(const std::string& kind) {
  if (kind == "server") return (Config::share_path() / "engine_imgui_cfg.ini").string();
  if (kind == "client") return (Config::share_path() / "explorer_imgui_cfg.ini").string();
  throw std::runtime_error(fmt::format("unknown app type: {}", kind));
}

void set_window_icon(GLFWwindow* window) {
  std::string_view png = window_icon_png();
  // Wraps the built-in bytes without copying them. The cast only satisfies the constructor;
  // imdecode just reads.
  cv::Mat encoded(1, static_cast<int>(png.size()), CV_8UC1, const_cast<char*>(png.data()));
  cv::Mat image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
  if (image.empty() || image.type() != CV_8UC4) {
    log()->warn("The built-in window icon is not an RGBA image");
    return;
  }
  // OpenCV decodes to BGRA, while GLFW expects RGBA. GLFW copies the pixels during the call below,
  // so `image` may go out of scope afterwards.
  cv::cvtColor(image, image, cv::COLOR_BGRA2RGBA);
  GLFWimage icon{image.cols, image.rows, image.data};
  glfwSetWindowIcon(window, 1, &icon);
}

}  // namespace

markdown::Config markdown_config = [] {
  markdown::Config c;
  c.format_callback = markdown_format_callback;
  return c;
}();

const Fonts& fonts() { return loaded_fonts; }

void load_fonts() {
  auto settings = Config::config_struct();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  const float s = settings->imgui.font_size;

  fs::path text_font = share_file(settings->imgui.font);
  ImFont* text = nullptr;
  if (regular_file(text_font)) {
    text = io.Fonts->AddFontFromFileTTF(text_font.c_str(), s, nullptr, text_ranges);
  } else {
    log()->warn("font file not found: {}", text_font.string());
  }
  // The icons need a font to merge into.
  if (!text) text = io.Fonts->AddFontDefault();

  // Merge mode adds glyphs to the font added last. This must therefore stay between the text font
  // and the bold ones, or the icons would land in a heading font.
  ImFontConfig icons;
  icons.MergeMode = true;
  icons.PixelSnapH = true;
  icons.GlyphOffset = ImVec2(0, 2);
  icons.GlyphMinAdvanceX = 1.1f * s;
  for (const char* name : icon_files) {
    fs::path p = share_file(name);
    if (!regular_file(p)) {
      log()->warn("icon file not found: {}", p.string());
      continue;
    }
    io.Fonts->AddFontFromFileTTF(p.c_str(), 1.1f * s, &icons, icon_ranges);
  }

  fs::path bold = share_file(settings->imgui.font_bold);
  if (regular_file(bold)) {
    // At a font size of 20 the headings are 26, 24 and 22 pixels. They hold no icons, as those
    // were merged into the text font alone.
    loaded_fonts.h1 = io.Fonts->AddFontFromFileTTF(bold.c_str(), 1.3f * s, nullptr, text_ranges);
    loaded_fonts.h2 = io.Fonts->AddFontFromFileTTF(bold.c_str(), 1.2f * s, nullptr, text_ranges);
    loaded_fonts.h3 = io.Fonts->AddFontFromFileTTF(bold.c_str(), 1.1f * s, nullptr, text_ranges);
  } else {
    log()->warn("bold font path not found: {}", bold.string());
    loaded_fonts.h1 = io.Fonts->AddFontDefault();
    loaded_fonts.h2 = io.Fonts->AddFontDefault();
    loaded_fonts.h3 = io.Fonts->AddFontDefault();
  }
  loaded_fonts.text = text;

  // Filled in here because the heading formats hold font pointers, which exist only from this
  // point on.
  markdown_config.link_callback = markdown_link_callback;
  markdown_config.tooltip_callback = nullptr;
  markdown_config.image_callback = nullptr;
  markdown_config.link_icon = "\xef\x83\x81";  // U+F0C1 "link" of the icon font
  markdown_config.heading_formats[0] = {loaded_fonts.h1, true};
  markdown_config.heading_formats[1] = {loaded_fonts.h2, true};
  markdown_config.heading_formats[2] = {loaded_fonts.h3, true};
  markdown_config.user_data = nullptr;
  markdown_config.format_callback = markdown_format_callback;
}

GLFWwindow* setup(const std::string& kind) {
  gui_thread = std::this_thread::get_id();
  // Registered before glfwInit, so that a failure of the initialisation is reported too.
  glfwSetErrorCallback(glfw_error_callback);
  if (!glfwInit()) {
    log()->error("Failed to initialize glfw");
    return nullptr;
  }
  // Hints apply only to windows created after them. OpenGL 3.0 goes with the shader version 130
  // given to the renderer below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);

  auto settings = Config::config_struct();
  const auto& strings = *settings->strings;
  DisplaySize size;
  std::string title;
  if (kind == "client") {
    size = settings->client.imgui.display_size;
    title = strings.explorer_title;
  } else if (kind == "server") {
    size = settings->server.imgui.display_size;
    title = strings.engine_title;
  } else {
    // GLFW is already initialised here and must be ended before the exception leaves. An unknown
    // kind throws, whereas a failing GLFW or window gives a null pointer.
    glfwTerminate();
    throw std::runtime_error(fmt::format("unknown app type: {}", kind));
  }
  GLFWwindow* window = glfwCreateWindow(size.width, size.height, title.c_str(), nullptr, nullptr);
  if (!window) {
    log()->error("Failed to create window");
    glfwTerminate();
    return nullptr;
  }
  // The context must be current before the renderer starts and before a texture is made.
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  plot::create_context();

  std::error_code ec;
  // A failure is not fatal here: the error code is dropped and the start goes on.
  fs::create_directories(Config::share_path(), ec);
  layout_file_path = layout_file_for(kind);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = layout_file_path.c_str();
  // Dear ImGui 1.86 has no docking or platform windows: those settings are kept but change nothing.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.ConfigWindowsMoveFromTitleBarOnly = true;
  if (settings->imgui.enable_dark_mode)
    ImGui::StyleColorsDark();
  else
    ImGui::StyleColorsLight();

  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  load_fonts();
  set_window_icon(window);
  return window;
}

void shutdown(GLFWwindow* window) {
  // The renderer goes first, while the OpenGL context and the Dear ImGui context it uses still
  // exist; the window that owns the OpenGL context goes last.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  plot::destroy_context();
  ImGui::DestroyContext();
  // The fonts belonged to the destroyed context, so these pointers would dangle.
  loaded_fonts = Fonts{};
  if (window) glfwDestroyWindow(window);
  glfwTerminate();
}

char spinner_char_at(double seconds) {
  static constexpr char chars[] = {'|', '/', '-', '\\'};
  // A hair of slack so that 0.15 s is the fourth step despite binary fractions.
  auto step = static_cast<long long>(std::floor(seconds / 0.05 + 1e-9));
  // The remainder of a negative number is negative in C++: step -1 gives -1, and adding 4 brings
  // it to index 3. At 0.12 s the step is 2, which shows '-'.
  return chars[((step % 4) + 4) % 4];
}

char spinner_char() { return spinner_char_at(ImGui::GetTime()); }

void text_whole_on_hover(const std::string& text, const ImVec4* colour) {
  // Measured before drawing, because the text moves the cursor.
  const float room = ImGui::GetContentRegionAvail().x;
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  if (colour) ImGui::PopStyleColor();
  if (ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size()).x > room && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", text.c_str());
}

void help_marker(const char* tooltip, const char* label) {
  ImGui::TextDisabled("%s", label ? label : "(?)");
  // 1.86 has no delayed hover: the hover start is kept per marker in the window's storage.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The tooltip's own text is the key, so two markers in one window and ID scope need different
  // texts.
  ImGuiID id = ImGui::GetID(tooltip);
  if (!ImGui::IsItemHovered()) {
    // Leaving the marker resets the start, so the delay counts afresh. A hover that begins at
    // 10.00 shows nothing at 10.10 and the tooltip by 10.20.
    storage->SetFloat(id, -1.0f);
    return;
  }
  float since = storage->GetFloat(id, -1.0f);
  auto now = static_cast<float>(ImGui::GetTime());
  if (since < 0) storage->SetFloat(id, since = now);
  if (now - since < help_hover_delay_s) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
  ImGui::TextUnformatted(tooltip);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void text_centered(const std::string& text) {
  float width = ImGui::GetColumnWidth();  // the available width outside columns
  float x = ImGui::GetCursorPosX() + width * 0.5f - ImGui::CalcTextSize(text.c_str()).x * 0.5f - ImGui::GetScrollX() -
            ImGui::GetStyle().ItemSpacing.x;
  // Only ever moves right. With cursor 8, width 400, spacing 8 and no scrolling, a text of 100
  // starts at 150; one of 600 would start at -100 and stays at the cursor.
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
}

void markdown_link_callback(const markdown::LinkCallbackData& data) {
  if (data.is_image) return;
  open_url(std::string(data.link, static_cast<size_t>(data.link_length)));
}

void markdown_format_callback(const markdown::FormatInfo& info, bool start) {
  markdown::default_format_callback(info, start);
}

bool slider_time(const char* label, double* value, double min, double max, const char* format, int flags) {
  // Rounding down keeps the fraction positive before 1970 too: -0.25 becomes second -1 and .750.
  // The date is in UTC.
  auto whole = static_cast<std::time_t>(std::floor(*value));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char date[80];
  // On a result of 0 the buffer's content is undefined, so it is emptied.
  if (std::strftime(date, sizeof date, format, &tm) == 0) date[0] = '\0';
  // Room for 79 characters of date, a dot, three digits and the terminator.
  char text[84];
  int millis = static_cast<int>((*value - std::floor(*value)) * 1000);
  std::snprintf(text, sizeof text, "%s.%03d", date, millis);
  // The finished text goes in as the slider's number format, so the date is displayed in place of
  // the raw seconds.
  return ImGui::SliderScalar(label, ImGuiDataType_Double, value, &min, &max, text, flags);
}

bool slider_double(const char* label, double* value, double min, double max, const char* format, int flags) {
  return ImGui::SliderScalar(label, ImGuiDataType_Double, value, &min, &max, format, flags);
}

}  // namespace imgui_utils

void mat_to_texture(const cv::Mat& image, unsigned int& texture) {
  if (std::this_thread::get_id() != imgui_utils::gui_thread)
    throw std::runtime_error("mat_to_texture must be called from the main thread");
  // Checked before any GL call so a wrong image leaves the texture as it was.
  if (image.type() != CV_8UC4) throw std::runtime_error("image type must be CV_8UC4");
  // `texture` is both input and output: 0 means none yet, which glDeleteTextures ignores. The old
  // texture is gone afterwards, so the caller must use the name stored here.
  GLuint name = texture;
  glDeleteTextures(1, &name);
  glGenTextures(1, &name);
  texture = name;
  glBindTexture(GL_TEXTURE_2D, name);
  // Needed beyond looks: OpenGL's default filter expects mipmaps, and without them the texture
  // would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Row length 0 means rows of image.cols pixels back to back, so the image must be continuous.
  // Its channels are taken as RGBA without conversion.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.cols, image.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.data);
  glBindTexture(GL_TEXTURE_2D, 0);
}
