// The archive browser's cloud requests: the archive list's digest and body
// from object storage, and the archive table scan. Each request is made with
// a client fetched from the authenticator at that moment; without one no
// request is made.

#include "app/sky_central.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "common/atomic_file.h"
#include "common/config_struct.h"
#include "common/hash.h"
#include "common/safe_name.h"
#include "platform/aws/dynamodb_client.h"
#include "platform/aws/s3_client.h"
#include "server/engine/anon_aws_authenticator.h"

// Gives the other methods here their login. The shared pointer cast yields empty both for a null
// authenticator and for one of another type, so each caller tests the result before using it; a
// non-empty result shares ownership and keeps the login alive during the call.
std::shared_ptr<AnonAwsAuthenticator> SkyCentral::engine_authenticator(
    const std::shared_ptr<BaseAuthenticator>& authenticator) {
  return std::dynamic_pointer_cast<AnonAwsAuthenticator>(authenticator);
}

std::shared_ptr<S3Client> SkyCentral::s3_client() {
  const auto login = engine_authenticator(authenticator);
  return login ? login->get_s3_client() : nullptr;
}

std::shared_ptr<DynamoDbClient> SkyCentral::dynamodb_client() {
  const auto login = engine_authenticator(authenticator);
  return login ? login->get_dynamodb_client() : nullptr;
}

std::string SkyCentral::archive_list_bucket() {
  const auto login = engine_authenticator(authenticator);
  if (!login || !login->deployment()) return {};
  return login->deployment()->archive_list_bucket;
}

std::string SkyCentral::s3_md5sum(const std::string& bucket, const std::string& key) {
  const auto client = s3_client();
  if (!client) return {};
  auto outcome = client->head_object(bucket, key);
  if (!outcome) {
    logger->error("s3_md5sum failed: {}", printable_text(outcome.message()));
    return {};
  }
  const auto& metadata = outcome.value().metadata;
  const auto it = metadata.find("md5");
  if (it == metadata.end())
    throw std::runtime_error(fmt::format("s3_md5sum: {} in {} has no md5 metadata", key, bucket));
  return it->second;
}

SkyCentral::ListDownload SkyCentral::download_s3_to_file(const std::string& bucket, const std::string& key,
                                                         const std::string& path, bool overwrite,
                                                         const std::string& expected_md5) {
  logger->debug("download_s3_to_file{}", key);
  if (file_exists(path) && !overwrite) {
    logger->debug("{} already exists. Skipping download", path);
    return ListDownload::Written;
  }
  const auto client = s3_client();
  if (!client) return ListDownload::Failed;
  logger->debug("Downloading {} to {}", key, path);
  auto outcome = client->get_object(bucket, key);
  if (!outcome) {
    logger->error("download_s3_to_file: Failed to download {}: {}", key, printable_text(outcome.message()));
    return ListDownload::Failed;
  }
  const std::string& body = outcome.value().body;
  // The earlier list stays until a complete copy with the published digest is on disk.
  if (!expected_md5.empty()) {
    const std::string md5 = md5_bytes_hex(body.data(), body.size());
    if (md5 != expected_md5) {
      logger->error("download_s3_to_file: {} has md5sum {} instead of {}", key, md5, expected_md5);
      return ListDownload::WrongDigest;
    }
  }
  std::string reason;
  AtomicWriteStep step = AtomicWriteStep::None;
  if (!write_file_atomic(path, body.data(), body.size(), &reason, &step)) {
    if (step == AtomicWriteStep::Open) logger->error("download_s3_to_file: Failed to open {}", path);
    logger->error("download_s3_to_file: {}", reason);
    return ListDownload::Failed;
  }
  logger->debug("Downloaded {} to {}", key, path);
  return ListDownload::Written;
}

void SkyCentral::query_open_data_archive_worker() {
  const auto client = dynamodb_client();
  if (!client) return;
  ScanRequest request;
  const auto login = engine_authenticator(authenticator);
  request.table = login && login->deployment() ? login->deployment()->open_data_archive_table : "OpenDataArchive";
  request.limit = 100;  // one page
  auto outcome = client->scan(request);
  if (!outcome) {
    logger->error("query_open_data_archive_worker failed: {}", printable_text(outcome.message()));
    return;
  }
  const auto& items = outcome.value().items;
  logger->debug("query_open_data_archive found {} items", items.size());
  auto files = std::make_shared<ODAFileSet>();
  uint64_t position = 0;
  for (const auto& item : items) {
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->fromDynamo(item);
    file->id = position++;
    files->insert(std::move(file));
  }
  logger->debug("query_open_data_archive_worker returned {} items", files->size());
  populate_oda_objects(files);
}

