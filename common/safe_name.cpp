/*
 * Accepts a file name only if every character is on an allow-list, and reports a rejected one in
 * escaped form.
 */
#include "common/safe_name.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace {

// NAME_MAX on Linux file systems.
constexpr size_t kMaxNameLength = 255;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '+';
}

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that byte 0xe9 becomes \xe9 and not a negative number.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // A backslash becomes \x5c, so a literal "\x41" in the input cannot pass for an escaped
      // byte.
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

bool is_safe_file_name(std::string_view name) {
  // Dots are allowed characters, so "." and ".." need this test; '/' fails in is_name_char.
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

void check_safe_file_name(std::string_view name) {
  if (!is_safe_file_name(name)) {
    throw std::runtime_error(fmt::format(
        "Unsafe file name \"{}\": a file name must be 1 to {} characters of A-Z, a-z, 0-9, '.', '_', '+' or '-' and "
        "not \".\" or \"..\"",
        printable_text(name), kMaxNameLength));
  }
}
