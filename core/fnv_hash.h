// The small hashes of cache keys and change tests (unsigned arithmetic,
// wrapping): 32-bit FNV-1a over bytes, FNV over whole 32-bit words (a float
// enters as its bit pattern) and the combine step of two hashes; and the
// 64-bit FNV steps of the larger keys (tile tables, bakes, collider fields).
// One header, so that no two hashes share a constant's name with different
// widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint32_t kFnvBasis = 0x811c9dc5u;
inline constexpr uint32_t kFnvPrime = 16777619u;
// The 64-bit start of the collider-field keys (not FNV's offset basis: keys
// stored under it stay valid) and FNV's own 64-bit offset basis.
inline constexpr uint64_t kFnv64Basis = 0x14650fb0739d0383ull;
inline constexpr uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ull;

// FNV-1a of `size` bytes continued from h.
inline uint32_t fnv1aBytes(const void* data, size_t size, uint32_t h = kFnvBasis) {
  const auto* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ b[i]) * kFnvPrime;
  return h;
}

// One word of FNV over words.
inline uint32_t fnvWord(uint32_t h, uint32_t word) { return (h ^ word) * kFnvPrime; }
inline uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
inline uint32_t fnvFloat(uint32_t h, float f) { return fnvWord(h, floatBits(f)); }

// FNV over the 4-byte words of a record (its size a multiple of 4).
inline uint32_t fnvWords(const void* data, size_t size, uint32_t h) {
  const auto* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t w;
    std::memcpy(&w, b + i, 4);
    h = fnvWord(h, w);
  }
  return h;
}

// h xor (v + 0x9e3779b9 + (h << 6) + (h >> 2)).
inline uint32_t hashCombine(uint32_t h, uint32_t v) { return h ^ (v + 0x9e3779b9u + (h << 6) + (h >> 2)); }

// 64-bit FNV-1a of n bytes, continuing from key.
inline uint64_t fnv1a64(uint64_t key, const void* bytes, uint64_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (uint64_t i = 0; i < n; ++i) key = (key ^ p[i]) * kFnv64Prime;
  return key;
}
// 64-bit FNV-1a over the low `count` bytes of a value, least significant
// first, whatever the machine's byte order.
inline uint64_t fnv1a64LowBytes(uint64_t key, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) key = (key ^ ((value >> (8 * i)) & 0xffu)) * kFnv64Prime;
  return key;
}
// One 64-bit word of FNV over words.
inline uint64_t fnv64Word(uint64_t key, uint64_t word) { return (key ^ word) * kFnv64Prime; }
