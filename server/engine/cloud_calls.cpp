#include "server/engine/engine.h"

#include "common/hash.h"
#include "common/safe_name.h"
#include "platform/aws/dynamodb_client.h"
#include <flatbuffers/flatbuffers.h>
#include "records/sdc_metadata.h"
#include "server/engine/anon_aws_authenticator.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace {

// Null both without an authenticator and while it is not logged in, so callers need a single test
// for local-only work.
std::shared_ptr<DynamoDbClient> database(const std::shared_ptr<AnonAwsAuthenticator>& auth) {
  return auth ? auth->get_dynamodb_client() : nullptr;
}

// An item of another form than the one written here names its collection.
const AttributeValue& stored(const AttributeMap& map, const char* name, AttributeKind kind, const char* what,
                             const std::string& collection_id) {
  const auto found = map.find(name);
  if (found == map.end() || found->second.kind() != kind) {
    throw std::runtime_error(
        fmt::format("The stored record of collection {} is malformed: no {} {}", collection_id, name, what));
  }
  return found->second;
}

// A key or IV text of the wrong length would parse to zeros: refuse it.
void adopt_key(const AttributeMap& item, std::array<uint8_t, 32>& key, std::array<uint8_t, 16>& iv,
               const std::string& collection_id) {
  const AttributeMap& metadata = stored(item, "metadata", AttributeKind::M, "map", collection_id).get_m();
  const std::string& key_hex = stored(metadata, "encryption_key", AttributeKind::S, "text", collection_id).get_s();
  const std::string& iv_hex = stored(metadata, "encryption_iv", AttributeKind::S, "text", collection_id).get_s();
  std::array<uint8_t, 32> k{};
  std::array<uint8_t, 16> v{};
  if (key_hex.size() != 64 || !hex_to_key(key_hex, k.data())) {
    throw std::runtime_error(fmt::format(
        "The stored encryption key of collection {} is not 64 hexadecimal characters", collection_id));
  }
  if (iv_hex.size() != 32 || !hex_to_iv(iv_hex, v.data())) {
    throw std::runtime_error(
        fmt::format("The stored encryption IV of collection {} is not 32 hexadecimal characters", collection_id));
  }
  key = k;
  iv = v;
}

// Shared by the first put and the final update, so both write the same attributes; the update adds
// its hash on top.
AttributeMap collection_record(const SDCMetadata& d) {
  AttributeMap item;
  item.emplace("uuid", AttributeValue::make_s(d.uuid));
  item.emplace("collection_id", AttributeValue::make_s(d.basename));
  AttributeMap metadata;
  d.toDynamo(metadata);
  item.emplace("metadata", AttributeValue::make_m(std::move(metadata)));
  return item;
}

}  // namespace

void EngineProgress::put_item() {
  auto db = database(authenticator);
  if (!db || !authenticator->deployment()) return;  // local-only: no cloud request
  JobParams params;
  std::string state_name, stage_name, error;
  int64_t start = 0, elapsed = 0;
  {
    std::lock_guard lock(mutex);
    elapsed = unix_now_seconds() - start_time.load();
    duration.store(elapsed);
    params = job_params;
    state_name = job_state_name(state.load());
    stage_name = job_stage_name(stage.load());
    error = error_msg;
    start = start_time.load();
  }
  // Only logged, also when the item cannot even be encoded: the job
  // thread's own failure handler writes one, and must not throw.
  try {
    PutItemRequest request;
    request.table = authenticator->deployment()->progress_table;
    request.item.emplace("uuid", AttributeValue::make_s(params.uuid));
    request.item.emplace("job_params", params.toDynamo());
    request.item.emplace("state", AttributeValue::make_s(state_name));
    request.item.emplace("stage", AttributeValue::make_s(stage_name));
    request.item.emplace("error_msg", AttributeValue::make_s(error));
    request.item.emplace("start_time", AttributeValue::make_n(fmt::format("{:d}", start)));
    request.item.emplace("duration", AttributeValue::make_n(fmt::format("{:d}", elapsed)));
    const auto outcome = db->put_item(request);
    if (!outcome.ok()) logger->error("Failed to create progress tracking item: {}", printable_text(outcome.message()));
  } catch (const std::exception& e) {
    logger->error("Failed to create progress tracking item: {}", printable_text(e.what()));
  }
}

Outcome<void> Engine::put_collection_record(const SDCMetadata& d) {
  auto db = database(authenticator);
  if (!db) return CloudError{kErrorNoCredentials, "Not logged in", 0};
  PutItemRequest request;
  request.table = deployment.collections_table;
  request.item = collection_record(d);
  // Lets only the first writer of a collection_id succeed. A plain put would replace the existing
  // item and with it the key that earlier data was encrypted with.
  request.condition_expression = "attribute_not_exists(collection_id)";
  return db->put_item(request);
}

