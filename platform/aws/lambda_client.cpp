/*
 * Invokes a function with one signed POST and sorts the reply into a result or an error. Transport
 * and service failures come back from send(), and a failure inside the function is recognised by a
 * reply header.
 */
#include "platform/aws/lambda_client.h"

#include <fmt/format.h>

LambdaClient::LambdaClient(CloudConfig config, std::shared_ptr<CredentialsProvider> provider)
    : ServiceClient(std::move(config), "lambda", std::move(provider)) {}

Outcome<InvokeResult> LambdaClient::invoke(const std::string& function_name, const std::string& json_payload) const {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/2015-03-31/functions/{}/invocations", endpoint(), uri_encode(function_name, false));
  request.set_header("Content-Type", "application/json");
  request.set_header("X-Amz-Log-Type", "Tail");
  request.body = json_payload;
  // The hash must cover the exact bytes sent, so the body is set before this line.
  auto response = send(request, sha256_hex(request.body), parse_json_error);
  if (!response) return response.error();
  const HttpResponse& reply = response.value();
  // The service answers with a 2xx status even when the function itself failed, so this header is
  // the only sign of it.
  if (const auto* function_error = reply.header("x-amz-function-error"))
    return CloudError{kErrorFunction, fmt::format("{}: {}", *function_error, reply.body), reply.status};
  InvokeResult result;
  result.status_code = reply.status;
  result.payload = reply.body;
  if (const auto* log = reply.header("x-amz-log-result")) result.log_result = *log;
  if (const auto* version = reply.header("x-amz-executed-version")) result.executed_version = *version;
  return result;
}
