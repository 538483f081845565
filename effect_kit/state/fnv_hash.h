// The small hashes of render-cache keys and change tests (all 32-bit unsigned
// arithmetic, wrapping): FNV-1a over bytes, FNV over whole 32-bit words (a
// float enters as its bit pattern), and the combine step of two hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint32_t kFnvBasis = 0x811c9dc5u;
inline constexpr uint32_t kFnvPrime = 16777619u;
inline constexpr uint64_t kFnv64Basis = 0x14650fb0739d0383ull;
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
