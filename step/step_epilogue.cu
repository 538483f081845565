// End of a substep (tile maxima, camera cull, deactivation and compaction)
// and of the frame: the overrun and cull counters, the fire check that gives
// the fire channels back once the fire has died, the zero-page tripwire, the
// final apron refresh, the active bounds, the error check that decides the
// step's result, the claim overflow report and the speed statistics kept for
// the next frame's substep choice.
#include "nmb_cuda.h"

#include "step/step_internal.h"

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/page_pool.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "core/tile_lifecycle.h"
#include "core/tuning.h"
#include "solver/transport_stage.h"
#include "sources/fire_probe.h"

#include <algorithm>
#include <cstring>

namespace {

// Blocking read of one device cell; false when the copy or the wait failed.
template <class T>
bool readCell(SimSolver* sim, const DeviceArray& cell, T* out, uint64_t count = 1) {
  if (!cell.data) return false;
  if (copyDeviceToHostAsync(out, cell.data, sizeof(T) * count, &sim->stream) != cudaSuccess) return false;
  return cudaStreamSynchronize(sim->stream.stream) == cudaSuccess;
}

float bitsToFloat(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

int32_t stackedInUse(const SimParams& p) { return std::clamp(p.stackedCount, 0, kMaxStackedEmitters); }

bool frameSuppliesFuel(const SimParams& p, const StepFrameValues& f) {
  if (p.emitFuel > 0.0f || f.pointsHot || (p.pyroModel && p.emitFlame > 0.0f)) return true;
  for (int32_t k = 0; k < stackedInUse(p); ++k)
    if (p.stacked[k].fuel > 0.0f || (p.clampEmitFlame && p.stackedSlotTail[k] > 0.0f)) return true;
  return false;
}

// Gives the fire channels back after enough quiet checks in a row.
void checkFire(SimSolver* sim, const SimParams& p, const StepFrameValues& f) {
  if (!tuning::fireCheckOn || !sim->flameLive || !isVmmPoolEnabled()) return;
  if (frameSuppliesFuel(p, f)) {
    sim->quietFireChecks = 0;
    return;
  }
  float sourceTemperature = std::max(p.emitTemperature, f.points.pointTemperature);
  for (int32_t k = 0; k < stackedInUse(p); ++k) sourceTemperature = std::max(sourceTemperature, p.stacked[k].temperature);

  zeroDeviceArray32(&sim->fireProbe, &sim->stream);
  launchFireProbe(f.activeCount, sim->activeList.as<int32_t>(), liveFuel(sim), liveFlame(sim),
                  static_cast<const __half*>(sim->temperature.data), sim->fireProbe.as<uint32_t>(), &sim->stream);
  uint32_t cells[3] = {};
  if (!readCell(sim, sim->fireProbe, cells, 3)) return;
  const float maxFuel = bitsToFloat(cells[0]), maxFlame = bitsToFloat(cells[1]), maxTemperature = bitsToFloat(cells[2]);

  const bool noFlame = maxFlame <= tuning::noFlameLevel;
  const bool noFuel = maxFuel < tuning::noFuelLevel;
  const bool cannotIgnite = (p.pyroModel == 0 || p.clampEmitFlame == 0) && p.ignitionTemp > maxTemperature &&
                            p.ignitionTemp > sourceTemperature;
  sim->quietFireChecks = noFlame && (noFuel || cannotIgnite) ? sim->quietFireChecks + 1 : 0;
  if (sim->quietFireChecks >= std::max(tuning::quietFireChecksLimit, 1)) {
    releaseFireChannels(sim);
    sim->quietFireChecks = 0;
  }
}

void finalApronRefresh(SimSolver* sim, const StepFrameValues& f) {
  if (f.activeCount <= 0) return;
  __half* fields[6];
  int32_t n = 0;
  fields[n++] = static_cast<__half*>(sim->density.data);
  fields[n++] = static_cast<__half*>(sim->temperature.data);
  if (__half* flame = liveFlame(sim)) fields[n++] = flame;
  if (sim->hasColour) {
    fields[n++] = static_cast<__half*>(sim->colourR.data);
    fields[n++] = static_cast<__half*>(sim->colourG.data);
    fields[n++] = static_cast<__half*>(sim->colourB.data);
  }
  dispatchHaloFillHalf(f.activeCount, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(),
                       sim->hashKeys.as<uint64_t>(), sim->hashSlots.as<int32_t>(), sim->hashMask, fields, n, 0, 1,
                       sim->stream.stream);
}

// What the step leaves for the user and the next frame, once it succeeded.
void readFrameStatistics(SimSolver* sim, const SimParams& p) {
  sim->shortfallDivisor = p.substeps;
  int32_t overflow = 0;
  if (readCell(sim, sim->claimOverflow, &overflow) && overflow > 0) {
    sim->shortfallTiles += overflow;
    logPrint("pool overflow \u2014 emitter+dilation wanted %d more tile claim(s) than tileCap=%d / the page budget "
             "allowed",
             overflow, sim->tileCapacity);
    zeroDeviceArray32(&sim->claimOverflow, &sim->stream);
  }
  int32_t stats[6] = {};
  int64_t sums[3] = {};
  const bool statsOk = readCell(sim, sim->dissipStats, stats, 6);
  const bool sumsOk = readCell(sim, sim->dissipSums, sums, 3);
  if (statsOk) {
    sim->measuredMaxSpeed = bitsToFloat(static_cast<uint32_t>(stats[0]));
    sim->fastCells = stats[1];
    sim->fastCellsAux = stats[2];
  }
  sim->lastRunSubsteps = p.substeps > 1 ? p.substeps : 0;
  if (statsOk && sumsOk && stats[5] > 0) {
    const double frame = static_cast<double>(p.substeps) * p.dt;
    for (int a = 0; a < 3; ++a)
      sim->noiseDrift[a] += static_cast<float>(static_cast<double>(sums[a]) * (1.0 / 1048576.0) / stats[5] * frame);
  }
}

}  // namespace

void deactivateTiles(SimSolver* sim, const SimParams& p, StepFrameValues& f) {
  scanTileMaxima(sim, f.activeCount);
  const int32_t grace = idleGraceChecks(p.substeps);
  if (f.cull.planeCount > 0 && f.activeCount > 0)
    launchCameraCullTiles(f.activeCount, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), f.cull,
                          sim->tileMaxDensity.as<float>(), sim->tileMaxTemperature.as<float>(),
                          sim->tileMaxFuel.as<float>(), sim->slotMarks.as<int32_t>(), sim->idleChecks.as<int32_t>(),
                          grace, sim->cullCount.as<int32_t>(), &sim->stream);
  compactActiveTiles(sim, f.activeCount, grace);
  readActiveCount(sim, &f.activeCount);
}

