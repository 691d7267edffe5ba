#include "server/engine/download_link.h"

#include "common/safe_name.h"
#include "common/url_parts.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace {

// For messages: the link as Markdown-inert, single-line text.
std::string shown(std::string_view link) { return markdown_escape(link); }

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and count as
// control bytes.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

} // namespace

void check_download_link(std::string_view link) {
  if (!is_utf8(link)) {
    throw std::runtime_error(
        fmt::format("Refusing to download {}: the link is not valid UTF-8", printable_text(link)));
  }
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
  // libcurl ends the authority at '/', '?' or '#'; an '@' before that is user information.
  const std::string_view authority = link.substr(kScheme.size(), link.find_first_of("/?#", kScheme.size()) - kScheme.size());
  if (authority.find('@') != std::string_view::npos) {
    throw std::runtime_error(
        fmt::format("Refusing to download {}: a link must not carry user information", shown(link)));
  }
  UrlParts parts;
  if (!split_url(std::string(link), parts)) {
    throw std::runtime_error(fmt::format("Refusing to download {}: the link has no usable host", shown(link)));
  }
}

bool on_archive_host(const std::string& link, const std::string& suffix) {
  UrlParts parts;
  if (suffix.empty() || !split_url(link, parts)) return false;
  const std::string host = lower(parts.host);
  const std::string tail = lower(suffix);
  return host.size() >= tail.size() && host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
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

std::string link_sentence(std::string_view before, std::string_view text, std::string_view target,
                          std::string_view after) {
  if (target.empty()) return {};
  return fmt::format("{}{}{}", before, markdown_link(text, target), after);
}
