#include "platform/aws/service_client.h"

#include "common/url_parts.h"
#include "platform/aws/json_reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

ServiceClient::ServiceClient(CloudConfig config, std::string service, std::shared_ptr<CredentialsProvider> provider)
    : config_(std::move(config)), service_(std::move(service)), provider_(std::move(provider)) {}

Outcome<HttpResponse> ServiceClient::send(const HttpRequest& request, const std::string& payload_hash,
                                          const ErrorParser& parse_error) const {
  UrlParts url;
  if (!split_url(request.url, url)) return CloudError{kErrorNetwork, fmt::format("Malformed URL {}", request.url), 0};
  // Plain http passes for a loopback host alone, and the check comes before any credentials are
  // fetched. The 0 in these errors stands where a response's HTTP status would be.
  if (url.scheme != "https" && !(url.scheme == "http" && is_loopback_host(url.host)))
    return CloudError{kErrorNetwork, fmt::format("Refusing plain {} to {}: only loopback endpoints may skip TLS",
                                                 url.scheme, url.host), 0};
  // Asks the provider again on each call, so a later attempt can be signed with renewed
  // credentials. The captures are references, so the lambda must not outlive this send().
  auto prepare = [&](HttpRequest& attempt) -> Outcome<void> {
    if (!provider_) return {};
    auto credentials = provider_->get_credentials();
    if (!credentials) return credentials.error();
    sign_request_v4(attempt, credentials.value(), config_.region, service_, payload_hash);
    return {};
  };
  return send_with_retries(config_, request, prepare, parse_error);
}

Outcome<HttpResponse> ServiceClient::post_target(const std::string& target, const std::string& content_type,
                                                 const std::string& body,
                                                 RequestDeadline deadline) const {
  HttpRequest request;
  request.deadline = deadline;
  request.method = "POST";
  request.url = endpoint() + "/";
  request.set_header("Content-Type", content_type);
  request.set_header("X-Amz-Target", target);
  request.body = body;
  return send(request, provider_ ? sha256_hex(body) : "", parse_json_error);
}

namespace {

// "ns#Throttled:extra" becomes "Throttled"; text with neither mark is returned unchanged.
std::string after_hash(std::string type) {
  if (auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  if (auto colon = type.find(':'); colon != std::string::npos) type = type.substr(0, colon);
  return type;
}

std::string xml_element(const std::string& body, const std::string& name) {
  auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return "";
  // Skips the tag name and its two brackets, 6 characters for "<Code>".
  open += name.size() + 2;
  auto close = body.find("</" + name + ">", open);
  return close == std::string::npos ? "" : body.substr(open, close - open);
}

std::string status_type(long status) {
  switch (status) {
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 412: return "PreconditionFailed";
    case 429: return "TooManyRequestsException";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return fmt::format("HttpError{}", status);
  }
}

}  // namespace

CloudError parse_json_error(const HttpResponse& response) {
  CloudError error;
  error.http_status = response.status;
  auto json = parse_json_reply(response.body, kMaxReplyDepth, PastDepth::Refused);
  if (json.is_object()) {
    for (const char* key : {"__type", "code", "Type"})
      if (json.contains(key) && json[key].is_string()) {
        error.type = after_hash(json[key].get<std::string>());
        break;
      }
    for (const char* key : {"message", "Message", "errorMessage"})
      if (json.contains(key) && json[key].is_string()) {
        error.message = json[key].get<std::string>();
        break;
      }
  }
  if (error.type.empty())
    if (const auto* header = response.header("x-amzn-errortype")) error.type = after_hash(*header);
  if (error.type.empty()) error.type = status_type(response.status);
  if (error.message.empty()) error.message = fmt::format("HTTP {}", response.status);
  return error;
}

CloudError parse_s3_error(const HttpResponse& response) {
  CloudError error;
  error.http_status = response.status;
  error.type = xml_element(response.body, "Code");
  error.message = xml_element(response.body, "Message");
  if (error.type.empty()) error.type = status_type(response.status);
  if (error.message.empty()) error.message = fmt::format("HTTP {}", response.status);
  return error;
}
