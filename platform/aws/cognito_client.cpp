/*
 * Turns an identity pool into temporary credentials in two unsigned calls: GetId yields an
 * identity id, which GetCredentialsForIdentity exchanges for keys and an expiry time. The client
 * keeps no results between calls and reports a reply of the wrong shape as kErrorBadResponse. The
 * provider on top of it keeps the identity id and the latest credentials under one mutex. Its
 * public getters all end in fetch() and differ only in the clock time and the deadline they hand
 * it.
 */
#include "platform/aws/cognito_client.h"

#include "platform/aws/json_reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

CognitoIdentityClient::CognitoIdentityClient(CloudConfig config)
    : ServiceClient(std::move(config), "cognito-identity", nullptr) {}

Outcome<HttpResponse> CognitoIdentityClient::call(const std::string& operation, const std::string& body,
                                                  RequestDeadline deadline) const {
  return post_target("AWSCognitoIdentityService." + operation, "application/x-amz-json-1.1", body, deadline);
}

Outcome<std::string> CognitoIdentityClient::get_id(const std::string& account_id, const std::string& identity_pool_id,
                                                   RequestDeadline deadline) const {
  auto response = call("GetId", nlohmann::json{{"AccountId", account_id}, {"IdentityPoolId", identity_pool_id}}.dump(),
                       deadline);
  if (!response) return response.error();
  auto json = parse_json_reply(response.value().body, kMaxReplyDepth, PastDepth::Refused);
  // The checks must run in this order: operator[] would throw on an array or a string, and on an
  // object it would insert a null for a missing key.
  if (!json.is_object() || !json.contains("IdentityId") || !json["IdentityId"].is_string())
    return CloudError{kErrorBadResponse, "GetId returned no IdentityId", response.value().status};
  return json["IdentityId"].get<std::string>();
}

Outcome<AwsCredentials> CognitoIdentityClient::get_credentials_for_identity(const std::string& identity_id,
                                                                           RequestDeadline deadline) const {
  auto response = call("GetCredentialsForIdentity", nlohmann::json{{"IdentityId", identity_id}}.dump(), deadline);
  if (!response) return response.error();
  auto json = parse_json_reply(response.value().body, kMaxReplyDepth, PastDepth::Refused);
  CloudError malformed{kErrorBadResponse, "GetCredentialsForIdentity returned no usable credentials",
                       response.value().status};
  if (!json.is_object() || !json.contains("Credentials") || !json["Credentials"].is_object()) return malformed;
  const auto& c = json["Credentials"];
  // c is const, and operator[] on a const object is undefined for a missing key, so contains() has
  // to come first. A missing or non-string member becomes "" and is left for credentials.empty()
  // to judge.
  auto text = [&](const char* key) {
    return c.contains(key) && c[key].is_string() ? c[key].get<std::string>() : std::string();
  };
  AwsCredentials credentials{text("AccessKeyId"), text("SecretKey"), text("SessionToken")};
  if (credentials.empty()) return malformed;
  // Counted in seconds since the epoch, fractions allowed. A reply without a numeric Expiration is
  // still accepted and leaves the field at its default.
  if (c.contains("Expiration") && c["Expiration"].is_number()) {
    double seconds = c["Expiration"].get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e11) return malformed;
    credentials.expiration = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
  }
  return credentials;
}

CognitoCachingCredentialsProvider::CognitoCachingCredentialsProvider(std::string account_id,
                                                                     std::string identity_pool_id,
                                                                     std::shared_ptr<CognitoIdentityClient> client)
    : account_id_(std::move(account_id)), identity_pool_id_(std::move(identity_pool_id)), client_(std::move(client)) {}

Outcome<AwsCredentials> CognitoCachingCredentialsProvider::get_credentials() {
  return get_credentials(std::chrono::system_clock::now());
}

Outcome<AwsCredentials> CognitoCachingCredentialsProvider::get_credentials(std::chrono::system_clock::time_point now) {
  return fetch(now, std::nullopt);
}

Outcome<AwsCredentials> CognitoCachingCredentialsProvider::get_credentials_by(
    std::chrono::steady_clock::time_point deadline) {
  // Expiry is judged by the wall clock, the time limit by the steady clock, which a change of the
  // system time cannot move.
  return fetch(std::chrono::system_clock::now(), deadline);
}

Outcome<AwsCredentials> CognitoCachingCredentialsProvider::fetch(std::chrono::system_clock::time_point now,
                                                                 RequestDeadline deadline) {
  // Held during the requests too, so threads that arrive during a refresh wait for it and can then
  // reuse its credentials.
  std::lock_guard lock(mutex_);
  // With the 60 s margin, credentials ending at 12:00:00 are reused at 11:58:00 and replaced at
  // 11:59:30.
  if (have_credentials_ && !credentials_.expires_within(kRefreshMargin, now)) return credentials_;
  if (identity_id_.empty()) {
    auto id = client_->get_id(account_id_, identity_pool_id_, deadline);
    if (!id) return id.error();
    // Stored before the credentials are asked for, so if that request fails the next call skips
    // GetId.
    identity_id_ = id.value();
  }
  auto fresh = client_->get_credentials_for_identity(identity_id_, deadline);
  if (!fresh) return fresh.error();
  // Reached only on success: a failed refresh changes neither the held credentials nor the count,
  // and the next call tries again.
  credentials_ = std::move(fresh).value();
  have_credentials_ = true;
  ++fetches_;
  return credentials_;
}

std::string CognitoCachingCredentialsProvider::identity_id() const {
  std::lock_guard lock(mutex_);
  return identity_id_;
}

int CognitoCachingCredentialsProvider::credential_fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}
