// The digest that ties a kept walk of a ".vdb" file to the bytes it walked
// (declared in vdb_adapter.h).
#include "volume_io/vdb_adapter.h"

#include "volume_io/loader_threads.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  explicit SipState(const uint64_t key[2])
      : v0(key[0] ^ 0x736f6d6570736575ull),
        v1(key[1] ^ 0x646f72616e646f6dull),
        v2(key[0] ^ 0x6c7967656e657261ull),
        v3(key[1] ^ 0x7465646279746573ull) {}
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void word(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The process's key, drawn once from the system's random source: a writer
// cannot make other bytes with the digest of the bytes a walk passed
// without it.
const uint64_t* digestKey() {
  static const auto key = [] {
    std::random_device source;
    std::array<uint64_t, 2> k{};
    for (uint64_t& word : k) word = (uint64_t{source()} << 32) ^ source();
    return k;
  }();
  return key.data();
}

constexpr uint64_t kDigestPiece = uint64_t{1} << 20;

}  // namespace

uint64_t sipHash24(const uint64_t key[2], const uint8_t* data, uint64_t size) {
  SipState s(key);
  const uint64_t whole = size / 8;
  for (uint64_t i = 0; i < whole; ++i) {
    uint64_t m;
    std::memcpy(&m, data + 8 * i, 8);  // little-endian machines only
    s.word(m);
  }
  uint64_t last = (size & 0xff) << 56;
  for (uint64_t i = 0; i < size % 8; ++i) last |= uint64_t{data[8 * whole + i]} << (8 * i);
  s.word(last);
  return s.finish();
}

uint64_t vdbBytesDigest(const uint8_t* data, uint64_t size) {
  const uint64_t* key = digestKey();
  // Pieces of a megabyte each hashed on the loader's threads, then their
  // digests and the size in order.
  const int64_t pieces = static_cast<int64_t>((size + kDigestPiece - 1) / kDigestPiece);
  std::vector<uint64_t> digests(static_cast<size_t>(pieces) + 1);
  parallelForTiles(pieces, 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const uint64_t at = static_cast<uint64_t>(i) * kDigestPiece;
      digests[static_cast<size_t>(i)] = sipHash24(key, data + at, std::min(kDigestPiece, size - at));
    }
  });
  digests.back() = size;
  return sipHash24(key, reinterpret_cast<const uint8_t*>(digests.data()), digests.size() * sizeof(uint64_t));
}