bool runStepEpilogue(SimSolver* sim, const SimParams& p, StepFrameValues& f) {
  int32_t overrun = 0;
  if (readCell(sim, sim->windShiftCell, &overrun) && overrun != 0) {
    ++sim->windShiftCount;
    logTransportOverruns(overrun);
    zeroDeviceArray32(&sim->windShiftCell, &sim->stream);
  }
  sim->culledTiles = 0;
  if (f.cull.planeCount > 0) {
    int32_t culled = 0;
    if (readCell(sim, sim->cullCount, &culled)) sim->culledTiles = culled;
    zeroDeviceArray32(&sim->cullCount, &sim->stream);
  }

  checkFire(sim, p, f);
  checkSharedZeroPage(sim);
  finalApronRefresh(sim, f);

  launchAabbInit(sim->activeBounds.as<int32_t>(), &sim->stream);
  launchAabbReduce(f.activeCount, sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(),
                   sim->activeBounds.as<int32_t>(), &sim->stream);
  syncCudaStream(&sim->stream);

  // An error of any stage of the step fails it, even when a later check took it.
  latchStepError(sim);
  const bool pendingClean = checkCudaError(nullptr);
  const bool clean = pendingClean && sim->stepError == cudaSuccess;
  sim->stepError = cudaSuccess;
  if (!clean) return false;
  readFrameStatistics(sim, p);
  return true;
}
