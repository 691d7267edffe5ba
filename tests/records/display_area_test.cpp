/*
 * Tests the state of a display area: its defaults, what a resize resets, the grey levels of the
 * time ramp and the independence of a clone. The images are cv::Mat objects, whose plain copies
 * share pixels, so the clone test looks at data pointers as well as values.
 */
#include "records/display_area.h"

#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

TEST(DisplayArea, StartsAsDescribed) {
  DisplayArea area(cv::Size(8, 4), cv::Size(1, 16));
  EXPECT_EQ(area.values.size(), cv::Size(8, 4));
  EXPECT_EQ(area.values.type(), CV_32FC1);
  EXPECT_EQ(area.image.size(), cv::Size(8, 4));
  EXPECT_EQ(area.image.type(), CV_8UC1);
  EXPECT_EQ(area.time_ramp.size(), cv::Size(1, 16));
  EXPECT_TRUE(area.overlay.empty());
  EXPECT_EQ(area.bounds, TagBounds());
  EXPECT_EQ(area.direction, 0);
  EXPECT_EQ(area.pending_request, -1);
  EXPECT_FALSE(area.filled);
  EXPECT_FALSE(area.show_overlay);
  EXPECT_FALSE(area.show_time_ramp);
  EXPECT_TRUE(area.show_image);
}

TEST(DisplayArea, ResizeClearsOverlayAndFilled) {
  DisplayArea area(cv::Size(2, 2), cv::Size(1, 1));
  // Set first, because the false after the resize would otherwise prove nothing.
  area.filled = true;
  area.resize(cv::Size(5, 3));
  EXPECT_EQ(area.values.size(), cv::Size(5, 3));
  EXPECT_EQ(area.image.size(), cv::Size(5, 3));
  ASSERT_EQ(area.overlay.size(), cv::Size(5, 3));
  EXPECT_EQ(area.overlay.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(area.overlay), 0);
  EXPECT_FALSE(area.filled);
}

TEST(DisplayArea, TimeRamp) {
  struct Case {
    const char* name;
    TimeDirection direction;
    cv::Size size;
    std::vector<int> levels; // per row (vertical time) or per column
    bool per_row;
  };
  // The levels are 255 times a fraction of the length, cut to whole numbers. For 4 rows, row 1
  // gives 255 * 3 / 4 = 191.25, so 191; for 4 columns, column 1 gives 63.75, so 63 and not 64.
  const Case cases[] = {
      {"vertical time axis, 4 rows", 0, cv::Size(3, 4), {255, 191, 127, 63}, true},
      {"horizontal time axis, 4 columns", 1, cv::Size(4, 2), {0, 63, 127, 191}, false},
      {"time descending keeps the vertical ramp", 2, cv::Size(1, 4), {255, 191, 127, 63}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 1x1, so fillTimeRamp has to give the ramp its new size itself.
    DisplayArea area(cv::Size(1, 1), cv::Size(1, 1));
    area.direction = c.direction;
    area.fillTimeRamp(c.size);
    ASSERT_EQ(area.time_ramp.size(), c.size);
    for (int r = 0; r < c.size.height; ++r) {
      for (int col = 0; col < c.size.width; ++col) {
        EXPECT_EQ(area.time_ramp.at<uint8_t>(r, col), c.levels[c.per_row ? r : col])
            << r << "," << col;
      }
    }
  }
}

TEST(DisplayArea, CloneIsDeep) {
  DisplayArea area(cv::Size(2, 2), cv::Size(1, 2));
  area.resize(cv::Size(2, 2)); // gives the overlay
  area.values.setTo(1.5f);
  area.image.setTo(7);
  area.time_ramp.setTo(9);
  area.bounds = TagBounds(1, 2, 3, 4, 5, 6);
  area.direction = 5;
  area.filled = true;
  area.show_overlay = true;
  area.show_image = false;
  area.pending_request = 3;
  area.fill_count = 8;

  const auto copy = area.clone();
  EXPECT_EQ(copy->bounds, area.bounds);
  EXPECT_EQ(copy->direction, 5);
  EXPECT_TRUE(copy->filled);
  EXPECT_TRUE(copy->show_overlay);
  EXPECT_FALSE(copy->show_image);
  // This and fill_count are not copied: 3 and 8 in the source become -1 and 0 in the clone.
  EXPECT_EQ(copy->pending_request, -1);
  EXPECT_EQ(copy->fill_count, 0u);
  EXPECT_EQ(copy->values.at<float>(1, 1), 1.5f);
  EXPECT_EQ(copy->time_ramp.at<uint8_t>(1, 0), 9);
  EXPECT_NE(copy->values.data, area.values.data);
  EXPECT_NE(copy->overlay.data, area.overlay.data);
  copy->values.setTo(0.0f);
  EXPECT_EQ(area.values.at<float>(0, 0), 1.5f);
}

} // namespace
