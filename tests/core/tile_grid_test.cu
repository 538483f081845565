#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "core/tile_grid.h"

#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

__global__ void claimKeysKernel(int32_t n, const uint64_t* keys, int32_t* outSlots, uint64_t* hashKeys,
                                int32_t* hashSlots, int32_t hashMask, const int32_t* freeList,
                                int32_t* freeCount, int32_t* claimOverflow, int32_t* activeList,
                                int32_t* activeCount, uint64_t* slotKeys) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  outSlots[i] = claimTileSlot(keys[i], hashKeys, hashSlots, hashMask, freeList, freeCount, claimOverflow,
                              activeList, activeCount, slotKeys);
}

__global__ void lookupKeysKernel(int32_t n, const uint64_t* keys, int32_t* outSlots, const uint64_t* hashKeys,
                                 const int32_t* hashSlots, int32_t hashMask) {
  const int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) outSlots[i] = lookupTileSlot(keys[i], hashKeys, hashSlots, hashMask);
}

template <class T>
std::vector<T> download(const DeviceArray& a, uint64_t n) {
  std::vector<T> host(n);
  if (n) EXPECT_EQ(cudaMemcpy(host.data(), a.data, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

int32_t readCell(const DeviceArray& a) { return download<int32_t>(a, 1)[0]; }

// A reset tile grid of a given capacity, with helpers that claim and look up
// keys from a kernel.
class TileGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    nmb::testing::resetHooks();
    stream_.stream = createCudaStream();
    ASSERT_NE(stream_.stream, nullptr);
    ASSERT_TRUE(uploadAllocFloor(0));
  }
  void TearDown() override {
    uploadAllocFloor(0);
    freeTileTables(&t_);
    freeDeviceArray(&keys_);
    freeDeviceArray(&slots_);
    destroyCudaStream(&stream_);
    nmb::testing::resetHooks();
  }

  void makeGrid(int32_t capacity) {
    ASSERT_TRUE(allocTileTables(&t_, capacity));
    resetTileTables(&t_, &stream_);
    syncCudaStream(&stream_);
  }

  // Claims every key from its own thread (128-thread blocks); returns the
  // slot each thread got. hashMask overrides the table's mask when >= -1.
  std::vector<int32_t> claim(const std::vector<uint64_t>& keys, int32_t hashMask = -2) {
    return run(keys, true, hashMask);
  }
  std::vector<int32_t> lookup(const std::vector<uint64_t>& keys, int32_t hashMask = -2) {
    return run(keys, false, hashMask);
  }

  void rebuildHash() {
    fillDeviceArray64(&t_.hashKeys, 0xFF, &stream_);
    fillDeviceArray32(&t_.hashSlots, 0xFF, &stream_);
    launchHashInsertActive(readCell(t_.activeCount), t_.activeList.as<int32_t>(), t_.slotKeys.as<uint64_t>(),
                           t_.hashKeys.as<uint64_t>(), t_.hashSlots.as<int32_t>(), t_.hashMask, &stream_);
    syncCudaStream(&stream_);
  }

  // Every slot is either free or active, never both.
  void expectSlotsPartitioned() {
    const int32_t freeCount = readCell(t_.freeCount);
    const int32_t activeCount = readCell(t_.activeCount);
    ASSERT_EQ(freeCount + activeCount, t_.tileCapacity);
    auto freeList = download<int32_t>(t_.freeList, freeCount);
    auto active = download<int32_t>(t_.activeList, activeCount);
    std::set<int32_t> all(freeList.begin(), freeList.end());
    all.insert(active.begin(), active.end());
    EXPECT_EQ(static_cast<int32_t>(all.size()), t_.tileCapacity);
    EXPECT_EQ(*all.begin(), 0);
    EXPECT_EQ(*all.rbegin(), t_.tileCapacity - 1);
  }

  TileTables t_;
  CudaStreamHolder stream_;
  DeviceArray keys_, slots_;

 private:
  std::vector<int32_t> run(const std::vector<uint64_t>& keys, bool claiming, int32_t hashMask) {
    const int32_t n = static_cast<int32_t>(keys.size());
    EXPECT_TRUE(allocDeviceArray64(&keys_, n));
    EXPECT_TRUE(allocDeviceArray32(&slots_, n));
    cudaMemcpy(keys_.data, keys.data(), n * sizeof(uint64_t), cudaMemcpyHostToDevice);
    const int32_t mask = hashMask >= -1 ? hashMask : t_.hashMask;
    if (claiming) {
      NMB_LAUNCH(claimKeysKernel, (n + 127) / 128, 128, 0, stream_.stream)
      (n, keys_.as<uint64_t>(), slots_.as<int32_t>(), t_.hashKeys.as<uint64_t>(), t_.hashSlots.as<int32_t>(),
       mask, t_.freeList.as<int32_t>(), t_.freeCount.as<int32_t>(), t_.claimOverflow.as<int32_t>(),
       t_.activeList.as<int32_t>(), t_.activeCount.as<int32_t>(), t_.slotKeys.as<uint64_t>());
    } else {
      NMB_LAUNCH(lookupKeysKernel, (n + 127) / 128, 128, 0, stream_.stream)
      (n, keys_.as<uint64_t>(), slots_.as<int32_t>(), t_.hashKeys.as<uint64_t>(), t_.hashSlots.as<int32_t>(),
       mask);
    }
    syncCudaStream(&stream_);
    std::string err;
    EXPECT_TRUE(checkCudaError(&err)) << err;
    return download<int32_t>(slots_, n);
  }
};

std::vector<uint64_t> distinctKeys(int32_t count, int32_t seed = 1) {
  std::vector<uint64_t> keys;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> d(-3000, 3000);
  std::set<uint64_t> seen;
  while (static_cast<int32_t>(keys.size()) < count) {
    const uint64_t k = makeTileKey(d(rng), d(rng), d(rng) / 8);
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

}  // namespace

// ---- keys, layout and sizes (host) -----------------------------------------------

TEST(TileKey, KnownKeysAndRoundTrip) {
  EXPECT_EQ(makeTileKey(0, 0, 0), 0x4000020000100000ull);
  EXPECT_EQ(makeTileKey(kTileCoordMin, kTileCoordMin, kTileCoordMin), 0ull);
  EXPECT_EQ(makeTileKey(kTileCoordMax, kTileCoordMax, kTileCoordMax), 0x7FFFFFFFFFFFFFFFull);
  const int32_t coords[] = {kTileCoordMin, -1048575, -70000, -1, 0, 1, 31, 65536, kTileCoordMax};
  for (int32_t x : coords) {
    for (int32_t y : coords) {
      for (int32_t z : coords) {
        const uint64_t k = makeTileKey(x, y, z);
        ASSERT_EQ(k >> 63, 0u);
        ASSERT_EQ(tileKeyX(k), x);
        ASSERT_EQ(tileKeyY(k), y);
        ASSERT_EQ(tileKeyZ(k), z);
      }
    }
  }
}

TEST(TileKey, OutOfRangeCoordinatesDoNotAlias) {
  // Wrapping the low 21 bits would give 1,048,576 the key of -1,048,576.
  const struct {
    int32_t x, y, z;
  } bad[] = {{kTileCoordMax + 1, 0, 0}, {0, kTileCoordMin - 1, 0}, {0, 0, 1 << 22}, {INT32_MIN, 0, 0}};
  for (const auto& c : bad) {
    EXPECT_EQ(makeTileKey(c.x, c.y, c.z), kEmptyTileKey) << c.x << " " << c.y << " " << c.z;
  }
}

TEST(TileLayout, VoxelToTileAndSlotIndex) {
  const struct {
    int32_t voxel, tile, local;
  } cases[] = {{-1, -1, 31}, {0, 0, 0}, {31, 0, 31}, {32, 1, 0}, {-32, -1, 0}, {-33, -2, 31}, {1000, 31, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(tileOfVoxel(c.voxel), c.tile) << c.voxel;
    EXPECT_EQ(localOfVoxel(c.voxel), c.local) << c.voxel;
    EXPECT_EQ(c.tile * 32 + c.local, c.voxel);
  }
  EXPECT_EQ(floorToTile(-0.5f, 32), -1);
  EXPECT_EQ(floorToTile(31.9f, 32), 0);
  EXPECT_EQ(floorToTile(-32.0f, 32), -1);
  EXPECT_EQ(floorToTile(64.0f, 32), 2);

  EXPECT_EQ(tileValueIndex(0, -2, -2, -2), 0u);
  EXPECT_EQ(tileValueIndex(0, 33, 33, 33), 46655u);
  EXPECT_EQ(tileValueIndex(3, 0, 0, 0), 3u * 46656 + 2666);
  EXPECT_EQ(tileValueIndex(3, 5, 6, 7), 3u * 46656 + (7 * 36 + 6) * 36 + 5 + 2666);
  // Large pools pass 2^31 values.
  EXPECT_EQ(tileValueIndex(49999, 31, 31, 31), 49999ull * 46656 + (31 * 36 + 31) * 36 + 31 + 2666);
}

TEST(TileHash, SizeFollowsCapacity) {
  const struct {
    int32_t capacity, size;
  } cases[] = {{1, 1024}, {100, 1024}, {256, 1024}, {257, 2048}, {300, 2048},
               {512, 2048}, {4096, 16384}, {50000, 262144}};
  for (const auto& c : cases) EXPECT_EQ(tileHashSizeFor(c.capacity), c.size) << c.capacity;
  // A hash that would not fit the int32 index is refused (size 0).
  EXPECT_EQ(tileHashSizeFor(1 << 29), 0);
  EXPECT_EQ(tileHashSizeFor(INT32_MAX), 0);
  EXPECT_EQ(tileHashSizeFor((1 << 28) - 1), 1 << 30);
}

TEST(TileHash, StartIndexStaysInsideTheTable) {
  for (uint64_t k : distinctKeys(2000)) {
    ASSERT_LE(tileHashStart(k, 1023), 1023u);
    ASSERT_LE(tileHashStart(k, 0), 0u);
  }
}

// ---- claims, lookups, release (kernels) ----------------------------------------------

TEST_F(TileGrid, FreshGridHandsOutSlotsInOrder) {
  makeGrid(300);  // more than one block of the free-list initialisation
  auto freeList = download<int32_t>(t_.freeList, 300);
  for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(freeList[i], 299 - i);
  EXPECT_EQ(readCell(t_.freeCount), 300);

  const std::vector<uint64_t> keys = {makeTileKey(0, 0, 0), makeTileKey(-1, 0, 0), makeTileKey(0, 5, -7)};
  std::vector<int32_t> got;
  for (uint64_t k : keys) got.push_back(claim({k})[0]);  // one claim at a time
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(readCell(t_.freeCount), 297);
  EXPECT_EQ(readCell(t_.activeCount), 3);
  EXPECT_EQ(download<int32_t>(t_.activeList, 3), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(download<uint64_t>(t_.slotKeys, 3), keys);
  EXPECT_EQ(lookup(keys), got);
  // Claiming again finds the same slots without taking new ones.
  EXPECT_EQ(claim(keys), got);
  EXPECT_EQ(readCell(t_.freeCount), 297);
  EXPECT_EQ(readCell(t_.claimOverflow), 0);
  EXPECT_EQ(lookup({makeTileKey(9, 9, 9)})[0], -1);
}

TEST_F(TileGrid, ConcurrentClaimsGiveOneSlotPerKey) {
  nmb::testing::setRandomBlockOrder(7);
  makeGrid(4096);
  const auto unique = distinctKeys(3000);
  // Every key claimed by four threads in different blocks.
  std::vector<uint64_t> keys;
  for (int r = 0; r < 4; ++r) keys.insert(keys.end(), unique.begin(), unique.end());
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  const auto got = claim(keys);

  EXPECT_EQ(readCell(t_.activeCount), 3000);
  EXPECT_EQ(readCell(t_.freeCount), 4096 - 3000);
  EXPECT_EQ(readCell(t_.claimOverflow), 0);
  expectSlotsPartitioned();

  // Threads of one key agree (a thread may see -1 while the winner stores).
  const auto slots = lookup(unique);
  std::map<uint64_t, int32_t> slotOf;
  for (size_t i = 0; i < unique.size(); ++i) slotOf[unique[i]] = slots[i];
  for (size_t i = 0; i < keys.size(); ++i) {
    if (got[i] >= 0) ASSERT_EQ(got[i], slotOf[keys[i]]);
  }
  std::set<int32_t> distinct(slots.begin(), slots.end());
  EXPECT_EQ(distinct.size(), unique.size());
  EXPECT_EQ(*distinct.begin(), 0);
  EXPECT_EQ(*distinct.rbegin(), 2999);  // the lowest slots, as the stack gives them
  const auto slotKeys = download<uint64_t>(t_.slotKeys, 4096);
  for (size_t i = 0; i < unique.size(); ++i) ASSERT_EQ(slotKeys[slots[i]], unique[i]);
}

TEST_F(TileGrid, ClaimsStopAtTheAllocationFloor) {
  nmb::testing::setRandomBlockOrder(11);
  makeGrid(64);
  ASSERT_TRUE(uploadAllocFloor(16));
  const auto keys = distinctKeys(100, 5);
  const auto got = claim(keys);

  EXPECT_EQ(readCell(t_.freeCount), 16);
  EXPECT_EQ(readCell(t_.activeCount), 48);
  EXPECT_EQ(readCell(t_.claimOverflow), 52);
  expectSlotsPartitioned();
  int32_t granted = 0;
  for (int32_t s : got) {
    if (s < 0) continue;
    ++granted;
    EXPECT_LT(s, 48);  // the highest slots stay below the floor
  }
  EXPECT_EQ(granted, 48);

  // A refused key stays in the hash without a slot until the hash is rebuilt.
  std::vector<uint64_t> refused;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (got[i] < 0) refused.push_back(keys[i]);
  }
  for (int32_t s : lookup(refused)) EXPECT_EQ(s, -1);
  for (int32_t s : claim(refused)) EXPECT_EQ(s, -1);
  EXPECT_EQ(readCell(t_.freeCount), 16);

  // After the floor is lowered and the hash rebuilt, the refused keys can win.
  ASSERT_TRUE(uploadAllocFloor(0));
  rebuildHash();
  EXPECT_EQ(lookup(refused)[0], -1);
  const auto late = claim({refused[0]});
  EXPECT_GE(late[0], 48);
  expectSlotsPartitioned();
}

TEST_F(TileGrid, ReleasedSlotIsHandedOutNext) {
  makeGrid(100);
  const auto keys = distinctKeys(5, 9);
  for (uint64_t k : keys) claim({k});
  ASSERT_TRUE(allocDeviceArray32(&slots_, 1));
  // Slot 2 goes back with a nonzero idle count, which the release clears.
  const int32_t release[1] = {2};
  const int32_t idle = 5;
  cudaMemcpy(slots_.data, release, sizeof(release), cudaMemcpyHostToDevice);
  cudaMemcpy(t_.idleChecks.as<int32_t>() + 2, &idle, sizeof(idle), cudaMemcpyHostToDevice);
  DeviceArray list;
  moveDeviceArray(&list, &slots_);
  launchReleaseSlots(list.as<int32_t>(), 0, 1, t_.freeList.as<int32_t>(), t_.freeCount.as<int32_t>(),
                     t_.idleChecks.as<int32_t>(), &stream_);
  syncCudaStream(&stream_);
  freeDeviceArray(&list);
  EXPECT_EQ(readCell(t_.freeCount), 96);
  EXPECT_EQ(download<int32_t>(t_.idleChecks, 3)[2], 0);
  EXPECT_EQ(download<uint64_t>(t_.slotKeys, 3)[2], keys[2]);  // left as it was

  // The released tile's active entry is dropped by compaction elsewhere; the
  // next new key takes slot 2 from the top of the stack.
  EXPECT_EQ(claim({makeTileKey(500, 500, 500)})[0], 2);
  EXPECT_EQ(claim({makeTileKey(501, 500, 500)})[0], 5);
}

TEST_F(TileGrid, RebuiltHashFindsEveryActiveTile) {
  nmb::testing::setRandomBlockOrder(5);
  makeGrid(2000);
  const auto keys = distinctKeys(1500, 2);
  claim(keys);
  const auto before = lookup(keys);
  rebuildHash();
  EXPECT_EQ(lookup(keys), before);
  EXPECT_EQ(lookup({makeTileKey(100000, 0, 0)})[0], -1);
}

TEST_F(TileGrid, FullHashOrBadKeysCountAsOverflow) {
  makeGrid(100);
  // A four-entry view of the hash holds four tiles.
  const auto keys = distinctKeys(5, 4);
  const auto got = claim(keys, 3);
  EXPECT_EQ(std::count(got.begin(), got.end(), -1), 1);
  EXPECT_EQ(readCell(t_.claimOverflow), 1);
  EXPECT_EQ(readCell(t_.activeCount), 4);

  // No hash at all, or a key outside the coordinate range.
  EXPECT_EQ(claim({makeTileKey(0, 0, 0)}, -1)[0], -1);
  EXPECT_EQ(lookup({makeTileKey(0, 0, 0)}, -1)[0], -1);
  EXPECT_EQ(readCell(t_.claimOverflow), 2);
}

TEST_F(TileGrid, OutOfRangeTileIsRefusedNotAliased) {
  makeGrid(100);
  const int32_t low = claim({makeTileKey(kTileCoordMin, 0, 0)})[0];
  ASSERT_EQ(low, 0);
  // The coordinate one past the top would wrap onto the tile above.
  const auto got = claim({makeTileKey(kTileCoordMax + 1, 0, 0), kEmptyTileKey});
  EXPECT_EQ(got, (std::vector<int32_t>{-1, -1}));
  EXPECT_EQ(readCell(t_.claimOverflow), 2);
  EXPECT_EQ(readCell(t_.activeCount), 1);
  // The empty marker never matches an empty hash entry.
  EXPECT_EQ(lookup({kEmptyTileKey})[0], -1);
  // Nor when the slot cells of the empty entries hold a slot (a rolled-back
  // activation refills the keys only): an out-of-range tile is still absent.
  zeroDeviceArray32(&t_.hashSlots, &stream_);
  syncCudaStream(&stream_);
  EXPECT_EQ(lookup({kEmptyTileKey, makeTileKey(0, kTileCoordMin - 1, 0)}), (std::vector<int32_t>{-1, -1}));
}

TEST_F(TileGrid, ResetEmptiesTheGrid) {
  makeGrid(128);
  claim(distinctKeys(50, 8));
  resetTileTables(&t_, &stream_);
  syncCudaStream(&stream_);
  EXPECT_EQ(readCell(t_.activeCount), 0);
  EXPECT_EQ(readCell(t_.freeCount), 128);
  EXPECT_EQ(readCell(t_.claimOverflow), 0);
  for (uint64_t k : download<uint64_t>(t_.hashKeys, t_.hashSize)) ASSERT_EQ(k, kEmptyTileKey);
  for (uint64_t k : download<uint64_t>(t_.slotKeys, 128)) ASSERT_EQ(k, kEmptyTileKey);
  // An empty grid has an empty box, whatever the cells held before.
  const std::vector<int32_t> box = download<int32_t>(t_.activeBounds, 6);
  EXPECT_GT(box[0], box[3]);
  EXPECT_GT(box[1], box[4]);
  EXPECT_GT(box[2], box[5]);
  EXPECT_EQ(claim({makeTileKey(1, 2, 3)})[0], 0);
}

// The simulation's tables are sized and reset by the same code as a grid's.
TEST_F(TileGrid, SolverTablesFollowTheGridRules) {
  SimSolver* sim = nullptr;
  ASSERT_TRUE(createSimSolver(&sim, 256, 300, false, false));
  EXPECT_EQ(sim->hashSize, tileHashSizeFor(300));
  EXPECT_EQ(sim->hashMask, sim->hashSize - 1);
  makeGrid(300);
  syncCudaStream(&sim->stream);
  EXPECT_EQ(readCell(sim->freeCount), readCell(t_.freeCount));
  EXPECT_EQ(download<int32_t>(sim->freeList, 300), download<int32_t>(t_.freeList, 300));
  EXPECT_EQ(download<int32_t>(sim->activeBounds, 6), download<int32_t>(t_.activeBounds, 6));
  EXPECT_EQ(download<uint64_t>(sim->hashKeys, sim->hashSize), download<uint64_t>(t_.hashKeys, t_.hashSize));
  destroySimSolver(sim);
  // A capacity whose hash cannot be indexed is refused.
  EXPECT_FALSE(createSimSolver(&sim, 256, 1 << 29, false, false));
  EXPECT_EQ(sim, nullptr);
}
