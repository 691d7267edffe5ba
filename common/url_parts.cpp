/*
 * Splits URLs by hand, percent-encodes text and recognises loopback hosts. split_url cuts at
 * "://", then at the first '/' or '?', and divides the middle into host and port. An IPv6 host
 * keeps its brackets, which is the form is_loopback_host compares against.
 */
#include "common/url_parts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string UrlParts::host_header() const { return port.empty() ? host : host + ":" + port; }

bool split_url(const std::string& url, UrlParts& parts) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  // From here on a false return can leave parts partly filled, so use them only after true.
  parts = {};
  parts.scheme = lower(url.substr(0, sep));
  size_t authority = sep + 3;
  size_t path_start = url.find_first_of("/?", authority);
  std::string host_port = url.substr(authority, path_start == std::string::npos ? std::string::npos
                                                                                : path_start - authority);
  if (host_port.empty() || host_port.find('@') != std::string::npos) return false;
  if (host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string::npos) return false;
    parts.host = host_port.substr(0, close + 1);
    // Only ":port" may follow the bracket: "[::1]:80" gives host "[::1]" and port "80", while
    // "[::1]80" is refused.
    if (close + 1 < host_port.size()) {
      if (host_port[close + 1] != ':') return false;
      parts.port = host_port.substr(close + 2);
    }
  } else if (auto colon = host_port.rfind(':'); colon != std::string::npos) {
    parts.host = host_port.substr(0, colon);
    parts.port = host_port.substr(colon + 1);
  } else {
    parts.host = host_port;
  }
  if (parts.host.empty()) return false;
  if (!std::all_of(parts.port.begin(), parts.port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  std::string rest = path_start == std::string::npos ? "" : url.substr(path_start);
  auto q = rest.find('?');
  parts.path = rest.substr(0, q);
  if (q != std::string::npos) parts.query = rest.substr(q + 1);
  if (parts.path.empty()) parts.path.push_back('/');
  return true;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space, 0x20, becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool is_loopback_host(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  in_addr address{};
  return inet_pton(AF_INET, h.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}
