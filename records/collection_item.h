#pragma once
// An item of the collections table: {uuid, version, metadata}.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/aws/attribute_value.h"

class SDCMetadata;

class CollectionItem {
 public:
  // Throws std::out_of_range("map::at") for a missing attribute, "stoi" errors
  // for `version` and the descriptor reader's errors for `metadata`.
  explicit CollectionItem(const AttributeMap& item);

  std::string uuid;
  int64_t version = 0;
  std::shared_ptr<SDCMetadata> metadata;
};
