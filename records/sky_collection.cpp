#include "records/sky_collection.h"

#include "records/sdc_metadata.h"

SkyCollection::SkyCollection(std::shared_ptr<SDCMetadata> descriptor)
    : uuid(descriptor->uuid), state(2), descriptor(std::move(descriptor)) {}

const std::string& SkyCollection::getId() const { return descriptor->basename; }
