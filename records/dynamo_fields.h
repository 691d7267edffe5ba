#pragma once
// Pieces of the database forms shared by the descriptor and the tag records.

#include <cstdint>
#include <string>

#include "common/prec_time.h"
#include "platform/aws/attribute_value.h"

// `time`, `freq` and `power`, each an M with `min` and `max` N. Throws
// std::out_of_range("map::at") for a missing attribute, "stod" errors for a
// bad number. The result's mutex is fresh.
TagBounds tagBoundsFromDynamo(const AttributeMap& map);

// N values as the database forms write them: integers in decimal, doubles in
// printf's "%f". Throws std::runtime_error naming `attribute` when the text
// is not a number the database can store (more than 38 significant digits,
// magnitude beyond 1e126, not finite).
AttributeValue dynamo_number(const std::string& attribute, uint64_t value);
AttributeValue dynamo_number(const std::string& attribute, int64_t value);
AttributeValue dynamo_number(const std::string& attribute, int32_t value);
AttributeValue dynamo_number(const std::string& attribute, double value);
