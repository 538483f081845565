// The phases of stepSimulation and what they share. Internal to the step.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"
#include "core/step_frame.h"
#include "solver/halo_fill.h"

struct SimSolver;

// ---- prologue ------------------------------------------------------------------------------
enum class PrologueOutcome {
  StepGrid,   // go on with the substeps
  Succeeded,  // a points-only frame ran without error: the step ends with true
  Failed,     // the step ends with false (points-only error, fire channels without memory)
};
// Prepares the frame: adjusts the parameter copy and fills the frame values.
PrologueOutcome runStepPrologue(SimSolver* sim, SimParams& params, StepFrameValues& frame);

// ---- tile activation -----------------------------------------------------------------------
// Head of a substep: page budget and allocation floor, then the hash rebuilt
// from the active list.
void prepareTileBudget(SimSolver* sim, StepFrameValues& frame);

enum class ActivationOutcome {
  Active,   // tiles are active: the substep's stages run
  NoTiles,  // nothing is active: the rest of the substep is skipped
  Failed,   // the pool could not be committed and clipping is off: the step fails
};
// Marks, claims, dilation, pool commit (with the multigrid release, the
// low-VRAM callback, rollback or clip) and the clearing and seeding of new tiles.
ActivationOutcome activateTiles(SimSolver* sim, const SimParams& params, StepFrameValues& frame);

// Continuity scaling of density (and live fuel) and the apron refresh of what it scaled.
void runContinuityPass(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                       const NmbAdvectSurfaces& surfaces);

// ---- end of a substep and of the frame ---------------------------------------------------
// Tile maxima, camera cull, deactivation and compaction, active count read back.
void deactivateTiles(SimSolver* sim, const SimParams& params, StepFrameValues& frame);
// Counters, fire check, zero-page tripwire, final apron refresh, bounds and
// the step's result.
bool runStepEpilogue(SimSolver* sim, const SimParams& params, StepFrameValues& frame);

// ---- shared ---------------------------------------------------------------------------------
// The solver's tables for a fill over `activeCount` tiles.
HaloTables stepHaloTables(SimSolver* sim, int32_t activeCount);
