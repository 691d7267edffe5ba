#pragma once
// Function invocation: request-response, log tail, JSON payload.

#include <memory>
#include <string>

#include "platform/aws/service_client.h"

struct InvokeResult {
  long status_code = 0;
  std::string payload;           // the function's reply
  std::string log_result;        // X-Amz-Log-Result (base64 log tail), when sent
  std::string executed_version;  // X-Amz-Executed-Version, when sent
};

class LambdaClient : public ServiceClient {
 public:
  LambdaClient(CloudConfig config, std::shared_ptr<CredentialsProvider> provider);

  // A reply carrying X-Amz-Function-Error is an error outcome of type
  // kErrorFunction whose message is that header's value and the payload.
  Outcome<InvokeResult> invoke(const std::string& function_name, const std::string& json_payload) const;
};
