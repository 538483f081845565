#include "nmb_cuda.h"

#include "solver/pressure_stage.h"

#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "solver/mg2_solve.h"
#include "solver/projection.h"
#include "solver/stages.h"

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

void runPressureStage(SimSolver* sim, const SimParams& params, int32_t substep) {
  (void)substep;
  if (!sim || !sim->stepFrame) return;
  const StepFrameValues& frame = *sim->stepFrame;
  projectVelocity(sim, params, frame.activeCount, frame.farFieldWeight);
}
