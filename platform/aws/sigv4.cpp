/*
 * Computes AWS Signature Version 4 and writes it into a request's headers. sign_request_v4() first
 * sets the headers that the signature has to cover, then has build_canonical() reduce the request
 * to one fixed text, hashes that text into the string to sign, and signs it with a key derived
 * from the secret, date, region and service. canonical_request_v4() exposes the same intermediate
 * text without signing. Failures of the URL split, the clock conversion or OpenSSL surface as
 * std::runtime_error.
 */
#include "platform/aws/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

// Two digits per byte, high half first: 0xAF gives 10 and 15, hence "af".
std::string to_hex(const unsigned char* data, size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = hex[data[i] >> 4];
    out[2 * i + 1] = hex[data[i] & 15];
  }
  return out;
}

// Returns the raw digest, not hex, because each step of the key derivation feeds these bytes into
// the next HMAC. They may include zero bytes, so the string is built with an explicit length.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string lower(std::string text) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Trimmed, with inner runs of blanks collapsed to one space.
std::string canonical_value(const std::string& value) {
  std::string out;
  bool blank = false;
  for (unsigned char c : value) {
    if (std::isspace(c)) {
      // A blank is remembered here and written just before the next visible character. Leading
      // blanks are dropped because out is still empty, and trailing ones because nothing follows:
      // "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Names left out of the signature; build_canonical() passes them in lower case, so the comparisons
// can be exact.
bool signed_header(const std::string& lower_name) {
  return lower_name != "authorization" && lower_name != "user-agent" && lower_name != "expect" &&
         lower_name != "transfer-encoding" && lower_name != "x-amzn-trace-id";
}

// Sorts the parameters by name, then value, and gives each an '=' even if it came without one:
// "b=2&a" becomes "a=&b=2". Names and values are copied as they stand, so they must arrive already
// percent-encoded.
std::string canonical_query(const std::string& query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    auto eq = pair.find('=');
    pairs.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Both strings come out of one pass over the same map, so the list of signed names matches the
// header lines inside the request text.
struct Canonical {
  std::string request;
  std::string signed_headers;
};

Canonical build_canonical(const HttpRequest& request, const std::string& service, const std::string& payload_hash) {
  UrlParts url;
  if (!split_url(request.url, url)) throw std::runtime_error("Cannot sign a request to a malformed URL");
  // The map puts the lower-case names in sorted order, as the canonical form requires. Repeated
  // headers gather under one name in request order and are joined with commas below.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = lower(name);
    if (signed_header(key)) headers[key].push_back(canonical_value(value));
  }
  // Covers a request that has no Host header yet, as when canonical_request_v4() is called on an
  // unsigned one.
  if (!headers.count("host")) headers["host"].push_back(url.host_header());
  Canonical c;
  std::string header_block;
  for (const auto& [name, values] : headers) {
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    // Each header line ends in a newline and the format below adds another, which yields the blank
    // line required before the signed names.
    header_block += name + ":" + joined + "\n";
    c.signed_headers += (c.signed_headers.empty() ? "" : ";") + name;
  }
  std::string path = service == "s3" ? url.path : uri_encode(url.path, true);
  c.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, canonical_query(url.query), header_block,
                          c.signed_headers, payload_hash);
  return c;
}

}  // namespace

bool AwsCredentials::expires_within(std::chrono::seconds margin, std::chrono::system_clock::time_point now) const {
  // The default expiration, max(), marks credentials without an end, so no margin makes them count
  // as expiring.
  if (expiration == std::chrono::system_clock::time_point::max()) return false;
  return expiration - now <= margin;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return to_hex(digest, length);
}

std::string canonical_request_v4(const HttpRequest& request, const std::string& service,
                                 const std::string& payload_hash) {
  return build_canonical(request, service, payload_hash).request;
}

void sign_request_v4(HttpRequest& request, const AwsCredentials& credentials, const std::string& region,
                     const std::string& service, const std::string& payload_hash,
                     std::chrono::system_clock::time_point now) {
  UrlParts url;
  if (!split_url(request.url, url)) throw std::runtime_error("Cannot sign a request to a malformed URL");
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  if (!gmtime_r(&t, &utc)) throw std::runtime_error("Cannot sign a request: no UTC time");
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string timestamp = stamp;
  // The date is cut from the timestamp itself, so the credential scope and X-Amz-Date agree even
  // around midnight.
  std::string date = timestamp.substr(0, 8);

  request.set_header("Host", url.host_header());
  request.set_header("X-Amz-Date", timestamp);
  if (!credentials.session_token.empty()) request.set_header("X-Amz-Security-Token", credentials.session_token);
  auto& headers = request.headers;
  // Removes an earlier signature, whatever the case of its header name, so that a request signed
  // before can be signed again.
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [](const auto& h) { return lower(h.first) == "authorization"; }),
                headers.end());

  Canonical canonical = build_canonical(request, service, payload_hash);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope, sha256_hex(canonical.request));
  // The key is chained through date, region, service and a fixed suffix in this order, the same
  // parts as in scope. Changing one without the other makes the signature invalid.
  std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  std::string signature = hmac_sha256(key, to_sign);
  request.set_header("Authorization",
                     fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                 credentials.access_key_id, scope, canonical.signed_headers,
                                 to_hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size())));
  // Wipes the derived signing key from memory before the string is released.
  OPENSSL_cleanse(key.data(), key.size());
}
