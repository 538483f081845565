#include "nmb_cuda.h"

#include "solver/halo_fill.h"

#include "core/tile_grid.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int32_t kMin = kTileCoordMin;
constexpr int32_t kMax = kTileCoordMax;
constexpr uint32_t kSentinelFloat = 0xFFFFFFFFu;  // a NaN no fill ever writes
constexpr uint32_t kSentinelHalf = 0xFFFFu;

struct TileCoord {
  int32_t x, y, z;
  bool operator<(const TileCoord& o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
};

// A neighbour coordinate outside the 21-bit range has no tile: the model marks
// it with a coordinate no tile holds, so its lookup finds nothing.
constexpr int32_t kOutOfRange = INT32_MIN;
int32_t neighbourTile(int64_t c) { return c < kMin || c > kMax ? kOutOfRange : static_cast<int32_t>(c); }

int32_t localIndex(int32_t x, int32_t y, int32_t z) { return ((z + 2) * 36 + (y + 2)) * 36 + (x + 2); }

// Distance by which a local voxel lies outside the core: 0 in the core, else its apron layer.
int32_t apronLayer(int32_t x, int32_t y, int32_t z) {
  auto d = [](int32_t v) { return v < 0 ? -v : (v > 31 ? v - 31 : 0); };
  return std::max({d(x), d(y), d(z)});
}

// Distinct core values per field, slot and voxel; a few NaN payloads and
// negative zeros check that values travel as raw bits.
uint32_t coreBits(bool half, int32_t field, int32_t slot, int32_t x, int32_t y, int32_t z) {
  const uint32_t core = static_cast<uint32_t>((z * 32 + y) * 32 + x);
  if (half) {
    if (core % 997 == 5) return 0x7D00u | static_cast<uint32_t>(slot);  // NaN with payload
    if (core % 997 == 9) return 0x8000u;                                  // -0
    return (core * 3u + static_cast<uint32_t>(slot) * 12347u + static_cast<uint32_t>(field) * 257u) % 0x7BFFu + 1u;
  }
  if (core % 997 == 5) return 0x7FA00000u | static_cast<uint32_t>(slot);
  if (core % 997 == 9) return 0x80000000u;
  return 0x3F000000u + ((static_cast<uint32_t>(field) << 22) | (static_cast<uint32_t>(slot) << 15) | core);
}

struct DeviceBuffer {
  void* ptr = nullptr;
  DeviceBuffer() = default;
  explicit DeviceBuffer(size_t bytes) { EXPECT_EQ(cudaMalloc(&ptr, bytes), cudaSuccess); }
  ~DeviceBuffer() {
    if (ptr) cudaFree(ptr);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  template <class T>
  void upload(const std::vector<T>& v) {
    ASSERT_EQ(cudaMemcpy(ptr, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  template <class T>
  T* as() const {
    return static_cast<T*>(ptr);
  }
};

// A small tile grid built by hand: tiles in chosen slots, a TileHash filled
// on the host, and field channels whose cores hold distinct values and whose
// aprons hold a sentinel. The fill is checked against a direct model: for
// each apron voxel, the source tile by coordinates, then the boundary rule.
class HaloFill : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    // The fill must not depend on the order of its blocks.
    nmb::testing::setRandomBlockOrder(20240611);
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    nmb::testing::resetHooks();
  }

  // Tile i takes slot capacity - 1 - i so that block index and slot differ;
  // the `spare` lowest slots stay inactive (with core values of their own
  // that no fill may read or change); with none spare the last tile takes
  // slot 0. `slotless` keys sit in the hash with slot -1.
  void build(const std::vector<TileCoord>& tiles, int32_t hashSize = 1024,
             const std::vector<TileCoord>& slotless = {}, int32_t spare = 2) {
    tiles_ = tiles;
    slotOf_.clear();
    ownSlots_.clear();
    capacity_ = static_cast<int32_t>(tiles.size()) + spare;
    hashMask_ = hashSize - 1;
    std::vector<int32_t> active;
    std::vector<uint64_t> slotKeys(capacity_, kEmptyTileKey);
    std::vector<uint64_t> hashKeys(hashSize, kEmptyTileKey);
    std::vector<int32_t> hashSlots(hashSize, -1);
    auto insert = [&](const TileCoord& c, int32_t slot) {
      const uint64_t key = makeTileKey(c.x, c.y, c.z);
      uint32_t index = tileHashStart(key, hashMask_);
      while (hashKeys[index] != kEmptyTileKey) index = (index + 1) & static_cast<uint32_t>(hashMask_);
      hashKeys[index] = key;
      hashSlots[index] = slot;
    };
    for (size_t i = 0; i < tiles.size(); ++i) {
      const int32_t slot = capacity_ - 1 - static_cast<int32_t>(i);
      active.push_back(slot);
      ownSlots_.push_back(slot);
      slotKeys[slot] = makeTileKey(tiles[i].x, tiles[i].y, tiles[i].z);
      slotOf_[tiles[i]] = slot;
      insert(tiles[i], slot);
    }
    for (const auto& c : slotless) insert(c, -1);
    activeList_ = std::make_unique<DeviceBuffer>(active.size() * 4);
    activeList_->upload(active);
    slotKeys_ = std::make_unique<DeviceBuffer>(slotKeys.size() * 8);
    slotKeys_->upload(slotKeys);
    hashKeys_ = std::make_unique<DeviceBuffer>(hashKeys.size() * 8);
    hashKeys_->upload(hashKeys);
    hashSlots_ = std::make_unique<DeviceBuffer>(hashSlots.size() * 4);
    hashSlots_->upload(hashSlots);
  }

  HaloTables tables() const {
    HaloTables t;
    t.activeCount = static_cast<int32_t>(tiles_.size());
    t.activeList = activeList_->as<int32_t>();
    t.slotKeys = slotKeys_->as<uint64_t>();
    t.hashKeys = hashKeys_->as<uint64_t>();
    t.hashSlots = hashSlots_->as<int32_t>();
    t.hashMask = hashMask_;
    t.stream = stream_;
    return t;
  }

  // A channel of every slot: cores from coreBits (inactive slots too), the
  // aprons all sentinel.
  int32_t addField(bool half) {
    Field f;
    f.half = half;
    const size_t n = static_cast<size_t>(capacity_) * kTileValues;
    f.before.assign(n, half ? kSentinelHalf : kSentinelFloat);
    const int32_t id = static_cast<int32_t>(fields_.size());
    for (int32_t s = 0; s < capacity_; ++s)
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x)
            f.before[static_cast<size_t>(s) * kTileValues + localIndex(x, y, z)] = coreBits(half, id, s, x, y, z);
    f.buffer = std::make_unique<DeviceBuffer>(n * (half ? 2 : 4));
    if (half) {
      f.buffer->upload(std::vector<uint16_t>(f.before.begin(), f.before.end()));
    } else {
      f.buffer->upload(f.before);
    }
    fields_.push_back(std::move(f));
    return id;
  }
  float* floatField(int32_t i) const { return fields_[i].buffer->as<float>(); }
  __half* halfField(int32_t i) const { return fields_[i].buffer->as<__half>(); }

  std::vector<uint32_t> download(int32_t i) {
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const Field& f = fields_[i];
    const size_t n = f.before.size();
    if (f.half) {
      std::vector<uint16_t> h(n);
      EXPECT_EQ(cudaMemcpy(h.data(), f.buffer->ptr, n * 2, cudaMemcpyDeviceToHost), cudaSuccess);
      return std::vector<uint32_t>(h.begin(), h.end());
    }
    std::vector<uint32_t> v(n);
    EXPECT_EQ(cudaMemcpy(v.data(), f.buffer->ptr, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }

  // Slot of the active tile at c, or -1 (absent or slotless).
  int32_t slotAt(const TileCoord& c) const {
    auto it = slotOf_.find(c);
    return it == slotOf_.end() ? -1 : it->second;
  }

  // Bits of local voxel (x, y, z) of slot s before the fill.
  uint32_t before(int32_t i, int32_t s, int32_t x, int32_t y, int32_t z) const {
    return fields_[i].before[static_cast<size_t>(s) * kTileValues + localIndex(x, y, z)];
  }

  // The channel after a fill of `layers` layers with `rule`, by the model.
  std::vector<uint32_t> expected(int32_t i, int32_t rule, int32_t layers) const {
    std::vector<uint32_t> out = fields_[i].before;
    for (size_t t = 0; t < tiles_.size(); ++t) {
      const TileCoord& c = tiles_[t];
      const int32_t s = ownSlots_[t];
      for (int32_t z = -2; z < 34; ++z)
        for (int32_t y = -2; y < 34; ++y)
          for (int32_t x = -2; x < 34; ++x) {
            const int32_t layer = apronLayer(x, y, z);
            if (layer == 0 || layer > layers) continue;
            auto dir = [](int32_t v) { return v < 0 ? -1 : (v > 31 ? 1 : 0); };
            const int32_t dx = dir(x), dy = dir(y), dz = dir(z);
            const int32_t n = slotAt({neighbourTile(int64_t{c.x} + dx), neighbourTile(int64_t{c.y} + dy),
                                   neighbourTile(int64_t{c.z} + dz)});
            uint32_t v = 0;
            if (n >= 0) {
              v = before(i, n, x - 32 * dx, y - 32 * dy, z - 32 * dz);
            } else if (rule != 0) {
              auto cl = [](int32_t q) { return std::clamp(q, 0, 31); };
              v = before(i, s, cl(x), cl(y), cl(z));
            }
            out[static_cast<size_t>(s) * kTileValues + localIndex(x, y, z)] = v;
          }
    }
    return out;
  }

  // Bit-for-bit comparison that names the first differing voxel.
  ::testing::AssertionResult matches(int32_t i, const std::vector<uint32_t>& want) {
    const std::vector<uint32_t> got = download(i);
    size_t bad = 0, first = 0;
    for (size_t k = 0; k < want.size(); ++k)
      if (got[k] != want[k] && bad++ == 0) first = k;
    if (bad == 0) return ::testing::AssertionSuccess();
    const int64_t slot = static_cast<int64_t>(first / kTileValues);
    const int64_t r = static_cast<int64_t>(first % kTileValues);
    return ::testing::AssertionFailure()
           << "field " << i << ": " << bad << " values differ; first at slot " << slot << " local ("
           << r % 36 - 2 << ", " << r / 36 % 36 - 2 << ", " << r / 1296 - 2 << "): got 0x" << std::hex << got[first]
           << ", want 0x" << want[first];
  }
  ::testing::AssertionResult filled(int32_t i, int32_t rule, int32_t layers) {
    return matches(i, expected(i, rule, layers));
  }
  ::testing::AssertionResult untouched(int32_t i) { return matches(i, fields_[i].before); }

  struct Field {
    bool half = false;
    std::vector<uint32_t> before;
    std::unique_ptr<DeviceBuffer> buffer;
  };

  cudaStream_t stream_ = nullptr;
  int32_t capacity_ = 0;
  int32_t hashMask_ = -1;
  std::vector<TileCoord> tiles_;
  std::map<TileCoord, int32_t> slotOf_;  // what the hash finds
  std::vector<int32_t> ownSlots_;         // slot of tiles_[i]
  std::unique_ptr<DeviceBuffer> activeList_, slotKeys_, hashKeys_, hashSlots_;
  std::vector<Field> fields_;
};

// ---- layouts ------------------------------------------------------------------

std::vector<TileCoord> block3() {
  std::vector<TileCoord> t;
  for (int32_t z = -1; z <= 1; ++z)
    for (int32_t y = -1; y <= 1; ++y)
      for (int32_t x = -1; x <= 1; ++x) t.push_back({x, y, z});
  return t;
}
// Face, edge and corner neighbours present for some directions only, and a
// far tile with none.
std::vector<TileCoord> scattered() {
  return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {-1, -1, -1}, {0, 0, -1}, {1, -1, 1}, {5, 5, 5}};
}
// Tiles at both ends of the coordinate range: the tiles at the far end are
// no neighbours across the edge of any 21-bit field (A and B would be
// diagonal across all three if the coordinates wrapped).
std::vector<TileCoord> wrapped() {
  return {{kMax, kMax, kMax}, {kMin, kMin, kMin}, {kMin, kMax, kMax}, {kMax, 0, 0}, {kMin, 0, 0}, {0, kMin, kMax}};
}

enum class Layout { Block3, Scattered, Isolated, PairX, Wrapped };

std::vector<TileCoord> layoutTiles(Layout l) {
  switch (l) {
    case Layout::Block3: return block3();
    case Layout::Scattered: return scattered();
    case Layout::Isolated: return {{3, -2, 7}};
    case Layout::PairX: return {{0, 0, 0}, {1, 0, 0}};
    case Layout::Wrapped: return wrapped();
  }
  return {};
}

struct FillCase {
  const char* name;
  Layout layout;
  int32_t rule;
  int32_t layers;
  int32_t hashSize;
  int32_t spare = 2;  // inactive low slots; 0 puts the last tile in slot 0
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class HaloFillCases : public HaloFill, public ::testing::WithParamInterface<FillCase> {};

// Every apron voxel of the requested layers holds the right neighbour's core
// value or the boundary rule's value; nothing else changes. Two fields of
// each type share one launch and keep to their own data.
TEST_P(HaloFillCases, ApronFollowsNeighbourCoresAndBoundaryRule) {
  const FillCase& c = GetParam();
  // In the scattered layout (-1, 0, 0) was claimed without a slot: absent.
  build(layoutTiles(c.layout), c.hashSize,
        c.layout == Layout::Scattered ? std::vector<TileCoord>{{-1, 0, 0}} : std::vector<TileCoord>{}, c.spare);
  const HaloTables t = tables();
  const int32_t f0 = addField(false), f1 = addField(false), h0 = addField(true), h1 = addField(true);

  float* floats[2] = {floatField(f0), floatField(f1)};
  __half* halves[2] = {halfField(h0), halfField(h1)};
  EXPECT_EQ(dispatchHaloFillFloat(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask,
                                  floats, 2, c.rule, c.layers, t.stream),
            cudaSuccess);
  EXPECT_EQ(dispatchHaloFillHalf(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask,
                                 halves, 2, c.rule, c.layers, t.stream),
            cudaSuccess);
  for (int32_t f : {f0, f1, h0, h1}) EXPECT_TRUE(filled(f, c.rule, c.layers));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HaloFillCases,
    ::testing::Values(FillCase{"block3_zero_2", Layout::Block3, 0, 2, 1024},
                      FillCase{"block3_clamp_1_crowded_hash", Layout::Block3, 1, 1, 32},
                      FillCase{"scattered_zero_1", Layout::Scattered, 0, 1, 1024},
                      FillCase{"scattered_zero_2", Layout::Scattered, 0, 2, 1024},
                      FillCase{"scattered_clamp_2", Layout::Scattered, 1, 2, 16},
                      FillCase{"scattered_any_nonzero_rule_clamps", Layout::Scattered, -3, 1, 1024},
                      FillCase{"isolated_zero_2", Layout::Isolated, 0, 2, 1024},
                      FillCase{"isolated_clamp_2", Layout::Isolated, 1, 2, 1024},
                      FillCase{"pair_x_zero_2", Layout::PairX, 0, 2, 1024},
                      FillCase{"pair_x_clamp_1", Layout::PairX, 1, 1, 1024},
                      FillCase{"wrapped_zero_2", Layout::Wrapped, 0, 2, 1024},
                      FillCase{"wrapped_clamp_1", Layout::Wrapped, 1, 1, 1024},
                      // The corner tile (1, 1, 1) in slot 0: an active tile and a
                      // neighbour there like any other.
                      FillCase{"block3_zero_2_slot0", Layout::Block3, 0, 2, 1024, 0},
                      FillCase{"scattered_clamp_1_slot0", Layout::Scattered, 1, 1, 1024, 0}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

// ---- hand-checked voxels ---------------------------------------------------------

// Two tiles along x: the face aprons between them hold each other's cores;
// edges and corners toward the missing diagonal tiles follow the rule even
// though a face neighbour exists.
TEST_F(HaloFill, TwoTilesAlongXShareFacesOnly) {
  build({{0, 0, 0}, {1, 0, 0}});
  const int32_t a = slotAt({0, 0, 0}), b = slotAt({1, 0, 0});
  const int32_t zf = addField(false), cf = addField(false);
  EXPECT_EQ(haloFillFloat1(tables(), 0, 2, floatField(zf)), cudaSuccess);
  EXPECT_EQ(haloFillFloat1(tables(), 1, 2, floatField(cf)), cudaSuccess);
  const auto zero = download(zf), clamp = download(cf);
  auto at = [&](const std::vector<uint32_t>& v, int32_t s, int32_t x, int32_t y, int32_t z) {
    return v[static_cast<size_t>(s) * kTileValues + localIndex(x, y, z)];
  };
  for (int32_t f : {zf, cf}) {
    const auto& v = f == zf ? zero : clamp;
    EXPECT_EQ(at(v, a, 32, 5, 7), before(f, b, 0, 5, 7));
    EXPECT_EQ(at(v, a, 33, 31, 0), before(f, b, 1, 31, 0));
    EXPECT_EQ(at(v, b, -1, 0, 31), before(f, a, 31, 0, 31));
    EXPECT_EQ(at(v, b, -2, 17, 3), before(f, a, 30, 17, 3));
  }
  // Toward (1, -1, 0), (1, 1, 1) and (0, 0, 1): none active.
  EXPECT_EQ(at(zero, a, 32, -1, 5), 0u);
  EXPECT_EQ(at(zero, a, 32, 32, 32), 0u);
  EXPECT_EQ(at(zero, a, 4, 4, 33), 0u);
  EXPECT_EQ(at(clamp, a, 32, -1, 5), before(cf, a, 31, 0, 5));
  EXPECT_EQ(at(clamp, a, 33, 33, 33), before(cf, a, 31, 31, 31));
  EXPECT_EQ(at(clamp, b, -2, -2, 12), before(cf, b, 0, 0, 12));
}

// With all 26 neighbours present, edge and corner aprons come from the
// diagonal tiles, never from a face neighbour.
TEST_F(HaloFill, EdgesAndCornersComeFromDiagonalTiles) {
  build(block3());
  const int32_t f = addField(true);
  EXPECT_EQ(haloFillHalf1(tables(), 0, 2, halfField(f)), cudaSuccess);
  const auto v = download(f);
  const int32_t c = slotAt({0, 0, 0});
  auto at = [&](int32_t x, int32_t y, int32_t z) { return v[static_cast<size_t>(c) * kTileValues + localIndex(x, y, z)]; };
  EXPECT_EQ(at(-1, -1, -1), before(f, slotAt({-1, -1, -1}), 31, 31, 31));
  EXPECT_EQ(at(-2, 33, -1), before(f, slotAt({-1, 1, -1}), 30, 1, 31));
  EXPECT_EQ(at(33, 33, 33), before(f, slotAt({1, 1, 1}), 1, 1, 1));
  EXPECT_EQ(at(32, -2, 16), before(f, slotAt({1, -1, 0}), 0, 30, 16));
  EXPECT_NE(at(32, -2, 16), before(f, slotAt({1, 0, 0}), 0, 0, 16));
}

// An isolated tile under the clamping rule: each apron voxel equals the
// nearest core voxel of the tile itself.
TEST_F(HaloFill, IsolatedTileClampsToItsOwnCore) {
  build({{-7, 2, 0}});
  const int32_t f = addField(false);
  EXPECT_EQ(haloFillFloat1(tables(), 1, 2, floatField(f)), cudaSuccess);
  const auto v = download(f);
  const int32_t s = slotAt({-7, 2, 0});
  auto at = [&](int32_t x, int32_t y, int32_t z) { return v[static_cast<size_t>(s) * kTileValues + localIndex(x, y, z)]; };
  EXPECT_EQ(at(-2, -2, -2), before(f, s, 0, 0, 0));
  EXPECT_EQ(at(33, 33, 33), before(f, s, 31, 31, 31));
  EXPECT_EQ(at(33, -1, 15), before(f, s, 31, 0, 15));
  EXPECT_EQ(at(10, 20, -2), before(f, s, 10, 20, 0));
}

// A hash with no empty entry: a lookup runs through every entry, the last one
// its probe reaches included, before it gives up. Four tiles of a 2 x 2 square
// fill a four-entry table; the square is placed so that one of them sits in
// the last entry from its start.
TEST_F(HaloFill, FullHashFindsATileInTheLastEntryItsProbeReaches) {
  constexpr int32_t kSize = 4;
  // The longest probe distance of the tiles, inserted in order as build() does.
  auto longestProbe = [](const std::vector<TileCoord>& tiles) {
    std::vector<bool> used(kSize, false);
    int32_t longest = 0;
    for (const TileCoord& c : tiles) {
      uint32_t index = tileHashStart(makeTileKey(c.x, c.y, c.z), kSize - 1);
      int32_t distance = 0;
      while (used[index]) {
        index = (index + 1) & (kSize - 1);
        ++distance;
      }
      used[index] = true;
      longest = std::max(longest, distance);
    }
    return longest;
  };
  std::vector<TileCoord> tiles;
  for (int32_t x0 = 0; x0 < 256 && tiles.empty(); ++x0) {
    const std::vector<TileCoord> square = {{x0, 3, -2}, {x0 + 1, 3, -2}, {x0, 4, -2}, {x0 + 1, 4, -2}};
    if (longestProbe(square) == kSize - 1) tiles = square;
  }
  ASSERT_FALSE(tiles.empty()) << "no placement puts a tile in the last entry";
  for (int32_t rule : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "rule " << rule);
    fields_.clear();
    build(tiles, kSize);
    const int32_t f = addField(false), h = addField(true);
    EXPECT_EQ(haloFillFloat1(tables(), rule, 2, floatField(f)), cudaSuccess);
    EXPECT_EQ(haloFillHalf1(tables(), rule, 2, halfField(h)), cudaSuccess);
    EXPECT_TRUE(filled(f, rule, 2));
    EXPECT_TRUE(filled(h, rule, 2));
  }
}

// ---- written voxels ------------------------------------------------------------

// A fill writes exactly the apron voxels of its layers in every active tile:
// 6,536 for one layer, 13,888 for two; cores, the outer layer of a one-layer
// fill and inactive slots keep their values.
TEST_F(HaloFill, WritesExactlyTheRequestedLayers) {
  for (int32_t layers : {1, 2}) {
    for (bool half : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "layers " << layers << (half ? " half" : " float"));
      fields_.clear();
      build(scattered());
      const int32_t f = addField(half);
      if (half) {
        EXPECT_EQ(haloFillHalf1(tables(), 0, layers, halfField(f)), cudaSuccess);
      } else {
        EXPECT_EQ(haloFillFloat1(tables(), 0, layers, floatField(f)), cudaSuccess);
      }
      const auto v = download(f);
      const uint32_t sentinel = half ? kSentinelHalf : kSentinelFloat;
      for (int32_t s = 0; s < capacity_; ++s) {
        const bool active = s >= 2;
        int32_t written = 0, coreChanged = 0, outside = 0;
        for (int32_t z = -2; z < 34; ++z)
          for (int32_t y = -2; y < 34; ++y)
            for (int32_t x = -2; x < 34; ++x) {
              const uint32_t now = v[static_cast<size_t>(s) * kTileValues + localIndex(x, y, z)];
              const int32_t layer = apronLayer(x, y, z);
              if (layer == 0) {
                coreChanged += now != before(f, s, x, y, z);
              } else if (now != sentinel) {
                ++written;
                outside += layer > layers;
              }
            }
        EXPECT_EQ(written, active ? (layers == 1 ? kHaloVoxelsLayer1 : kHaloVoxelsLayer2) : 0) << "slot " << s;
        EXPECT_EQ(outside, 0) << "slot " << s;
        EXPECT_EQ(coreChanged, 0) << "slot " << s;
      }
    }
  }
}

// ---- field lists -----------------------------------------------------------------

// Lists longer than six are refreshed whole, six fields per launch.
TEST_F(HaloFill, DispatchersFillEveryFieldOfLongLists) {
  build({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, -1}});
  for (int32_t count : {1, 6, 7, 12, 13}) {
    SCOPED_TRACE(::testing::Message() << count << " fields");
    fields_.clear();
    std::vector<float*> floats;
    std::vector<__half*> halves;
    for (int32_t k = 0; k < count; ++k) floats.push_back(floatField(addField(false)));
    for (int32_t k = 0; k < count; ++k) halves.push_back(halfField(addField(true)));
    const HaloTables t = tables();
    EXPECT_EQ(dispatchHaloFillFloat(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask,
                                    floats.data(), count, 1, 2, t.stream),
              cudaSuccess);
    EXPECT_EQ(dispatchHaloFillHalf(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask,
                                   halves.data(), count, 0, 1, t.stream),
              cudaSuccess);
    for (int32_t k = 0; k < count; ++k) EXPECT_TRUE(filled(k, 1, 2));
    for (int32_t k = count; k < 2 * count; ++k) EXPECT_TRUE(filled(k, 0, 1));
  }
}

// The list helper skips null entries (and fills all the others, however
// many); the three-field helper skips a missing channel.
TEST_F(HaloFill, HalfListSkipsNullEntries) {
  build(scattered());
  std::vector<int32_t> ids;
  for (int32_t k = 0; k < 7; ++k) ids.push_back(addField(true));
  const int32_t spare = addField(true);
  std::vector<__half*> list = {nullptr, halfField(ids[0]), nullptr, halfField(ids[1]), halfField(ids[2]),
                               nullptr, halfField(ids[3]), halfField(ids[4]), halfField(ids[5]), nullptr,
                               halfField(ids[6]), nullptr};
  EXPECT_EQ(haloFillHalfList(tables(), 1, 2, list.data(), static_cast<int32_t>(list.size())), cudaSuccess);
  for (int32_t id : ids) EXPECT_TRUE(filled(id, 1, 2));

  std::vector<__half*> nulls(4, nullptr);
  EXPECT_EQ(haloFillHalfList(tables(), 0, 2, nulls.data(), 4), cudaSuccess);
  EXPECT_EQ(haloFillHalfList(tables(), 0, 2, nullptr, 3), cudaSuccess);
  EXPECT_TRUE(untouched(spare));

  const int32_t a = addField(true), c = addField(true);
  EXPECT_EQ(haloFillHalf3(tables(), 0, 1, halfField(a), nullptr, halfField(c)), cudaSuccess);
  EXPECT_TRUE(filled(a, 0, 1));
  EXPECT_TRUE(filled(c, 0, 1));
  EXPECT_TRUE(untouched(spare));
}

// ---- nothing to do, bad requests, no hash ---------------------------------------

TEST_F(HaloFill, EmptyRequestsLaunchNothing) {
  build(scattered());
  const int32_t f = addField(false);
  HaloTables t = tables();
  float* list[1] = {floatField(f)};
  EXPECT_EQ(dispatchHaloFillFloat(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask,
                                  list, 0, 0, 2, t.stream),
            cudaSuccess);
  EXPECT_EQ(dispatchHaloFillFloat(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask,
                                  list, -1, 0, 2, t.stream),
            cudaSuccess);
  EXPECT_EQ(dispatchHaloFillFloat(0, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask, list, 1, 0, 2,
                                  t.stream),
            cudaSuccess);
  t.activeCount = -4;
  EXPECT_EQ(haloFillFloat1(t, 0, 2, floatField(f)), cudaSuccess);
  EXPECT_TRUE(untouched(f));
}

// Only one or two apron layers exist: any other count is refused, not run
// as a two-layer fill or past the apron.
TEST_F(HaloFill, LayerCountOutsideOneToTwoIsRefused) {
  build(scattered());
  const int32_t f = addField(true);
  for (int32_t layers : {0, 3, -1}) {
    EXPECT_EQ(haloFillHalf1(tables(), 0, layers, halfField(f)), cudaErrorInvalidValue) << layers;
  }
  EXPECT_TRUE(untouched(f));
}

// Without a hash every neighbour is absent: every apron follows the rule.
// Launched directly, as stage code does with a fixed field list.
TEST_F(HaloFill, NoHashAppliesTheBoundaryRuleEverywhere) {
  build(block3());
  const int32_t zf = addField(false), cf = addField(false);
  NmbHaloFields<float> zeroFields{};
  zeroFields.field[0] = floatField(zf);
  zeroFields.count = 1;
  NmbHaloFields<float> clampFields{};
  clampFields.field[0] = floatField(cf);
  clampFields.count = 1;
  const HaloTables t = tables();
  auto k2 = haloFillKernelMapped<float, 2>;
  NMB_LAUNCH(k2, t.activeCount, kHaloBlockThreads, 0, t.stream)
  (t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, -1, zeroFields, 0);
  NMB_LAUNCH(k2, t.activeCount, kHaloBlockThreads, 0, t.stream)
  (t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, -1, clampFields, 1);
  EXPECT_EQ(cudaStreamSynchronize(t.stream), cudaSuccess);
  // The model with no tile but the own one.
  slotOf_.clear();
  auto zero = expected(zf, 0, 2);
  auto clamp = expected(cf, 1, 2);
  EXPECT_TRUE(matches(zf, zero));
  EXPECT_TRUE(matches(cf, clamp));
}

}  // namespace
