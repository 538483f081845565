// Positions of the fields of ".vdb" files as the library writes them, found
// by reading the bytes the way the format lays them out, for tests that
// damage one field at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vdbtest {

// Positions of the fields of a ".vdb" file as the library writes it (no file
// metadata), found by reading it the way the format is laid out.
struct VdbFields {
  struct Grid {
    size_t nameLength, typeLength, offsets, firstMetaEntry, metaCount;
    int64_t gridPos, blockPos, endPos;
  };
  size_t uuid = 8 + 4 + 8 + 1;
  size_t fileMetaCount = 8 + 4 + 8 + 1 + 36;
  size_t gridCount = fileMetaCount + 4;
  std::vector<Grid> grids;

  explicit VdbFields(const std::string& b) {
    auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, b.data() + at, 4);
      return v;
    };
    int32_t count;
    std::memcpy(&count, b.data() + gridCount, 4);
    size_t at = gridCount + 4;
    for (int32_t i = 0; i < count; ++i) {
      Grid g{};
      g.nameLength = at;
      at += 4 + u32(at);
      g.typeLength = at;
      at += 4 + u32(at);
      at += 4 + u32(at);  // instance parent
      g.offsets = at;
      std::memcpy(&g.gridPos, b.data() + at, 8);
      std::memcpy(&g.blockPos, b.data() + at + 8, 8);
      std::memcpy(&g.endPos, b.data() + at + 16, 8);
      g.metaCount = static_cast<size_t>(g.gridPos) + 4;  // after the compression flags
      g.firstMetaEntry = g.metaCount + 4;
      grids.push_back(g);
      at = static_cast<size_t>(g.endPos);
    }
  }
  // Position of the value size of the grid's metadata entry of that type.
  static size_t entrySizeOfType(const std::string& b, const Grid& g, const std::string& type) {
    uint32_t n;
    std::memcpy(&n, b.data() + g.metaCount, 4);
    size_t at = g.firstMetaEntry;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t len;
      std::memcpy(&len, b.data() + at, 4);
      at += 4 + len;
      std::memcpy(&len, b.data() + at, 4);
      const std::string t = b.substr(at + 4, len);
      at += 4 + len;
      if (t == type) return at;
      std::memcpy(&len, b.data() + at, 4);
      at += 4 + len;
    }
    return std::string::npos;
  }
};

template <class T>
void put(std::string& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(v));
}

template <class T>
T get(const std::string& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(v));
  return v;
}

// Positions in the tree of a grid of one root child, one upper node, one
// lower node and one leaf, with a uniform scale map: each node's masks, its
// compression byte and its stored chunk (the chunk's length first under Zip
// or Blosc), the leaf's value mask in the topology and again before its
// values. Found from the rules the library writes by: a node's values are a
// compression byte (0..6), the inactive values and selection mask it
// announces, then its values (the active ones alone under the active-mask
// compression; halves stored in 2 bytes, none at all when there are none).
struct VdbTreeFields {
  size_t tiles = 0, children = 0, upperChildMask = 0, upperValueMask = 0, upperFlag = 0, lowerChildMask = 0,
         lowerValueMask = 0, lowerFlag = 0, lowerChunk = 0, leafTopologyMask = 0, leafMask = 0, leafFlag = 0,
         leafChunk = 0, end = 0;

  VdbTreeFields(const std::string& b, const VdbFields::Grid& g, uint32_t compression, bool half) {
    static const std::string kMap = std::string("\x0f\0\0\0UniformScaleMap", 19);
    const size_t topology = b.find(kMap, static_cast<size_t>(g.gridPos)) + kMap.size() + 120;
    tiles = topology + 8;  // after the buffer count and the background
    children = tiles + 4;
    upperChildMask = children + 4 + 12;  // after the child's origin
    upperValueMask = upperChildMask + 4096;
    upperFlag = upperValueMask + 4096;
    lowerChildMask = values(b, upperFlag, 32768, ones(b, upperValueMask, 4096), compression, half, nullptr);
    lowerValueMask = lowerChildMask + 512;
    lowerFlag = lowerValueMask + 512;
    leafTopologyMask = values(b, lowerFlag, 4096, ones(b, lowerValueMask, 512), compression, half, &lowerChunk);
    leafMask = leafTopologyMask + 64;
    leafFlag = leafMask + 64;
    end = values(b, leafFlag, 512, ones(b, leafMask, 64), compression, half, &leafChunk);
  }
  static uint64_t ones(const std::string& b, size_t at, size_t n) {
    uint64_t on = 0;
    for (size_t i = 0; i < n; ++i) on += static_cast<uint64_t>(__builtin_popcount(static_cast<uint8_t>(b[at + i])));
    return on;
  }
  // The end of a node's values from its compression byte at `at`.
  static size_t values(const std::string& b, size_t at, uint64_t count, uint64_t active, uint32_t compression,
                       bool half, size_t* chunkAt) {
    const int flag = b[at];
    static const int kInactive[] = {0, 0, 1, 0, 1, 2, 0};
    const bool selection = flag >= 3 && flag <= 5;
    size_t p = at + 1 + 4 * kInactive[flag] + (selection ? count / 8 : 0);
    if (chunkAt) *chunkAt = p;
    const uint64_t stored = (compression & 2u) && flag != 6 ? active : count;
    if (half && stored == 0) return p;
    if (compression & 5u) {
      const int64_t n = get<int64_t>(b, p);
      return p + 8 + static_cast<size_t>(n < 0 ? -n : n);
    }
    return p + stored * (half ? 2 : 4);
  }
};

}  // namespace vdbtest
