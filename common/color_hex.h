#pragma once
// Colours as OpenCV keeps them: blue, green, red, alpha, each 0 to 255.

#include <opencv2/core/types.hpp>

#include <string>

// "#RRGGBB" or "#RRGGBBAA"; anything else gives opaque black.
cv::Scalar hex_to_color(const std::string& text);

// Leading hexadecimal digits of `text` as an int; 0 when there are none.
int hex_pair_to_int(const std::string& text);

// "#RRGGBBAA", upper-case, each channel truncated toward zero.
std::string color_to_hex(const cv::Scalar& color);
