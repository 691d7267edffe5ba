#pragma once
// The parts of an absolute URL, as the cloud clients and deployment settings read them.

#include <string>
#include <string_view>

// "scheme://host[:port][/path][?query]"; no user information.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address keeps its brackets
  std::string port;    // digits, or empty
  std::string path;    // starts with '/'
  std::string query;   // without '?'
  std::string host_header() const;  // host, or host:port when a port is given
};

// False for anything that is not of the form above.
bool split_url(const std::string& url, UrlParts& parts);

// "localhost", 127.0.0.0/8 and [::1].
bool is_loopback_host(const std::string& host);

// Percent-encodes everything but A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash).
std::string uri_encode(std::string_view text, bool keep_slash);
