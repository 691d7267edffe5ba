#pragma once
// The part every signed service client shares: endpoint, credentials, signing,
// retries, and the two error forms of the services (JSON and S3's XML).

#include <memory>
#include <string>

#include "platform/aws/cloud_config.h"
#include "platform/aws/credentials_provider.h"
#include "platform/aws/curl_handle.h"
#include "platform/aws/http_transport.h"

class ServiceClient {
 public:
  // provider may be null for services called without signing.
  ServiceClient(CloudConfig config, std::string service, std::shared_ptr<CredentialsProvider> provider);

  const CloudConfig& config() const { return config_; }
  std::string endpoint() const { return config_.endpoint(service_); }

 protected:
  // Signs every attempt afresh (payload_hash: hex SHA-256 or kUnsignedPayload)
  // unless the client has no provider.
  Outcome<HttpResponse> send(const HttpRequest& request, const std::string& payload_hash,
                             const ErrorParser& parse_error) const;
  // POST / of a JSON body to an X-Amz-Target operation (the JSON 1.0/1.1 protocols).
  Outcome<HttpResponse> post_target(const std::string& target, const std::string& content_type,
                                    const std::string& body,
                                    RequestDeadline deadline = {}) const;

 private:
  CurlGlobal curl_;
  CloudConfig config_;
  std::string service_;
  std::shared_ptr<CredentialsProvider> provider_;
};

// {"__type": "prefix#Type", "message"|"Message": ...}, or the x-amzn-ErrorType
// header; the type is the part after '#' and before ':'.
CloudError parse_json_error(const HttpResponse& response);
// <Error><Code>..</Code><Message>..</Message></Error>; a body-less response
// (HEAD) gets a type from its status.
CloudError parse_s3_error(const HttpResponse& response);
