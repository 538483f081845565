// Services of the sources that the simulation step calls: the per-frame
// points and curve preparation, the coverage levels of the layer image, the
// tile marking of emitters, curves and points, and the point motion of a
// substep. What each does is fixed here; how is the sources' own business.
// Until a service is built its body is empty (services_pending.cu), so a
// frame steps end to end without it.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/sim_params.h"
#include "core/step_frame.h"

struct SimSolver;
struct NmbCurveEmit;
struct NmbCurveCarrySet;

// ---- per-frame preparation ---------------------------------------------------------
// Once per frame, before the substep choice, on the simulation's stream:
// brings the point ring to the frame and fills the summary. Never fails the step.
void runPointsFrame(SimSolver* sim, const SimParams& params, PointsFrameSummary* summary);

// At the head of every substep: the host table of the 8 curve-emission records
// with their ready flags and the device curve data of that substep. Without a
// curve emitter the table is left empty.
void prepareCurveEmitters(SimSolver* sim, const SimParams& params, int32_t substep);

// Coverage levels of the layer image (64 x 64 cells) into `coverage`; launched
// on an 8 x 8 grid of 8 x 8-thread blocks after the image upload.
__global__ void buildLayerCovMipKernel(const float* image, int32_t width, int32_t height, float* coverage);

// ---- tile marking (claims with the tile-grid rules, marks in slotMarks, counts
// refused claims in claimOverflow) ----------------------------------------------------
// Claims and marks the tiles of `box` that a sphere of `radius` around `centre` covers.
void launchMarkEmitterTiles(SimSolver* sim, const TileBox& box, const float centre[3], float radius);

// The slab of a layer (or the box of an emitter) at one pose: origin and the
// half-extent vectors right and up, unit normal.
struct EmitterSlabPose {
  float origin[3];
  float right[3];
  float up[3];
  float normal[3];
};
// A box or layer slab to mark, at its current and previous pose. Without
// coverage levels (null) every tile of the box that the slab reaches is marked.
struct BoxMarkRequest {
  TileBox box;
  EmitterSlabPose current;
  EmitterSlabPose previous;
  const float* coverage;  // 64 x 64 coverage levels, or null
  float reach;            // voxels around the slab
};
void launchMarkBoxTiles(SimSolver* sim, const BoxMarkRequest& request);

// Claims the tiles that the substep's curve emitters touch.
void claimCurveTiles(SimSolver* sim);

// ---- layer and curve emission -----------------------------------------------------------
// One substep of a layer emitter on the simulation's stream: the main layer
// (stacked < 0) or stacked layer emitter k, with the substep's spread target
// (null when no emitter spreads).
void runLayerEmitter(SimSolver* sim, const SimParams& params, int32_t substep, int32_t stacked, float* spreadTarget);
// The curve record of slot 0 (main emitter) or k + 1 (stacked emitter k) that
// prepareCurveEmitters filled for this substep; null when it is not ready.
const NmbCurveEmit* preparedCurveEmit(SimSolver* sim, int32_t slot);
// The curves of this substep that carry the points of their emitters (entry k
// of emitter slot k + 1); null when prepareCurveEmitters filled none.
const NmbCurveCarrySet* preparedCurveCarry(SimSolver* sim);

// ---- points ------------------------------------------------------------------------------
// Moves every live point from tStart to tEnd through the grid velocity against
// the solids and writes the substep's segments (and the trail copies' segments
// when the frame's trails are on).
void launchPointMotion(SimSolver* sim, const NmbPointSolids& solids, float tStart, float tEnd);
// Claims and marks the tiles the substep's point segments reach; with `withList`
// the (tile, segment) entries are also written and counted.
void launchPointTileMarks(SimSolver* sim, bool withList);
// Builds the per-tile point lists from `entries` listed (tile, segment) pairs.
void buildPointTileLists(SimSolver* sim, int32_t entries);

// ---- expansion and solid boundaries of the pressure and force stages -----------------
// Multiplies every non-zero expansion value in pressureA by 1 + 0.3 n, n a
// two-octave noise in -1..1, before the divergence.
void launchExpansionNoise(SimSolver* sim, const SimParams& params, int32_t activeCount);
// The substep's colliders (built from the first min(colliders, 3) records at
// the substep) applied to the velocity and channels; `passFlag` 1 after the
// projection, 0 in the force stage. Nothing when `colliders` is 0.
void launchColliderCollision(SimSolver* sim, const SimParams& params, int32_t activeCount, int32_t passFlag);
// The floor at floorY applied to the velocity and channels; `passFlag` as above.
void launchFloorCollision(SimSolver* sim, const SimParams& params, int32_t activeCount, int32_t passFlag);
// The curve flow of the frame's curve emitters added to the three velocity
// channels of the active tiles; nothing when no curve flow set is defined for
// the frame. The caller refreshes the velocity aprons.
void applyCurveFlow(SimSolver* sim, int32_t activeCount);
