// The values one call of stepSimulation hands from its prologue to the
// substep loop, the stages and the epilogue: the frame values the prologue
// computes once, the per-substep time values, the host copy of the active
// count and the points summary of the frame. Nothing here outlives the call;
// what does lives in the SimSolver.
#pragma once

#include <cstdint>

#include "core/sim_params.h"
#include "core/tile_box.h"
#include "core/tile_lifecycle.h"

// Per-frame summary of the emitted points, filled by runPointsFrame and read
// by the prologue (fire channels, input speed) and the epilogue (fire check).
struct PointsFrameSummary {
  float pointHeat;
  float pointTemperature;
  float maxPointSpeed;     // voxels per second
  float uniformBlend;      // blend shared by every live batch; -1 when they differ or none is live
  uint8_t carriesColour;
  uint8_t anyExpansion;
  uint8_t anyBlendOverride;
  uint8_t anyOverLife;
  uint8_t reserved;
};

// Every field 0 except uniformBlend, which starts at -1.
void initPointsFrameSummary(PointsFrameSummary* s);

// The solids the moving points see in one substep: the same fields as
// NmbAdvectSurfaces, but always carrying floorY.
struct NmbPointSolids {
  int32_t floorOn;
  float floorY;
  int32_t colliderCount;
  NMB_Collider collider[kMaxColliders];
};
static_assert(sizeof(NmbPointSolids) == sizeof(NmbAdvectSurfaces));

struct StepFrameValues {
  // Frame values (prologue).
  int32_t requestedSubsteps = 0; // `substeps` as the step received it, before its own choice
  bool fireOn = false;
  float expansionBoost = 0.0f;   // emitExpansion x 6 with fire, else 0
  float kneeRef = 1.0f;          // clamp ratio over the substep count when held back
  float speedCap = 0.0f;         // emitter speed cap, voxels per second
  bool pointsHot = false;
  bool pointsColour = false;
  bool layerUsable = false;      // the main emitter is a layer with an uploaded image
  float layerMotionLength = 0.0f;
  bool detailActive = false;
  float noiseScale = 0.0f;
  float noiseOffset[3] = {};
  float shiftVelocity[3] = {};
  int32_t shiftVoxels[3] = {};   // whole-voxel wind shift of the fields on the first substep
  float farFieldWeight = 0.0f;
  float macGate = 0.0f;
  TileBox primaryBox{};
  TileBox layerBox{};
  NmbCullVolume cull{};          // planes already moved into the grid frame
  PointsFrameSummary points{};

  // Per-substep values.
  int32_t substep = 0;
  float endFraction = 0.0f;
  float startFraction = 0.0f;
  float substepClock = 0.0f;     // turbulence clock at the end of the substep
  int32_t pointEntries = 0;      // (tile, segment) pairs in the substep's point lists
  bool pointListRefusalLogged = false;  // a failed list growth was logged this frame

  // Host copy of the device active count, and the count before this substep's activation.
  int32_t activeCount = 0;
  int32_t previousActive = 0;
};

// Solid surfaces of a substep: all zero without floor and colliders, else the
// floor and the first min(colliders, 3) colliders at the substep.
NmbAdvectSurfaces makeAdvectSurfaces(const SimParams& params, float endFraction, float startFraction);
// The same for the points, always carrying floorY.
NmbPointSolids makePointSolids(const SimParams& params, float endFraction, float startFraction);
