// A tile claimed in a substep gets the forces of that substep: its per-tile
// maxima are unknown until the substep's closing scan, so the full force
// path does not skip it on the slot's old values. Whole frames on the page
// pool, strict device layer.
#include "nmb_cuda.h"

#include "step_fixture.h"

#include <cmath>

#if defined(NMB_BACKEND_CPU)

namespace step_test {
namespace {

using NewTileForcesTest = StepTest;

// A hot sphere emitted into an empty grid: the emitter claims its tiles in
// the frame's only substep, and buoyancy (on the full path, turbulence being
// on) moves the air there in that same substep. Nothing else makes velocity.
TEST_F(NewTileForcesTest, TileClaimedThisSubstepGetsItsForces) {
  createSolver(64);
  ASSERT_EQ(activeCount(), 0);
  SimParams p = quietFrame(1, 0.04f);
  p.pointsOnly = 0;
  p.emitShape = 1;
  // Off the tile's centre differently on every axis, three different half sizes.
  const float centre[3] = {44.0f, 52.0f, 47.0f}, half[3] = {6.0f, 5.0f, 7.0f};
  for (int a = 0; a < 3; ++a) {
    p.emitPos[a] = p.emitPrev[a] = centre[a];
    p.emitHalf[a] = half[a];
    p.emitScaleRatio[a] = 1.0f;
  }
  p.emitRadius = 7.0f;
  p.emitAxisX[0] = p.emitPrevAxisX[0] = 1.0f;
  p.emitAxisY[1] = p.emitPrevAxisY[1] = 1.0f;
  p.emitAxisZ[2] = p.emitPrevAxisZ[2] = 1.0f;
  p.emitSoftness = 0.2f;
  p.emitDensity = 2.0f;
  p.emitTemperature = 8.0f;
  p.lift = 2.0f;
  p.turbStr = 0.2f;  // the full path, whose tiles below the skip thresholds get nothing
  p.turbScale = 16.0f;
  ASSERT_TRUE(stepSimulation(sim_, p));
  ASSERT_GE(lookup({1, 1, 1}), 0) << "the emitter claimed no tile";
  expectActiveChannelsFinite();
  EXPECT_GT(peakSpeed({1, 1, 1}), 0.05f) << "the new tile got no force in its first substep";
}

}  // namespace
}  // namespace step_test

#endif  // NMB_BACKEND_CPU
