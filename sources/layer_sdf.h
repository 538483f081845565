// Signed distance of a layer mask in 2D: negative inside (value above 0.5),
// positive outside, in pixels of the image it was computed on. Edge pixels
// (inside state differs from a 4-neighbour) seed a jump flood; the distance
// to the nearest seed is signed by the mask and smoothed by a 3 x 3 blur that
// never moves the zero crossing. An inside pixel with no edge anywhere holds
// -0, an outside one 1e18.
//
// The six kernels run one thread per pixel in 16 x 16 blocks. The layer
// emitter keeps a downsampled distance of its loaded mask on the simulation
// (buildLayerEmitSdf); computeLayerSdf2D is the host-to-host form at full
// resolution.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimSolver;

inline constexpr float kSdfNoSeed = 1e18f;
inline constexpr int32_t kLayerSdfLongSide = 256;

// Box average of the input onto an ow x oh grid.
__global__ void nmbSpreadSdfDownsampleKernel(const float* input, int32_t iw, int32_t ih, float* output, int32_t ow,
                                             int32_t oh);
// Edge pixels store their own (x, y), every other pixel (-1, -1); two int32 a pixel.
__global__ void nmbSdfSeedKernel(const float* mask, int32_t* seeds, int32_t w, int32_t h);
// One jump-flood step of width k.
__global__ void nmbSdfJfaStepKernel(const int32_t* input, int32_t* output, int32_t w, int32_t h, int32_t k);
// Distance to the pixel's seed, 1e18 without one.
__global__ void nmbSdfDistKernel(const int32_t* seeds, float* distance, int32_t w, int32_t h);
// Negates the distance of inside pixels of `mask` (-0 for one without a seed).
__global__ void nmbSdfSignKernel(const float* mask, float* distance, int32_t w, int32_t h);
// 3 x 3 mean that keeps each pixel's sign: min(mean, v) inside, max(mean, v) outside.
__global__ void nmbSdfBlur3Kernel(const float* input, float* output, int32_t w, int32_t h);

// The jump-flood widths for a w x h image: P/2, P/4, ..., 1 (P the smallest
// power of two not below max(w, h)), then 1 twice more. Returns the count
// written into steps (at most 34).
int32_t layerSdfFloodSteps(int32_t w, int32_t h, int32_t steps[34]);

// Size of the distance image of a w x h mask: the long side at most 256.
void layerSdfSize(int32_t w, int32_t h, int32_t* sw, int32_t* sh);

// The simulation's signed distance of its loaded layer mask (w x h, the size
// uploaded), built on the simulation's stream at most 256 pixels on the long
// side and cached by upload counter and size. Null when the simulation, the
// size or the image is missing or an allocation failed (then the build stamp
// is -1 and the next call tries again).
const float* buildLayerEmitSdf(SimSolver* sim, int32_t w, int32_t h);

// Host image (w x h floats) to its smoothed signed distance in `result`
// (w x h floats) at full resolution; blocks until done. False on a null
// pointer, a size below 1 or a failed allocation, with `result` untouched.
bool computeLayerSdf2D(const float* image, int32_t w, int32_t h, float* result);
