// Floor and colliders on the tile grid: the floor's fade band, bounce,
// friction and clean-up limit; static colliders that reflect and remove the
// flow into them and let gas slide along them, in the force stage too;
// moving colliders that push and drag the gas; overlapping colliders; the
// step's continuity pass next to a collider; and the outward normals of all
// seven collider shapes against the gradient of their distance.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "sources/collider_contact.h"
#include "sources/collision.h"
#include "sources/services.h"

#include "core/step_frame.h"
#include "step/step_internal.h"
#include "step/solver_stages.h"

#include <cmath>
#include <cstring>

#if defined(NMB_BACKEND_CPU)

namespace transport_test {
namespace {

__half* halfOf(ChannelPool& p) { return static_cast<__half*>(p.data); }

NMB_Collider makeCollider(int32_t kind, const float centre[3], const float half[3]) {
  NMB_Collider c;
  std::memset(&c, 0, sizeof(c));
  c.kind = kind;
  std::memcpy(c.centre, centre, sizeof(c.centre));
  std::memcpy(c.half, half, sizeof(c.half));
  c.axisX[0] = 1.0f;
  c.axisY[1] = 1.0f;
  c.axisZ[2] = 1.0f;
  return c;
}

// The same collider moved here from `previous` over one substep.
NMB_Collider movedFrom(NMB_Collider c, const float previous[3]) {
  std::memcpy(c.prevCentre, previous, sizeof(c.prevCentre));
  std::memcpy(c.prevAxisX, c.axisX, sizeof(c.prevAxisX));
  std::memcpy(c.prevAxisY, c.axisY, sizeof(c.prevAxisY));
  std::memcpy(c.prevAxisZ, c.axisZ, sizeof(c.prevAxisZ));
  return c;
}

class CollisionTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    activate({{0, 0, 0}});
    clearSimParams(p_);
    p_.dt = 0.1f;
    p_.substeps = 1;
  }
  void fill(float density, float u, float v, float w) {
    setHalf(sim_->density, [=](int32_t, int32_t, int32_t) { return density; });
    setHalf(sim_->temperature, [=](int32_t, int32_t, int32_t) { return density; });
    setUniformVelocity(u, v, w);
  }
  void colliders(int32_t pass) {
    launchColliderCollision(sim_, p_, 1, pass);
    sync();
  }
  struct Sample {
    float d, u, v, w;
  };
  Sample at(int32_t x, int32_t y, int32_t z) {
    return {readHalf(sim_->density).at(x, y, z), readHalf(sim_->velocityX).at(x, y, z),
            readHalf(sim_->velocityY).at(x, y, z), readHalf(sim_->velocityZ).at(x, y, z)};
  }
  SimParams p_;
};

// ---- floor ---------------------------------------------------------------------------

struct FloorCase {
  const char* name;
  float restitution, friction;
  int32_t cleanup;
  float velocityY;
  int32_t row;
  float density, u, v;  // after, at (5, row, 5); w keeps -2/3 of u (the same factor on both)
};

