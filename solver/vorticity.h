// Vorticity confinement (Fedkiw, Stam, Jensen, "Visual simulation of smoke",
// SIGGRAPH 2001): the swirls that the semi-Lagrangian transport smooths away
// are pushed back along N x omega, N the normalised gradient of the (blurred)
// vorticity magnitude, where there is smoke or heat.
//
// Kernels: one 32 x 32 block per active tile, thread (x, y) walking z = 0..31
// of the core. Central differences use the neighbours at +-1, halved, with no
// grid spacing factor; velocities need one fresh apron layer.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimParams;
struct SimSolver;

// Blur passes are capped at this count.
constexpr int32_t kVorticityMaxBlurPasses = 12;

// |curl v| at every core voxel, as float.
__global__ void vorticityMagKernel(const int32_t* activeList, const __half* velX, const __half* velY,
                                   const __half* velZ, float* magnitude);
// The 3 x 3 x 3 mean of a float field (sum x 1/27); the source apron must be fresh.
__global__ void boxBlurMagKernel(const int32_t* activeList, const float* source, float* destination);
// v += dt x eps x w (N x omega), w the smoke-or-heat weight; in place, every
// read seeing the velocity from before the launch (two-plane shared ring).
__global__ void vorticityForceKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                                     const float* magnitude, const __half* density, const __half* temperature,
                                     float densLo, float densHi, float strength, float dt);

// Blur passes for strength eps: min(12, max(max(smoothPasses, 1),
// min(8, lroundf(max(0, eps - 40) / 25) + 1))).
int32_t vorticityBlurPasses(float strength, int32_t smoothPasses);

// The whole confinement of a substep when `vorticity` > 0: magnitude into
// `divergence`, the blur passes alternating with `pressureB`, the force, and
// one velocity apron layer (clamping rule). Nothing otherwise.
void applyVorticityConfinement(SimSolver* sim, const SimParams& params, int32_t activeCount);
