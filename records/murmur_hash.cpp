/*
 * Hashes a byte range to 64 bits in eight-byte words, each put together byte by byte so that the
 * result does not depend on the host's byte order or on alignment.
 */
#include "records/murmur_hash.h"

namespace {

constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr int kShift = 47;

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  // Goes from the last byte down, leaving p[0] in the lowest bits: bytes 01 02 give 0x0201.
  for (size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

} // namespace

uint64_t murmur_hash64a(const void* data, size_t size, uint64_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ (static_cast<uint64_t>(size) * kMul);
  // Rounds down to a multiple of 8: 13 bytes make one whole word and a tail of 5.
  const size_t whole = size & ~static_cast<size_t>(7);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t k = load_le(bytes + i, 8);
    k *= kMul;
    k ^= k >> kShift;
    k *= kMul;
    h ^= k;
    h *= kMul;
  }
  if (const size_t tail = size & 7; tail != 0) {
    h ^= load_le(bytes + whole, tail);
    h *= kMul;
  }
  h ^= h >> kShift;
  h *= kMul;
  h ^= h >> kShift;
  return h;
}
