// The cache keys' hashes against the published FNV test vectors, and the
// word and low-byte steps against the byte hash they stand for.
#include "core/fnv_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Vector {
  const char* text;
  uint32_t fnv1a32;
  uint64_t fnv1a64;
};

// FNV-1a of short ASCII strings, from the FNV authors' reference table.
constexpr Vector kVectors[] = {
    {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
    {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
    {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
};

TEST(FnvHash, ByteHashesMatchThePublishedVectors) {
  for (const Vector& v : kVectors) {
    const size_t n = std::strlen(v.text);
    EXPECT_EQ(fnv1aBytes(v.text, n), v.fnv1a32) << '"' << v.text << '"';
    EXPECT_EQ(fnv1a64(kFnv64OffsetBasis, v.text, n), v.fnv1a64) << '"' << v.text << '"';
  }
}

TEST(FnvHash, ContinuingAHashEqualsHashingTheJoinedBytes) {
  EXPECT_EQ(fnv1aBytes("bar", 3, fnv1aBytes("foo", 3)), 0xbf9cf968u);
  EXPECT_EQ(fnv1a64(fnv1a64(kFnv64OffsetBasis, "foo", 3), "bar", 3), 0x85944171f73967e8ull);
}

TEST(FnvHash, LowBytesGoLeastSignificantFirst) {
  // 0x6a726f6f66 holds "foor" in its low four bytes, least significant first,
  // and "j" in the fifth, which a four-byte step leaves out.
  const uint64_t value = 0x6a726f6f66ull;
  EXPECT_EQ(fnv1a64LowBytes(kFnv64OffsetBasis, value, 4), fnv1a64(kFnv64OffsetBasis, "foor", 4));
  EXPECT_NE(fnv1a64LowBytes(kFnv64OffsetBasis, value, 5), fnv1a64(kFnv64OffsetBasis, "foor", 4));
  EXPECT_EQ(fnv1a64LowBytes(kFnv64Basis, value, 0), kFnv64Basis);
}

TEST(FnvHash, WordStepsXorTheWholeWordThenMultiply) {
  // One word step is one FNV-1a step over a single "digit" as wide as the word.
  EXPECT_EQ(fnvWord(kFnvBasis, 'a'), fnv1aBytes("a", 1));
  EXPECT_EQ(fnv64Word(kFnv64OffsetBasis, 'a'), fnv1a64(kFnv64OffsetBasis, "a", 1));
  const float f = -1.5f;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  EXPECT_EQ(fnvFloat(7u, f), (7u ^ bits) * 16777619u);
  const uint32_t words[2] = {0x01020304u, 0xa0b0c0d0u};
  EXPECT_EQ(fnvWords(words, sizeof words, kFnvBasis), fnvWord(fnvWord(kFnvBasis, words[0]), words[1]));
}

}  // namespace
