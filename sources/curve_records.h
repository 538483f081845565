// Records of the prepared curves that kernels read by value: the curve entry
// (a curve's swirl, flow, reach, window and search data) and the two sets of
// eight entries, the flow set that drives the grid velocity and the carry set
// that moves emitted points along their emitter's curve. Host and device.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kCurveSetEntries = 8;  // slot 0 the main emitter, k + 1 stacked emitter k

// One prepared curve (104 bytes). Points are 4 floats each (x, y, z in grid
// coordinates, arc-length fraction u); spheres are 4 floats each, one per
// group of 16 segments (see polyline_nearest.h).
struct NmbCurveEntry {
  const float* points;
  int32_t count;
  int32_t closed;
  float swirlStrength;  // r x swirl speed, r = max(swirl radius, 0.5)
  float swirlCore;      // r^2
  float flowSpeed;
  float flowRadius;     // max(flow width x 0.5, 0.25)
  float influence;      // R = max(reach, 2)
  float hold;           // 0..1, share of the velocity the flow replaces per substep
  int32_t windowOn;     // the window below applies
  float windowStart;
  float windowEnd;
  float windowOffset;
  float feather;
  float boundsMin[3];   // curve bounds minus R
  float boundsMax[3];   // curve bounds plus R
  int32_t reserved0;
  const float* spheres;
  int32_t sphereCount;
  int32_t reserved1;
};
static_assert(sizeof(NmbCurveEntry) == 104);
static_assert(offsetof(NmbCurveEntry, windowOn) == 40);
static_assert(offsetof(NmbCurveEntry, boundsMin) == 60);
static_assert(offsetof(NmbCurveEntry, spheres) == 88);

// Curves that drive the grid velocity, appended in slot order.
struct NmbCurveFlowSet {
  NmbCurveEntry entry[kCurveSetEntries];
  int32_t count;
  int32_t reserved;
};
static_assert(sizeof(NmbCurveFlowSet) == 840);
static_assert(offsetof(NmbCurveFlowSet, count) == 832);

// Curves that carry emitted points: entry k belongs to slot k and is filled
// when bit k of the mask is set.
struct NmbCurveCarrySet {
  NmbCurveEntry entry[kCurveSetEntries];
  int32_t mask;
  int32_t reserved;
};
static_assert(sizeof(NmbCurveCarrySet) == 840);
static_assert(offsetof(NmbCurveCarrySet, mask) == 832);