TEST_F(CollisionTest, FloorBandBounceFrictionAndCleanup) {
  // Floor at y = 10, band 2, dt 0.1; gas of density 1 moving (3, vy, -2).
  const float rub = std::exp(-4.0f * 1.0f * (1.0f - 2.5f / 4.0f) * 0.1f);
  const FloorCase cases[] = {
      {"half a voxel under keeps 75 %", 0.5f, 0.0f, 0, -5.0f, 9, 0.75f, 2.25f, 0.0f},
      {"a band under is emptied", 0.5f, 0.0f, 0, -5.0f, 7, 0.0f, 0.0f, 0.0f},
      {"downward flow bounces", 0.5f, 0.0f, 0, -5.0f, 12, 1.0f, 3.0f, 2.5f},
      {"no restitution stops it", 0.0f, 0.0f, 0, -5.0f, 12, 1.0f, 3.0f, 0.0f},
      {"friction slows the slide", 0.0f, 1.0f, 0, 0.0f, 12, 1.0f, 3.0f * rub, 0.0f},
      {"clean-up limits the lift-off", 0.0f, 1.0f, 1, 20.0f, 11, 1.0f, 3.0f, 15.0f},
      {"clean-up leaves a slow lift-off", 0.0f, 1.0f, 1, 20.0f, 12, 1.0f, 3.0f, 20.0f},
      {"rows more than 4 above are untouched", 0.5f, 1.0f, 0, -5.0f, 15, 1.0f, 3.0f, -5.0f},
  };
  for (const FloorCase& c : cases) {
    SCOPED_TRACE(c.name);
    fill(1.0f, 3.0f, c.velocityY, -2.0f);
    NMB_LAUNCH(floorCollisionTileKernel, 1, dim3(32, 32), 0, sim_->stream.stream)
    (sim_->activeList.as<int32_t>(), sim_->slotKeys.as<uint64_t>(), halfOf(sim_->density), halfOf(sim_->temperature),
     halfOf(sim_->fuel), halfOf(sim_->velocityX), halfOf(sim_->velocityY), halfOf(sim_->velocityZ), nullptr, nullptr,
     nullptr, 10.0f, c.restitution, 0.1f, 2.0f, c.cleanup, 0, c.friction);
    sync();
    const Sample s = at(5, c.row, 5);
    EXPECT_NEAR(s.d, c.density, 1e-3f);
    EXPECT_NEAR(s.u, c.u, 0.01f);
    EXPECT_NEAR(s.w, c.u * (-2.0f / 3.0f), 0.01f);
    EXPECT_NEAR(s.v, c.v, 0.02f);
  }
}

TEST_F(CollisionTest, FloorServiceUsesTheParameters) {
  p_.floorOn = 1;
  p_.floorY = 20.0f;
  p_.restitution = 1.0f;
  p_.floorFriction = 0.0f;
  fill(1.0f, 0.0f, -4.0f, 0.0f);
  launchFloorCollision(sim_, p_, 1, 0);
  sync();
  EXPECT_NEAR(at(3, 21, 3).v, 4.0f, 1e-3f);  // reflected whole
  EXPECT_EQ(at(3, 10, 3).d, 0.0f);           // deep under the floor
  // The clean-up pass never bounces.
  fill(1.0f, 0.0f, -4.0f, 0.0f);
  launchFloorCollision(sim_, p_, 1, 1);
  sync();
  EXPECT_EQ(at(3, 21, 3).v, 0.0f);
  // Floor off: nothing.
  p_.floorOn = 0;
  fill(1.0f, 0.0f, -4.0f, 0.0f);
  launchFloorCollision(sim_, p_, 1, 0);
  sync();
  EXPECT_EQ(at(3, 10, 3).d, 1.0f);
}

// The fade band of the floor and of a collider thins every scalar the smoke
// carries by the same factor: density, temperature, fuel and each colour
// channel (a 256 grid: band 1.5 voxels; half a voxel under the surface keeps
// 1 - 0.5 / 1.5, two and a half voxels under keeps nothing).
TEST_F(CollisionTest, TheFadeBandThinsEveryScalarAlike) {
  ASSERT_TRUE(sim_->hasColour);
  sim_->flameLive = sim_->fuelLive = true;
  ChannelPool* pools[] = {&sim_->density, &sim_->temperature, &sim_->fuel,
                          &sim_->colourR, &sim_->colourG,     &sim_->colourB};
  const char* names[] = {"density", "temperature", "fuel", "red", "green", "blue"};
  const float before[] = {0.75f, 3.0f, 0.625f, 0.875f, 0.5f, 0.25f};
  struct Point {
    int32_t x, y;
    float keep;
  };
  struct Case {
    const char* name;
    bool floor;
    Point points[3];
  };
  const float kept = 1.0f - 0.5f / 1.5f;
  const Case cases[] = {
      {"floor at y = 10", true, {{5, 9, kept}, {5, 7, 0.0f}, {5, 12, 1.0f}}},
      {"box with its -x face at x = 12", false, {{12, 15, kept}, {16, 15, 0.0f}, {2, 15, 1.0f}}},
  };
  const float centre[3] = {16.0f, 15.0f, 17.0f}, half[3] = {4.0f, 5.0f, 3.0f};
  for (const Case& c : cases) {
    for (int k = 0; k < 6; ++k) setHalf(*pools[k], [&](int32_t, int32_t, int32_t) { return before[k]; });
    setUniformVelocity(0.0f, 0.0f, 0.0f);
    SimParams p = p_;
    if (c.floor) {
      p.floorOn = 1;
      p.floorY = 10.0f;
      launchFloorCollision(sim_, p, 1, 0);
    } else {
      p.colliders = 1;
      p.colliderRecords[0] = makeCollider(kColliderBox, centre, half);
      launchColliderCollision(sim_, p, 1, 0);
    }
    sync();
    for (int k = 0; k < 6; ++k) {
      const HostField got = readHalf(*pools[k]);
      for (const Point& q : c.points)
        EXPECT_NEAR(got.at(q.x, q.y, 17), before[k] * q.keep, 2e-3f * before[k])
            << c.name << ", " << names[k] << " at " << q.x << "," << q.y;
    }
  }
}

