#pragma once
// The built-in schema of "skyvane_config.yml" and the check of a document
// against it.

#include <string>

namespace YAML { class Node; }

// The schema text parsed: a map whose values are maps, one-map sequences, or
// "type[_default]" scalars (string, int, float, double, bool, long, none).
YAML::Node config_schema();
const std::string& config_schema_text();

// Appends one "* {prefix}.{key} ..." line per problem to `errors`, in schema
// order, and writes missing defaults into `document`. Never throws for the
// document's shape.
void validate_schema(YAML::Node document, const YAML::Node& schema, const std::string& prefix,
                     std::string& errors);
