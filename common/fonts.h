#pragma once
// The fonts carried inside the executable and written into the share directory.

#include <array>
#include <cstddef>
#include <string_view>

struct BuiltinFont {
  std::string_view file_name;  // installed under this name, never another
  const unsigned char* data;
  std::size_t size;
};

// Regular and bold text fonts, then the solid, brands and regular icon fonts.
const std::array<BuiltinFont, 5>& builtin_fonts();
