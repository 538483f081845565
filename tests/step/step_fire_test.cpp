// Whole frames with fire: fuel burns down to nothing, the flame dies out and
// the end-of-frame fire check hands the fire channels back after three quiet
// frames; a burning blob's expansion makes the projected velocity point
// outward on every side. Page pool, strict device layer.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include "core/sim_utils.h"
#include "core/tuning.h"

#include <cmath>
#include <functional>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

int32_t localIndex(int32_t x, int32_t y, int32_t z) { return ((z + 2) * 36 + (y + 2)) * 36 + (x + 2); }

using WorldFn = std::function<float(int32_t gx, int32_t gy, int32_t gz)>;

class StepFireTest : public StepTest {
 protected:
  // Every core voxel of the given tiles from f at its world voxel (aprons 0).
  void writeCores(ChannelPool& pool, const std::vector<Coord>& tiles, const WorldFn& f) {
    for (const Coord& c : tiles) {
      const int32_t slot = lookup(c);
      ASSERT_GE(slot, 0);
      std::vector<uint16_t> block(kTileValues, 0);
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x)
            block[localIndex(x, y, z)] =
                __half_as_ushort(__float2half_rn(f(32 * c.x + x, 32 * c.y + y, 32 * c.z + z)));
      auto* dst = static_cast<uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues;
      ASSERT_EQ(cudaMemcpy(dst, block.data(), kTileValues * 2, cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  // Core value at a world voxel (its tile must be active).
  float valueAt(ChannelPool& pool, int32_t gx, int32_t gy, int32_t gz) {
    const int32_t slot = lookup({gx >> 5, gy >> 5, gz >> 5});
    EXPECT_GE(slot, 0);
    uint16_t bits = 0;
    const auto* src = static_cast<const uint16_t*>(pool.data) + static_cast<uint64_t>(slot) * kTileValues +
                      localIndex(gx & 31, gy & 31, gz & 31);
    EXPECT_EQ(cudaMemcpy(&bits, src, 2, cudaMemcpyDeviceToHost), cudaSuccess);
    return __half2float(__ushort_as_half(bits));
  }
  // Largest core value of a channel over the active tiles.
  float largest(ChannelPool& pool) {
    const int32_t n = activeCount();
    std::vector<int32_t> slots(n);
    if (n) EXPECT_EQ(cudaMemcpy(slots.data(), sim_->activeList.data, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    float m = 0.0f;
    std::vector<uint16_t> block(kTileValues);
    for (int32_t s : slots) {
      const auto* src = static_cast<const uint16_t*>(pool.data) + static_cast<uint64_t>(s) * kTileValues;
      EXPECT_EQ(cudaMemcpy(block.data(), src, kTileValues * 2, cudaMemcpyDeviceToHost), cudaSuccess);
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x) m = std::fmax(m, __half2float(__ushort_as_half(block[localIndex(x, y, z)])));
    }
    return m;
  }
  void lightFireChannels() {
    ASSERT_TRUE(enableFlameChannels(sim_));
    ASSERT_TRUE(enableFuelChannel(sim_));
    ASSERT_TRUE(sim_->flameLive && sim_->fuelLive);
  }
  // A quiet frame with a plain burn: no soot, heat or spread.
  SimParams fireFrame(float dt, float burnRate, float lifespan, float expansion) {
    SimParams p = quietFrame(1, dt);
    p.ignitionTemp = 1.0f;
    p.burnRate = burnRate;
    p.burnLifespan = lifespan;
    p.burnExpansion = expansion;
    p.expansionRangeMin = 0.0f;
    p.expansionRangeMax = 1.0f;
    p.sootRelease = 0.0f;
    p.heatMode = 0;
    p.velocityDissipation = 1.0f;
    return p;
  }
};

TEST_F(StepFireTest, FuelBurnsOutAndTheDeadFireGivesItsChannelsBack) {
  createSolver(64);
  const std::vector<Coord> tiles = {{3, 3, 3}};
  seedTiles(tiles, 0.5f);
  lightFireChannels();
  auto inCube = [](int32_t gx, int32_t gy, int32_t gz) {
    return gx >= 109 && gx < 115 && gy >= 109 && gy < 115 && gz >= 109 && gz < 115;
  };
  writeCores(sim_->fuel, tiles, [&](int32_t x, int32_t y, int32_t z) { return inCube(x, y, z) ? 20.0f : 0.0f; });
  writeCores(sim_->temperature, tiles,
             [&](int32_t x, int32_t y, int32_t z) { return inCube(x, y, z) ? 10.0f : 0.0f; });
  // Long frames: the fuel burns out within a few frames and the flame
  // outlives it, so the fuel is gone before the fire counts as dead.
  const SimParams p = fireFrame(0.25f, 0.999f, 2.0f, 0.0f);

  int32_t deadFrame = -1;
  bool fuelGoneFirst = false;
  for (int32_t frame = 0; frame < 120 && sim_->flameLive; ++frame) {
    ASSERT_TRUE(stepSimulation(sim_, p)) << "frame " << frame;
    if (!sim_->flameLive) {
      ASSERT_GE(deadFrame, 0) << "released while the fire still burned";
      EXPECT_EQ(frame, deadFrame + 2) << "released on the third quiet check";
      break;
    }
    const float fuel = largest(sim_->fuel), flame = largest(sim_->flame);
    if (deadFrame < 0 && flame <= 0.00048828125f && fuel < 0.02f) {
      deadFrame = frame;
      fuelGoneFirst = fuel == 0.0f;
    }
  }
  EXPECT_GE(deadFrame, 2) << "the fire burned for a while";
  EXPECT_TRUE(fuelGoneFirst) << "the fuel burned down to nothing";
  EXPECT_FALSE(sim_->flameLive);
  EXPECT_FALSE(sim_->fuelLive);
  EXPECT_EQ(sim_->quietFireChecks, 0);
  EXPECT_TRUE(zeroPageClean());
  expectActiveChannelsFinite();
}

TEST_F(StepFireTest, ExpansionPushesTheProjectedFlowOutward) {
  createSolver(64);
  // The blob sits on the corner shared by eight tiles.
  std::vector<Coord> tiles;
  for (int32_t z = 2; z < 4; ++z)
    for (int32_t y = 2; y < 4; ++y)
      for (int32_t x = 2; x < 4; ++x) tiles.push_back({x, y, z});
  seedTiles(tiles, 0.5f);
  lightFireChannels();
  constexpr int32_t kCentre = 96;
  auto inBlob = [](int32_t gx, int32_t gy, int32_t gz) {
    const float dx = gx + 0.5f - kCentre, dy = gy + 0.5f - kCentre, dz = gz + 0.5f - kCentre;
    return dx * dx + dy * dy + dz * dz < 16.0f;
  };
  writeCores(sim_->flame, tiles, [&](int32_t x, int32_t y, int32_t z) { return inBlob(x, y, z) ? 1.0f : 0.0f; });
  writeCores(sim_->temperature, tiles,
             [&](int32_t x, int32_t y, int32_t z) { return inBlob(x, y, z) ? 10.0f : 0.0f; });

  ASSERT_TRUE(stepSimulation(sim_, fireFrame(1.0f / 24.0f, 0.5f, 1.0f, 20.0f)));
  expectActiveChannelsFinite();
  // Face velocities 6 voxels out on every side point away from the blob.
  ChannelPool* axes[3] = {&sim_->velocityX, &sim_->velocityY, &sim_->velocityZ};
  float outward[6];
  for (int32_t a = 0; a < 3; ++a) {
    int32_t hi[3] = {kCentre, kCentre, kCentre}, lo[3] = {kCentre, kCentre, kCentre};
    hi[a] += 6;
    lo[a] -= 6;
    outward[2 * a] = valueAt(*axes[a], hi[0], hi[1], hi[2]);
    outward[2 * a + 1] = -valueAt(*axes[a], lo[0], lo[1], lo[2]);
  }
  float smallest = outward[0], biggest = outward[0];
  for (float v : outward) {
    smallest = std::fmin(smallest, v);
    biggest = std::fmax(biggest, v);
  }
  EXPECT_GT(smallest, 0.01f) << "every side flows outward";
  EXPECT_LT(biggest, 1.5f * smallest) << "and about equally";
}

// Smoke blown at a static box piles up in front of it and never gets in.
TEST_F(StepFireTest, SmokeNeverEntersAStaticCollider) {
  createSolver(64);
  const std::vector<Coord> tiles = {{2, 3, 3}, {3, 3, 3}};
  seedTiles(tiles, 0.5f);
  auto blob = [](int32_t gx, int32_t gy, int32_t gz) {
    const float dx = gx + 0.5f - 88.0f, dy = gy + 0.5f - 112.0f, dz = gz + 0.5f - 112.0f;
    return std::exp(-(dx * dx + dy * dy + dz * dz) / 18.0f);
  };
  writeCores(sim_->density, tiles, blob);
  writeCores(sim_->velocityX, tiles, [](int32_t, int32_t, int32_t) { return 60.0f; });
  SimParams p = quietFrame(2, 1.0f / 24.0f);
  p.velocityDissipation = 1.0f;
  p.colliders = 1;
  NMB_Collider& box = p.colliderRecords[0];
  box.kind = kColliderBox;
  // Three different half-sizes, off the blob's line differently in y and z.
  box.centre[0] = 108.0f;
  box.centre[1] = 111.0f;
  box.centre[2] = 113.0f;
  box.half[0] = 6.0f;
  box.half[1] = 7.0f;
  box.half[2] = 5.0f;
  box.axisX[0] = box.axisY[1] = box.axisZ[2] = 1.0f;

  // Four frames would carry the blob (5 voxels a frame) into the middle of the box.
  for (int32_t frame = 0; frame < 4; ++frame) ASSERT_TRUE(stepSimulation(sim_, p)) << "frame " << frame;
  expectActiveChannelsFinite();
  // The smoke reached the box's face (x = 102) ...
  float atFace = 0.0f;
  for (int32_t x = 96; x < 102; ++x) atFace = std::fmax(atFace, valueAt(sim_->density, x, 112, 112));
  EXPECT_GT(atFace, 0.05f);
  // ... but nothing more than two voxels inside it.
  float inside = 0.0f;
  for (int32_t z = 110; z < 117; ++z)
    for (int32_t y = 106; y < 117; ++y)
      for (int32_t x = 104; x < 113; ++x) inside = std::fmax(inside, valueAt(sim_->density, x, y, z));
  EXPECT_LT(inside, 0.01f);
}

// The fire check gives the channels back only after quiet frames in a row: a
// frame that supplies fuel or flame (fuel from the main emitter, flame from
// it under the combustion model, fuel or a flame tail from a stacked
// emitter) starts the count again, however dead the grid's fire is. The
// emitters emit points here, so nothing of them reaches the grid.
TEST_F(StepFireTest, FramesThatSupplyFireKeepItsChannels) {
  struct Case {
    const char* name;
    void (*supply)(SimParams&);
    bool kept;
  };
  const Case cases[] = {
      {"a quiet frame", [](SimParams&) {}, false},
      {"fuel from the main emitter", [](SimParams& p) { p.emitFuel = 0.5f; }, true},
      {"flame from the main emitter, combustion model",
       [](SimParams& p) {
         p.pyroModel = 1;
         p.emitFlame = 0.7f;
       },
       true},
      {"fuel from a stacked emitter",
       [](SimParams& p) {
         p.stackedCount = 1;
         p.stacked[0].points = 1;
         p.stacked[0].fuel = 0.4f;
       },
       true},
      {"flame tail of a stacked emitter",
       [](SimParams& p) {
         p.stackedCount = 1;
         p.stacked[0].points = 1;
         p.clampEmitFlame = 1;
         p.stackedSlotTail[0] = 0.3f;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createSolver(64);
    seedTiles({{2, 1, 3}}, 0.5f);
    lightFireChannels();
    SimParams p = quietFrame(1, 0.02f);
    c.supply(p);
    // As many frames as quiet checks release the channels (a later frame that
    // wants fire would enable them again).
    for (int32_t i = 0; i < tuning::quietFireChecksLimit; ++i) { ASSERT_TRUE(stepSimulation(sim_, p)) << i; printf("DBG %s q=%d flame=%g fuel=%g temp=%g\n", c.name, sim_->quietFireChecks, sim_->flameLive ? largest(sim_->flame) : -1.f, sim_->fuelLive ? largest(sim_->fuel) : -1.f, largest(sim_->temperature)); }
    EXPECT_EQ(sim_->flameLive, c.kept);
    destroySimSolver(sim_);
    sim_ = nullptr;
  }
}

// A flameless grid keeps its fire channels while its fuel could still catch:
// fuel above the quiet level and, outside the combustion model, heat at the
// ignition temperature somewhere (in the grid, away from the fuel, or in an
// emitter that feeds no fuel). Fuel below the quiet level, or fuel with
// nothing hot enough outside the combustion model, lets them go.
TEST_F(StepFireTest, UnburntFuelKeepsTheChannelsWhileItCouldCatch) {
  struct Case {
    const char* name;
    float fuel, gridHeat, emitterHeat;
    int32_t combustion;
    bool kept;
  };
  const Case cases[] = {
      {"fuel and hot grid", 0.5f, 150.0f, 0.0f, 0, true},
      {"fuel and hot emitter", 0.5f, 0.0f, 150.0f, 0, true},
      {"fuel, nothing hot", 0.5f, 90.0f, 90.0f, 0, false},
      {"fuel, nothing hot, combustion model", 0.5f, 90.0f, 90.0f, 1, true},
      {"a trace of fuel, hot grid", 0.01f, 150.0f, 150.0f, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createSolver(64);
    const std::vector<Coord> tiles = {{2, 1, 3}, {4, 1, 3}};
    seedTiles(tiles, 0.5f);
    lightFireChannels();
    // Fuel in the first tile, heat in the second: nothing burns.
    writeCores(sim_->fuel, tiles, [&](int32_t x, int32_t, int32_t) { return x < 96 ? c.fuel : 0.0f; });
    writeCores(sim_->temperature, tiles, [&](int32_t x, int32_t, int32_t) { return x < 96 ? 0.0f : c.gridHeat; });
    SimParams p = fireFrame(0.02f, 0.5f, 1.0f, 0.0f);
    p.pyroModel = c.combustion;
    p.ignitionTemp = 100.0f;
    p.emitTemperature = c.emitterHeat;
    for (int32_t i = 0; i < tuning::quietFireChecksLimit; ++i) ASSERT_TRUE(stepSimulation(sim_, p)) << i;
    EXPECT_EQ(sim_->flameLive, c.kept);
    destroySimSolver(sim_);
    sim_ = nullptr;
  }
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
