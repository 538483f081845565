// The pressure stage on a few tiles: the face-neighbour table, the fallback
// Jacobi solve (residual falls every iteration, result buffer by parity), the
// far-field rule of the projection, the identity that after projection the
// divergence minus the expansion source is the solver's residual, and the
// colliders' clean-up of the projected velocity.
#include "nmb_cuda.h"

#include "transport_fixture.h"
#include "voxel_noise.h"

#include "core/step_frame.h"
#include "solver/mg2_solve.h"
#include "step/pressure_stage.h"
#include "solver/projection.h"
#include "step/solver_stages.h"
#include "sources/collider_contact.h"
#include "sources/collision.h"

#include <cmath>
#include <cstring>
#include <string>

namespace transport_test {
namespace {

float* floatOf(ChannelPool& p) { return static_cast<float*>(p.data); }
__half* halfOf(ChannelPool& p) { return static_cast<__half*>(p.data); }

// A 2 x 2 x 2 block of tiles and one tile without neighbours.
std::vector<Coord> blockAndLoner() {
  return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {4, 4, 4}};
}

class PressureTest : public TransportTest {
 protected:
  void computeFaceNeighbours() {
    ASSERT_EQ(launchComputeFaceNbr(sim_, activeCount(), sim_->stream.stream), cudaSuccess);
    sync();
  }

