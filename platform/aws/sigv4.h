#pragma once
// AWS Signature Version 4 over HMAC-SHA256.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/aws/http_transport.h"

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::chrono::system_clock::time_point expiration = std::chrono::system_clock::time_point::max();

  bool empty() const { return access_key_id.empty() || secret_access_key.empty(); }
  // True when the credentials end within `margin` of `now`.
  bool expires_within(std::chrono::seconds margin,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string sha256_hex(std::string_view data);

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token), Host and
// Authorization to the request. payload_hash is the hex SHA-256 of the body,
// or kUnsignedPayload. S3 signs the path as sent; other services sign it
// encoded once more, as the protocol requires. Throws std::runtime_error
// for a URL split_url cannot read.
void sign_request_v4(HttpRequest& request, const AwsCredentials& credentials, const std::string& region,
                     const std::string& service, const std::string& payload_hash,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The canonical request the signature covers (for tests and diagnostics).
std::string canonical_request_v4(const HttpRequest& request, const std::string& service,
                                 const std::string& payload_hash);
