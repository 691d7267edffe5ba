#pragma once
// A small 2-D plot widget for Dear ImGui 1.86: two linear axes (one may run on
// a UTC time scale), shaded areas and lines, hover and mouse position in plot
// coordinates, and the usual mouse navigation:
//   left drag pans, right drag zooms to a box, the wheel zooms over the plot
//   (both axes) or over one axis' tick area (that axis only).
// Ctrl held when the left button goes down leaves the view alone, so callers
// can read a Ctrl+click as a pick. View limits live in the context between frames.
//
// Call order each frame:
//   if (plot::begin_plot(...)) { plot::setup_axes(...); items...; plot::end_plot(); }

#include <imgui.h>

#include <string>
#include <vector>

namespace plot {

struct Context;

// Creates a context and makes it current when none is.
Context* create_context();
// nullptr destroys the current one.
void destroy_context(Context* ctx = nullptr);
Context* current_context();
void set_current_context(Context* ctx);

struct Style {
  bool use_local_time = false;     // false: UTC
  bool use_iso8601 = false;        // dates as 2024-01-31 instead of 1/31/2024
  bool use_24_hour_clock = false;  // 13:05 instead of 1:05pm
};
Style& get_style();

enum PlotFlags_ {
  PlotFlags_None = 0,
  PlotFlags_NoTitle = 1 << 0,
  PlotFlags_NoLegend = 1 << 1,  // this widget draws no legend in any case
};

enum AxisFlags_ {
  AxisFlags_None = 0,
  AxisFlags_Invert = 1 << 10,   // values grow downwards (y) or leftwards (x)
  AxisFlags_AutoFit = 1 << 11,  // fit the axis to this frame's items
  AxisFlags_Time = 1 << 20,     // values are seconds since 1970; ticks show dates and times
};

struct Point {
  double x = 0;
  double y = 0;
};

struct Limits {
  double x_min = 0, x_max = 1;
  double y_min = 0, y_max = 1;
};

struct Tick {
  double value = 0;
  std::string label;
};

// size.x <= 0 takes the available width, size.y <= 0 a default height.
bool begin_plot(const char* title, const ImVec2& size = ImVec2(-1, 0), int flags = PlotFlags_None);
// Before any item. Labels may be empty.
void setup_axes(const char* x_label, const char* y_label, int x_flags = AxisFlags_None, int y_flags = AxisFlags_None);
// The view for a plot seen for the first time (or every frame with always).
void setup_axes_limits(const Limits& limits, bool always = false);

// Style of the next item only; alpha < 0 keeps the colour's own alpha.
void set_next_fill_style(const ImVec4& colour, float alpha = -1.0f);
void set_next_line_style(const ImVec4& colour, float weight = 1.0f);

// The area between ys1 and ys2 over the xs (count points each).
void plot_shaded(const char* label, const double* xs, const double* ys1, const double* ys2, int count);
// A polyline through count points.
void plot_line(const char* label, const double* xs, const double* ys, int count);

// Inside begin_plot/end_plot.
bool is_plot_hovered();
Point get_plot_mouse_pos();
Limits get_plot_limits();
ImVec2 plot_to_pixels(double x, double y);
// The data area in screen coordinates.
ImVec2 get_plot_pos();
ImVec2 get_plot_size();
void end_plot();

// Where a plot was drawn in the last frame it was seen, found by its title
// (the visible part): its data area on screen and its view. For tools and
// tests that click on plot coordinates.
struct LastFrame {
  ImVec2 area_min, area_max;
  Limits limits;
  bool x_inverted = false, y_inverted = false;
  ImVec2 to_pixels(double x, double y) const;
};
bool find_last_frame(const char* title, LastFrame& out);

// After an exception left a plot open: forgets it and restores the clipping
// it set, so the next frame starts clean.
void recover();

// Pure tick rules, shared by the widget and its tests.
std::vector<Tick> linear_ticks(double min, double max, int target_count);
std::vector<Tick> time_ticks(double min, double max, int target_count, const Style& style);

}  // namespace plot
