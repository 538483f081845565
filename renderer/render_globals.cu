#include "renderer/render_globals.h"

#include "core/gpu_memory.h"
#include "renderer/look_records.h"

#include <algorithm>
#include <cstring>

__device__ RenderGlobals g_rg;

void fillRenderGlobals(const RenderFrameInput& in, RenderGlobals* g) {
  g->footprintFactor = 2.0f;
  g->nbr27 = in.nbr27;
  g->hashSlots = in.hashSlots;
  g->outputPass = in.outputPass;
  g->depthScale = in.depthScale;
  g->depthNear = in.depthNear;
  g->depthFar = in.depthFar;
  g->zero44 = 0;
  g->glowMask = in.scatterMask;
  g->fireMask = in.fireMask;
  g->one96 = 1;
  const ScatterSourceRange s = scatterSourceRange(in);
  g->glowSourceIsFlame = s.isFlame;
  g->glowSourceMin = s.min;
  g->glowSourceMax = s.max;
  std::memcpy(g->glowTone, in.scatterTone, sizeof(g->glowTone));
  g->glowOn = in.scatterOn;
  std::memcpy(g->fireHue, in.fireHue, sizeof(g->fireHue));
  const bool refRange = in.fireRefMax > in.fireRefMin;
  g->fireRefBase = refRange ? in.fireRefMin : 0.0f;
  g->fireRefInvSpan = refRange ? 1.0f / (in.fireRefMax - in.fireRefMin) : -1.0f;
  g->densityControl = in.densityControl;
  g->densityRampOn = in.densityRampOn;
  g->densityRamp = in.densityRamp;
  g->fireMaskRampOn = in.fireMaskRampOn;
  g->fireMaskRamp = in.fireMaskRamp;
  static constexpr int32_t kFixed[7] = {1, 1, 0, 1, 1, 1, 1};
  std::memcpy(g->fixedSwitches, kFixed, sizeof(kFixed));
  g->jitterMode[0] = 0;
  g->jitterMode[1] = 0;
  g->smoothstepWeights = 1;
  const float sharp = std::min(in.renderSharpness > 0.0f ? in.renderSharpness : 0.0f, 1.0f);
  g->cubicKind = sharp > 0.0001f ? 2 : 1;
  g->mitchellB = 1.0f - sharp;
  g->mitchellC = sharp * 0.5f;
  g->mitchellClamp = sharp > 0.6667667f ? 1 : 0;
  g->debugTileTint = 0;
  g->cubicShadowLookups = 1;
  g->cubicDetailLookups = 1;
  g->flatLighting = in.flatLighting;
  g->glowMaskRampOn = in.scatterMaskRampOn;
  if (in.scatterMaskRampOn != 0) g->glowMaskRamp = in.scatterMaskRamp;
  g->glowOwnRamp = in.scatterOwnColour != 0 ? 1 : 0;
  g->glowRampOn = in.scatterRampOn;
  if (in.scatterOwnColour != 0 && in.scatterRampOn != 0) g->glowRamp = in.scatterRamp;
  std::memcpy(g->glowColourSet, in.scatterColourSet, sizeof(g->glowColourSet));
  const LookTint tint = computeNormalisedTint(in);
  g->glowTint[0] = tint.r;
  g->glowTint[1] = tint.g;
  g->glowTint[2] = tint.b;
  // Stop counts the kernels read stay within the 32 entries of a ramp.
  for (NMB_RampGpu* r : {&g->densityRamp, &g->fireMaskRamp, &g->glowMaskRamp, &g->glowRamp}) clampRampStops(r);
}

cudaError_t uploadRenderGlobals(const RenderGlobals* g, void* holder) {
  return cudaMemcpyToSymbolAsync(g_rg, g, sizeof(RenderGlobals), 0, cudaMemcpyHostToDevice,
                                 holderStream(holder));
}
