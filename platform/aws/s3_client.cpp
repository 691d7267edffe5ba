#include "platform/aws/s3_client.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace {

S3ObjectInfo info_from(const HttpResponse& response) {
  S3ObjectInfo info;
  for (const auto& [name, value] : response.headers) {
    // The prefix is 11 characters long, so "x-amz-meta-owner" is stored as "owner". Names arrive
    // in lower case from the transport, whatever case they were uploaded in.
    if (name.starts_with("x-amz-meta-")) info.metadata[name.substr(11)] = value;
  }
  if (const auto* type = response.header("content-type")) info.content_type = *type;
  if (const auto* etag = response.header("etag")) info.etag = *etag;
  if (const auto* length = response.header("content-length")) {
    try {
      info.content_length = std::stoull(*length);
    } catch (const std::exception&) {
      // A length that is no number or does not fit counts as 0 instead of failing a request that
      // succeeded.
      info.content_length = 0;
    }
  }
  return info;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

S3Client::S3Client(CloudConfig config, std::shared_ptr<CredentialsProvider> provider)
    : ServiceClient(std::move(config), "s3", std::move(provider)) {}

std::string S3Client::object_url(const std::string& bucket, const std::string& key) const {
  return fmt::format("{}/{}/{}", endpoint(), uri_encode(bucket, false), uri_encode(key, true));
}

Outcome<S3Object> S3Client::get_object(const std::string& bucket, const std::string& key) const {
  HttpRequest request;
  request.url = object_url(bucket, key);
  request.set_header("X-Amz-Content-SHA256", kUnsignedPayload);
  request.object_body = true;
  auto response = send(request, kUnsignedPayload, parse_s3_error);
  if (!response) return response.error();
  S3Object object;
  object.info = info_from(response.value());
  object.body = std::move(response.value().body);
  return object;
}

Outcome<S3ObjectInfo> S3Client::get_object_streamed(const std::string& bucket, const std::string& key,
                                                    const std::function<bool(const char*, size_t)>& sink,
                                                    const std::function<bool()>& restart) const {
  HttpRequest request;
  request.url = object_url(bucket, key);
  request.set_header("X-Amz-Content-SHA256", kUnsignedPayload);
  request.body_sink = sink;
  request.reset_sink = restart;
  request.object_body = true;
  auto response = send(request, kUnsignedPayload, parse_s3_error);
  if (!response) return response.error();
  return info_from(response.value());
}

Outcome<S3ObjectInfo> S3Client::get_object_to_file(const std::string& bucket, const std::string& key,
                                                   const std::filesystem::path& path) const {
  // Opening with "wb" empties an existing file at once, before the request is sent.
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return CloudError{kErrorLocalFile, fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)), 0};
  // A short write returns false, which ends the transfer as a local file error that is not
  // retried.
  auto sink = [&](const char* data, size_t size) { return std::fwrite(data, 1, size, file.get()) == size; };
  // The order matters: flushing first keeps buffered bytes from landing after the truncation, and
  // the seek keeps the next write from leaving a gap at the old offset.
  auto restart = [&] { return std::fflush(file.get()) == 0 && ftruncate(fileno(file.get()), 0) == 0 &&
                              std::fseek(file.get(), 0, SEEK_SET) == 0; };
  auto outcome = get_object_streamed(bucket, key, sink, restart);
  // fflush hands the stdio buffer to the system and fsync then forces it to disk; fsync alone
  // would miss what is still buffered.
  bool stored = outcome.ok() && std::fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
  // Released so that FileCloser does not close the file a second time, and closed by hand because
  // fclose can still report a write error.
  int close_error = std::fclose(file.release());
  // Only a download that had succeeded is turned into a write error; an earlier error keeps its
  // own type and message.
  if (outcome.ok() && (!stored || close_error != 0))
    outcome = CloudError{kErrorLocalFile, fmt::format("Failed to write {}: {}", path.string(), std::strerror(errno)), 0};
  if (!outcome.ok()) {
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot hide the outcome.
    std::filesystem::remove(path, ec);
  }
  return outcome;
}

// A HEAD reply has no body, so the size comes from its Content-Length header.
Outcome<S3ObjectInfo> S3Client::head_object(const std::string& bucket, const std::string& key) const {
  HttpRequest request;
  request.method = "HEAD";
  request.url = object_url(bucket, key);
  request.set_header("X-Amz-Content-SHA256", kUnsignedPayload);
  auto response = send(request, kUnsignedPayload, parse_s3_error);
  if (!response) return response.error();
  return info_from(response.value());
}

Outcome<void> S3Client::put_object(const S3PutRequest& put) const {
  HttpRequest request;
  request.method = "PUT";
  request.url = object_url(put.bucket, put.key);
  request.set_header("Content-Type", put.content_type);
  request.set_header("X-Amz-Content-SHA256", kUnsignedPayload);
  // set_header ignores case, so metadata names that differ only in case end up as one header.
  for (const auto& [name, value] : put.metadata) request.set_header("x-amz-meta-" + name, value);
  request.body = put.body;
  auto response = send(request, kUnsignedPayload, parse_s3_error);
  if (!response) return response.error();
  return {};
}
