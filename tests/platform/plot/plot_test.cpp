/*
 * Tests the plot widget through mouse input in headless frames, and its tick generators by direct
 * calls. A frame call draws the same plot and returns the view it saw; a test turns plot
 * coordinates into pixels with that view, moves the mouse or presses a button, draws again and
 * compares the limits. The view lives in the plot context and carries over from frame to frame,
 * which is what makes drags and zooms visible. The tick tests need no context and compare whole
 * lists of labels.
 */
#include "platform/plot/plot.h"

#include "support/headless_gui.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A 600 x 400 plot over [0, 100] x [0, 100] with the given y flags; the test
// drives the mouse between frames and reads the view after each.
class PlotFrames : public ::testing::Test {
 protected:
  // gui is a member, so ImGui is up before this body runs and still up when the destructor removes
  // the plot context.
  PlotFrames() { plot::create_context(); }
  ~PlotFrames() override { plot::destroy_context(); }

  // Filled between begin_plot and end_plot; it keeps its defaults if begin_plot returns false.
  struct Seen {
    plot::Limits limits;
    ImVec2 pos, size;
    bool hovered = false;
    plot::Point mouse;
    ImVec2 pixel_of_60_60;
  };

  Seen frame(int y_flags = 0, int x_flags = 0, const std::function<void()>& items = {}) {
    Seen seen;
    gui.window_frame([&] {
      if (plot::begin_plot("GUPPI File Bounds", ImVec2(600, 400), plot::PlotFlags_NoLegend)) {
        plot::setup_axes("Frequency (MHz)", "Time (UTC)", x_flags, y_flags);
        // Passed again in each frame, yet the tests see pans and zooms survive, so these limits
        // only set the starting view.
        plot::setup_axes_limits({0, 100, 0, 100});
        if (items) items();
        seen.limits = plot::get_plot_limits();
        seen.pos = plot::get_plot_pos();
        seen.size = plot::get_plot_size();
        seen.hovered = plot::is_plot_hovered();
        seen.mouse = plot::get_plot_mouse_pos();
        seen.pixel_of_60_60 = plot::plot_to_pixels(60, 60);
        plot::end_plot();
      }
    });
    return seen;
  }

  // Pixel of a plot point under the view of the last frame.
  ImVec2 at(const Seen& s, double x, double y, bool y_inverted = false) {
    // Pixel y grows downwards, hence 1 - ty for a normal axis: with limits 0 to 100, y = 80 lands
    // a fifth of the height below the top edge.
    const auto& l = s.limits;
    float px = s.pos.x + static_cast<float>((x - l.x_min) / (l.x_max - l.x_min)) * s.size.x;
    double ty = (y - l.y_min) / (l.y_max - l.y_min);
    float py = s.pos.y + static_cast<float>(y_inverted ? ty : 1 - ty) * s.size.y;
    return ImVec2(px, py);
  }

  HeadlessGui gui;
};

TEST_F(PlotFrames, RightDragZoomsToTheBox) {
  Seen s = frame();
  // The drag runs from the top left corner of the box (20, 80) to the bottom right (60, 40), both
  // placed with the view of the first frame. The tolerance of half a unit allows for whole pixels:
  // in a plot of at most 600 x 400, one pixel is at least 1/6 unit in x and 1/4 in y.
  gui.mouse_to(at(s, 20, 80));
  gui.mouse_button(1, true);
  frame();
  gui.mouse_to(at(s, 60, 40));
  frame();
  gui.mouse_button(1, false);
  frame();
  Seen after = frame();
  EXPECT_NEAR(after.limits.x_min, 20, 0.5);
  EXPECT_NEAR(after.limits.x_max, 60, 0.5);
  EXPECT_NEAR(after.limits.y_min, 40, 0.5);
  EXPECT_NEAR(after.limits.y_max, 80, 0.5);
}

