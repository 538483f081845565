// Launch counts of the renderer's kernels by kind: process-wide counters that
// let the effects' diagnostics and the tests see which stages ran and which
// were served from a cache.
#pragma once

#include <cstdint>

enum RenderLaunchKind : int32_t {
  kLaunchTileTables,   // slot and hash-entry maps
  kLaunchSlotMax,      // highest used slot
  kLaunchContentHash,  // cache-key content hashes
  kLaunchTestRamp,
  kLaunchShadowBake,
  kLaunchScatterBake,
  kLaunchFireBake,     // fire irradiance, smoothing, contrast, fire skip
  kLaunchDetailBake,   // breakup
  kLaunchCards,
  kLaunchMarch,        // ray march, preview, voxel points, upscale
  kLaunchComposite,
  kRenderLaunchKinds,
};

void noteRenderLaunch(RenderLaunchKind kind);
uint64_t renderLaunchCount(RenderLaunchKind kind);
uint64_t renderLaunchTotal();
