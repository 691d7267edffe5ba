#pragma once
// Where a collection or object lives.

#include <cstdint>
#include <string>

enum class BackendKind : int32_t {
  MOCK = 0,
  LOCAL = 1,
  AWS = 2,
  HTTP = 3,
};

// "MOCK", "LOCAL", "AWS", "HTTP"; "UNKNOWN" for any other value (such as -1).
std::string backend_kind_name(BackendKind kind);
// 0..3 for exactly those four names (case-sensitive), -1 for anything else.
int32_t backend_kind_from_name(const std::string& name);