TEST_F(PlotFrames, WheelZoomsTheAxisUnderTheMouse) {
  struct Case {
    const char* where;
    bool x_changes, y_changes;
  } cases[] = {
      {"plot", true, true},
      {"x axis", true, false},
      {"y axis", false, true},
  };
  for (const auto& c : cases) {
    // A new context puts the view back to 0 to 100. Without it the zoom of one case would carry
    // into the next, which would then start from a range of 90.
    plot::destroy_context();
    plot::create_context();
    Seen s = frame();
    ImVec2 centre(s.pos.x + s.size.x / 2, s.pos.y + s.size.y / 2);
    ImVec2 p = centre;
    // Eight pixels outside the plot area, on the side where the axis has its labels.
    if (std::string(c.where) == "x axis") p.y = s.pos.y + s.size.y + 8;
    if (std::string(c.where) == "y axis") p.x = s.pos.x - 8;
    gui.mouse_to(p);
    frame();
    gui.wheel(1);
    frame();
    Seen after = frame();
    double x_range = after.limits.x_max - after.limits.x_min;
    double y_range = after.limits.y_max - after.limits.y_min;
    // One notch in shows 90 % of the range.
    EXPECT_NEAR(x_range, c.x_changes ? 90 : 100, 1e-6) << c.where;
    EXPECT_NEAR(y_range, c.y_changes ? 90 : 100, 1e-6) << c.where;
  }
}

TEST_F(PlotFrames, LeftDragPansAndCtrlClickPicksWithoutPanning) {
  Seen s = frame();
  gui.mouse_to(at(s, 50, 50));
  frame();
  gui.mouse_button(0, true);
  frame();
  gui.mouse_to(at(s, 40, 60));  // 10 left, 10 up in plot units
  frame();
  gui.mouse_button(0, false);
  frame();
  Seen panned = frame();
  // The content follows the mouse, so the limits move the other way: 10 units left raises x_min
  // from 0 to 10, and 10 units up lowers y_min from 0 to -10.
  EXPECT_NEAR(panned.limits.x_min, 10, 0.5);
  EXPECT_NEAR(panned.limits.y_min, -10, 0.5);

  gui.ctrl(true);
  // Has to use the panned view; with the first one the pixel would be off by the 10 units just
  // moved.
  gui.mouse_to(at(panned, 30, 20));
  frame();
  gui.mouse_button(0, true);
  Seen clicked = frame();
  gui.mouse_to(at(panned, 70, 70));  // dragging with Ctrl still does not pan
  frame();
  gui.mouse_button(0, false);
  gui.ctrl(false);
  Seen after = frame();
  EXPECT_TRUE(clicked.hovered);
  EXPECT_NEAR(clicked.mouse.x, 30, 0.5);
  EXPECT_NEAR(clicked.mouse.y, 20, 0.5);
  // The tolerance is tight because the view must not move at all; a pan would have shifted it by
  // 40 in x and 50 in y.
  EXPECT_NEAR(after.limits.x_min, panned.limits.x_min, 1e-9);
  EXPECT_NEAR(after.limits.y_min, panned.limits.y_min, 1e-9);
}

TEST_F(PlotFrames, InvertedAxisAndOneFrameAutoFit) {
  Seen s = frame(plot::AxisFlags_Invert);
  // y grows downwards: 60 sits below the middle.
  EXPECT_GT(s.pixel_of_60_60.y, s.pos.y + s.size.y / 2);

  auto items = [] {
    double xs[] = {1000, 1500};
    double lo[] = {200, 200}, hi[] = {300, 300};
    plot::set_next_fill_style(ImVec4(1, 0, 0, 1), 0.5f);
    plot::plot_shaded("shaded", xs, lo, hi, 2);
  };
  // Fits for one frame only. The next frame is drawn without the flag, so the limits read there
  // show that the fit persists. The data spans 1000 to 1500 and 200 to 300, and the checks allow a
  // margin of under a tenth of the span: 50 in x, 10 in y.
  frame(plot::AxisFlags_AutoFit, plot::AxisFlags_AutoFit, items);
  Seen fitted = frame(0, 0, items);
  EXPECT_LT(fitted.limits.x_min, 1000);
  EXPECT_GT(fitted.limits.x_min, 950);
  EXPECT_GT(fitted.limits.x_max, 1500);
  EXPECT_LT(fitted.limits.y_max, 310);
  // Without the flag the view stays where the user leaves it.
  Seen kept = frame(0, 0, items);
  EXPECT_DOUBLE_EQ(kept.limits.x_min, fitted.limits.x_min);
}

