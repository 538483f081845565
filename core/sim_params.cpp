/*
 * The whole record is zeroed first, then fields with a nonzero default are assigned. A field added
 * without a line here therefore starts at 0 or null. The memset also clears padding and pointers.
 */
#include "core/sim_params.h"

#include <cstring>

namespace {

void setNoControl(NmbCtrlSpec& c) {
  c.source = -1;
  c.rangeMin = 0.0f;
  c.rangeMax = 1.0f;
  c.useGraph = 0;
}

}  // namespace

void clearSimParams(SimParams& p) {
  std::memset(&p, 0, sizeof(p));

  p.solverMode = 2;
  p.fusedHalo = 1;
  p.solver = 2;
  p.mgCycles = 2;
  p.dissipModel = 1;
  p.useStaggered = 1;
  p.kolm = 1;
  p.turb4D = 1;

  p.ignitionTemp = 1.0f;
  p.burnRate = 0.4f;

  p.emitVelMode = 1;
  p.maxSubsteps = 512;

  p.dilateSeed = 1;
  p.autoSubstep = 1;

  // Derived block: the fields without a control of their own are computed.
  p.pyroModel = 1;
  // The cleared value 0 is not negative, so it would not ask for a computed value.
  p.burnLifespan = -1.0f;
  p.sootTiming = -1.0f;
  p.burnExpansion = -1.0f;
  p.expansionRangeMin = -1.0f;
  p.expansionRangeMax = -1.0f;

  // Source 0 selects density, so zeroing alone would not switch these controls off.
  setNoControl(p.heatTurbControl);
  setNoControl(p.shredControl);
  p.sootCurveMode = 1;

  p.mgLevels = 3;
  p.mgBottom = 20;
  p.ctrlAutoFit = 1;
  p.kickIgnoresBreakup = 1;

  p.dissipationControlMix = 1.0f;
  p.pointSpawnHeader[3] = 0.5f;
  p.farFieldAlpha = 0.99f;
  for (float& g : p.inflateGas) g = 1.0f;

  p.cullMargin = 32.0f;
  p.clampEmitFlame = 1;
  p.emitOpFlag = 1;
  p.emitOpSwitch = 1;
  for (int32_t& s : p.stackedOpSwitch) s = 1;
}