  // Value of the neighbour of a voxel with the far-field rule for a missing tile.
  static double neighbour(const HostField& f, int32_t x, int32_t y, int32_t z, double own, double w) {
    return f.contains(x, y, z) ? f.at(x, y, z) : w * own;
  }
  // Residual b - (sum q - 6 p) of the Poisson problem at one voxel.
  static double residualAt(const HostField& p, const HostField& b, int32_t x, int32_t y, int32_t z, double w) {
    const double own = p.at(x, y, z);
    const double sum = neighbour(p, x - 1, y, z, own, w) + neighbour(p, x + 1, y, z, own, w) +
                       neighbour(p, x, y - 1, z, own, w) + neighbour(p, x, y + 1, z, own, w) +
                       neighbour(p, x, y, z - 1, own, w) + neighbour(p, x, y, z + 1, own, w);
    return b.at(x, y, z) - (sum - 6.0 * own);
  }
  static double residualNorm(const HostField& p, const HostField& b, double w) {
    double s = 0.0;
    p.forEach([&](int32_t x, int32_t y, int32_t z, float) {
      const double r = residualAt(p, b, x, y, z, w);
      s += r * r;
    });
    return std::sqrt(s);
  }
};

TEST_F(PressureTest, FaceNeighbourTableNamesTheActiveTileOnEachSide) {
  activate(blockAndLoner());
  computeFaceNeighbours();
  std::vector<int32_t> table(static_cast<size_t>(sim_->tileCapacity) * 6);
  ASSERT_EQ(cudaMemcpy(table.data(), sim_->faceNeighbours.data, table.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  const int32_t step[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (size_t t = 0; t < tiles_.size(); ++t)
    for (int32_t f = 0; f < 6; ++f) {
      int32_t expected = -1;
      for (size_t u = 0; u < tiles_.size(); ++u)
        if (tiles_[u].x == tiles_[t].x + step[f][0] && tiles_[u].y == tiles_[t].y + step[f][1] &&
            tiles_[u].z == tiles_[t].z + step[f][2])
          expected = slots_[u];
      EXPECT_EQ(table[static_cast<size_t>(slots_[t]) * 6 + f], expected) << "tile " << t << " face " << f;
    }
}

// The residual of the Jacobi iteration is multiplied by I - A / 6 each step, a
// symmetric matrix of spectral radius below 1: its norm never grows. The result
// lies in pressureB after an odd count and in pressureA after an even one.
TEST_F(PressureTest, JacobiFallbackResidualFallsEveryIteration) {
  activate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {3, 3, 3}});
  fillFloatBlocks(sim_->divergence, [](int32_t x, int32_t y, int32_t z) { return voxelNoise(x, y, z, 3); });
  computeFaceNeighbours();
  params_.farFieldAlpha = 0.99f;
  const HostField b = readFloat(sim_->divergence);
  double previous = 0.0;
  b.forEach([&](int32_t, int32_t, int32_t, float v) { previous += static_cast<double>(v) * v; });
  previous = std::sqrt(previous);
  const double initial = previous;
  for (int32_t n = 1; n <= 6; ++n) {
    params_.jacobiIters = n;
    const int32_t index = mg2FallbackJacobi(sim_, params_, activeCount(), sim_->stream.stream);
    EXPECT_EQ(index, n % 2) << n << " iterations";
    const HostField p = readFloat(index == 1 ? sim_->pressureB : sim_->pressureA);
    ASSERT_TRUE(p.allFinite());
    const double norm = residualNorm(p, b, 0.99);
    EXPECT_LT(norm, previous) << n << " iterations";
    previous = norm;
  }
  EXPECT_LT(previous, 0.5 * initial);
}

// A lone tile at constant pressure c: inner faces see no gradient; the x = 0,
// y = 0 and z = 0 faces see c - w c across the missing neighbour.
TEST_F(PressureTest, ProjectionAcrossAMissingTileUsesTheFarFieldWeight) {
  const float weights[] = {0.0f, 0.99f, 1.0f};
  activate({{2, 2, 2}});
  computeFaceNeighbours();
  for (float w : weights) {
    SCOPED_TRACE(w);
    fillFloatBlocks(sim_->pressureA, [](int32_t, int32_t, int32_t) { return 2.0f; });
    setUniformVelocity(0.0f, 0.0f, 0.0f);
    ASSERT_EQ(launchProjectFused(1, sim_->activeList.as<int32_t>(), sim_->faceNeighbours.as<int32_t>(),
                                 floatOf(sim_->pressureA), halfOf(sim_->velocityX), halfOf(sim_->velocityY),
                                 halfOf(sim_->velocityZ), 1.0f, w, sim_->stream.stream),
              cudaSuccess);
    const float expected = halfRound(-(2.0f - w * 2.0f));
    const HostField u = readHalf(sim_->velocityX);
    const HostField v = readHalf(sim_->velocityY);
    const HostField wz = readHalf(sim_->velocityZ);
    EXPECT_EQ(u.at(64, 70, 75), expected);
    EXPECT_EQ(v.at(70, 64, 75), expected);
    EXPECT_EQ(wz.at(70, 75, 64), expected);
    EXPECT_EQ(u.at(65, 70, 75), 0.0f);
    EXPECT_EQ(v.at(70, 95, 75), 0.0f);
    EXPECT_EQ(wz.at(70, 75, 90), 0.0f);
  }
}

// After the projection, the divergence minus the expansion equals the Poisson
// residual of the pressure used, at every voxel whose +x, +y and +z neighbours
// are active (the projection's low-face gradients and the divergence's faces
// then cancel exactly, up to the half rounding of the velocity); and the
// divergence has fallen.
TEST_F(PressureTest, ProjectedDivergenceIsExpansionPlusResidual) {
  activate(blockAndLoner());
  params_.jacobiIters = 12;
  params_.farFieldAlpha = 0.99f;
  setVelocity([](int32_t x, int32_t y, int32_t z) { return 0.5f * voxelNoise(x, y, z, 1); },
              [](int32_t x, int32_t y, int32_t z) { return 0.5f * voxelNoise(x, y, z, 2); },
              [](int32_t x, int32_t y, int32_t z) { return 0.5f * std::sin(0.2f * x) * std::cos(0.1f * y + z); });
  auto expansion = [](int32_t x, int32_t y, int32_t z) {
    return (x - 32) * (x - 32) + (y - 32) * (y - 32) + (z - 32) * (z - 32) < 100 ? 0.25f : 0.0f;
  };
  fillFloatBlocks(sim_->pressureA, expansion);
  const HostField u0 = readHalf(sim_->velocityX), v0 = readHalf(sim_->velocityY), w0 = readHalf(sim_->velocityZ);

  const int32_t index = projectVelocity(sim_, params_, activeCount(), 0.99f);
  const HostField p = readFloat(index == 1 ? sim_->pressureB : sim_->pressureA);
  const HostField b = readFloat(sim_->divergence);
  const HostField u = readHalf(sim_->velocityX), v = readHalf(sim_->velocityY), w = readHalf(sim_->velocityZ);
  ASSERT_TRUE(p.allFinite());
  ASSERT_TRUE(u.allFinite() && v.allFinite() && w.allFinite());

  double before = 0.0, after = 0.0, worst = 0.0;
  int64_t checked = 0;
  u.forEach([&](int32_t x, int32_t y, int32_t z, float) {
    if (!u.contains(x + 1, y, z) || !u.contains(x, y + 1, z) || !u.contains(x, y, z + 1)) return;
    auto divergence = [&](const HostField& fu, const HostField& fv, const HostField& fw) {
      return (static_cast<double>(fu.at(x + 1, y, z)) - fu.at(x, y, z)) +
             (static_cast<double>(fv.at(x, y + 1, z)) - fv.at(x, y, z)) +
             (static_cast<double>(fw.at(x, y, z + 1)) - fw.at(x, y, z)) - expansion(x, y, z);
    };
    const double d0 = divergence(u0, v0, w0);
    const double d1 = divergence(u, v, w);
    EXPECT_NEAR(b.at(x, y, z), d0, 1e-5);
    worst = std::fmax(worst, std::fabs(d1 - residualAt(p, b, x, y, z, 0.99)));
    before += d0 * d0;
    after += d1 * d1;
    ++checked;
  });
  EXPECT_GT(checked, 200000);
  EXPECT_LT(worst, 2e-3);
  EXPECT_LT(after, 0.5 * before);
}

// Gas expanding next to a static box: the projection drives a flow into the
// box, and the stage's clean-up pass takes it out again. After the stage no
// voxel within reach of the box flows into it, and deep inside (further in
// than the fade band) the gas is at rest. Under a wind the fields drift with
// it and the box moves against it in the grid: the same holds for the grid
// velocity plus the wind's, whichever axes the wind has.
TEST_F(PressureTest, StageLeavesNoFlowIntoAStaticCollider) {
  activate({{0, 0, 0}});
  computeFaceNeighbours();
  params_.jacobiIters = 12;
  params_.farFieldAlpha = 0.99f;
  params_.dt = 0.1f;
  params_.colliders = 1;
  NMB_Collider& box = params_.colliderRecords[0];
  std::memset(&box, 0, sizeof(box));
  box.kind = kColliderBox;
  // Three different half-sizes, off the tile's centre differently on every axis.
  box.centre[0] = 23.0f;
  box.centre[1] = 17.5f;
  box.centre[2] = 14.0f;
  box.half[0] = 4.0f;
  box.half[1] = 6.5f;
  box.half[2] = 5.0f;
  box.axisX[0] = box.axisY[1] = box.axisZ[2] = 1.0f;
  const float winds[3][3] = {{0.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 0.25f, -0.5f}};
  for (const auto& wind : winds) {
    setUniformVelocity(0.0f, 0.0f, 0.0f);
    fillFloatBlocks(sim_->pressureA, [](int32_t x, int32_t y, int32_t z) {
      return (x - 12) * (x - 12) + (y - 17) * (y - 17) + (z - 15) * (z - 15) < 25 ? 0.5f : 0.0f;
    });
    StepFrameValues frame;
    frame.activeCount = activeCount();
    frame.farFieldWeight = 0.99f;
    frame.endFraction = 1.0f;
    for (int a = 0; a < 3; ++a) frame.shiftVelocity[a] = wind[a];
    sim_->stepFrame = &frame;
    runPressureStage(sim_, params_, 0);
    sync();
    sim_->stepFrame = nullptr;

    const HostField u = readHalf(sim_->velocityX), v = readHalf(sim_->velocityY), w = readHalf(sim_->velocityZ);
    ASSERT_TRUE(u.allFinite() && v.allFinite() && w.allFinite());
    const float band = collisionFadeBand(256);
    float worstInward = 0.0f, worstDeep = 0.0f, pushed = 0.0f;
    u.forEach([&](int32_t x, int32_t y, int32_t z, float gx) {
      float N[3], U[3];
      const float d = colliderContact(box, x + 0.5f, y + 0.5f, z + 0.5f, 10.0f, N, U);
      const float vx = gx + wind[0], vy = v.at(x, y, z) + wind[1], vz = w.at(x, y, z) + wind[2];
      if (d >= kContactReach) {
        if (x < 18) pushed = std::fmax(pushed, gx);
        return;
      }
      worstInward = std::fmax(worstInward, -(N[0] * vx + N[1] * vy + N[2] * vz));
      if (d < -band) worstDeep = std::fmax(worstDeep, std::fabs(vx) + std::fabs(vy) + std::fabs(vz));
    });
    const std::string at = "wind " + std::to_string(wind[0]) + " " + std::to_string(wind[1]) + " " +
                           std::to_string(wind[2]);
    ASSERT_GT(pushed, 0.05f) << "the expansion drives a flow towards the box, " << at;
    EXPECT_LE(worstInward, 1e-3f) << at;
    EXPECT_EQ(worstDeep, 0.0f) << at;
  }
}

}  // namespace
}  // namespace transport_test
