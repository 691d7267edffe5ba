/*
 * Checks download links and makes them fit to show in Markdown. The checks throw with the link
 * already escaped, so the message can be shown as it is.
 */
#include "server/engine/download_link.h"

#include "common/safe_name.h"

#include <fmt/format.h>

#include <stdexcept>

namespace {

// For messages: the link as Markdown-inert, single-line text.
std::string shown(std::string_view link) { return markdown_escape(link); }

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and count as
// control bytes.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

void check_download_link(std::string_view link) {
  constexpr std::string_view kScheme = "https://";
  bool https = link.size() > kScheme.size();
  for (size_t i = 0; https && i < kScheme.size(); ++i) {
    char c = link[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    https = c == kScheme[i];
  }
  if (!https) {
    throw std::runtime_error(fmt::format("Refusing to download {}: only https links can be downloaded", shown(link)));
  }
}

std::string link_file_name(const std::string& link) {
  const std::string_view whole(link);
  const size_t slash = whole.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  try {
    check_safe_file_name(name);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("Download link {} does not end in a usable file name. {}", shown(link), e.what()));
  }
  return std::string(name);
}

std::string markdown_escape(std::string_view text) {
  // Inline markup only: the text sits inside a sentence and holds no line
  // break, so block markers ('#', '-', '+', '.') cannot take effect.
  constexpr std::string_view kMarkup = "\\`*_[]<>()~";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_control(c)) {
      // A line feed becomes "%0A", which keeps the text on one line.
      out += fmt::format("%{:02X}", c);
    } else {
      if (kMarkup.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string markdown_link_target(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    // '%' is left alone, so a target that already holds "%20" is not encoded twice; "a (1)"
    // becomes "a%20%281%29".
    if (is_control(c) || c == ' ' || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string markdown_link(std::string_view text, std::string_view target) {
  return fmt::format("[{}]({})", markdown_escape(text), markdown_link_target(target));
}
