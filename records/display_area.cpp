/*
 * Allocates, fills and copies the image buffers of one spectrogram region. Sizing leaves values
 * and image for someone else to fill, while fillTimeRamp draws a gradient along the axis that
 * `direction` selects, so `direction` must be set before it is called.
 */
#include "records/display_area.h"

DisplayArea::DisplayArea(cv::Size size, cv::Size ramp_size)
    : values(size, CV_32FC1), image(size, CV_8UC1), time_ramp(ramp_size, CV_8UC1) {}

void DisplayArea::resize(cv::Size size) {
  // create keeps the present buffer when size and type already match, so old pixels can survive in
  // values and image; only the overlay is reset.
  values.create(size, CV_32FC1);
  image.create(size, CV_8UC1);
  overlay.create(size, CV_8UC1);
  overlay.setTo(0);
  filled = false;
}

void DisplayArea::fillTimeRamp(cv::Size size) {
  time_ramp.create(size, CV_8UC1);
  if (time_direction_is_vertical(direction)) {
    const float rows = static_cast<float>(time_ramp.rows);
    for (int i = 0; i < time_ramp.rows; ++i) {
      // Four rows get 255, 191, 127 and 63: the fraction is cut off and the last row stays above
      // 0. Four columns in the other branch get 0, 63, 127 and 191.
      const float level = (rows - static_cast<float>(i)) / rows * 255.0f;
      time_ramp.row(i).setTo(static_cast<int>(level));
    }
  } else {
    const float cols = static_cast<float>(time_ramp.cols);
    for (int i = 0; i < time_ramp.cols; ++i) {
      const float level = static_cast<float>(i) / cols * 255.0f;
      time_ramp.col(i).setTo(static_cast<int>(level));
    }
  }
}

std::shared_ptr<DisplayArea> DisplayArea::clone() const {
  auto copy = std::make_shared<DisplayArea>(values.size(), time_ramp.size());
  // Plain Mat assignment would share pixels with the source; clone gives the copy its own.
  copy->values = values.clone();
  copy->image = image.clone();
  copy->time_ramp = time_ramp.clone();
  copy->overlay = overlay.clone();
  copy->bounds = bounds;
  copy->direction = direction;
  copy->filled = filled;
  copy->show_overlay = show_overlay;
  copy->show_time_ramp = show_time_ramp;
  copy->show_image = show_image;
  return copy;
}
