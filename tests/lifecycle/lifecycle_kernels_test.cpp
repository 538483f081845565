// Tile lifecycle kernels on a real solver's tile tables: maxima scan,
// dilation with its source record, camera cull, deactivation and compaction,
// high water, allocation floor, active bounds, clearing and seeding new slots,
// and the whole activation pass under a cycle of the axes.
#include "nmb_cuda.h"

#include "lifecycle_fixture.h"
#include "tests/common/axis_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <map>
#include <random>
#include <set>

#if defined(NMB_BACKEND_CPU)

namespace {

using namespace lifecycle_test;

const NmbCullVolume kNoCull = makeCullVolume(0, 0.0f, nullptr);

NmbCullVolume singlePlane(float nx, float ny, float nz, float d, float margin) {
  NmbCullPlane plane{{nx, ny, nz}, d};
  return makeCullVolume(1, margin, &plane);
}

class TileKernels : public LifecycleTest {
 protected:
  // One dilation pass over the first n active tiles with the step's thresholds,
  // marks and source records.
  void dilate(int32_t n, const NmbCullVolume& cull = kNoCull) {
    launchDilateActiveTiles(n, sim_->activeList.as<int32_t>(), sim_->slotKeys.as<uint64_t>(),
                            sim_->tileMaxDensity.as<float>(), sim_->tileMaxTemperature.as<float>(),
                            sim_->tileMaxFuel.as<float>(), kTileDensityThreshold, kTileTemperatureThreshold,
                            sim_->hashKeys.as<uint64_t>(), sim_->hashSlots.as<int32_t>(), sim_->hashMask,
                            sim_->freeList.as<int32_t>(), sim_->freeCount.as<int32_t>(),
                            sim_->claimOverflow.as<int32_t>(), sim_->activeCount.as<int32_t>(),
                            sim_->slotMarks.as<int32_t>(), sim_->dilateSource.as<uint64_t>(), 1, cull,
                            &sim_->stream);
    syncCudaStream(&sim_->stream);
  }
  void cull(const NmbCullVolume& volume, int32_t graceChecks) {
    launchCameraCullTiles(activeCount(), sim_->activeList.as<int32_t>(), sim_->slotKeys.as<uint64_t>(), volume,
                          sim_->tileMaxDensity.as<float>(), sim_->tileMaxTemperature.as<float>(),
                          sim_->tileMaxFuel.as<float>(), sim_->slotMarks.as<int32_t>(),
                          sim_->idleChecks.as<int32_t>(), graceChecks, sim_->cullCount.as<int32_t>(),
                          &sim_->stream);
    syncCudaStream(&sim_->stream);
  }
  void compact(int32_t graceChecks) {
    compactActiveTiles(sim_, activeCount(), graceChecks);
    syncCudaStream(&sim_->stream);
  }
  std::set<Coord> activeCoords() {
    std::set<Coord> out;
    for (int32_t slot : activeSlots()) out.insert(coordOfSlot(slot));
    return out;
  }
};

// ---- maxima scan -------------------------------------------------------------------------

TEST_F(TileKernels, MaximaScanReadsOnlyTheCoreAndSkipsNaN) {
  const std::vector<int32_t> slots = claim({{0, 0, 0}, {1, 0, 0}});
  ASSERT_TRUE(resizeFieldChannels(sim_, 2));
  ASSERT_TRUE(enableFuelChannel(sim_));
  // Slot 0: values scattered over the core, larger ones in the apron and a NaN.
  setVoxel(sim_->density, slots[0], 5, 6, 7, 0.25f);
  setVoxel(sim_->density, slots[0], 31, 31, 31, 0.5f);
  setVoxel(sim_->density, slots[0], 0, 0, 0, std::numeric_limits<float>::quiet_NaN());
  setVoxel(sim_->density, slots[0], -1, 4, 4, 9.0f);  // apron
  setVoxel(sim_->temperature, slots[0], 0, 31, 3, 3.0f);
  setVoxel(sim_->temperature, slots[0], 32, 3, 3, 7.0f);  // apron
  setVoxel(sim_->fuel, slots[0], 17, 2, 30, 0.75f);
  setVoxel(sim_->fuel, slots[0], 4, 33, 4, 8.0f);  // apron
  // Slot 1 stays negative or zero everywhere: maxima start from 0.
  setVoxel(sim_->density, slots[1], 3, 3, 3, -2.0f);

  scanTileMaxima(sim_, 2);
  syncCudaStream(&sim_->stream);
  EXPECT_EQ(readAt<float>(sim_->tileMaxDensity, slots[0]), 0.5f);
  EXPECT_EQ(readAt<float>(sim_->tileMaxTemperature, slots[0]), 3.0f);
  EXPECT_EQ(readAt<float>(sim_->tileMaxFuel, slots[0]), 0.75f);
  EXPECT_EQ(readAt<float>(sim_->tileMaxDensity, slots[1]), 0.0f);
  EXPECT_EQ(readAt<float>(sim_->tileMaxTemperature, slots[1]), 0.0f);
}

TEST_F(TileKernels, MaximaScanWithoutFuelGivesZeroFuel) {
  const std::vector<int32_t> slots = claim({{0, 0, 0}});
  ASSERT_TRUE(resizeFieldChannels(sim_, 1));
  setAt<float>(sim_->tileMaxFuel, slots[0], 5.0f);
  launchTileMaxDensTemp(1, sim_->activeList.as<int32_t>(), static_cast<__half*>(sim_->density.data),
                        static_cast<__half*>(sim_->temperature.data), nullptr, sim_->tileMaxDensity.as<float>(),
                        sim_->tileMaxTemperature.as<float>(), sim_->tileMaxFuel.as<float>(), &sim_->stream);
  syncCudaStream(&sim_->stream);
  EXPECT_EQ(readAt<float>(sim_->tileMaxFuel, slots[0]), 0.0f);
}

// ---- dilation ----------------------------------------------------------------------------

TEST_F(TileKernels, DilationGrowsOneRingAroundBusyTiles) {
  // A busy tile off the origin, at a different place on every axis; a quiet
  // neighbour already on its +y face and a quiet tile far away.
  const Coord busy{3, -2, 5};
  const std::vector<int32_t> slots = claim({busy, {3, -1, 5}, {-6, 4, 1}});
  setMaxima(slots[0], 0.5f, 0.0f, 0.0f);  // busy
  setMaxima(slots[1], 0.0f, 0.0f, 0.0f);  // quiet: does not grow
  setMaxima(slots[2], 0.0f, 0.0f, 0.0f);
  dilate(3);

  const std::set<Coord> want = {busy,       {3, -1, 5}, {-6, 4, 1}, {2, -2, 5},
                                {4, -2, 5}, {3, -3, 5}, {3, -2, 4}, {3, -2, 6}};
  EXPECT_EQ(activeCoords(), want);
  EXPECT_EQ(readCell(sim_->freeCount) + activeCount(), sim_->tileCapacity);
  // The ring, the neighbour that was there included, is marked and carries
  // the source record; the busy tile and the far one are not.
  const uint64_t record = dilateSourceRecord(0.5f, makeTileKey(busy.x, busy.y, busy.z));
  for (int32_t slot : activeSlots()) {
    const bool ring = slot != slots[0] && slot != slots[2];
    EXPECT_EQ(readAt<int32_t>(sim_->slotMarks, slot), ring ? 1 : 0) << slot;
    EXPECT_EQ(readAt<uint64_t>(sim_->dilateSource, slot), ring ? record : 0u) << slot;
  }
  // A second pass over the same three tiles claims nothing new: the ring
  // itself is not dilated in the pass that claimed it.
  dilate(3);
  EXPECT_EQ(activeCount(), 8);
  EXPECT_EQ(readCell(sim_->claimOverflow), 0);
}

TEST_F(TileKernels, DilationThresholds) {
  struct Case {
    const char* name;
    float density, temperature, fuel;
    bool grows;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"density exactly 0.001", 0.001f, 0.0f, 0.0f, true},
      {"density just below", std::nextafter(0.001f, 0.0f), 0.0f, 0.0f, false},
      {"temperature 1.0", 0.0f, 1.0f, 0.0f, true},
      {"temperature just below", 0.0f, std::nextafter(1.0f, 0.0f), 0.0f, false},
      {"fuel 0.001", 0.0f, 0.0f, 0.001f, true},
      {"NaN density", nan, 0.0f, 0.0f, true},
      {"all zero", 0.0f, 0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    resetGrid();
    const std::vector<int32_t> slots = claim({{3, 3, 3}});
    setMaxima(slots[0], c.density, c.temperature, c.fuel);
    dilate(1);
    EXPECT_EQ(activeCount(), c.grows ? 7 : 1) << c.name;
  }
}

TEST_F(TileKernels, ExistingNeighbourGetsMarkAndStrongestRecord) {
  // A between two busy tiles: the denser one's record wins.
  const std::vector<int32_t> slots = claim({{-1, 0, 0}, {0, 0, 0}, {1, 0, 0}});
  setMaxima(slots[0], 0.5f, 0.0f, 0.0f);
  setMaxima(slots[1], 0.0f, 0.0f, 0.0f);
  setMaxima(slots[2], 2.0f, 0.0f, 0.0f);
  dilate(3);
  EXPECT_EQ(readAt<int32_t>(sim_->slotMarks, slots[1]), 1);
  EXPECT_EQ(readAt<uint64_t>(sim_->dilateSource, slots[1]), dilateSourceRecord(2.0f, makeTileKey(1, 0, 0)));
  EXPECT_EQ(activeCount(), 3 + 5 + 5);
}

TEST_F(TileKernels, DilationAtTheOriginClaimsTileMinusOne) {
  const std::vector<int32_t> slots = claim({{0, 5, 5}});
  setMaxima(slots[0], 1.0f, 0.0f, 0.0f);
  dilate(1);
  const int32_t slot = lookup({-1, 5, 5});
  ASSERT_GE(slot, 0);
  EXPECT_EQ(readAt<uint64_t>(sim_->slotKeys, slot) & 0x1FFFFFu, 0x0FFFFFu);
}

TEST_F(TileKernels, DilationSkipsNeighboursOutsideTheCullVolume) {
  // Plane x <= 60 (+ margin): tile 2 on x starts at voxel 64 and is outside
  // until the margin reaches the 4 voxels between them.
  struct Case {
    float margin;
    bool plusXClaimed;
  };
  for (const Case& c : {Case{0.0f, false}, Case{3.5f, false}, Case{4.0f, true}}) {
    resetGrid();
    const std::vector<int32_t> slots = claim({{1, 0, 0}});
    setMaxima(slots[0], 1.0f, 0.0f, 0.0f);
    dilate(1, singlePlane(1.0f, 0.0f, 0.0f, 60.0f, c.margin));
    EXPECT_EQ(lookup({2, 0, 0}) >= 0, c.plusXClaimed) << c.margin;
    EXPECT_GE(lookup({0, 0, 0}), 0) << c.margin;
    EXPECT_EQ(activeCount(), c.plusXClaimed ? 7 : 6) << c.margin;
  }
}

TEST_F(TileKernels, DilationStopsAtTheAllocationFloor) {
  const std::vector<int32_t> slots = claim({{0, 0, 0}});
  setMaxima(slots[0], 1.0f, 0.0f, 0.0f);
  const int32_t floor = sim_->tileCapacity - 4;  // three more claims allowed
  launchSetAllocFloor(floor, &sim_->stream);
  dilate(1);
  uploadAllocFloor(0);
  EXPECT_EQ(activeCount(), 4);
  EXPECT_EQ(readCell(sim_->freeCount), floor);
  EXPECT_EQ(readCell(sim_->claimOverflow), 3);
  // The slots handed out stay below capacity - floor.
  for (int32_t slot : activeSlots()) EXPECT_LT(slot, sim_->tileCapacity - floor);
}

// ---- camera cull -------------------------------------------------------------------------

TEST_F(TileKernels, CameraCullForcesOutTilesBeyondAPlane) {
  const std::vector<int32_t> slots = claim({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {5, 0, 0}});
  for (int32_t s : slots) {
    setMaxima(s, 1.0f, 5.0f, 1.0f);
    setAt<int32_t>(sim_->slotMarks, s, 1);
  }
  const int32_t grace = 8;
  cull(singlePlane(1.0f, 0.0f, 0.0f, 60.0f, 0.0f), grace);
  EXPECT_EQ(readCell(sim_->cullCount), 2);  // tiles 2 and 5
  for (int32_t i = 0; i < 4; ++i) {
    const bool culled = i >= 2;
    EXPECT_EQ(readAt<float>(sim_->tileMaxDensity, slots[i]), culled ? 0.0f : 1.0f) << i;
    EXPECT_EQ(readAt<int32_t>(sim_->slotMarks, slots[i]), culled ? 0 : 1) << i;
    EXPECT_EQ(readAt<int32_t>(sim_->idleChecks, slots[i]), culled ? grace - 1 : 0) << i;
  }
  // The very next compaction releases them.
  compact(grace);
  EXPECT_EQ(activeCoords(), (std::set<Coord>{{0, 0, 0}, {1, 0, 0}}));
  expectFreeActiveInvariant();

  // No planes: nothing happens.
  cull(kNoCull, grace);
  EXPECT_EQ(readCell(sim_->cullCount), 2);
}

// A tilted plane (every normal component non-zero) through a 3 x 3 x 3 block
// of tiles: a tile is culled exactly when all eight corners of its 32^3 box
// lie beyond the plane plus the margin, whatever its place on each axis.
TEST_F(TileKernels, CameraCullTestsEveryCornerOfATile) {
  struct Case {
    float n[3], d, margin;
  };
  const Case cases[] = {{{0.48f, -0.6f, 0.64f}, 40.7f, 0.0f},
                        {{-0.64f, 0.48f, 0.6f}, -10.3f, 9.0f},
                        {{0.6f, 0.64f, -0.48f}, -80.3f, 3.0f}};
  for (const Case& c : cases) {
    resetGrid();
    std::vector<Coord> tiles;
    for (int32_t z = 1; z <= 3; ++z)
      for (int32_t y = -2; y <= 0; ++y)
        for (int32_t x = -1; x <= 1; ++x) tiles.push_back({x, y, z});
    const std::vector<int32_t> slots = claim(tiles);
    for (int32_t s : slots) setMaxima(s, 1.0f, 5.0f, 1.0f);
    cull(singlePlane(c.n[0], c.n[1], c.n[2], c.d, c.margin), 8);
    int32_t expectedCulled = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
      double nearest = 1e30;
      for (int32_t corner = 0; corner < 8; ++corner) {
        const double p[3] = {32.0 * (tiles[i].x + (corner & 1)), 32.0 * (tiles[i].y + ((corner >> 1) & 1)),
                             32.0 * (tiles[i].z + (corner >> 2))};
        nearest = std::min(nearest, c.n[0] * p[0] + c.n[1] * p[1] + c.n[2] * p[2]);
      }
      const bool outside = nearest > c.d + c.margin;
      expectedCulled += outside ? 1 : 0;
      EXPECT_EQ(readAt<float>(sim_->tileMaxDensity, slots[i]), outside ? 0.0f : 1.0f)
          << "plane d " << c.d << ", tile " << tiles[i].x << "," << tiles[i].y << "," << tiles[i].z;
    }
    EXPECT_GT(expectedCulled, 3) << c.d;
    EXPECT_LT(expectedCulled, 24) << c.d;
  }
}

