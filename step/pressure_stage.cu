#include "nmb_cuda.h"

#include "step/pressure_stage.h"

#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "solver/mg2_solve.h"
#include "solver/projection.h"
#include "step/solver_stages.h"
#include "solver/velocity_forces.h"
#include "solver/halo_fill.h"
#include "sources/services.h"

namespace {

template <class T>
T* poolOf(ChannelPool& pool) {
  return static_cast<T*>(pool.data);
}

}  // namespace

int32_t projectVelocity(SimSolver* sim, const SimParams& params, int32_t activeCount, float farFieldWeight) {
  if (activeCount <= 0) return 0;
  const cudaStream_t stream = sim->stream.stream;
  const int32_t* list = sim->activeList.as<int32_t>();
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  launchDivergenceTile(activeCount, list, vx, vy, vz, poolOf<float>(sim->pressureA), poolOf<float>(sim->divergence),
                       stream);
  // The expansion source is consumed; the solve starts from zero.
  launchClearTile(activeCount, list, poolOf<float>(sim->pressureA), 0.0f, stream);
  launchClearTile(activeCount, list, poolOf<float>(sim->pressureB), 0.0f, stream);
  const int32_t result = mg2Solve(sim, params, activeCount, stream);
  float* pressure = poolOf<float>(result == 1 ? sim->pressureB : sim->pressureA);
  launchProjectFused(activeCount, list, sim->faceNeighbours.as<int32_t>(), pressure, vx, vy, vz, 1.0f,
                     farFieldWeight, stream);
  return result;
}

// The floor and colliders again, because the projection has changed the
// velocity: colliders first, then the floor, each followed by a velocity halo
// refresh. With a wind the solids are handled in the frame in which they are
// at rest, so the wind's uniform velocity is added before and removed after.
static void applyBoundariesAfterProjection(SimSolver* sim, const SimParams& params, const StepFrameValues& frame) {
  const int32_t activeCount = frame.activeCount;
  if (activeCount <= 0) return;
  const bool colliders = params.colliders > 0;
  const bool floorOn = params.floorOn != 0;
  const float* shift = frame.shiftVelocity;
  const bool windy = shift[0] != 0.0f || shift[1] != 0.0f || shift[2] != 0.0f;
  const bool shiftSolids = windy && (colliders || floorOn);
  const cudaStream_t stream = sim->stream.stream;
  const int32_t* list = sim->activeList.as<int32_t>();
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  const HaloTables tables = solverHaloTables(sim, activeCount);
  if (shiftSolids) launchAddUniformVelocity(activeCount, list, vx, vy, vz, shift[0], shift[1], shift[2], stream);
  if (colliders) {
    launchColliderCollision(sim, params, activeCount, 1);
    haloFillHalf3(tables, 1, 1, vx, vy, vz);
  }
  if (floorOn) {
    launchFloorCollision(sim, params, activeCount, 1);
    haloFillHalf3(tables, 1, 1, vx, vy, vz);
  }
  if (shiftSolids) {
    launchAddUniformVelocity(activeCount, list, vx, vy, vz, -shift[0], -shift[1], -shift[2], stream);
    haloFillHalf3(tables, 1, 1, vx, vy, vz);
  }
}

void runPressureStage(SimSolver* sim, const SimParams& params, int32_t substep) {
  (void)substep;
  if (!sim || !sim->stepFrame) return;
  const StepFrameValues& frame = *sim->stepFrame;
  if (frame.activeCount <= 0) return;
  launchExpansionNoise(sim, params, frame.activeCount);
  projectVelocity(sim, params, frame.activeCount, frame.farFieldWeight);
  applyBoundariesAfterProjection(sim, params, frame);
}
