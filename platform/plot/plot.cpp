/*
 * Draws interactive line and area plots into the current ImGui window, one plot at a time between
 * begin_plot and end_plot. begin_plot reserves the frame and finds the view kept from earlier
 * frames, and the setup calls may then adjust the axes. The first drawing or query call runs
 * lock_setup, which lays out the data area, applies the mouse to the view and draws grid and
 * labels. Items then map data to pixels through the axis ranges and widen the extents, from which
 * end_plot fits the auto-fit axes. The state sits in one global context, which has to be created
 * before plotting.
 */
#include "platform/plot/plot.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_map>

namespace plot {
namespace {

// Raised to the power of the wheel movement: three notches give 0.729 of the range, one notch back
// gives 1 / 0.9, about 1.11.
constexpr double zoom_per_wheel_step = 0.9;  // range factor per wheel notch towards the view
constexpr float min_box_pixels = 4.0f;       // thinner boxes keep that axis' range
constexpr float tick_length = 5.0f;
constexpr float label_gap = 4.0f;

// Inversion is a flag and not a swapped range, so min is the lower value either way and the
// transforms turn the direction round. The default range 0 to 1 also marks a view that nobody has
// set yet, see setup_axes_limits.
struct Axis {
  double min = 0;
  double max = 1;
  int flags = 0;
  std::string label;
  bool time() const { return flags & AxisFlags_Time; }
  bool inverted() const { return flags & AxisFlags_Invert; }
};

// Per plot, kept between frames: the view and the drag in progress.
struct PlotState {
  bool seen = false;
  // The visible part of the title, by which find_last_frame searches.
  std::string title;
  // The data area as of the last end_plot.
  ImRect last_area;
  Axis x, y;
  // Kept between frames because a drag lasts from press to release, over many frames.
  enum class Drag { None, Pan, Box } drag = Drag::None;
  ImVec2 drag_start;
  // The view at the press; panning is worked out from it each frame instead of adding up small
  // steps.
  Limits drag_start_limits;
};

// Applies to the next item only; each item resets it after drawing.
struct NextStyle {
  bool fill_set = false;
  ImVec4 fill;
  bool line_set = false;
  ImVec4 line;
  float weight = 1.0f;
};

// Starts inside out, from +infinity to -infinity, so the first finite value sets both ends. If
// none arrives, max stays below min, which end_plot takes as nothing to fit. The initialisers
// build on x_min, so it has to stay the first member.
struct Extents {
  double x_min = std::numeric_limits<double>::infinity(), x_max = -x_min;
  double y_min = x_min, y_max = -x_min;
  void add(double x, double y) {
    // Each axis is tested by itself: a point with a NaN y still widens the x extent.
    if (std::isfinite(x)) x_min = std::min(x_min, x), x_max = std::max(x_max, x);
    if (std::isfinite(y)) y_min = std::min(y_min, y), y_max = std::max(y_max, y);
  }
};

}  // namespace

struct Context {
  // References to the elements of an unordered_map survive rehashing, so current may point at one
  // while the map grows.
  std::unordered_map<ImGuiID, PlotState> plots;
  Style style;
  // The plot between begin_plot and end_plot.
  PlotState* current = nullptr;
  ImGuiID id = 0;
  int flags = 0;
  std::string title;
  ImRect frame, area;
  bool hovered = false;
  // Set once lock_setup has run for this plot; from then on the setup calls are no longer allowed.
  bool set_up = false;
  Extents extents;
  ImDrawList* clipped = nullptr;  // the draw list holding the data area's clip rect
  NextStyle next;
  int item_count = 0;
};

namespace {

Context* g_context = nullptr;

Context& ctx() {
  assert(g_context && "plot::create_context() first");
  return *g_context;
}

// ---- transforms --------------------------------------------------------

float to_pixel_x(const Context& c, double x) {
  const Axis& a = c.current->x;
  // With a range of 10 to 20 and an area 200 pixels wide from 100, x = 12 gives t = 0.2 and pixel
  // 140, or 260 when inverted. Values outside the range land outside the area and are left to the
  // clip rect.
  double t = (x - a.min) / (a.max - a.min);
  if (a.inverted()) t = 1 - t;
  return static_cast<float>(c.area.Min.x + t * c.area.GetWidth());
}

float to_pixel_y(const Context& c, double y) {
  const Axis& a = c.current->y;
  double t = (y - a.min) / (a.max - a.min);
  if (!a.inverted()) t = 1 - t;  // screen y grows downwards
  return static_cast<float>(c.area.Min.y + t * c.area.GetHeight());
}

double from_pixel_x(const Context& c, float px) {
  const Axis& a = c.current->x;
  // The reverse of to_pixel_x. A pixel beyond the area gives a value beyond the range, as t is not
  // clamped.
  double t = (px - c.area.Min.x) / std::max(1.0f, c.area.GetWidth());
  if (a.inverted()) t = 1 - t;
  return a.min + t * (a.max - a.min);
}

double from_pixel_y(const Context& c, float py) {
  const Axis& a = c.current->y;
  double t = (py - c.area.Min.y) / std::max(1.0f, c.area.GetHeight());
  if (!a.inverted()) t = 1 - t;
  return a.min + t * (a.max - a.min);
}

Limits limits_of(const PlotState& s) { return {s.x.min, s.x.max, s.y.min, s.y.max}; }

// A range never collapses: zero width would make every transform divide by zero.
void set_range(Axis& a, double lo, double hi) {
  // A NaN or infinite limit leaves the axis as it was.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return;
  // Callers may pass the ends in either order, as a box dragged from right to left does.
  if (lo > hi) std::swap(lo, hi);
  // Far from zero (times in seconds since 1970) a range must stay well above
  // the doubles' resolution; a single point gets one unit around it.
  const double min_width = std::max({1.0, std::abs(lo), std::abs(hi)}) * 1e-12;
  // Around 1.7e9 seconds the smallest width is 0.0017; a narrower range is widened to that about
  // its middle. Equal ends take the other branch, so a single value 5 becomes 4.5 to 5.5.
  if (hi - lo < min_width) {
    const double half = hi == lo ? 0.5 : min_width * 0.5;
    const double mid = lo + (hi - lo) * 0.5;
    lo = mid - half;
    hi = mid + half;
  }
  a.min = lo;
  a.max = hi;
}

// Scales both distances from the centre alike, so the value there keeps its place on screen: 0 to
// 10 zoomed by 0.9 about 2 becomes 0.2 to 9.2, with 2 still a fifth of the way along.
void zoom_axis(Axis& a, double centre, double factor) {
  set_range(a, centre - (centre - a.min) * factor, centre + (a.max - centre) * factor);
}

// ---- ticks ---------------------------------------------------------------

double nice_step(double range, int target) {
  // Rounds the raw spacing up to 1, 2, 5 or 10 times a power of ten. A range of 10 with target 4
  // gives raw 2.5, magnitude 1 and step 5. Rounding up keeps the ticks from crowding.
  double raw = range / std::max(1, target);
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * mag) return m * mag;
  // Reached only if rounding in the logarithm leaves raw a little above ten magnitudes.
  return 10 * mag;
}

std::string format_number(double v, double step) {
  // As many decimals as the step needs: 0.05 has a logarithm of about -1.3, floored to -2, so two;
  // a step of 5 needs none. The small addend stops a power of ten whose logarithm falls a hair
  // short from gaining a decimal.
  int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  if (std::abs(v) < step * 1e-6) v = 0;  // no "-0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", std::min(decimals, 12), v);
  return buf;
}

std::tm broken_down(double seconds, bool local) {
  // Floored and not truncated, so that -0.5 belongs to second -1, before the epoch, instead of
  // second 0.
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (local)
    localtime_r(&t, &tm);
  else
    gmtime_r(&t, &tm);
  return tm;
}

std::string format_date(const std::tm& tm, const Style& style) {
  char buf[32];
  // The other form is month, day, year without leading zeros; tm counts months from 0 and years
  // from 1900.
  if (style.use_iso8601)
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  else
    std::snprintf(buf, sizeof buf, "%d/%d/%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

std::string format_clock(const std::tm& tm, double seconds, double step, const Style& style) {
  char buf[48];
  bool with_seconds = step < 60;
  int hour = tm.tm_hour;
  const char* suffix = "";
  if (!style.use_24_hour_clock) {
    suffix = hour < 12 ? "am" : "pm";
    // Hours 0 and 12 both show as 12, told apart by the suffix: 0 is 12am, 12 is 12pm and 13 is
    // 1pm.
    hour = hour % 12 == 0 ? 12 : hour % 12;
  }
  if (with_seconds)
    std::snprintf(buf, sizeof buf, style.use_24_hour_clock ? "%02d:%02d:%02d" : "%d:%02d:%02d", hour, tm.tm_min, tm.tm_sec);
  else
    std::snprintf(buf, sizeof buf, style.use_24_hour_clock ? "%02d:%02d" : "%d:%02d", hour, tm.tm_min);
  std::string out = buf;
  // The remainder by 1000 keeps three digits when .9996 rounds up to 1000. time_ticks passes a
  // time already rounded to the millisecond, so the seconds in tm have moved on as well.
  if (step < 1) {
    // Ticks are multiples of the step: round to the millisecond instead of truncating.
    long long millis = std::llround((seconds - std::floor(seconds)) * 1000) % 1000;
    std::snprintf(buf, sizeof buf, ".%03lld", millis);
    out += buf;
  }
  return out + suffix;
}

}  // namespace

std::vector<Tick> linear_ticks(double min, double max, int target_count) {
  std::vector<Tick> ticks;
  // Written as a negation so that NaN limits fail the test too. An empty or reversed range gives
  // no ticks.
  if (!(max > min) || !std::isfinite(min) || !std::isfinite(max)) return ticks;
  double step = nice_step(max - min, target_count);
  // Begins at the first multiple of the step inside the range: 0.3 to 2.1 with target 4 has step
  // 0.5 and ticks 0.5, 1.0, 1.5 and 2.0. The small allowance keeps a tick on the upper limit that
  // summing has pushed slightly past it.
  for (double v = std::ceil(min / step) * step; v <= max + step * 1e-9; v += step)
    ticks.push_back({v, format_number(v, step)});
  return ticks;
}

std::vector<Tick> time_ticks(double min, double max, int target_count, const Style& style) {
  std::vector<Tick> ticks;
  if (!(max > min) || !std::isfinite(min) || !std::isfinite(max)) return ticks;
  // Must stay in ascending order, since the first step that is large enough is taken.
  static constexpr double steps[] = {
      0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5,          // sub-second
      1, 2, 5, 10, 15, 30,                                           // seconds
      60, 120, 300, 600, 900, 1800,                                  // minutes
      3600, 7200, 10800, 21600, 43200,                               // hours
      86400, 2 * 86400, 7 * 86400, 14 * 86400, 30 * 86400, 91 * 86400, 365 * 86400};
  // One hour with a target of 5 gives 720 seconds per tick, and so the 900 second step.
  double raw = (max - min) / std::max(1, target_count);
  double step = steps[std::size(steps) - 1];
  for (double s : steps)
    if (raw <= s) {
      step = s;
      break;
    }
  // Beyond the table the step becomes a whole number of its last entry: a raw spacing of 800 days
  // gives 3 * 365 days.
  if (raw > step) step = std::ceil(raw / step) * step;
  // Day-sized steps start at midnight of the chosen time zone.
  double origin = 0;
  // tm_gmtoff is the zone's offset in seconds east of UTC. An hour east the origin is -3600, which
  // puts day ticks at 23:00 UTC, midnight there.
  if (step >= 86400 && style.use_local_time) origin = -static_cast<double>(broken_down(min, true).tm_gmtoff);
  // No day of the year is -1, so the first clock label always gets its date.
  int last_day = -1, last_year = -1;
  for (double v = std::ceil((min - origin) / step) * step + origin; v <= max + step * 1e-9; v += step) {
    // Sub-second ticks are read at the millisecond, so 0.9999999 shows as the next second.
    const double shown = step < 1 ? std::round(v * 1000) / 1000 : v;
    std::tm tm = broken_down(shown, style.use_local_time);
    std::string label;
    if (step >= 86400) {
      label = format_date(tm, style);
    } else {
      label = format_clock(tm, shown, step, style);
      // The date appears on the first tick and wherever the day changes.
      if (tm.tm_yday != last_day || tm.tm_year != last_year) label = format_date(tm, style) + " " + label;
    }
    last_day = tm.tm_yday;
    last_year = tm.tm_year;
    ticks.push_back({v, std::move(label)});
  }
  return ticks;
}

Context* create_context() {
  auto* c = new Context;
  // Only the first context becomes current by itself; a further one has to be chosen with
  // set_current_context.
  if (!g_context) g_context = c;
  return c;
}

void destroy_context(Context* c) {
  // Null stands for the current context. Once that one is gone ctx() asserts until another is set.
  if (!c) c = g_context;
  if (c == g_context) g_context = nullptr;
  delete c;
}

Context* current_context() { return g_context; }
void set_current_context(Context* c) { g_context = c; }
Style& get_style() { return ctx().style; }

namespace {

std::vector<Tick> ticks_for(const Axis& a, float pixels, const Style& style, bool vertical) {
  // Allows about 110 pixels for a label side by side and 60 for stacked ones, so 550 pixels across
  // aim at 5 ticks. At least two are asked for, however small the plot.
  int target = std::max(2, static_cast<int>(pixels / (vertical ? 60.0f : 110.0f)));
  return a.time() ? time_ticks(a.min, a.max, target, style) : linear_ticks(a.min, a.max, target);
}

// Vertical text reading bottom to top, drawn glyph by glyph from the font atlas.
void add_text_vertical(ImDrawList* dl, ImVec2 pos, ImU32 col, const char* text) {
  // pos is the lower end of the text's left edge, where the first glyph starts; each glyph then
  // moves it up.
  ImFont* font = ImGui::GetFont();
  float scale = ImGui::GetFontSize() / font->FontSize;
  const char* s = text;
  const char* end = text + std::strlen(text);
  while (s < end) {
    unsigned int c = 0;
    s += ImTextCharFromUtf8(&c, s, end);
    if (c == 0) break;
    const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(c));
    if (!g) continue;
    // Rotated 90 degrees counter-clockwise: glyph x runs up the screen, glyph y runs right.
    ImVec2 p0(pos.x + g->Y0 * scale, pos.y - g->X0 * scale);
    ImVec2 p1(pos.x + g->Y0 * scale, pos.y - g->X1 * scale);
    ImVec2 p2(pos.x + g->Y1 * scale, pos.y - g->X1 * scale);
    ImVec2 p3(pos.x + g->Y1 * scale, pos.y - g->X0 * scale);
    if (g->Visible) {
      // Room for one quad, two triangles of 6 indices on 4 vertices, which must be reserved before
      // it is written. The corners go round from the glyph's top left, and the texture coordinates
      // follow the same order.
      dl->PrimReserve(6, 4);
      dl->PrimQuadUV(p0, p1, p2, p3, ImVec2(g->U0, g->V0), ImVec2(g->U1, g->V0), ImVec2(g->U1, g->V1),
                     ImVec2(g->U0, g->V1), col);
    }
    // Also done for invisible glyphs, so that a space still takes its width.
    pos.y -= g->AdvanceX * scale;
  }
}

// Lays the plot out (the y tick labels decide the left margin), handles input
// and draws the frame, grid and ticks. Runs once, before the first item.
void lock_setup() {
  Context& c = ctx();
  // Items, queries and end_plot all call this, and whichever comes first does the work, so input
  // is applied once per frame.
  if (c.set_up) return;
  c.set_up = true;
  PlotState& s = *c.current;
  ImGuiStyle& st = ImGui::GetStyle();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float line = ImGui::GetTextLineHeight();

  // Margins from a first guess of the area, good enough for the label widths.
  float top = c.frame.Min.y + st.FramePadding.y;
  if (!(c.flags & PlotFlags_NoTitle) && !c.title.empty()) top += line + label_gap;
  float bottom = c.frame.Max.y - st.FramePadding.y - line - tick_length - label_gap;
  if (!s.x.label.empty()) bottom -= line + label_gap;
  // Measured with the view before this frame's input. If a zoom makes the labels wider, the margin
  // follows on the next frame.
  auto y_ticks = ticks_for(s.y, bottom - top, c.style, true);
  float y_tick_width = 0;
  for (auto& t : y_ticks) y_tick_width = std::max(y_tick_width, ImGui::CalcTextSize(t.label.c_str()).x);
  float left = c.frame.Min.x + st.FramePadding.x + y_tick_width + tick_length + label_gap;
  if (!s.y.label.empty()) left += line + label_gap;
  // Labels are centred on their ticks, so the last one can reach past the area by half its width;
  // half a clock label is set aside for it.
  float right = c.frame.Max.x - st.FramePadding.x - ImGui::CalcTextSize("00:00").x * 0.5f;
  // At least one pixel each way, even when the margins use up the whole frame.
  c.area = ImRect(ImVec2(left, top), ImVec2(std::max(left + 1, right), std::max(top + 1, bottom)));

  // Input: the frame is one item; a drag makes it the active item so the
  // window does not scroll or move underneath.
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  c.hovered = ImGui::ItemHoverable(c.frame, c.id);
  bool in_area = c.hovered && c.area.Contains(io.MousePos);
  // The strips below and to the left of the data area, where the wheel zooms that one axis only.
  ImRect x_axis_area(ImVec2(c.area.Min.x, c.area.Max.y), ImVec2(c.area.Max.x, c.frame.Max.y));
  ImRect y_axis_area(ImVec2(c.frame.Min.x, c.area.Min.y), ImVec2(c.area.Min.x, c.area.Max.y));

  if (c.hovered && io.MouseWheel != 0) {
    double factor = std::pow(zoom_per_wheel_step, io.MouseWheel);
    bool over_x = x_axis_area.Contains(io.MousePos), over_y = y_axis_area.Contains(io.MousePos);
    // The value under the cursor is the centre, so it stays under the cursor while zooming. The
    // area was set above, which from_pixel_x relies on.
    if (in_area || over_x) zoom_axis(s.x, from_pixel_x(c, io.MousePos.x), factor);
    if (in_area || over_y) zoom_axis(s.y, from_pixel_y(c, io.MousePos.y), factor);
    if (in_area || over_x || over_y) io.MouseWheel = 0;  // the window must not scroll as well
  }
  // A drag has to start inside the area but may leave it afterwards, since the branches below do
  // not test the position again.
  if (s.drag == PlotState::Drag::None && in_area) {
    // A left press with Ctrl held does not start panning.
    if (io.MouseClicked[0] && !io.KeyCtrl) s.drag = PlotState::Drag::Pan;
    else if (io.MouseClicked[1]) s.drag = PlotState::Drag::Box;
    if (s.drag != PlotState::Drag::None) {
      s.drag_start = io.MousePos;
      s.drag_start_limits = limits_of(s);
      ImGui::SetActiveID(c.id, window);
      ImGui::FocusWindow(window);
    }
  }
  if (s.drag == PlotState::Drag::Pan) {
    // Shift by the mouse travel since the press, in the units of the view at the press.
    const Limits& l0 = s.drag_start_limits;
    // With an area 400 pixels wide showing 10 units, dragging 200 pixels right gives dx = 5, and
    // the view moves 5 units down the axis so that the data follows the mouse.
    double dx = (io.MousePos.x - s.drag_start.x) / std::max(1.0f, c.area.GetWidth()) * (l0.x_max - l0.x_min);
    double dy = (io.MousePos.y - s.drag_start.y) / std::max(1.0f, c.area.GetHeight()) * (l0.y_max - l0.y_min);
    if (s.x.inverted()) dx = -dx;
    if (s.y.inverted()) dy = -dy;
    s.x.min = l0.x_min - dx, s.x.max = l0.x_max - dx;
    // Added where x subtracts, because screen y grows downwards.
    s.y.min = l0.y_min + dy, s.y.max = l0.y_max + dy;
    // Checked after the shift, so the movement of the release frame still counts.
    if (!io.MouseDown[0]) {
      s.drag = PlotState::Drag::None;
      if (ImGui::GetActiveID() == c.id) ImGui::ClearActiveID();
    }
  } else if (s.drag == PlotState::Drag::Box && !io.MouseDown[1]) {
    // The box takes effect on release; until then end_plot only draws it.
    ImVec2 a = s.drag_start, b = io.MousePos;
    // Each axis decides for itself, so a wide, flat box zooms x and leaves y alone. The corners
    // are clamped because the mouse may have left the area.
    if (std::abs(b.x - a.x) >= min_box_pixels)
      set_range(s.x, from_pixel_x(c, std::clamp(a.x, c.area.Min.x, c.area.Max.x)),
                from_pixel_x(c, std::clamp(b.x, c.area.Min.x, c.area.Max.x)));
    if (std::abs(b.y - a.y) >= min_box_pixels)
      set_range(s.y, from_pixel_y(c, std::clamp(a.y, c.area.Min.y, c.area.Max.y)),
                from_pixel_y(c, std::clamp(b.y, c.area.Min.y, c.area.Max.y)));
    s.drag = PlotState::Drag::None;
    if (ImGui::GetActiveID() == c.id) ImGui::ClearActiveID();
  }

  // Frame, grid, ticks and labels with the view after this frame's input.
  ImU32 text_col = ImGui::GetColorU32(ImGuiCol_Text);
  ImU32 grid_col = ImGui::GetColorU32(ImGuiCol_Text, 0.18f);
  dl->AddRectFilled(c.area.Min, c.area.Max, ImGui::GetColorU32(ImGuiCol_FrameBg));
  if (!(c.flags & PlotFlags_NoTitle) && !c.title.empty()) {
    ImVec2 ts = ImGui::CalcTextSize(c.title.c_str());
    dl->AddText(ImVec2(c.area.GetCenter().x - ts.x * 0.5f, c.frame.Min.y + st.FramePadding.y), text_col, c.title.c_str());
  }
  for (auto& t : ticks_for(s.x, c.area.GetWidth(), c.style, false)) {
    float px = to_pixel_x(c, t.value);
    dl->AddLine(ImVec2(px, c.area.Min.y), ImVec2(px, c.area.Max.y), grid_col);
    dl->AddLine(ImVec2(px, c.area.Max.y), ImVec2(px, c.area.Max.y + tick_length), text_col);
    ImVec2 ts = ImGui::CalcTextSize(t.label.c_str());
    dl->AddText(ImVec2(px - ts.x * 0.5f, c.area.Max.y + tick_length + label_gap * 0.5f), text_col, t.label.c_str());
  }
  // Worked out again, as the wheel or a drag may have changed the range since the margin was
  // measured.
  y_ticks = ticks_for(s.y, c.area.GetHeight(), c.style, true);
  for (auto& t : y_ticks) {
    float py = to_pixel_y(c, t.value);
    dl->AddLine(ImVec2(c.area.Min.x, py), ImVec2(c.area.Max.x, py), grid_col);
    dl->AddLine(ImVec2(c.area.Min.x - tick_length, py), ImVec2(c.area.Min.x, py), text_col);
    ImVec2 ts = ImGui::CalcTextSize(t.label.c_str());
    dl->AddText(ImVec2(c.area.Min.x - tick_length - label_gap - ts.x, py - ts.y * 0.5f), text_col, t.label.c_str());
  }
  if (!s.x.label.empty()) {
    ImVec2 ts = ImGui::CalcTextSize(s.x.label.c_str());
    dl->AddText(ImVec2(c.area.GetCenter().x - ts.x * 0.5f, c.frame.Max.y - st.FramePadding.y - line), text_col,
                s.x.label.c_str());
  }
  if (!s.y.label.empty()) {
    float width = ImGui::CalcTextSize(s.y.label.c_str()).x;
    // The text runs upwards, so it starts half its length below the centre.
    add_text_vertical(dl, ImVec2(c.frame.Min.x + st.FramePadding.x, c.area.GetCenter().y + width * 0.5f), text_col,
                      s.y.label.c_str());
  }
  // Pushed last, since title, ticks and labels lie outside the area. It stays in force for the
  // items until end_plot or recover pops it.
  dl->PushClipRect(c.area.Min, c.area.Max, true);
  c.clipped = dl;
}

// Without a colour set for this kind of item, fills and lines both take ImGui's plot line colour.
ImU32 next_colour(bool fill) {
  Context& c = ctx();
  ImVec4 col;
  if (fill && c.next.fill_set)
    col = c.next.fill;
  else if (!fill && c.next.line_set)
    col = c.next.line;
  else
    col = ImGui::GetStyleColorVec4(ImGuiCol_PlotLines);
  return ImGui::ColorConvertFloat4ToU32(col);
}

}  // namespace

bool begin_plot(const char* title, const ImVec2& size, int flags) {
  Context& c = ctx();
  assert(!c.current && "plot::begin_plot without end_plot");
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // On either false return no plot is open, so end_plot must not be called.
  if (window->SkipItems) return false;
  // The ID comes from the whole title, while the shown part stops at "##"; plots can thus look
  // alike and still keep separate views.
  c.id = window->GetID(title);
  c.flags = flags;
  const char* shown_end = ImGui::FindRenderedTextEnd(title);
  c.title.assign(title, shown_end);
  ImVec2 sz = ImGui::CalcItemSize(size, 400.0f, 300.0f);
  ImVec2 pos = window->DC.CursorPos;
  c.frame = ImRect(pos, ImVec2(pos.x + sz.x, pos.y + sz.y));
  // Takes up the space in the layout before the visibility test, so a plot scrolled out of sight
  // still holds its place.
  ImGui::ItemSize(c.frame);
  if (!ImGui::ItemAdd(c.frame, c.id)) return false;
  PlotState& s = c.plots[c.id];
  if (!s.seen) {
    s.seen = true;
    s.x = Axis{};
    s.y = Axis{};
  }
  s.title = c.title;
  c.current = &s;
  // What belongs to a single frame is reset here; view and drag stay in the PlotState.
  c.set_up = false;
  c.extents = Extents{};
  c.next = NextStyle{};
  c.item_count = 0;
  c.hovered = false;
  return true;
}

void setup_axes(const char* x_label, const char* y_label, int x_flags, int y_flags) {
  Context& c = ctx();
  assert(c.current && !c.set_up && "plot::setup_axes belongs right after begin_plot");
  c.current->x.label = x_label ? x_label : "";
  c.current->y.label = y_label ? y_label : "";
  // Replaced on each call, so the flags have to be passed every frame to stay in force.
  c.current->x.flags = x_flags;
  c.current->y.flags = y_flags;
}

void setup_axes_limits(const Limits& l, bool always) {
  Context& c = ctx();
  assert(c.current && !c.set_up);
  // A first sight has drag None and the default range; `always` overrides the user's view.
  static const Axis fresh{};
  // Compared exactly with the default range: the limits apply while the view is still 0 to 1, and
  // after that the user's zoom and pan are kept.
  bool untouched = c.current->x.min == fresh.min && c.current->x.max == fresh.max && c.current->y.min == fresh.min &&
                   c.current->y.max == fresh.max;
  if (always || untouched) {
    set_range(c.current->x, l.x_min, l.x_max);
    set_range(c.current->y, l.y_min, l.y_max);
  }
}

void set_next_fill_style(const ImVec4& colour, float alpha) {
  Context& c = ctx();
  c.next.fill_set = true;
  c.next.fill = colour;
  // A negative alpha keeps the colour's own.
  if (alpha >= 0) c.next.fill.w = alpha;
}

void set_next_line_style(const ImVec4& colour, float weight) {
  Context& c = ctx();
  c.next.line_set = true;
  c.next.line = colour;
  c.next.weight = weight;
}

void plot_shaded(const char* /*label*/, const double* xs, const double* ys1, const double* ys2, int count) {
  Context& c = ctx();
  // Comes before the transforms below, which need the final area and view.
  lock_setup();
  ImU32 col = next_colour(true);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Points outside the view count as well, otherwise auto-fit could never grow to reach them. A
  // single point draws nothing but still counts.
  for (int i = 0; i < count; ++i) {
    c.extents.add(xs[i], ys1[i]);
    c.extents.add(xs[i], ys2[i]);
  }
  for (int i = 0; i + 1 < count; ++i) {
    // Goes along the first curve and back along the second, so the corners follow the outline.
    ImVec2 quad[4] = {
        {to_pixel_x(c, xs[i]), to_pixel_y(c, ys1[i])},
        {to_pixel_x(c, xs[i + 1]), to_pixel_y(c, ys1[i + 1])},
        {to_pixel_x(c, xs[i + 1]), to_pixel_y(c, ys2[i + 1])},
        {to_pixel_x(c, xs[i]), to_pixel_y(c, ys2[i])},
    };
    dl->AddConvexPolyFilled(quad, 4, col);
  }
  c.next = NextStyle{};
  ++c.item_count;
}

void plot_line(const char* /*label*/, const double* xs, const double* ys, int count) {
  Context& c = ctx();
  lock_setup();
  ImU32 col = next_colour(false);
  // The weight is used only together with a line colour, as set_next_line_style sets both.
  float weight = c.next.line_set ? c.next.weight : 1.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (int i = 0; i < count; ++i) c.extents.add(xs[i], ys[i]);
  for (int i = 0; i + 1 < count; ++i)
    dl->AddLine(ImVec2(to_pixel_x(c, xs[i]), to_pixel_y(c, ys[i])),
                ImVec2(to_pixel_x(c, xs[i + 1]), to_pixel_y(c, ys[i + 1])), col, weight);
  c.next = NextStyle{};
  ++c.item_count;
}

bool is_plot_hovered() {
  Context& c = ctx();
  lock_setup();
  // hovered covers the whole frame; the second test leaves out the margins and labels.
  return c.hovered && c.area.Contains(ImGui::GetIO().MousePos);
}

Point get_plot_mouse_pos() {
  Context& c = ctx();
  lock_setup();
  ImVec2 m = ImGui::GetIO().MousePos;
  return {from_pixel_x(c, m.x), from_pixel_y(c, m.y)};
}

Limits get_plot_limits() {
  Context& c = ctx();
  lock_setup();
  // The view after this frame's wheel and drag, the one the items are drawn with.
  return limits_of(*c.current);
}

ImVec2 LastFrame::to_pixels(double x, double y) const {
  // The same mapping as to_pixel_x and to_pixel_y, but from the stored copy, so it works with no
  // plot open.
  double tx = (x - limits.x_min) / (limits.x_max - limits.x_min);
  double ty = (y - limits.y_min) / (limits.y_max - limits.y_min);
  if (x_inverted) tx = 1 - tx;
  if (!y_inverted) ty = 1 - ty;
  return ImVec2(static_cast<float>(area_min.x + tx * (area_max.x - area_min.x)),
                static_cast<float>(area_min.y + ty * (area_max.y - area_min.y)));
}

bool find_last_frame(const char* title, LastFrame& out) {
  if (!g_context) return false;
  for (const auto& [id, s] : g_context->plots) {
    // Goes by the visible title. The map has no order, so if several plots share a title, which
    // one is found is not defined.
    if (s.title != title) continue;
    out.area_min = s.last_area.Min;
    out.area_max = s.last_area.Max;
    out.limits = limits_of(s);
    out.x_inverted = s.x.inverted();
    out.y_inverted = s.y.inverted();
    return true;
  }
  return false;
}

void recover() {
  if (!g_context) return;
  Context& c = *g_context;
  // Popped from the draw list that received it, as another window may be current by now.
  if (c.clipped) c.clipped->PopClipRect();
  c.clipped = nullptr;
  // Ends a drag in progress and closes the plot, so that the next begin_plot passes its assertion.
  if (c.current) c.current->drag = PlotState::Drag::None;
  c.current = nullptr;
  c.set_up = false;
}

ImVec2 plot_to_pixels(double x, double y) {
  Context& c = ctx();
  lock_setup();
  return ImVec2(to_pixel_x(c, x), to_pixel_y(c, y));
}

ImVec2 get_plot_pos() {
  lock_setup();
  return ctx().area.Min;
}

ImVec2 get_plot_size() {
  lock_setup();
  return ctx().area.GetSize();
}

void end_plot() {
  Context& c = ctx();
  assert(c.current && "plot::end_plot without begin_plot");
  // Gives a plot without items its frame, grid and input too.
  lock_setup();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Popped first so that the border along the area's edge is not cut off; the selection box is
  // therefore clipped by hand.
  dl->PopClipRect();
  c.clipped = nullptr;
  PlotState& s = *c.current;
  if (s.drag == PlotState::Drag::Box) {
    ImVec2 a = s.drag_start, b = ImGui::GetIO().MousePos;
    ImRect box(ImMin(a, b), ImMax(a, b));
    box.ClipWith(c.area);
    dl->AddRectFilled(box.Min, box.Max, ImGui::GetColorU32(ImGuiCol_TextSelectedBg));
    dl->AddRect(box.Min, box.Max, ImGui::GetColorU32(ImGuiCol_Text, 0.6f));
  }
  dl->AddRect(c.area.Min, c.area.Max, ImGui::GetColorU32(ImGuiCol_Border));
  // Auto-fit takes effect from the next frame, on what was drawn in this one.
  const Extents& e = c.extents;
  auto fit = [](Axis& a, double lo, double hi) {
    // The second test is the one that catches extents no point was added to.
    if (!(a.flags & AxisFlags_AutoFit) || !(hi >= lo)) return;
    // Five percent at each end: 0 to 10 becomes -0.5 to 10.5. With equal ends the padding is zero
    // and set_range supplies the width.
    double pad = (hi - lo) * 0.05;
    set_range(a, lo - pad, hi + pad);
  };
  s.last_area = c.area;
  fit(s.x, e.x_min, e.x_max);
  fit(s.y, e.y_min, e.y_max);
  // Closes the plot; begin_plot asserts that none is open.
  c.current = nullptr;
  c.set_up = false;
}

}  // namespace plot