// ---- colliders ------------------------------------------------------------------------

TEST_F(CollisionTest, StaticBoxReflectsRemovesAndLetsGasSlide) {
  const float centre[3] = {16.0f, 15.0f, 17.0f}, half[3] = {4.0f, 5.0f, 3.0f};
  p_.colliders = 1;
  p_.colliderRecords[0] = makeCollider(kColliderBox, centre, half);
  p_.colliderRecords[0].bounce = 0.5f;
  // Band of a 256 grid: 1.5 voxels. Gas moves (10, 3, 0) towards the -x face at x = 12.
  fill(1.0f, 10.0f, 3.0f, 0.0f);
  colliders(0);
  Sample s = at(10, 15, 17);  // 1.5 voxels in front of the face
  EXPECT_NEAR(s.u, -5.0f, 0.01f) << "reflected with the bounce";
  EXPECT_NEAR(s.v, 3.0f, 0.01f) << "friction 0 keeps the slide";
  s = at(12, 15, 17);  // half a voxel inside
  EXPECT_NEAR(s.u, 0.0f, 1e-3f);
  EXPECT_NEAR(s.v, 3.0f * (1.0f - 0.5f / 1.5f), 0.01f);
  EXPECT_NEAR(s.d, 1.0f - 0.5f / 1.5f, 2e-3f);
  s = at(16, 15, 17);  // deep inside
  EXPECT_EQ(s.u, 0.0f);
  EXPECT_EQ(s.v, 0.0f);
  EXPECT_EQ(s.d, 0.0f);
  s = at(2, 15, 17);  // far
  EXPECT_EQ(s.u, 10.0f);

  // Clean-up pass: the flow into the body is removed, not reflected.
  fill(1.0f, 10.0f, 3.0f, 0.0f);
  colliders(1);
  s = at(10, 15, 17);
  EXPECT_NEAR(s.u, 0.0f, 1e-3f);
  EXPECT_NEAR(s.v, 3.0f, 1e-3f);
  EXPECT_EQ(at(16, 15, 17).d, 1.0f) << "the clean-up pass leaves the smoke";

  // Friction slows the slide along a static body.
  p_.floorFriction = 2.0f;
  fill(1.0f, 0.0f, 3.0f, 0.0f);
  colliders(0);
  const float s10 = 1.0f - 1.5f / kContactReach;
  EXPECT_NEAR(at(10, 15, 17).v, 3.0f * std::exp(-4.0f * 2.0f * s10 * 0.1f), 0.01f);
}