// ---- deactivation and compaction ------------------------------------------------------------

TEST_F(TileKernels, QuietTileIsReleasedAtTheGraceCheck) {
  const int32_t grace = tileGraceChecks(1);
  ASSERT_EQ(grace, 8);
  const std::vector<int32_t> slots = claim({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  setMaxima(slots[1], 0.001f, 0.0f, 0.0f);  // busy at exactly the threshold
  setAt<int32_t>(sim_->slotMarks, slots[2], 1);
  setAt<int32_t>(sim_->idleChecks, slots[2], 6);  // marked: goes back to 0
  for (int32_t check = 1; check < grace; ++check) compact(grace);
  EXPECT_EQ(activeCount(), 3);
  EXPECT_EQ(readAt<int32_t>(sim_->idleChecks, slots[0]), grace - 1);
  EXPECT_EQ(readAt<int32_t>(sim_->idleChecks, slots[1]), 0);
  EXPECT_EQ(readAt<int32_t>(sim_->idleChecks, slots[2]), 0);
  compact(grace);  // the 8th quiet check
  EXPECT_EQ(activeCoords(), (std::set<Coord>{{1, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(readAt<int32_t>(sim_->idleChecks, slots[0]), 0);
  // The released slot keeps its key and is the next one handed out.
  EXPECT_EQ(readAt<uint64_t>(sim_->slotKeys, slots[0]), makeTileKey(0, 0, 0));
  rebuildHash();
  EXPECT_EQ(claim({{9, 9, 9}})[0], slots[0]);
}

TEST_F(TileKernels, CompactionKeepsTheFreeActiveInvariant) {
  // Random grids through rounds of dilation and compaction: every slot is
  // either free or active, never both, never twice.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> coord(-3, 3);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<Coord> seeds;
  for (int32_t i = 0; i < 20; ++i) seeds.push_back({coord(rng), coord(rng), coord(rng)});
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  claim(seeds);
  const int32_t grace = 2;
  for (int32_t round = 0; round < 12; ++round) {
    rebuildHash();
    const int32_t before = activeCount();
    for (int32_t slot : activeSlots()) {
      const float v = value(rng);
      setMaxima(slot, v < 0.3f ? 0.5f : 0.0f, 0.0f, 0.0f);
      setAt<int32_t>(sim_->slotMarks, slot, v > 0.9f ? 1 : 0);
    }
    dilate(before);
    expectFreeActiveInvariant();
    compact(grace);
    expectFreeActiveInvariant();
    // Every active tile's key is distinct.
    std::set<uint64_t> keys;
    for (int32_t slot : activeSlots()) EXPECT_TRUE(keys.insert(readAt<uint64_t>(sim_->slotKeys, slot)).second);
  }
  EXPECT_GT(activeCount(), 0);
}

// ---- high water, bounds -----------------------------------------------------------------------

TEST_F(TileKernels, HighWaterOfTheActiveList) {
  EXPECT_EQ(readSlotHighWater(sim_, 0), -1);
  const std::vector<int32_t> slots = claim({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  EXPECT_EQ(readSlotHighWater(sim_, 4), 3);
  // Release slot 3 (quiet), keep the others marked: the high water drops.
  for (int32_t s : {slots[0], slots[1], slots[2]}) setAt<int32_t>(sim_->slotMarks, s, 1);
  compact(1);
  EXPECT_EQ(readSlotHighWater(sim_, activeCount()), 2);
}

TEST_F(TileKernels, ActiveBounds) {
  int32_t box[6];
  computeActiveBounds(sim_, 0);
  EXPECT_FALSE(readSimActiveBounds(sim_, box));
  EXPECT_GT(box[0], box[3]);

  claim({{-1, 0, 2}, {3, -2, 0}, {0, 0, 0}});
  computeActiveBounds(sim_, 3);
  ASSERT_TRUE(readSimActiveBounds(sim_, box));
  const int32_t want[6] = {-32, -64, 0, 128, 32, 96};
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(box[i], want[i]) << i;
}

// ---- new slots -----------------------------------------------------------------------------

TEST_F(TileKernels, NewSlotsReadZeroInEveryPassedChannel) {
  // Three slots full of garbage; the last two are new. Null channels are skipped.
  const std::vector<int32_t> slots = claim({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  constexpr int32_t kHalves = 11;
  constexpr uint64_t kValues = 3ull * kTileValues;
  std::vector<DeviceBuffer> halves;
  for (int32_t c = 0; c < kHalves; ++c) halves.emplace_back(kValues * 2, 0x3C);
  DeviceBuffer pa(kValues * 4, 0x7F), pb(kValues * 4, 0x7F);
  auto h = [&](int32_t c) { return static_cast<__half*>(halves[c].ptr); };
  const int32_t skipped = 2;  // fuel passed as null
  launchZeroNewSlots(sim_->activeList.as<int32_t>(), 1, 2, h(0), h(1), nullptr, h(3), h(4), h(5), h(6),
                     static_cast<float*>(pa.ptr), static_cast<float*>(pb.ptr), h(7), h(8), h(9), h(10),
                     nullptr, nullptr, nullptr, &sim_->stream);
  syncCudaStream(&sim_->stream);

  auto expectSlots = [&](const DeviceBuffer& b, size_t elementBytes, uint8_t garbage, bool cleared, int c) {
    const std::vector<uint8_t> bytes = b.download(kValues * elementBytes);
    const size_t slotBytes = kTileValues * elementBytes;
    for (int32_t i = 0; i < 3; ++i) {
      const bool zero = cleared && slots[i] != slots[0];
      const size_t at = static_cast<size_t>(slots[i]) * slotBytes;
      const bool allMatch = std::all_of(bytes.begin() + at, bytes.begin() + at + slotBytes,
                                        [&](uint8_t v) { return v == (zero ? 0 : garbage); });
      EXPECT_TRUE(allMatch) << "channel " << c << " slot " << slots[i];
    }
  };
  for (int32_t c = 0; c < kHalves; ++c) expectSlots(halves[c], 2, 0x3C, c != skipped, c);
  expectSlots(pa, 4, 0x7F, true, 100);
  expectSlots(pb, 4, 0x7F, true, 101);
}

TEST_F(TileKernels, SeededVelocityFallsOffFromTheSourceFace) {
  // The new tile at the centre; its source on each of the six sides in turn.
  const Coord centre{4, 4, 4};
  const Coord sides[6] = {{3, 4, 4}, {5, 4, 4}, {4, 3, 4}, {4, 5, 4}, {4, 4, 3}, {4, 4, 5}};
  for (int32_t side = 0; side < 6; ++side) {
    resetGrid();
    const Coord src = sides[side];
    const std::vector<int32_t> slots = claim({src});
    setMaxima(slots[0], 0.5f, 0.0f, 0.0f);
    rebuildHash();
    // Only the source is busy; dilation claims the centre among others.
    dilate(1);
    ASSERT_TRUE(resizeFieldChannels(sim_, activeCount()));
    const int32_t newSlot = lookup(centre);
    ASSERT_GE(newSlot, 0);
    const int32_t axis = side >> 1;
    const bool lowSide = (side & 1) == 0;
    // Source velocity: a distinct value per face voxel (u, v) and component.
    auto faceValue = [](int32_t comp, int32_t u, int32_t v) { return 0.5f * comp + 0.25f * u - 0.125f * v; };
    ChannelPool* vel[3] = {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
    std::vector<std::vector<uint16_t>> srcBlocks(3, std::vector<uint16_t>(kTileValues, 0));
    for (int32_t comp = 0; comp < 3; ++comp) {
      for (int32_t v = 0; v < 32; ++v)
        for (int32_t u = 0; u < 32; ++u) {
          int32_t c[3];
          c[axis] = lowSide ? 31 : 0;
          c[(axis + 1) % 3] = u;
          c[(axis + 2) % 3] = v;
          srcBlocks[comp][localIndex(c[0], c[1], c[2])] = halfBits(faceValue(comp, u, v));
        }
      uploadBlock(*vel[comp], slots[0], srcBlocks[comp]);
    }
    const int32_t n = activeCount();
    zeroNewSlots(sim_, 1, n - 1);
    seedNewTileVelocity(sim_, 1, n - 1);
    syncCudaStream(&sim_->stream);

    for (int32_t comp = 0; comp < 3; ++comp) {
      const std::vector<uint16_t> got = downloadBlock(*vel[comp], newSlot);
      int32_t wrong = 0;
      for (int32_t z = -2; z < 34; ++z)
        for (int32_t y = -2; y < 34; ++y)
          for (int32_t x = -2; x < 34; ++x) {
            const int32_t c[3] = {x, y, z};
            const bool core = x >= 0 && x < 32 && y >= 0 && y < 32 && z >= 0 && z < 32;
            const int32_t k = lowSide ? c[axis] : 31 - c[axis];
            float want = 0.0f;
            if (core && k < 4)
              want = halfValue(halfBits(faceValue(comp, c[(axis + 1) % 3], c[(axis + 2) % 3]))) * (1.0f - 0.25f * k);
            if (got[localIndex(x, y, z)] != halfBits(want)) ++wrong;
          }
      EXPECT_EQ(wrong, 0) << "side " << side << " component " << comp;
    }
    // The source itself is left as it was.
    EXPECT_EQ(downloadBlock(*vel[0], slots[0]), srcBlocks[0]);
  }
}

TEST_F(TileKernels, SeedingWithoutRecordLeavesZeros) {
  const std::vector<int32_t> slots = claim({{0, 0, 0}, {1, 0, 0}});
  ASSERT_TRUE(resizeFieldChannels(sim_, 2));
  std::vector<uint16_t> block(kTileValues, halfBits(3.0f));
  uploadBlock(sim_->velocityX, slots[0], block);
  rebuildHash();
  zeroNewSlots(sim_, 1, 1);
  // A record naming a tile that is not a face neighbour finds no source.
  setAt<uint64_t>(sim_->dilateSource, slots[1], dilateSourceRecord(1.0f, makeTileKey(7, 7, 7)));
  seedNewTileVelocity(sim_, 1, 1);
  syncCudaStream(&sim_->stream);
  const std::vector<uint16_t> got = downloadBlock(sim_->velocityX, slots[1]);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint16_t v) { return v == 0; }));
}

// ---- the axis cycle --------------------------------------------------------------------------

// A whole 36^3 block moved one axis on: the voxel at local (x, y, z), aprons
// included, goes to (z, x, y).
std::vector<uint16_t> cycledBlock(const std::vector<uint16_t>& in) {
  std::vector<uint16_t> out(in.size());
  for (int32_t z = -2; z < 34; ++z)
    for (int32_t y = -2; y < 34; ++y)
      for (int32_t x = -2; x < 34; ++x) out[localIndex(z, x, y)] = in[localIndex(x, y, z)];
  return out;
}

// What one activation pass leaves, by tile.
struct ActivationResult {
  std::set<Coord> grown;                                   // after the dilation
  std::set<Coord> kept;                                    // after the cull and compaction
  std::map<Coord, int32_t> sourceOf;                       // new or marked tile -> index of its source
  std::map<Coord, std::array<std::vector<uint16_t>, 3>> seeded;  // new tile -> its velocity blocks
  int32_t bounds[6];
};

// Tile activation has no preferred axis: the maxima scan, two dilation passes
// with their source records under a tilted cull plane, clearing and seeding
// the new tiles' velocity from their sources, the camera cull, compaction and
// the active bounds give the cycled result for the cycled input (tiles,
// voxels, velocity components and the plane's normal). Busy by density,
// temperature or fuel, two sources of different strength competing for one
// neighbour, a quiet tile next to a busy one, and a source velocity different
// on every face voxel and component.
TEST_F(TileKernels, ActivationFollowsTheAxisCycle) {
  struct Source {
    Coord tile;
    float density, temperature, fuel;
    Coord voxel;  // where the maximum sits in the core
  };
  const Source sources[] = {
      {{2, 3, 5}, 0.5f, 0.0f, 0.0f, {3, 17, 29}},    // busy by density
      {{4, 3, 5}, 2.0f, 0.0f, 0.0f, {30, 1, 12}},    // stronger, shares the neighbour (3, 3, 5)
      {{2, 5, 7}, 0.0f, 1.5f, 0.0f, {8, 26, 2}},     // busy by temperature
      {{6, 1, 4}, 0.0f, 0.0f, 0.01f, {21, 9, 14}},   // busy by fuel
      {{2, 3, 6}, 0.0f, 0.0f, 0.0f, {0, 0, 0}},      // quiet, next to the first
  };
  const int32_t count = 5;
  const std::array<float, 3> normal = {0.48f, -0.6f, 0.64f};
  auto velocityAt = [](int32_t comp, int32_t source, int32_t x, int32_t y, int32_t z) {
    return 0.25f * comp - 0.5f * source + 0.0625f * x - 0.03125f * y + 0.015625f * z;
  };

  ActivationResult result[2];
  for (int c = 0; c < 2; ++c) {
    const bool cycled = c == 1;
    auto move = [cycled](const Coord& t) { return cycled ? axis_cycle::cycle(t) : t; };
    resetGrid();
    std::vector<Coord> tiles;
    for (const Source& s : sources) tiles.push_back(move(s.tile));
    const std::vector<int32_t> slots = claim(tiles);
    ASSERT_TRUE(resizeFieldChannels(sim_, kCapacity));
    ASSERT_TRUE(enableFuelChannel(sim_));
    ChannelPool* vel[3] = {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
    for (int32_t i = 0; i < count; ++i) {
      const Source& s = sources[i];
      const Coord v = move(s.voxel);
      setVoxel(sim_->density, slots[i], v.x, v.y, v.z, s.density);
      setVoxel(sim_->temperature, slots[i], v.x, v.y, v.z, s.temperature);
      setVoxel(sim_->fuel, slots[i], v.x, v.y, v.z, s.fuel);
      for (int32_t comp = 0; comp < 3; ++comp) {
        std::vector<uint16_t> block(kTileValues);
        for (int32_t z = -2; z < 34; ++z)
          for (int32_t y = -2; y < 34; ++y)
            for (int32_t x = -2; x < 34; ++x) block[localIndex(x, y, z)] = halfBits(velocityAt(comp, i, x, y, z));
        // The cycled input's component comp + 1 is this one, moved.
        uploadBlock(*vel[cycled ? axis_cycle::cycledAxis(comp) : comp], slots[i], cycled ? cycledBlock(block) : block);
      }
    }
    scanTileMaxima(sim_, count);
    rebuildHash();
    const std::array<float, 3> n = cycled ? axis_cycle::cycle(normal) : normal;
    // The dilation stops short of three neighbours of the fuel source; the
    // camera cull later takes that source and three tiles around it.
    const NmbCullVolume reach = singlePlane(n[0], n[1], n[2], 140.0f, 5.0f);
    dilate(count, reach);
    dilate(count, reach);
    const int32_t grown = activeCount();
    ASSERT_GT(grown, count + 12);
    zeroNewSlots(sim_, count, grown - count);
    seedNewTileVelocity(sim_, count, grown - count);
    syncCudaStream(&sim_->stream);

    ActivationResult& r = result[c];
    for (int32_t slot : activeSlots()) {
      const Coord at = coordOfSlot(slot);
      const Coord home = cycled ? Coord{at.y, at.z, at.x} : at;  // where it was before the cycle
      r.grown.insert(home);
      const uint64_t record = readAt<uint64_t>(sim_->dilateSource, slot);
      for (int32_t i = 0; i < count; ++i)
        if (record != 0 && record == dilateSourceRecord(readAt<float>(sim_->tileMaxDensity, slots[i]),
                                                        makeTileKey(tiles[i].x, tiles[i].y, tiles[i].z)))
          r.sourceOf[home] = i;
      if (std::find(slots.begin(), slots.end(), slot) != slots.end()) continue;
      auto& blocks = r.seeded[home];
      for (int32_t comp = 0; comp < 3; ++comp) {
        // Back in the uncycled frame: the uncycled component comp is the
        // cycled one comp + 1, moved back by two more cycles.
        const std::vector<uint16_t> got = downloadBlock(*vel[cycled ? axis_cycle::cycledAxis(comp) : comp], slot);
        blocks[comp] = cycled ? cycledBlock(cycledBlock(got)) : got;
      }
    }
    cull(singlePlane(n[0], n[1], n[2], 110.0f, 4.0f), 1);
    compact(1);
    for (int32_t slot : activeSlots()) {
      const Coord at = coordOfSlot(slot);
      r.kept.insert(cycled ? Coord{at.y, at.z, at.x} : at);
    }
    computeActiveBounds(sim_, activeCount());
    ASSERT_TRUE(readSimActiveBounds(sim_, r.bounds));
  }
  EXPECT_EQ(result[1].grown, result[0].grown);
  EXPECT_EQ(result[1].kept, result[0].kept);
  EXPECT_LT(result[0].kept.size(), result[0].grown.size());
  EXPECT_EQ(result[1].sourceOf, result[0].sourceOf);
  EXPECT_EQ(result[0].sourceOf[(Coord{3, 3, 5})], 1) << "the stronger source";
  EXPECT_GT(result[0].seeded.size(), 12u);
  for (const auto& [tile, blocks] : result[0].seeded) {
    ASSERT_EQ(result[1].seeded.count(tile), 1u);
    for (int32_t comp = 0; comp < 3; ++comp)
      EXPECT_TRUE(result[1].seeded.at(tile)[comp] == blocks[comp])
          << "tile " << tile.x << "," << tile.y << "," << tile.z << " component " << comp;
  }
  // Bounds: (min x, min y, min z, max x, max y, max z), each triple cycled.
  for (int32_t a = 0; a < 3; ++a) {
    EXPECT_EQ(result[1].bounds[axis_cycle::cycledAxis(a)], result[0].bounds[a]) << a;
    EXPECT_EQ(result[1].bounds[3 + axis_cycle::cycledAxis(a)], result[0].bounds[3 + a]) << a;
  }
}

}  // namespace

#endif  // NMB_BACKEND_CPU
