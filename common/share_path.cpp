/*
 * Builds a path from the environment; SKYVANE_SHARE is read last, so it wins over HOME.
 */
#include "common/share_path.h"

#include <cstdlib>

std::filesystem::path default_share_path() {
  std::filesystem::path result;
  if (const char* home = std::getenv("HOME")) result = std::filesystem::path(home) / ".local/share/skyvane";
  if (const char* share = std::getenv("SKYVANE_SHARE")) result = std::filesystem::path(share);
  return result;
}
