#pragma once
// 64-bit MurmurHash2 (MurmurHash64A), little-endian loads. Written out here so
// that stored and transmitted identities do not depend on the standard
// library's std::hash, whose algorithm is implementation-defined.

#include <cstddef>
#include <cstdint>

uint64_t murmur_hash64a(const void* data, size_t size, uint64_t seed);
