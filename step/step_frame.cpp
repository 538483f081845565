#include "core/step_frame.h"

#include "core/tuning.h"
#include "sources/collider_motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void initPointsFrameSummary(PointsFrameSummary* s) {
  if (!s) return;
  std::memset(s, 0, sizeof(*s));
  s->uniformBlend = -1.0f;
}

namespace {
template <class Record>
Record solidsOf(const SimParams& p, float endFraction, float startFraction, bool alwaysFloorY) {
  Record r;
  std::memset(&r, 0, sizeof(r));
  const int32_t colliders = std::clamp(p.colliders, 0, kMaxColliders);
  if (p.floorOn != 0 || p.colliders > 0 || alwaysFloorY) {
    r.floorOn = p.floorOn != 0 ? 1 : 0;
    r.floorY = p.floorY;
    r.colliderCount = colliders;
    for (int32_t k = 0; k < colliders; ++k)
      r.collider[k] = colliderAtSubstep(p.colliderRecords[k], endFraction, startFraction);
  }
  return r;
}
}  // namespace

NmbAdvectSurfaces makeAdvectSurfaces(const SimParams& params, float endFraction, float startFraction) {
  return solidsOf<NmbAdvectSurfaces>(params, endFraction, startFraction, false);
}

NmbPointSolids makePointSolids(const SimParams& params, float endFraction, float startFraction) {
  return solidsOf<NmbPointSolids>(params, endFraction, startFraction, true);
}
