// stepSimulation and its substep loop: the fixed order of the activation, the
// solver stages and the deactivation within a substep, the abort poll, the
// solids of every substep, the wind snap shift of the first substep and the
// apron refreshes the loop makes itself.
#include "nmb_cuda.h"

#include "step/step_simulation.h"

#include "core/frame_constants.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "step/step_internal.h"
#include "step/step_stages.h"
#include "sources/emission_stages.h"
#include "core/tuning.h"
#include "step/solver_stages.h"
#include "solver/transport_stage.h"
#include "solver/velocity_advection.h"
#include "sources/services.h"

#include <cstdlib>

namespace {

// Clears the solver's pointer to the frame values when the call ends, however it ends.
struct StepFrameScope {
  SimSolver* sim;
  StepFrameScope(SimSolver* s, const StepFrameValues* f) : sim(s) { sim->stepFrame = f; }
  ~StepFrameScope() { sim->stepFrame = nullptr; }
};

__half* halfOf(ChannelPool& p) { return static_cast<__half*>(p.data); }

// What the transport stages read of this substep: the active count, the
// parameter copy, the substep's solids and the requested substep count.
TransportStep transportStep(SimSolver* sim, const SimParams& p, const StepFrameValues& f) {
  TransportStep step;
  step.sim = sim;
  step.activeCount = f.activeCount;
  step.params = &p;
  step.surfaces = makeAdvectSurfaces(p, f.endFraction, f.startFraction);
  step.requestedSubsteps = f.requestedSubsteps;
  return step;
}

// One-voxel shifts of every carried channel by the frame's whole-voxel wind
// shift, with the solids of the step's substep.
void snapShift(const TransportStep& step, const StepFrameValues& f) {
  SimSolver* sim = step.sim;
  struct Channel {
    __half* field;
    int32_t rule;
    int32_t mode;
  };
  const bool colour = sim->hasColour && sim->colourInUse;
  const Channel channels[] = {
      {halfOf(sim->density), 0, 1},
      {halfOf(sim->temperature), 0, 0},
      {liveFuel(sim), 0, 1},
      {liveFlame(sim), 0, 0},
      {liveCrackle(sim), 0, 0},
      {colour ? halfOf(sim->colourR) : nullptr, 0, 0},
      {colour ? halfOf(sim->colourG) : nullptr, 0, 0},
      {colour ? halfOf(sim->colourB) : nullptr, 0, 0},
      {sim->hasPressureHistory ? halfOf(sim->pressureHistory) : nullptr, 0, 0},
      {halfOf(sim->velocityX), 1, 0},
      {halfOf(sim->velocityY), 1, 0},
      {halfOf(sim->velocityZ), 1, 0},
  };
  for (int32_t axis = 0; axis < 3; ++axis) {
    const int32_t shift = f.shiftVoxels[axis];
    const int32_t direction = shift >= 1 ? 1 : -1;
    for (int32_t i = 0; i < std::abs(shift); ++i)
      for (const Channel& c : channels)
        if (c.field) stepWindSnapShift(step, c.field, c.rule, c.mode, axis, direction);
  }
}

// Aprons the continuity pass and the transport read; density and fuel are
// refreshed by the continuity pass itself.
void refreshAprons(SimSolver* sim, const StepFrameValues& f) {
  const HaloTables tables = stepHaloTables(sim, f.activeCount);
  __half* heat[3] = {halfOf(sim->temperature), liveFlame(sim), liveCrackle(sim)};
  haloFillHalfList(tables, 0, 2, heat, 3);
  if (sim->hasColour && sim->colourInUse)
    haloFillHalf3(tables, 0, 2, halfOf(sim->colourR), halfOf(sim->colourG), halfOf(sim->colourB));
  haloFillHalf3(tables, 1, 2, halfOf(sim->velocityX), halfOf(sim->velocityY), halfOf(sim->velocityZ));
}

void moveAndTimePoints(SimSolver* sim, const SimParams& p, const StepFrameValues& f) {
  if (sim->pointCount <= 0) return;
  uploadPointFieldOffset(sim->domainOrigin, &sim->stream);
  const float tStart = static_cast<float>(f.substep) * p.dt + p.pointTimeBase;
  sim->pointSubstepStart = tStart;
  sim->pointSubstepEnd = tStart + p.dt;
  launchPointMotion(sim, makePointSolids(p, f.endFraction, f.startFraction), tStart, tStart + p.dt);
}

// The solver stages of one substep in their fixed order. Every stage's error
// is latched at once, so no later check can clear it.
void runStages(SimSolver* sim, const SimParams& p, StepFrameValues& f) {
  const int32_t s = f.substep;
  const TransportStep transport = transportStep(sim, p, f);
  if (s == 0 && (f.shiftVoxels[0] != 0 || f.shiftVoxels[1] != 0 || f.shiftVoxels[2] != 0)) {
    snapShift(transport, f);
    latchStepError(sim);
  }
  refreshAprons(sim, f);
  latchStepError(sim);
  runContinuityPass(sim, p, f, transport.surfaces);
  latchStepError(sim);
  // The velocity correction fades out where there is little smoke when the
  // frame asks for the gate.
  uploadVelMacGate(f.macGate > 0.0f ? halfOf(sim->density) : nullptr, 0.0f, f.macGate, sim->stream.stream);
  latchStepError(sim);
  runAdvectionStage(transport);
  latchStepError(sim);
  runEmitStage(sim, p, s);
  latchStepError(sim);
  runPyroBurnStage(sim, p, s);
  latchStepError(sim);
  runEmittersStage(sim, p, s);
  latchStepError(sim);
  runPointsSplatStage(sim, p, s);
  latchStepError(sim);
  runDiffusionStage(transport);
  latchStepError(sim);
  runForceStage(sim, p, s);
  runPointBurstStage(sim, p);
  latchStepError(sim);
  runPressureStage(sim, p, s);
  latchStepError(sim);
  runDissipationStage(sim, p, s);
  latchStepError(sim);
  deactivateTiles(sim, p, f);
  latchStepError(sim);
}

}  // namespace

bool stepSimulation(SimSolver* sim, SimParams params) {
  if (!sim) return false;
  StepFrameValues frame;
  const StepFrameScope scope(sim, &frame);

  switch (runStepPrologue(sim, params, frame)) {
    case PrologueOutcome::Succeeded: return true;
    case PrologueOutcome::Failed: return false;
    case PrologueOutcome::StepGrid: break;
  }

  const float frameTime = static_cast<float>(params.substeps) * params.dt;
  for (int32_t s = 0; s < params.substeps; ++s) {
    // The first substep always runs: a frame advances at least one substep.
    if (s > 0 && sim->abortCheck && sim->abortCheck(sim->abortContext) != 0) {
      sim->aborted = true;
      return false;
    }
    frame.substep = s;
    frame.endFraction = static_cast<float>(s + 1) / static_cast<float>(params.substeps);
    frame.startFraction = static_cast<float>(s) / static_cast<float>(params.substeps);
    frame.substepClock = params.turbTime - (1.0f - frame.endFraction) * frameTime;

    prepareTileBudget(sim, frame);
    prepareCurveEmitters(sim, params, s);
    moveAndTimePoints(sim, params, frame);
    latchStepError(sim);

    const ActivationOutcome activation = activateTiles(sim, params, frame);
    latchStepError(sim);
    if (activation == ActivationOutcome::Failed) return false;
    if (activation == ActivationOutcome::NoTiles) continue;
    runStages(sim, params, frame);
  }
  return runStepEpilogue(sim, params, frame);
}
