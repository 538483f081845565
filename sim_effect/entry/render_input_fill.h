// The renderer's RenderFrameInput for one frame of the simulation effect:
// the volume's channels and tile tables from the solver, the look from the
// frame record (so a look change re-renders without stepping), and the
// output size, region and input world from the host at render time.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

#include "renderer/render_frame_input.h"

struct FrameRecord;
struct SimSolver;

// What the host gives at render time.
struct RenderHostFrame {
  int32_t outputWidth = 0, outputHeight = 0;
  bool outputFloat = false;           // the output world is 32-bit float
  float layerWidth = 0.0f, layerHeight = 0.0f;  // the layer at the current downsampling
  int32_t requestLeft = 0, requestTop = 0;      // the render request's rectangle
  const PF_EffectWorld* input = nullptr;        // may be null
  void* hostContext = nullptr;        // in-data for the abort and progress callbacks
};

// The reference ranges of a frame: field values from the record with their
// fallbacks, and the span of one percent of each range.
struct ReferenceRanges {
  float densityMin, densityMax, densitySpan;
  float temperatureMin, temperatureMax, temperatureSpan;
  float flameMin, flameMax, flameSpan;
};
ReferenceRanges referenceRanges(const FrameRecord& r, bool simHasSeenFire);

// Ray-march resolutions by quality: Fast halves, Final takes 1.5 times.
int32_t renderResolutionFor(int32_t res, int32_t quality);
int32_t marchResolutionFor(int32_t res, int32_t quality);
// The baked shadow's edge: 96 x res / 512, within 48 .. 192.
int32_t shadowBakeSizeFor(int32_t res);
// 1 when the active tiles fill less than 60 % of their bounding box of tiles.
int32_t sparseVolumeFor(const int32_t bounds[6], int32_t activeCount, int32_t tileEdge);

// Zeroes `in` and writes every field the simulation effect sets. No
// velocity frames: reveal and smoke breakup are always 0 in this effect.
void fillRenderFrameInput(RenderFrameInput& in, const FrameRecord& r, SimSolver* solver, const RenderHostFrame& host);
