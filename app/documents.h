#pragma once
// The documents and the image built into the executable.

#include <string_view>

std::string_view eula_markdown();
std::string_view usage_markdown();
std::string_view open_source_notices_markdown();
std::string_view window_icon_png();
