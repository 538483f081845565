// The 41-word trail record of one point slot (as packed into SimParams and
// copied into NmbPointTrailFrame): the word of each setting and the taper
// curve read at a fraction along the trail. Host and device.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(NMB_BACKEND_CUDA)
#define NMB_TRAIL_HD __host__ __device__ __forceinline__
#else
#define NMB_TRAIL_HD inline
#endif

// Kernels read the 1,416-byte trail frame in place from the launch
// parameters, by slot index, rather than copying it per thread.
#if !defined(NMB_GRID_CONSTANT)
#if defined(NMB_BACKEND_CUDA)
#define NMB_GRID_CONSTANT __grid_constant__
#else
#define NMB_GRID_CONSTANT
#endif
#endif

inline constexpr int32_t kTrailCopiesWord = 0;      // int32 copies, 0..16
inline constexpr int32_t kTrailLengthWord = 1;      // float length in frames
inline constexpr int32_t kTrailTaperModeWord = 2;   // int32: 0 All, 1 Density Only, 2 Density and Scale
inline constexpr int32_t kTrailBlurWord = 3;        // int32 velocity blur
inline constexpr int32_t kTrailAlongWord = 4;       // float jitter along, 0..1
inline constexpr int32_t kTrailAcrossWord = 5;      // float jitter across, voxels
inline constexpr int32_t kTrailMixWord = 6;         // float jitter taper mix, 0..1
inline constexpr int32_t kTrailEvolutionWord = 7;   // float jitter evolution, per second
inline constexpr int32_t kTrailSeedWord = 8;        // int32 trail seed
inline constexpr int32_t kTrailTaperWord = 9;       // float taper[32]
inline constexpr int32_t kTrailTaperSamples = 32;
inline constexpr int32_t kMaxTrailCopies = 16;     // copies a slot asks for at most

inline constexpr int32_t kTaperAll = 0;
inline constexpr int32_t kTaperDensityOnly = 1;
inline constexpr int32_t kTaperDensityAndScale = 2;

NMB_TRAIL_HD float trailWordFloat(const uint32_t* words, int32_t i) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(words[i]);
#else
  float f;
  std::memcpy(&f, words + i, sizeof(f));
  return f;
#endif
}

NMB_TRAIL_HD int32_t trailWordInt(const uint32_t* words, int32_t i) { return static_cast<int32_t>(words[i]); }

// The taper curve at fraction s of the trail: the 32 samples read at
// x = 31 s (0 at or below s = 0, 31 at or above 1), linear between samples.
NMB_TRAIL_HD float trailTaper(const uint32_t* words, float s) {
  const float x = s <= 0.0f ? 0.0f : (s >= 1.0f ? 31.0f : 31.0f * s);
  int32_t i = static_cast<int32_t>(floorf(x));
  if (i > kTrailTaperSamples - 2) i = kTrailTaperSamples - 2;
  const float a = trailWordFloat(words, kTrailTaperWord + i);
  const float b = trailWordFloat(words, kTrailTaperWord + i + 1);
  return a + (x - static_cast<float>(i)) * (b - a);
}
