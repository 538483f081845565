#include "sources/emitter_packing.h"

#include "core/tuning.h"

#include <algorithm>
#include <cmath>

float emitterHalfSizeAndShell(float width, float thickness, bool surfaceOnly, float pixelScale, float vsScale,
                              float* shellCentre, float* shellHalf) {
  const float half = std::max(width * 0.5f * pixelScale, 0.5f);
  float centre = 0.0f, shell = half;
  if (surfaceOnly) {
    shell = std::min(std::max(thickness * vsScale, 0.5f), half) * 0.5f;
    centre = half - shell;
  }
  if (shellCentre) *shellCentre = centre;
  if (shellHalf) *shellHalf = shell;
  return half;
}

float packStackedEmitter(const EmitterScaleContext& scale, StackedEmitterPack* pack, const float* nodes,
                         const float* prevNodes, int32_t nodeCount, int32_t closed, float width, float thickness,
                         bool surfaceOnly, float windowStart, float windowEnd, float windowOffset,
                         float windowFeather, float swirlSpeed, float swirlRadius, float flowSpeed,
                         float flowWidth, float hold, float reach) {
  StackedEmitterPack p{};
  p.nodes = nodes;
  p.prevNodes = prevNodes;
  p.nodeCount = nodeCount;
  p.closed = closed;
  const float half =
      emitterHalfSizeAndShell(width, thickness, surfaceOnly, scale.pixelScale, scale.vsScale, &p.shellCentre, &p.shellHalf);
  p.windowStart = windowStart * 0.01f;
  p.windowEnd = windowEnd * 0.01f;
  p.windowOffset = windowOffset * 0.01f;
  p.windowFeather = windowFeather * 0.01f;
  p.swirlSpeed = swirlSpeed * scale.forceScale;
  p.swirlRadius = std::max(swirlRadius * scale.pixelScale, 0.5f);
  p.flowSpeed = flowSpeed * scale.forceScale;
  p.flowWidth = std::max(flowWidth * scale.pixelScale, 0.5f);
  p.hold = hold * 0.01f;
  p.reach = std::max({reach * scale.pixelScale, half, p.swirlRadius, p.flowWidth * 0.5f});
  if (pack) *pack = p;
  return p.reach;
}

float emitterSpanFromAxes(const float a[3], const float b[3]) {
  const float la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const float lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  return 2.0f * std::max(la, lb);
}

bool colliderSweptBounds(const EmitterBoxPlacement& placement, const EmitterBoxPlacement& previous, TileBox* box) {
  if (!box) return false;
  *box = emptyTileBox();
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (const EmitterBoxPlacement* p : {&placement, &previous}) {
    for (int corner = 0; corner < 8; ++corner) {
      const float sx = (corner & 1) ? 1.0f : -1.0f;
      const float sy = (corner & 2) ? 1.0f : -1.0f;
      const float sz = (corner & 4) ? 1.0f : -1.0f;
      for (int a = 0; a < 3; ++a) {
        const float v = p->centre[a] + p->axisX[a] * sx + p->axisY[a] * sy + p->axisZ[a] * sz;
        if (!std::isfinite(v)) return false;
        lo[a] = std::min(lo[a], v);
        hi[a] = std::max(hi[a], v);
      }
    }
  }
  *box = tileBoxOfVoxels(lo, hi);
  return !tileBoxEmpty(*box);
}

void stackedEmitterPlacements(const StackedEmitter& e, EmitterBoxPlacement* current, EmitterBoxPlacement* previous) {
  EmitterBoxPlacement c{};
  for (int a = 0; a < 3; ++a) {
    c.centre[a] = e.pos[a];
    c.axisX[a] = e.imageHalfAxisX[a];
    c.axisY[a] = e.imageHalfAxisY[a];
    c.axisZ[a] = e.imageNormal[a] * e.imageHalfThickness;
  }
  EmitterBoxPlacement p = c;
  if (e.interp) {
    for (int a = 0; a < 3; ++a) {
      p.centre[a] = e.prevPos[a];
      p.axisX[a] = e.placement[a];
      p.axisY[a] = e.placement[3 + a];
      p.axisZ[a] = e.placement[6 + a] * e.imageHalfThickness;
    }
  }
  if (current) *current = c;
  if (previous) *previous = p;
}
