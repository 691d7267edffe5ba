#pragma once

#include <filesystem>

// $HOME/.local/share/skyvane, or the empty path without HOME; a set
// SKYVANE_SHARE (even empty) replaces it. Creates nothing.
std::filesystem::path default_share_path();
