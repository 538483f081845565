// The force stage of a substep: the body forces, vorticity confinement, drag
// and curve flow, then the floor and colliders seen from the fixed world. It
// leaves fresh velocity aprons (one layer, clamping rule) for the divergence.
#include "nmb_cuda.h"

#include "core/sim_params.h"
#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "core/tuning.h"
#include "solver/combined_forces.h"
#include "solver/halo_fill.h"
#include "step/solver_stages.h"
#include "solver/velocity_forces.h"
#include "solver/vorticity.h"
#include "sources/services.h"

namespace {

template <class T>
T* poolOf(ChannelPool& pool) {
  return static_cast<T*>(pool.data);
}

// The floor and colliders of the force pass. With a wind (and something
// solid) the grid travels with the wind's drift, so the drift is added before
// the solids act and removed after: they see the velocity relative to the world.
void applySolidBoundaries(SimSolver* sim, const SimParams& params, const StepFrameValues& frame,
                          const HaloTables& tables) {
  const int32_t n = frame.activeCount;
  const bool floorOn = params.floorOn != 0;
  const bool colliders = params.colliders > 0;
  const bool windy = params.wind[0] != 0.0f || params.wind[1] != 0.0f || params.wind[2] != 0.0f;
  const bool shift = windy && (floorOn || colliders);
  const int32_t* list = sim->activeList.as<int32_t>();
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  const float* u = frame.shiftVelocity;
  if (shift) launchAddUniformVelocity(n, list, vx, vy, vz, u[0], u[1], u[2], tables.stream);
  if (floorOn) {
    launchFloorCollision(sim, params, n, 0);
    haloFillHalf3(tables, 1, 1, vx, vy, vz);
  }
  if (colliders) {
    launchColliderCollision(sim, params, n, 0);
    haloFillHalf3(tables, 1, 1, vx, vy, vz);
  }
  if (shift) {
    launchAddUniformVelocity(n, list, vx, vy, vz, -u[0], -u[1], -u[2], tables.stream);
    haloFillHalf3(tables, 1, 1, vx, vy, vz);
  }
}

}  // namespace

void runForceStage(SimSolver* sim, const SimParams& params, int32_t substep) {
  (void)substep;
  if (!sim || !sim->stepFrame) return;
  const StepFrameValues& frame = *sim->stepFrame;
  const int32_t n = frame.activeCount;
  if (n <= 0) return;
  const HaloTables tables = solverHaloTables(sim, n);
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);

  applyCombinedForces(sim, params, frame);
  applySmokeDensityForce(sim, params, n);
  haloFillHalf3(tables, 1, 1, vx, vy, vz);
  applyVorticityConfinement(sim, params, n);
  applyDrag(sim, params, n);
  if (hasCurveEmitter(params)) {
    applyCurveFlow(sim, n);
    haloFillHalf3(tables, 1, 1, vx, vy, vz);
  }
  applySolidBoundaries(sim, params, frame, tables);
}
