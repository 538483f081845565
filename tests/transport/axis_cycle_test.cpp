// The transport stages have no preferred axis: cycling the axes of the whole
// input (x -> y -> z -> x: the tiles, every field, and the velocity's
// components alike) cycles the output of the advection stage and of the
// diffusion stage the same way, to float tolerance. The tiles reach further
// along one axis than the others, at offsets different on every axis, and
// the fields are blobs with three different radii in a shear flow whose
// components all differ, so a swapped axis, stride or component anywhere in
// a stage shows.
#include "nmb_cuda.h"

#include "transport_fixture.h"

#include "solver/velocity_advection.h"

#include <cmath>

namespace transport_test {
namespace {

// A 2 x 2 x 2 block of tiles from (1, 2, 3) and one more on its +x side: the
// blobs sit on the block's inner corner (64, 96, 128), across the tile faces
// on every axis and clear of the outer faces. (The monotone cubic's limiter,
// taken along x, then y, then z, is not symmetric in the axes where a field
// falls steeply, as it does at the edge of the active region.)
std::vector<Coord> blockAndTail() {
  return {{1, 2, 3}, {2, 2, 3}, {1, 3, 3}, {2, 3, 3}, {1, 2, 4}, {2, 2, 4}, {1, 3, 4}, {2, 3, 4}, {3, 2, 3}};
}

// A Gaussian blob of height `peak` at (cx, cy, cz) with radii (rx, ry, rz).
VoxelFn blob(float peak, float cx, float cy, float cz, float rx, float ry, float rz) {
  return [=](int32_t x, int32_t y, int32_t z) {
    const float dx = (x + 0.5f - cx) / rx, dy = (y + 0.5f - cy) / ry, dz = (z + 0.5f - cz) / rz;
    return peak * std::exp(-(dx * dx + dy * dy + dz * dz));
  };
}

// A shear flow: each component has its own mean and varies along other axes.
// Steep enough (up to a tenth of a voxel a voxel) that a face average or a
// gradient taken along the wrong axis moves a blob visibly.
float flowU(int32_t x, int32_t y, int32_t z) { return 0.5f + 0.3f * std::sin(0.35f * y + 0.2f * z + 0.1f * x); }
float flowV(int32_t x, int32_t y, int32_t z) { return -0.35f + 0.25f * std::cos(0.3f * z + 0.15f * x - 0.1f * y); }
float flowW(int32_t x, int32_t y, int32_t z) { return 0.25f + 0.2f * std::sin(0.4f * x - 0.2f * y + 0.05f * z); }

// What a stage leaves in the channels the cycle check reads.
struct Outputs {
  HostField density, temperature, fuel, flame, colourR;
  HostVelocity velocity;
};

class TransportAxisCycle : public TransportTest {
 protected:
  // A fresh solver holding the input, cycled or not.
  void load(bool cycled) {
    restart();
    sim_->colourInUse = true;
    sim_->flameLive = true;
    sim_->fuelLive = true;
    activate(cycled ? cycledTiles(blockAndTail()) : blockAndTail());
    auto field = [cycled](const VoxelFn& f) { return cycled ? cycledField(f) : f; };
    setHalf(sim_->density, field(blob(0.8f, 63.0f, 93.0f, 130.0f, 6.0f, 9.0f, 5.0f)));
    setHalf(sim_->temperature, field(blob(3.0f, 60.0f, 99.0f, 125.0f, 5.0f, 7.0f, 8.0f)));
    setHalf(sim_->fuel, field(blob(0.6f, 66.0f, 94.0f, 126.0f, 8.0f, 4.0f, 6.0f)));
    setHalf(sim_->flame, field(blob(0.9f, 62.0f, 98.0f, 131.0f, 6.0f, 5.0f, 8.0f)));
    setHalf(sim_->colourR, field(blob(0.5f, 65.0f, 95.0f, 127.0f, 8.0f, 6.0f, 4.0f)));
    setHalf(sim_->colourG, field(blob(0.3f, 61.0f, 97.0f, 129.0f, 5.0f, 9.0f, 7.0f)));
    setHalf(sim_->colourB, field(blob(0.2f, 64.0f, 92.0f, 126.0f, 6.0f, 7.0f, 9.0f)));
    setVelocityCycled(flowU, flowV, flowW, cycled);
  }
  Outputs read() {
    return {readHalf(sim_->density), readHalf(sim_->temperature), readHalf(sim_->fuel), readHalf(sim_->flame),
            readHalf(sim_->colourR), readVelocity()};
  }
  static void expectCycledOutputs(const Outputs& a, const Outputs& b, float tol) {
    // The monotone cubic's limiter, taken axis after axis, moves the thin
    // tail of the density blob by up to 2e-4 when the axes are cycled.
    expectCycled(a.density, b.density, tol, "density", 3e-4f);
    expectCycled(a.temperature, b.temperature, tol, "temperature");
    expectCycled(a.fuel, b.fuel, tol, "fuel");
    expectCycled(a.flame, b.flame, tol, "flame");
    expectCycled(a.colourR, b.colourR, tol, "colour");
    expectCycled(a.velocity, b.velocity, tol);
  }
};

// The whole advection stage: monotone cubic, tap-neutral fix, conservative
// MacCormack with its rescale, band limit, positivity, flow filter, the fire
// channels, weighted colour and the velocity's self-advection.
TEST_F(TransportAxisCycle, AdvectionStageFollowsTheCycle) {
  Outputs out[2];
  for (int c = 0; c < 2; ++c) {
    load(c == 1);
    refreshAprons();
    uploadVelMacGate(nullptr, 0.0f, 0.0f, sim_->stream.stream);
    runAdvectionStage(step());
    out[c] = read();
    ASSERT_GT(out[c].density.max(), 0.1f);
  }
  expectCycledOutputs(out[0], out[1], 2e-3f);
}

// The diffusion stage: heat, smoke, the velocity's viscosity and the
// density-weighted colour, each with its own amount.
TEST_F(TransportAxisCycle, DiffusionStageFollowsTheCycle) {
  params_.diffuseTemp = 0.3f;
  params_.diffuseDensity = 0.2f;
  params_.viscosity = 0.04f;
  Outputs out[2];
  for (int c = 0; c < 2; ++c) {
    load(c == 1);
    refreshAprons();
    runDiffusionStage(step());
    out[c] = read();
  }
  expectCycledOutputs(out[0], out[1], 2e-3f);
}

}  // namespace
}  // namespace transport_test