// Puts the whole item again with the current metadata, plus a BLAKE3 hash of the serialised
// metadata as 64 hexadecimal characters.
Outcome<void> Engine::update_collection_record(const SDCMetadata& d) {
  auto db = database(authenticator);
  if (!db) return CloudError{kErrorNoCredentials, "Not logged in", 0};
  const auto fbb = d.toFlatBuffer();
  uint8_t digest[32];
  blake3_digest(fbb.GetBufferPointer(), fbb.GetSize(), digest);
  PutItemRequest request;
  request.table = deployment.collections_table;
  request.item = collection_record(d);
  request.item.emplace("plain_sdc_hash", AttributeValue::make_s(blake3_to_hex(digest)));
  // The reverse of the first put's condition: the item must already exist under this name, so the
  // final update cannot create a record.
  request.condition_expression = "collection_id = :collection_id";
  request.expression_attribute_values.emplace(":collection_id", AttributeValue::make_s(d.basename));
  return db->put_item(request);
}

void Engine::save_collection_record(std::shared_ptr<SDCMetadata>& d) {
  if (!database(authenticator)) return;  // local-only: the generated key stands
  const std::string& table = deployment.collections_table;
  const auto outcome = put_collection_record(*d);
  if (outcome.ok()) {
    logger->info("Saved .sdc details to DynamoDB");
    return;
  }
  if (outcome.error_type() != kConditionalCheckFailed) {
    logger->error("Failed to put {} in {}: {}", d->basename, table, printable_text(outcome.message()));
    throw std::runtime_error("Failed to save .sdc details to DynamoDB");
  }
  logger->info("Collection {} already exists in DynamoDB {}", d->basename, table);
  GetItemRequest get;
  get.table = table;
  get.key.emplace("collection_id", AttributeValue::make_s(d->basename));
  const auto got = database(authenticator)->get_item(get);
  if (!got.ok()) {
    logger->error("GetItem {} from {} failed: {}", d->basename, table, printable_text(got.message()));
    throw std::runtime_error("Failed to get existing .sdc details from DynamoDB: failed request");
  }
  if (!got.value().found) {
    logger->error("GetItem {} from {} failed: item not found", d->basename, table);
    throw std::runtime_error("Failed to get existing .sdc details from DynamoDB: not found");
  }
  // The key table finds a key by (uuid, collection id): the uuid file must
  // hold the uuid the key was recorded with, not this job's new one.
  const AttributeMap& item = got.value().item;
  const std::string uuid = stored(item, "uuid", AttributeKind::S, "text", d->basename).get_s();
  adopt_key(item, d->encryptionKey, d->encryptionIv, d->basename);
  d->uuid = uuid;
  logger->trace("Key and IV of collection {} taken from the database", d->basename);
}

bool Engine::lookup_collection_key(const std::string& uuid, std::array<uint8_t, 32>& key,
                                   std::array<uint8_t, 16>& iv, const std::string& collection_id) {
  auto db = database(authenticator);
  if (!db || !authenticator->deployment()) return false;  // the key cannot be found again without the database
  // The archive query looks keys up beside the job, which rewrites the
  // engine's copy of the deployment: the authenticator's never changes.
  const std::string& table = authenticator->deployment()->key_table;
  // The uuid leads to the key: only on trace lines, never at debug or above,
  // which may be uploaded; the others name the collection.
  logger->trace("Querying for {} in {}", uuid, table);
  GetItemRequest get;
  get.table = table;
  get.key.emplace("uuid", AttributeValue::make_s(uuid));
  get.key.emplace("collection_id", AttributeValue::make_s(collection_id));
  const auto got = db->get_item(get);
  if (!got.ok()) {
    logger->error("GetItem {} from {} failed: {}", collection_id, table, printable_text(got.message()));
    throw std::runtime_error("Failed to get existing .sdc details from DynamoDB: failed request");
  }
  if (!got.value().found) {
    logger->error("GetItem {} from {} failed: item not found", collection_id, table);
    throw CollectionKeyNotFound("Failed to get existing .sdc details from DynamoDB: not found");
  }
  adopt_key(got.value().item, key, iv, collection_id);
  logger->trace("Key and IV of collection {} loaded from the database", collection_id);
  logger->debug("Engine::load_existing_encryption_key() complete");
  return true;
}

void Engine::finalize_cloud_record(const std::shared_ptr<SDCMetadata>& d) {
  if (!database(authenticator)) return;  // local-only: no final record
  const auto outcome = update_collection_record(*d);
  if (!outcome.ok()) {
    logger->error("Failed to put {} in {} during finalize: {}", progress.collection_id_copy(),
                  deployment.collections_table, printable_text(outcome.message()));
    throw std::runtime_error("Failed to save .sdc details to DynamoDB in finalize");
  }
  logger->debug("Saved .sdc metadata to DynamoDB in finalize");
}
