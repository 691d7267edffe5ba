#pragma once
// The image buffers of a spectrogram region being shown or marked; a tag
// takes its thumbnails, bounds and orientation from one.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <opencv2/core/mat.hpp>

#include "common/prec_time.h"

class DisplayArea {
 public:
  // values (float) and image (8-bit) at `size`, time_ramp (8-bit) at
  // `ramp_size`, contents undefined; overlay empty.
  DisplayArea(cv::Size size, cv::Size ramp_size);
  DisplayArea(const DisplayArea&) = delete;
  DisplayArea& operator=(const DisplayArea&) = delete;

  // Reallocates values, image and overlay at `size`; the overlay is cleared
  // and the area is no longer filled.
  void resize(cv::Size size);
  // Reallocates time_ramp at `size`: with a vertical time axis each row i of
  // R is int((R - i) / R * 255) (255 on top), otherwise each column i of C is
  // int(i / C * 255) (0 on the left), computed in single precision.
  void fillTimeRamp(cv::Size size);
  // Deep copies of the four images with the same bounds, direction, filled
  // flag and display flags; the request, wait state and counter start afresh.
  std::shared_ptr<DisplayArea> clone() const;

  cv::Mat values;    // CV_32FC1
  cv::Mat image;     // CV_8UC1
  cv::Mat time_ramp; // CV_8UC1
  cv::Mat overlay;   // CV_8UC1
  TagBounds bounds;
  TimeDirection direction = 0;

  int32_t pending_request = -1; // none
  bool filled = false;          // the buffers hold the current region
  // Whoever fills the area signals here; nothing in the records waits on it.
  std::mutex fill_mutex;
  std::condition_variable fill_cv;
  uint64_t fill_count = 0;
  bool show_overlay = false;
  bool show_time_ramp = false;
  bool show_image = true;
};
