/*
 * Converts between hex text, red first, and OpenCV scalars, blue first. hex_to_color reads each
 * pair through hex_pair_to_int, so a pair that starts with no hex digit counts as 0 instead of
 * rejecting the text.
 */
#include "common/color_hex.h"

#include <fmt/format.h>

#include <sstream>

cv::Scalar hex_to_color(const std::string& text) {
  if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) return {0, 0, 0, 255};
  double red = hex_pair_to_int(text.substr(1, 2));
  double green = hex_pair_to_int(text.substr(3, 2));
  double blue = hex_pair_to_int(text.substr(5, 2));
  double alpha = text.size() == 9 ? hex_pair_to_int(text.substr(7, 2)) : 255;
  // "#FF8000" gives {0, 128, 255, 255}.
  return {blue, green, red, alpha};
}

int hex_pair_to_int(const std::string& text) {
  std::istringstream in(text);
  int value = 0;
  in >> std::hex >> value;
  return in.fail() ? 0 : value;
}

std::string color_to_hex(const cv::Scalar& color) {
  return fmt::format("#{:02X}{:02X}{:02X}{:02X}", static_cast<int>(color[2]), static_cast<int>(color[1]),
                     static_cast<int>(color[0]), static_cast<int>(color[3]));
}
