// The projection and the colliders have no preferred axis: cycling the axes
// of the whole input (x -> y -> z -> x: the tiles, the fields, the velocity's
// components, the colliders' centres and frames, their previous poses and the
// wind) cycles the pressure and the velocity they leave, to float tolerance.
// The tiles reach further along one axis than the others and include a lone
// tile (the far-field rule on every side), the velocity is noise with a
// different seed per component, and the colliders are turned about skew axes
// with three different half-sizes, one of them moving.
#include "nmb_cuda.h"

#include "transport_fixture.h"
#include "voxel_noise.h"

#include "core/step_frame.h"
#include "sources/services.h"
#include "step/pressure_stage.h"
#include "step/solver_stages.h"
#include "tests/common/axis_cycle.h"

#include <array>
#include <cmath>
#include <cstring>

namespace transport_test {
namespace {

// A 2 x 2 x 2 block of tiles from (1, 2, 3), one more on its +x side and a
// lone tile away from it.
std::vector<Coord> blockTailAndLoner() {
  return {{1, 2, 3}, {2, 2, 3}, {1, 3, 3}, {2, 3, 3}, {1, 2, 4},
          {2, 2, 4}, {1, 3, 4}, {2, 3, 4}, {3, 2, 3}, {5, 4, 2}};
}

float noiseU(int32_t x, int32_t y, int32_t z) { return 0.4f * voxelNoise(x, y, z, 1) + 0.3f; }
float noiseV(int32_t x, int32_t y, int32_t z) { return 0.5f * voxelNoise(x, y, z, 2) - 0.2f; }
float noiseW(int32_t x, int32_t y, int32_t z) { return 0.3f * voxelNoise(x, y, z, 3) + 0.1f; }

float blobAt(float x, float y, float z, const std::array<float, 3>& c, const std::array<float, 3>& r) {
  const float dx = (x - c[0]) / r[0], dy = (y - c[1]) / r[1], dz = (z - c[2]) / r[2];
  return std::exp(-(dx * dx + dy * dy + dz * dz));
}

// The rotation by `angle` about the unit axis `a`, as three row vectors.
void rotationRows(const std::array<float, 3>& a, float angle, float rx[3], float ry[3], float rz[3]) {
  const float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
  const float x = a[0], y = a[1], z = a[2];
  const float m[3][3] = {{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                         {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                         {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
  for (int i = 0; i < 3; ++i) {
    rx[i] = m[i][0];
    ry[i] = m[i][1];
    rz[i] = m[i][2];
  }
}

std::array<float, 3> unit(float x, float y, float z) {
  const float n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n};
}

NMB_Collider collider(int32_t kind, const std::array<float, 3>& centre, const std::array<float, 3>& half,
                      const std::array<float, 3>& axis, float angle, float bounce) {
  NMB_Collider c;
  std::memset(&c, 0, sizeof(c));
  c.kind = kind;
  std::memcpy(c.centre, centre.data(), sizeof(c.centre));
  std::memcpy(c.half, half.data(), sizeof(c.half));
  rotationRows(axis, angle, c.axisX, c.axisY, c.axisZ);
  c.bounce = bounce;
  return c;
}

// Every position and direction of a collider moved one axis on; the
// half-sizes stay, as they belong to the body's own frame.
NMB_Collider cycledCollider(const NMB_Collider& in) {
  NMB_Collider c = in;
  for (float* v : {c.centre, c.axisX, c.axisY, c.axisZ, c.prevCentre, c.prevAxisX, c.prevAxisY, c.prevAxisZ})
    axis_cycle::cycleInPlace(v);
  return c;
}

class PressureAxisCycle : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    params_.farFieldAlpha = 0.99f;
  }
  // A fresh solver holding the input, cycled or not.
  void load(bool cycled, const VoxelFn& expansion) {
    restart();
    activate(cycled ? cycledTiles(blockTailAndLoner()) : blockTailAndLoner());
    auto field = [cycled](const VoxelFn& f) { return cycled ? cycledField(f) : f; };
    setVelocityCycled(noiseU, noiseV, noiseW, cycled);
    setHalf(sim_->density, field([](int32_t x, int32_t y, int32_t z) {
              return 0.7f * blobAt(x + 0.5f, y + 0.5f, z + 0.5f, {66.0f, 98.0f, 125.0f}, {9.0f, 6.0f, 12.0f});
            }));
    fillFloatBlocks(sim_->pressureA, field(expansion));
  }
};

// Divergence, the multigrid solve and the projection with the far-field rule
// across missing tiles, driven by noise and an expansion blob.
TEST_F(PressureAxisCycle, ProjectionFollowsTheCycle) {
  auto expansion = [](int32_t x, int32_t y, int32_t z) {
    return 0.3f * blobAt(x + 0.5f, y + 0.5f, z + 0.5f, {60.0f, 100.0f, 130.0f}, {5.0f, 8.0f, 11.0f});
  };
  HostField pressure[2];
  HostVelocity velocity[2];
  for (int c = 0; c < 2; ++c) {
    load(c == 1, expansion);
    const int32_t index = projectVelocity(sim_, params_, activeCount(), 0.99f);
    pressure[c] = readFloat(index == 1 ? sim_->pressureB : sim_->pressureA);
    velocity[c] = readVelocity();
    ASSERT_TRUE(pressure[c].allFinite());
    ASSERT_GT(pressure[c].max() - pressure[c].min(), 0.1f);
  }
  expectCycled(pressure[0], pressure[1], 1e-3f, "pressure", 1e-4f);
  expectCycled(velocity[0], velocity[1], 2e-3f, 2e-4f);
}

// The colliders' pass after the body forces (bounce, friction, the smoke's
// fade inside, a body moving between its poses over the substep's span),
// then the pressure stage with its clean-up pass, under a wind whose
// components all differ.
TEST_F(PressureAxisCycle, CollidersAndTheirCleanUpFollowTheCycle) {
  params_.dt = 0.5f;
  params_.floorFriction = 0.3f;
  NMB_Collider bodies[3] = {
      collider(kColliderBox, {70.0f, 100.0f, 118.0f}, {5.0f, 8.0f, 3.0f}, unit(1.0f, 2.0f, 3.0f), 0.6f, 0.4f),
      collider(kColliderSphere, {48.0f, 82.0f, 140.0f}, {6.0f, 6.0f, 6.0f}, unit(0.0f, 0.0f, 1.0f), 0.0f, 0.0f),
      collider(kColliderCylinder, {85.0f, 90.0f, 104.0f}, {4.0f, 7.0f, 5.0f}, unit(-2.0f, 1.0f, 0.5f), 0.9f, 0.2f),
  };
  // The box moved and turned since the last host step.
  const float prevCentre[3] = {68.5f, 100.8f, 117.4f};
  std::memcpy(bodies[0].prevCentre, prevCentre, sizeof(prevCentre));
  rotationRows(unit(1.0f, 2.0f, 3.0f), 0.45f, bodies[0].prevAxisX, bodies[0].prevAxisY, bodies[0].prevAxisZ);
  const std::array<float, 3> wind = {0.3f, -0.15f, 0.45f};
  auto noExpansion = [](int32_t, int32_t, int32_t) { return 0.0f; };

  HostField density[2];
  HostVelocity velocity[2];
  for (int c = 0; c < 2; ++c) {
    const bool cycled = c == 1;
    load(cycled, noExpansion);
    params_.colliders = 3;
    for (int k = 0; k < 3; ++k) params_.colliderRecords[k] = cycled ? cycledCollider(bodies[k]) : bodies[k];
    StepFrameValues frame;
    frame.activeCount = activeCount();
    frame.farFieldWeight = 0.99f;
    frame.startFraction = 0.25f;
    frame.endFraction = 0.75f;
    const std::array<float, 3> shift = cycled ? axis_cycle::cycle(wind) : wind;
    for (int a = 0; a < 3; ++a) frame.shiftVelocity[a] = shift[a];
    sim_->stepFrame = &frame;
    launchColliderCollision(sim_, params_, activeCount(), 0);
    refreshAprons();
    runPressureStage(sim_, params_, 0);
    sync();
    sim_->stepFrame = nullptr;
    density[c] = readHalf(sim_->density);
    velocity[c] = readVelocity();
  }
  expectCycled(density[0], density[1], 2e-3f, "density");
  // The wind is added to the half velocity and taken off again: a float
  // difference in the last bit can round the sum to a neighbouring half of
  // the wind's size (2.4e-4 apart), which stays in the result.
  expectCycled(velocity[0], velocity[1], 2e-3f, 5e-4f);
}

}  // namespace
}  // namespace transport_test