// The force stage hands the substep's colliders the velocity and smoke with
// the bounce and the fade band of the first pass (the clean-up pass after the
// projection neither bounces nor fades), so after it alone the flow at a box
// is reflected and the box holds no smoke.
TEST_F(CollisionTest, ForceStageBouncesTheFlowAndEmptiesAStaticBox) {
  const float centre[3] = {16.0f, 15.0f, 17.0f}, half[3] = {4.0f, 5.0f, 3.0f};
  p_.colliders = 1;
  p_.colliderRecords[0] = makeCollider(kColliderBox, centre, half);
  p_.colliderRecords[0].bounce = 0.5f;
  fill(1.0f, 10.0f, 3.0f, 0.0f);
  StepFrameValues frame;
  frame.activeCount = 1;
  frame.endFraction = 1.0f;
  sim_->stepFrame = &frame;
  runForceStage(sim_, p_, 0);
  sync();
  sim_->stepFrame = nullptr;
  EXPECT_NEAR(at(10, 15, 17).u, -5.0f, 0.01f) << "reflected with the bounce in front of the -x face";
  EXPECT_EQ(at(16, 15, 17).d, 0.0f) << "no smoke deep inside";
  EXPECT_EQ(at(2, 15, 17).u, 10.0f) << "untouched out of reach";
}

TEST_F(CollisionTest, GasNeverFlowsIntoAStaticCollider) {
  const float centre[3] = {15.3f, 17.1f, 16.4f}, half[3] = {5.0f, 3.5f, 4.0f};
  p_.colliders = 1;
  p_.colliderRecords[0] = makeCollider(kColliderSphere, centre, half);
  p_.colliderRecords[0].bounce = 0.3f;
  p_.floorFriction = 0.5f;
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 1.0f; });
  setVelocity([](int32_t x, int32_t y, int32_t z) { return 8.0f * std::sin(0.3f * y + 0.1f * z) + 0.2f * x; },
              [](int32_t x, int32_t, int32_t z) { return 6.0f * std::cos(0.2f * x - 0.4f * z); },
              [](int32_t x, int32_t y, int32_t) { return -5.0f + 0.3f * (x - y); });
  colliders(0);
  colliders(1);
  const HostField u = readHalf(sim_->velocityX), v = readHalf(sim_->velocityY), w = readHalf(sim_->velocityZ);
  int32_t checked = 0;
  u.forEach([&](int32_t x, int32_t y, int32_t z, float vx) {
    float N[3], U[3];
    const float d = colliderContact(p_.colliderRecords[0], x + 0.5f, y + 0.5f, z + 0.5f, 10.0f, N, U);
    if (d >= kContactReach) return;
    ++checked;
    const float inward = -(N[0] * vx + N[1] * v.at(x, y, z) + N[2] * w.at(x, y, z));
    EXPECT_LE(inward, 0.03f) << x << "," << y << "," << z << " d " << d;
  });
  EXPECT_GT(checked, 1000);
}

// The step's continuity pass gets the substep's solids: in an expanding flow
// it thins the smoke by exp(-dt div) away from a box, but not within four
// voxels of the box's surface nor inside it.
TEST_F(CollisionTest, ContinuityPassLeavesTheSmokeNextToAColliderAlone) {
  const float centre[3] = {16.0f, 15.0f, 17.0f}, half[3] = {4.0f, 5.0f, 3.0f};
  p_.colliders = 1;
  p_.colliderRecords[0] = makeCollider(kColliderBox, centre, half);
  p_.dt = 1.0f;
  setHalf(sim_->density, [](int32_t, int32_t, int32_t) { return 0.75f; });
  setVelocity([](int32_t x, int32_t, int32_t) { return 0.1f * x; }, [](int32_t, int32_t, int32_t) { return 0.0f; },
              [](int32_t, int32_t, int32_t) { return 0.0f; });  // div 0.1
  StepFrameValues frame;
  frame.activeCount = 1;
  runContinuityPass(sim_, p_, frame, makeAdvectSurfaces(p_, 1.0f, 0.0f));
  sync();
  struct Case {
    const char* name;
    int32_t x;
    float density;
  };
  const Case cases[] = {{"far from the box", 2, halfRound(0.75f * std::exp(-0.1f))},
                        {"1.5 voxels in front of the -x face", 10, 0.75f},
                        {"inside", 16, 0.75f}};
  const HostField d = readHalf(sim_->density);
  for (const Case& c : cases) EXPECT_NEAR(d.at(c.x, 15, 17), c.density, 1e-3f) << c.name;
}

