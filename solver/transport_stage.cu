#include "nmb_cuda.h"

#include "solver/transport_stage.h"

#include "core/debug_log.h"
#include "core/sim_solver.h"
#include "core/sim_utils.h"
#include "solver/band_limit.h"
#include "solver/diffusion.h"
#include "solver/halo_fill.h"
#include "solver/scalar_advection.h"
#include "core/surface_distance.h"
#include "solver/velocity_advection.h"

#include <algorithm>
#include <cmath>

namespace {

template <class T>
T* poolOf(ChannelPool& pool) {
  return static_cast<T*>(pool.data);
}

cudaStream_t streamOf(const TransportStep& step) { return step.sim->stream.stream; }
const int32_t* activeListOf(const TransportStep& step) { return step.sim->activeList.as<int32_t>(); }
const uint64_t* slotKeysOf(const TransportStep& step) { return step.sim->slotKeys.as<uint64_t>(); }
int32_t* overrunCellOf(const TransportStep& step) { return step.sim->windShiftCell.as<int32_t>(); }
long long* massSumsOf(const TransportStep& step) { return step.sim->massSums.as<long long>(); }

HaloTables haloTables(const TransportStep& step) { return solverHaloTables(step.sim, step.activeCount); }

// The substep's surfaces when it has any, else the all-zero record.
NmbAdvectSurfaces surfacesOrNone(const TransportStep& step, bool wanted) {
  return wanted && surfacesActive(step.surfaces) ? step.surfaces : NmbAdvectSurfaces{};
}

}  // namespace

// ---- halo-fill closures ---------------------------------------------------------------------

void stepHaloFillFloat(const TransportStep& step, float* field, int32_t rule, int32_t layers) {
  haloFillFloat1(haloTables(step), rule, layers, field);
}

void stepHaloFillHalf(const TransportStep& step, __half* field, int32_t rule, int32_t layers) {
  haloFillHalf1(haloTables(step), rule, layers, field);
}

void stepHaloFillHalf3(const TransportStep& step, __half* x, __half* y, __half* z, int32_t rule, int32_t layers) {
  haloFillHalf3(haloTables(step), rule, layers, x, y, z);
}

void stepHaloFillHalfMapped(const TransportStep& step, __half* field) {
  if (step.activeCount <= 0 || field == nullptr) return;
  const HaloTables t = haloTables(step);
  NmbHaloFields<__half> fields{};
  fields.field[0] = field;
  fields.count = 1;
  auto kernel = haloFillKernelMapped<__half, 1>;
  NMB_LAUNCH(kernel, step.activeCount, kHaloBlockThreads, 0, t.stream)
  (t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask, fields, 0);
}

// ---- scalar closures ----------------------------------------------------------------------

void stepAdvectScalarTile(const TransportStep& step, __half* channel, float* scratch) {
  SimSolver* sim = step.sim;
  launchAdvectScalarTile(step.activeCount, activeListOf(step), channel, poolOf<__half>(sim->velocityX),
                         poolOf<__half>(sim->velocityY), poolOf<__half>(sim->velocityZ), scratch, step.params->dt,
                         step.params->useStaggered, 0, nullptr, nullptr, streamOf(step));
}

void stepAdvectScalarTileSurfaces(const TransportStep& step, __half* channel, float* scratch) {
  SimSolver* sim = step.sim;
  const bool active = surfacesActive(step.surfaces);
  launchAdvectScalarTile(step.activeCount, activeListOf(step), channel, poolOf<__half>(sim->velocityX),
                         poolOf<__half>(sim->velocityY), poolOf<__half>(sim->velocityZ), scratch, step.params->dt,
                         step.params->useStaggered, 1, active ? &step.surfaces : nullptr, slotKeysOf(step),
                         streamOf(step));
}

void stepTapNeutralTile(const TransportStep& step, __half* channel, float* scratch) {
  if (!(transport_fixed::tapNeutral && transport_fixed::densityHighOrder) || step.activeCount <= 0) return;
  SimSolver* sim = step.sim;
  launchTapNeutralTile(step.activeCount, activeListOf(step), channel, poolOf<__half>(sim->velocityX),
                       poolOf<__half>(sim->velocityY), poolOf<__half>(sim->velocityZ), scratch, step.params->dt,
                       step.params->useStaggered, streamOf(step));
}

void stepMacCormackScalarCons(const TransportStep& step, __half* channel, float* scratch, const char* name,
                              int32_t highOrder) {
  (void)name;
  if (transport_fixed::scheme != 4) return;
  SimSolver* sim = step.sim;
  zeroDeviceArray64(&sim->massSums, &sim->stream);
  launchMacCormackScalarCons(step.activeCount, activeListOf(step), channel, scratch, poolOf<__half>(sim->velocityX),
                             poolOf<__half>(sim->velocityY), poolOf<__half>(sim->velocityZ), step.params->dt,
                             step.params->macStrength, transport_fixed::errorSmoothing, step.params->useStaggered,
                             massSumsOf(step), transport_fixed::rescaleLow, transport_fixed::rescaleHigh, highOrder,
                             surfacesOrNone(step, highOrder != 0), slotKeysOf(step), poolOf<float>(sim->divergence),
                             poolOf<float>(sim->pressureB), overrunCellOf(step), streamOf(step));
  launchConservativeGlobalRescale(step.activeCount, activeListOf(step), channel, massSumsOf(step),
                                  transport_fixed::rescaleLow, transport_fixed::rescaleHigh, streamOf(step));
}

