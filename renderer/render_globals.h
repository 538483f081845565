// RenderGlobals: the per-frame record every render kernel reads from the
// device global g_rg. Filled on the host from the frame's input and uploaded
// on the renderer's stream before the frame's first kernel; the host copy
// lives in the renderer context, so fields a frame does not write keep the
// previous frame's values.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "renderer/ramp_gpu.h"
#include "renderer/render_frame_input.h"

struct RenderGlobals {
  float footprintFactor;           // 2.0
  int32_t unused4;
  const int32_t* nbr27;
  const int32_t* hashSlots;
  float reserved24;                // carried from the input, not read by any kernel
  int32_t outputPass;
  float depthScale;
  float depthNear;
  float depthFar;
  int32_t zero44;
  RenderMaskRecord glowMask;       // the scatter mask
  RenderMaskRecord fireMask;
  int32_t one96;
  int32_t glowSourceIsFlame;
  float glowSourceMin;
  float glowSourceMax;
  float glowTone[4];               // hot core, tint with smoke, gamma, gain
  int32_t glowOn;                  // scatterOn; 0 in a geometry pass
  float fireHue[4];
  float fireRefBase;
  float fireRefInvSpan;
  DensityControlRecord densityControl;
  int32_t densityRampOn;
  NMB_RampGpu densityRamp;
  int32_t fireMaskRampOn;
  NMB_RampGpu fireMaskRamp;
  int32_t fixedSwitches[7];        // 1, 1, 0, 1, 1, 1, 1
  int32_t jitterMode[2];           // 0
  int32_t smoothstepWeights;       // 1
  int32_t cubicKind;               // 1 uniform B-spline, 2 Mitchell-Netravali
  float mitchellB;
  float mitchellC;
  int32_t mitchellClamp;
  int32_t debugTileTint;           // 0
  int32_t cubicShadowLookups;      // 1
  int32_t cubicDetailLookups;      // 1
  int32_t flatLighting;
  int32_t glowMaskRampOn;
  NMB_RampGpu glowMaskRamp;
  int32_t glowOwnRamp;
  int32_t glowRampOn;
  NMB_RampGpu glowRamp;
  float glowColourSet[6];          // physicality, kelvin low, high, tint r, g, b
  float glowTint[3];               // normalised last stop of the glow ramp
};
static_assert(sizeof(RenderGlobals) == 2888);
static_assert(offsetof(RenderGlobals, glowMask) == 48);
static_assert(offsetof(RenderGlobals, densityControl) == 156);
static_assert(offsetof(RenderGlobals, fireMaskRamp) == 836);
static_assert(offsetof(RenderGlobals, fixedSwitches) == 1480);
static_assert(offsetof(RenderGlobals, cubicKind) == 1520);
static_assert(offsetof(RenderGlobals, glowMaskRamp) == 1556);
static_assert(offsetof(RenderGlobals, glowRamp) == 2208);
static_assert(offsetof(RenderGlobals, glowTint) == 2876);

#if defined(NMB_DEVICE_CODE)
extern __device__ RenderGlobals g_rg;
// Smoothstep-shaped trilinear weights in the march and preview lookups (with
// one jitter value per ray).
#if defined(NMB_BACKEND_CUDA)
__device__ __forceinline__
#else
inline
#endif
    bool marchSmooth() {
  return g_rg.smoothstepWeights != 0 && g_rg.jitterMode[0] == 0;
}
#endif

// Writes the frame's fields into `g` (the persistent host copy). The scatter
// mask ramp and the glow ramp keep their previous contents when switched off.
void fillRenderGlobals(const RenderFrameInput& in, RenderGlobals* g);

// Queues the copy of `g` into g_rg on the holder's stream.
cudaError_t uploadRenderGlobals(const RenderGlobals* g, void* holder);
