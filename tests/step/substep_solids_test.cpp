// The solids of one substep as the step hands them to the kernels: the floor
// and up to three colliders, each collider's current pose at the end of the
// substep's window and its previous pose at the start; the advection's record
// stays empty without solids, the points' record always carries the floor
// height.
#include "core/sim_params.h"
#include "core/step_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A moving box collider: centre, half sizes and previous centre different on
// every axis and from each other collider's.
NMB_Collider movingBox(float offset) {
  NMB_Collider c;
  std::memset(&c, 0, sizeof(c));
  c.kind = kColliderBox;
  const float centre[3] = {40.0f, -12.0f, 25.0f}, prev[3] = {28.0f, -4.0f, 31.0f}, half[3] = {3.0f, 5.0f, 7.0f};
  for (int a = 0; a < 3; ++a) {
    c.centre[a] = centre[a] + offset;
    c.prevCentre[a] = prev[a] - offset;
    c.half[a] = half[a] + offset;
  }
  c.axisX[0] = c.axisY[1] = c.axisZ[2] = 1.0f;
  c.prevAxisX[0] = c.prevAxisY[1] = c.prevAxisZ[2] = 1.0f;
  return c;
}

struct SolidsCase {
  const char* name;
  int32_t floorOn, colliders;
  int32_t count;  // colliders in the record
};

// Compares one record's four fields with the rule; `always` for the points'
// record, which carries the floor height even without solids.
template <class Record>
void expectSolids(const Record& r, const SimParams& p, const SolidsCase& c, float end, float start, bool always) {
  const bool filled = always || c.floorOn != 0 || c.colliders > 0;
  EXPECT_EQ(r.floorOn, c.floorOn != 0 ? 1 : 0);
  EXPECT_EQ(r.floorY, filled ? p.floorY : 0.0f);
  EXPECT_EQ(r.colliderCount, c.count);
  for (int32_t k = 0; k < kMaxColliders; ++k) {
    const NMB_Collider& got = r.collider[k];
    if (k >= c.count) {
      EXPECT_EQ(got.kind, 0) << k;
      EXPECT_EQ(got.centre[0], 0.0f) << k;
      continue;
    }
    const NMB_Collider& rec = p.colliderRecords[k];
    for (int a = 0; a < 3; ++a) {
      const float travel = rec.centre[a] - rec.prevCentre[a];
      EXPECT_NEAR(got.centre[a], rec.prevCentre[a] + end * travel, 1e-4f) << k << " axis " << a;
      EXPECT_NEAR(got.prevCentre[a], rec.prevCentre[a] + start * travel, 1e-4f) << k << " axis " << a;
      EXPECT_EQ(got.half[a], rec.half[a]) << k << " axis " << a;
    }
  }
}

TEST(SubstepSolids, FloorAndCollidersAtTheSubstepsWindow) {
  const SolidsCase cases[] = {
      {"nothing solid", 0, 0, 0},
      {"floor alone", 1, 0, 0},
      {"two colliders, no floor", 0, 2, 2},
      {"floor and more colliders than the record holds", 7, 5, kMaxColliders},
  };
  const float end = 0.75f, start = 0.25f;
  for (const SolidsCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimParams p;
    clearSimParams(p);
    p.floorOn = c.floorOn;
    p.floorY = 9.5f;
    p.colliders = c.colliders;
    for (int32_t k = 0; k < kMaxColliders; ++k) p.colliderRecords[k] = movingBox(2.0f * static_cast<float>(k));
    expectSolids(makeAdvectSurfaces(p, end, start), p, c, end, start, false);
    expectSolids(makePointSolids(p, end, start), p, c, end, start, true);
  }
}

}  // namespace