void stepConservativePositivity(const TransportStep& step, __half* channel, const char* name) {
  (void)name;
  if (transport_fixed::scheme != 4) return;
  SimSolver* sim = step.sim;
  zeroDeviceArray64(&sim->massSums, &sim->stream);
  launchConservativePositivity(step.activeCount, activeListOf(step), channel, massSumsOf(step),
                               transport_fixed::rescaleLow, transport_fixed::rescaleHigh, streamOf(step));
  launchConservativeGlobalRescale(step.activeCount, activeListOf(step), channel, massSumsOf(step),
                                  transport_fixed::rescaleLow, transport_fixed::rescaleHigh, streamOf(step));
}

void stepAdvectScalarInPlace(const TransportStep& step, __half* channel) {
  SimSolver* sim = step.sim;
  launchAdvectScalarInPlace(step.activeCount, activeListOf(step), channel, poolOf<__half>(sim->velocityX),
                            poolOf<__half>(sim->velocityY), poolOf<__half>(sim->velocityZ), step.params->dt,
                            step.params->useStaggered, overrunCellOf(step), streamOf(step));
}

// ---- velocity, colour, diffusion, snap shift -------------------------------------------------

void stepAdvectVelocity(const TransportStep& step) {
  SimSolver* sim = step.sim;
  const SimParams& p = *step.params;
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  if (p.useStaggered && p.velMac > 0.0f) {
    float* scratch[3] = {poolOf<float>(sim->pressureA), poolOf<float>(sim->pressureB), poolOf<float>(sim->divergence)};
    const HaloTables t = haloTables(step);
    launchAdvectVelocityTile(step.activeCount, t.activeList, vx, vy, vz, scratch[0], scratch[1], scratch[2], p.dt,
                             p.useStaggered, t.stream);
    dispatchHaloFillFloat(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask, scratch, 3, 1,
                          2, t.stream);
    launchMacCormackVelocity(step.activeCount, t.activeList, vx, vy, vz, scratch[0], scratch[1], scratch[2], p.dt,
                             p.velMac, p.velClamp, overrunCellOf(step), t.stream);
    if (transport_fixed::velocityBandLimit > 0.0f) {
      launchVelDelta(step.activeCount, t.activeList, vx, vy, vz, scratch[0], scratch[1], scratch[2], t.stream);
      dispatchHaloFillFloat(t.activeCount, t.activeList, t.slotKeys, t.hashKeys, t.hashSlots, t.hashMask, scratch, 3,
                            0, 2, t.stream);
      launchVelDeltaBandLimit(step.activeCount, t.activeList, vx, vy, vz, scratch[0], scratch[1], scratch[2],
                              transport_fixed::velocityBandLimit, t.stream);
    }
  } else {
    launchAdvectVelocityInPlace(step.activeCount, activeListOf(step), vx, vy, vz, p.dt, p.useStaggered,
                                overrunCellOf(step), streamOf(step));
  }
}

void stepAdvectColorWeightedRGB(const TransportStep& step) {
  SimSolver* sim = step.sim;
  if (!(sim->hasColour && sim->colourInUse)) return;
  launchAdvectColorWeightedRGB(step.activeCount, activeListOf(step), poolOf<__half>(sim->colourR),
                               poolOf<__half>(sim->colourG), poolOf<__half>(sim->colourB), poolOf<__half>(sim->density),
                               poolOf<__half>(sim->velocityX), poolOf<__half>(sim->velocityY),
                               poolOf<__half>(sim->velocityZ), step.params->dt, step.params->useStaggered,
                               overrunCellOf(step), streamOf(step));
}

void stepDiffuseScalar(const TransportStep& step, __half* channel, float amount) {
  if (!(amount > 0.0f)) return;
  const int32_t passes = diffusionPasses(amount);
  const float each = amount / static_cast<float>(passes);
  for (int32_t k = 0; k < passes; ++k) {
    stepHaloFillHalfMapped(step, channel);
    launchDiffuseScalar(step.activeCount, activeListOf(step), channel, each, streamOf(step));
  }
}

void stepWindSnapShift(const TransportStep& step, __half* channel, int32_t rule, int32_t mode, int32_t axis,
                       int32_t shift) {
  stepHaloFillHalf(step, channel, rule, 1);
  launchWindSnapShift(step.activeCount, activeListOf(step), slotKeysOf(step), channel, axis, shift, mode,
                      step.surfaces, streamOf(step));
}

void logTransportOverruns(int32_t clampedBacktraces) {
  if (clampedBacktraces > 0)
    logPrint("transport: %d backtraces reached past the in-place write-back ring and were clamped to its oldest slice",
             clampedBacktraces);
}