TEST_F(CollisionTest, MovingColliderPushesAndDragsTheGas) {
  const float centre[3] = {16.0f, 15.0f, 17.0f}, previous[3] = {14.0f, 15.0f, 17.0f}, half[3] = {5.0f, 6.0f, 4.5f};
  p_.colliders = 1;
  p_.colliderRecords[0] = movedFrom(makeCollider(kColliderSphere, centre, half), previous);
  fill(1.0f, 0.0f, 0.0f, 0.0f);  // gas at rest; the body moves +x at 2 / 0.1 = 20 voxels per second
  colliders(0);
  EXPECT_NEAR(at(16, 15, 17).u, 20.0f, 0.02f) << "inside, the gas moves with the body";
  EXPECT_NEAR(at(21, 15, 17).u, 20.0f, 0.05f) << "in front, the gas is pushed";
  EXPECT_EQ(at(6, 15, 17).u, 0.0f) << "behind and out of reach";
  // Beside the body the gas is dragged along the tangent: exp(-34.657 s dt) of
  // the relative speed is left.
  float N[3], U[3];
  const float d = colliderContact(p_.colliderRecords[0], 16.5f, 22.5f, 17.5f, 10.0f, N, U);
  ASSERT_GE(d, 0.0f);
  ASSERT_LT(d, kContactReach);
  const float keep = std::exp(-34.657001f * (1.0f - d / kContactReach) * 0.1f);
  const float tangent = 1.0f - N[0] * N[0];  // share of the x motion along the surface
  EXPECT_NEAR(at(16, 22, 17).u, 20.0f * (1.0f - keep) * tangent + 20.0f * (1.0f - tangent), 0.1f);

  // Without a previous placement the same body has no velocity.
  p_.colliderRecords[0] = makeCollider(kColliderSphere, centre, half);
  fill(1.0f, 0.0f, 0.0f, 0.0f);
  colliders(0);
  EXPECT_EQ(at(16, 15, 17).u, 0.0f);
  EXPECT_EQ(at(21, 15, 17).u, 0.0f);
}

TEST_F(CollisionTest, AVoxelInsideTheFirstColliderSkipsTheOthers) {
  const float centre[3] = {16.0f, 15.0f, 17.0f}, previous[3] = {14.0f, 15.0f, 17.0f};
  const float big[3] = {12.0f, 11.0f, 13.0f}, small[3] = {3.0f, 2.0f, 4.0f};
  p_.colliders = 2;
  p_.colliderRecords[0] = makeCollider(kColliderBox, centre, small);                      // static
  p_.colliderRecords[1] = movedFrom(makeCollider(kColliderSphere, centre, big), previous);  // moving
  fill(1.0f, 0.0f, 0.0f, 0.0f);
  colliders(0);
  EXPECT_EQ(at(16, 15, 17).u, 0.0f) << "inside the static box first";
  EXPECT_NEAR(at(16, 15, 25).u, 20.0f, 0.05f) << "deep inside the sphere only";
  // Count 3 with two records: the third slot repeats the first.
  p_.colliders = 1;
  fill(1.0f, 0.0f, 0.0f, 0.0f);
  colliders(0);
  EXPECT_EQ(at(16, 15, 25).u, 0.0f);
}

// ---- shapes -------------------------------------------------------------------------------

