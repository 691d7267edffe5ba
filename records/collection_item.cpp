/*
 * Builds a collection item from its database attributes; version goes through stoi, so it must fit
 * an int.
 */
#include "records/collection_item.h"

#include "records/sdc_metadata.h"

CollectionItem::CollectionItem(const AttributeMap& item)
    : uuid(item.at("uuid").get_s()),
      version(std::stoi(item.at("version").get_n())),
      metadata(SDCMetadata::fromDynamo(item.at("metadata").get_m())) {}
