#pragma once
// Object storage, path-style requests with unsigned payloads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/aws/service_client.h"

struct S3ObjectInfo {
  uint64_t content_length = 0;
  std::string content_type{};
  std::string etag{};
  std::map<std::string, std::string> metadata{};  // x-amz-meta-* without the prefix, lower-case names
};

struct S3Object {
  S3ObjectInfo info;
  std::string body{};
};

struct S3PutRequest {
  std::string bucket{};
  std::string key{};
  std::string body{};
  std::string content_type = "binary/octet-stream";
  std::map<std::string, std::string> metadata{};  // sent as x-amz-meta-{name}
};

class S3Client : public ServiceClient {
 public:
  S3Client(CloudConfig config, std::shared_ptr<CredentialsProvider> provider);

  Outcome<S3Object> get_object(const std::string& bucket, const std::string& key) const;
  // Streams the body to `sink` (false from the sink aborts the request as a
  // kErrorLocalFile failure); `restart` is called before a retry starts over.
  Outcome<S3ObjectInfo> get_object_streamed(const std::string& bucket, const std::string& key,
                                            const std::function<bool(const char*, size_t)>& sink,
                                            const std::function<bool()>& restart) const;
  // Writes the body to `path` (created or truncated), flushed and closed with
  // every step checked; on failure the partial file is removed.
  Outcome<S3ObjectInfo> get_object_to_file(const std::string& bucket, const std::string& key,
                                           const std::filesystem::path& path) const;
  Outcome<S3ObjectInfo> head_object(const std::string& bucket, const std::string& key) const;
  Outcome<void> put_object(const S3PutRequest& request) const;

  std::string object_url(const std::string& bucket, const std::string& key) const;
};