TEST_F(PlotFrames, TheLastFrameMapsPlotPointsToThePixelsUsed) {
  Seen s = frame(plot::AxisFlags_Invert);
  plot::LastFrame last;
  ASSERT_TRUE(plot::find_last_frame("GUPPI File Bounds", last));
  // Maps after the frame has ended, outside begin_plot and end_plot, and has to honour the
  // inverted y axis as plot_to_pixels did inside.
  ImVec2 p = last.to_pixels(60, 60);
  EXPECT_NEAR(p.x, s.pixel_of_60_60.x, 0.01);
  EXPECT_NEAR(p.y, s.pixel_of_60_60.y, 0.01);
  EXPECT_FALSE(plot::find_last_frame("no such plot", last));
}

// In these cases the step equals the range divided by the target: 3600 s / 6 gives 10 minutes, 3
// days / 3 gives one day. Ticks sit on whole multiples of the step, so the three days from 10:00
// start at the next midnight, 2024-01-06. Below a day, just the first label carries the date.
TEST(PlotTicks, UtcLabelsOfAKnownRange) {
  plot::Style iso;
  iso.use_iso8601 = true;
  iso.use_24_hour_clock = true;
  const double t0 = 1704448800;  // 2024-01-05T10:00:00Z (date -u -d @1704448800)
  struct Case {
    double min, max;
    int target;
    plot::Style style;
    std::vector<std::string> labels;
  } cases[] = {
      {t0, t0 + 3600, 6, iso,
       {"2024-01-05 10:00", "10:10", "10:20", "10:30", "10:40", "10:50", "11:00"}},
      {t0 + 50400, t0 + 57600, 2, iso, {"2024-01-06 00:00", "01:00", "02:00"}},  // 00:00 of the next day
      {t0, t0 + 3 * 86400, 3, iso, {"2024-01-06", "2024-01-07", "2024-01-08"}},
      {t0, t0 + 30, 3, iso, {"2024-01-05 10:00:00", "10:00:10", "10:00:20", "10:00:30"}},
      {t0 + 3600 * 3, t0 + 3600 * 3 + 1800, 1, plot::Style{}, {"1/5/2024 1:00pm", "1:30pm"}},
      // Steps of 50 ms far from zero: no label falls a millisecond short.
      {t0 + 0.96, t0 + 1.11, 3, iso, {"2024-01-05 10:00:01.000", "10:00:01.050", "10:00:01.100"}},
  };
  for (const auto& c : cases) {
    // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so a time such as .050 may be held
    // slightly low; cutting off instead of rounding would then print .049.
    auto ticks = plot::time_ticks(c.min, c.max, c.target, c.style);
    std::vector<std::string> labels;
    for (auto& t : ticks) labels.push_back(t.label);
    EXPECT_EQ(labels, c.labels) << "range " << c.min << " .. " << c.max;
  }
}

TEST(PlotTicks, LinearStepsAreOneTwoOrFive) {
  // The raw step, range / target, is rounded up to 1, 2 or 5 times a power of ten: 1 / 4 = 0.25
  // becomes 0.5, while 100 / 5 = 20 stays. The decimals follow the step, so 1420 is written
  // "1420.0" beside "1419.5".
  struct Case {
    double min, max;
    int target;
    std::vector<std::string> labels;
  } cases[] = {
      {0, 100, 5, {"0", "20", "40", "60", "80", "100"}},
      {1419.5, 1420.5, 4, {"1419.5", "1420.0", "1420.5"}},
      {1419.5, 1420.5, 10, {"1419.5", "1419.6", "1419.7", "1419.8", "1419.9", "1420.0", "1420.1", "1420.2",
                            "1420.3", "1420.4", "1420.5"}},
      {-1, 1, 2, {"-1", "0", "1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    for (auto& t : plot::linear_ticks(c.min, c.max, c.target)) labels.push_back(t.label);
    EXPECT_EQ(labels, c.labels) << c.min << " .. " << c.max;
  }
  // An empty range yields no ticks, not even one at 5.
  EXPECT_TRUE(plot::linear_ticks(5, 5, 4).empty());
}

}  // namespace