// ---- the stages ---------------------------------------------------------------------------

void runAdvectionStage(const TransportStep& step) {
  SimSolver* sim = step.sim;
  const SimParams& p = *step.params;
  __half* density = poolOf<__half>(sim->density);
  __half* temperature = poolOf<__half>(sim->temperature);
  __half* vx = poolOf<__half>(sim->velocityX);
  __half* vy = poolOf<__half>(sim->velocityY);
  __half* vz = poolOf<__half>(sim->velocityZ);
  float* scratchA = poolOf<float>(sim->pressureA);
  float* corrections = poolOf<float>(sim->divergence);
  const bool crackle = crackleLiveNow(sim);

  stepAdvectColorWeightedRGB(step);
  if (p.macStrength > 0.0f) {
    // Density: cubic, mass-neutral high order, conservative correction.
    stepAdvectScalarTileSurfaces(step, density, scratchA);
    stepTapNeutralTile(step, density, scratchA);
    stepHaloFillFloat(step, scratchA, 0, 2);
    stepMacCormackScalarCons(step, density, scratchA, "density", transport_fixed::densityHighOrder);
    if (transport_fixed::densityBandLimit > 0.0f) {
      launchScalarDelta(step.activeCount, activeListOf(step), density, scratchA, corrections, streamOf(step));
      stepHaloFillFloat(step, corrections, 0, 2);
      launchScalarBandLimit(step.activeCount, activeListOf(step), density, corrections,
                            transport_fixed::densityBandLimit, streamOf(step));
      stepConservativePositivity(step, density, "density");
    }
    if (transport_fixed::flowFilter > 0.0f) {
      stepHaloFillHalf(step, density, 0, 1);
      launchFlowBinom(step.activeCount, activeListOf(step), density, vx, vy, vz, transport_fixed::flowFilter,
                      p.useStaggered, streamOf(step));
    }
    stepAdvectScalarInPlace(step, temperature);
    if (sim->flameLive) {
      stepAdvectScalarInPlace(step, poolOf<__half>(sim->flame));
      if (crackle) stepAdvectScalarInPlace(step, poolOf<__half>(sim->crackle));
    }
    if (sim->flameLive && sim->fuelLive) {
      __half* fuel = poolOf<__half>(sim->fuel);
      stepAdvectScalarTile(step, fuel, scratchA);
      stepHaloFillFloat(step, scratchA, 0, 2);
      stepMacCormackScalarCons(step, fuel, scratchA, "fuel", 0);
      if (transport_fixed::flowFilter > 0.0f) {
        stepHaloFillHalf(step, fuel, 0, 1);
        launchFlowBinom(step.activeCount, activeListOf(step), fuel, vx, vy, vz, transport_fixed::flowFilter,
                        p.useStaggered, streamOf(step));
      }
    }
  } else {
    stepAdvectScalarInPlace(step, density);
    stepAdvectScalarInPlace(step, temperature);
    if (sim->flameLive) {
      if (sim->fuelLive) stepAdvectScalarInPlace(step, poolOf<__half>(sim->fuel));
      stepAdvectScalarInPlace(step, poolOf<__half>(sim->flame));
      if (crackle) stepAdvectScalarInPlace(step, poolOf<__half>(sim->crackle));
    }
  }
  stepAdvectVelocity(step);
}

void runDiffusionStage(const TransportStep& step) {
  SimSolver* sim = step.sim;
  const SimParams& p = *step.params;
  const float k = static_cast<float>(std::max(1, step.requestedSubsteps)) / static_cast<float>(std::max(1, p.substeps));
  const float temperatureAmount = k * p.diffuseTemp;
  const float densityAmount = k * p.diffuseDensity;
  __half* density = poolOf<__half>(sim->density);
  stepDiffuseScalar(step, poolOf<__half>(sim->temperature), temperatureAmount);
  stepDiffuseScalar(step, density, densityAmount);
  if (p.viscosity > 0.0f) {
    const float amount = p.viscosity * 6.0f * p.dt;
    stepDiffuseScalar(step, poolOf<__half>(sim->velocityX), amount);
    stepDiffuseScalar(step, poolOf<__half>(sim->velocityY), amount);
    stepDiffuseScalar(step, poolOf<__half>(sim->velocityZ), amount);
  }
  if (sim->hasColour && sim->colourInUse && densityAmount > 0.0f) {
    __half* r = poolOf<__half>(sim->colourR);
    __half* g = poolOf<__half>(sim->colourG);
    __half* b = poolOf<__half>(sim->colourB);
    const int32_t passes = diffusionPasses(densityAmount);
    const float each = densityAmount / static_cast<float>(passes);
    stepHaloFillHalf(step, density, 0, 1);
    for (int32_t n = 0; n < passes; ++n) {
      stepHaloFillHalf3(step, r, g, b, 0, 1);
      launchDiffuseColorWeightedRGB(step.activeCount, activeListOf(step), r, g, b, density, each, streamOf(step));
    }
  }
}
