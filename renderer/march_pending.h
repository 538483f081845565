// Call sites of the ray march whose stages are not in this build yet: the
// cutters, the card occluders and card light transmittance. Each keeps its
// contract by doing nothing (no cut, no card). Each moves to its own file
// when its stage is built.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

// Factor of the cutters at a point: 1 keeps the smoke.
NMB_RENDER_DI float marchCutterFactor(float, float, float) { return 1.0f; }

// Transmittance of the cards along a light path from p in direction l, up to
// distance D (negative: no end).
NMB_RENDER_DI float cardLightTransmittance(float, float, float, float, float, float, float) { return 1.0f; }

// Occluder of a camera ray from the card pass: distance (negative: none) and strength.
struct MarchOccluder {
  float distance;
  float strength;
};
NMB_RENDER_DI MarchOccluder marchRayOccluder() { return MarchOccluder{-1.0f, 0.0f}; }

#endif  // NMB_DEVICE_CODE