TEST(ColliderContact, NormalsFollowTheDistanceOfEveryShape) {
  // A round hole's signed distance in pixels for the layer slab.
  constexpr int32_t kImage = 32;
  std::vector<float> image(kImage * kImage);
  for (int32_t j = 0; j < kImage; ++j)
    for (int32_t i = 0; i < kImage; ++i)
      image[j * kImage + i] = std::hypot(i - 15.5f, j - 15.5f) - 10.0f;

  // Round bodies of revolution first, then every half size different, so
  // that a radius read along the wrong local axis shows.
  const float centre[3] = {0.0f, 0.0f, 0.0f};
  const float halves[][3] = {{5.0f, 4.0f, 5.0f}, {6.5f, 4.0f, 3.0f}};
  struct ShapeCase {
    const char* name;
    int32_t kind;
    float ratio;
  };
  const ShapeCase shapes[] = {{"ellipsoid", kColliderSphere, 0.0f}, {"box", kColliderBox, 0.0f},
                              {"plane", kColliderPlane, 0.0f},      {"layer", kColliderLayer, 0.0f},
                              {"cylinder", kColliderCylinder, 0.0f}, {"cone", kColliderCone, 0.4f},
                              {"torus", kColliderTorus, 0.3f}};
  // A tilted placement: rows of a rotation about (1, 1, 0).
  const float c = std::cos(0.5f), s = std::sin(0.5f), r = 1.0f / std::sqrt(2.0f);
  const float axis[3] = {r, r, 0.0f};
  float R[9];
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 3; ++j) {
      const float cross[9] = {0, -axis[2], axis[1], axis[2], 0, -axis[0], -axis[1], axis[0], 0};
      R[i * 3 + j] = (i == j ? c : 0.0f) + s * cross[i * 3 + j] + (1.0f - c) * axis[i] * axis[j];
    }
  for (const float* half : halves) {
    for (const ShapeCase& sc : shapes) {
      SCOPED_TRACE(::testing::Message() << sc.name << " half " << half[0] << "," << half[1] << "," << half[2]);
      NMB_Collider col = makeCollider(sc.kind, centre, half);
      std::memcpy(col.axisX, R, 12);
      std::memcpy(col.axisY, R + 3, 12);
      std::memcpy(col.axisZ, R + 6, 12);
      col.shapeRatio = sc.ratio;
      if (sc.kind == kColliderLayer) {
        col.distGrid = image.data();
        col.gridWidth = kImage;
        col.gridHeight = kImage;
      }
      int32_t checked = 0;
      for (int32_t k = 0; k < 400; ++k) {
        // Points around the body, from a fixed spiral.
        const float t = 0.61803f * k, phi = std::acos(1.0f - 2.0f * (k + 0.5f) / 400.0f);
        const float radius = 3.0f + 5.0f * std::fmod(0.37f * k, 1.0f);
        const float p[3] = {radius * std::sin(phi) * std::cos(6.2831853f * t),
                            radius * std::sin(phi) * std::sin(6.2831853f * t), radius * std::cos(phi)};
        float N[3], U[3];
        const float d = colliderContact(col, p[0], p[1], p[2], 10.0f, N, U);
        EXPECT_EQ(U[0], 0.0f);
        EXPECT_NEAR(N[0] * N[0] + N[1] * N[1] + N[2] * N[2], 1.0f, 1e-4f);
        if (!(d > 0.3f && d < 3.0f)) continue;
        // The slab's distance jumps at the border of its image, and beside the
        // image its normal is the image gradient at the clamped border, which
        // need not face the point: only points well over the image are compared.
        const float lx = R[0] * p[0] + R[1] * p[1] + R[2] * p[2], ly = R[3] * p[0] + R[4] * p[1] + R[5] * p[2];
        if (sc.kind == kColliderLayer && (std::fabs(lx) > half[0] - 0.5f || std::fabs(ly) > half[1] - 0.5f)) continue;
        const float e = 0.05f;
        float g[3];
        for (int32_t a = 0; a < 3; ++a) {
          float hi[3] = {p[0], p[1], p[2]}, lo[3] = {p[0], p[1], p[2]};
          hi[a] += e;
          lo[a] -= e;
          g[a] = colliderSignedDistance(hi[0], hi[1], hi[2], col) - colliderSignedDistance(lo[0], lo[1], lo[2], col);
        }
        const float len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        if (len < 1e-6f) continue;
        // Next to an edge (box, slab rim) the distance's gradient turns towards
        // the diagonal while the normal keeps to one face; it must still point
        // out of the body.
        EXPECT_GT((N[0] * g[0] + N[1] * g[1] + N[2] * g[2]) / len, 0.5f) << "at " << p[0] << "," << p[1] << "," << p[2];
        ++checked;
      }
      EXPECT_GT(checked, 10);
    }
  }
}

}  // namespace
}  // namespace transport_test

#endif  // NMB_BACKEND_CPU
