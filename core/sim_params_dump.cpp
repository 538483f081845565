/*
 * Writes the parameter record of one frame to the log as labelled text, grouped by topic, between
 * a start and an end marker. The record is only read. Values go out as stored, except that
 * pointers and the floor switch are reduced to 0 or 1. Each format string is matched to its
 * arguments by position, so a field must be added to or removed from both together. Several
 * groups, such as the control fields, the derived block and the trail settings, are not printed.
 */
#include "core/sim_params_dump.h"

#include "core/debug_log.h"
#include "core/sim_params.h"

#include <algorithm>

namespace {

// Shared by the main dump and the curve lines, so that both are logged at the same level and the
// curves cannot appear without their surroundings.
constexpr int32_t kDumpLevel = 2;

// The %f conversions read a double; this makes the widening from float explicit at each argument.
double d(float v) { return static_cast<double>(v); }

// Reads the first node through the pointer in the record, so the node arrays must be readable by
// the CPU and still alive when the dump runs.
void dumpCurves(const SimParams& p) {
  for (int32_t k = 0; k < kPointSlots; ++k) {
    const StackedEmitterPack& c = p.curves[k];
    // Unused entries are skipped, which also guards the reads of nodes[0] to nodes[2] below. The
    // printed index is the slot, so a log showing curve[0] and curve[3] means slots 1 and 2 had no
    // usable curve.
    if (c.nodeCount < 2 || !c.nodes) continue;
    logPrintLevel(kDumpLevel,
                  "  curve[%d]: nodes=%d %s prev=%d first=(%.2f,%.2f,%.2f) | shell %.2f+-%.2f vox | window "
                  "%.3f..%.3f off %.3f feather %.3f | swirl %.2f vox/s at %.2f vox | flow %.2f vox/s over %.2f vox | "
                  "hold %.3f reach %.2f vox",
                  k, c.nodeCount, c.closed ? "closed" : "open", c.prevNodes ? 1 : 0, d(c.nodes[0]), d(c.nodes[1]),
                  d(c.nodes[2]), d(c.shellCentre), d(c.shellHalf), d(c.windowStart), d(c.windowEnd),
                  d(c.windowOffset), d(c.windowFeather), d(c.swirlSpeed), d(c.swirlRadius), d(c.flowSpeed),
                  d(c.flowWidth), d(c.hold), d(c.reach));
  }
}

}  // namespace

// The resolution and the three scales are not part of the record and are passed in for the heading
// alone; no value below is multiplied by them.
void dumpSimParams(int32_t frame, const SimParams& p, int32_t resolution, float vsScale, float forceScale,
                   float sizeScale) {
  const int32_t L = kDumpLevel;
  // The resolution is one edge length: 128 is logged as 128^3, not multiplied out.
  logPrintLevel(L, "== simParams DUMP f%d ==  res=%d^3  vsScale=%.6f  forceScale=%.6f  sizeScale=%.6f", frame,
                resolution, d(vsScale), d(forceScale), d(sizeScale));
  // Nine decimals keep short steps readable: a 24 fps frame cut into 512 substeps has dt =
  // 1/12288, logged as 0.000081380, where four decimals would show 0.0001.
  logPrintLevel(L, "  time: dt=%.9f substeps=%d autoSubstep=%d maxInputSpeed=%.4f turbTime=%.6f", d(p.dt),
                p.substeps, p.autoSubstep, d(p.maxInputSpeed), d(p.turbTime));
  // Settings of the different solvers are printed whichever one is selected, so a value here does
  // not show that it was used.
  logPrintLevel(L,
                "  pressure: jacobiIters=%d solver=%d solverMode=%d mgCycles=%d mgLevels=%d mgBottom=%d fusedHalo=%d "
                "bench=%d | grid: useStaggered=%d macStrength=%.4f velMac=%.4f freqSplit=%.4f reflectBeta=%.4f",
                p.jacobiIters, p.solver, p.solverMode, p.mgCycles, p.mgLevels, p.mgBottom, p.fusedHalo, p.bench,
                p.useStaggered, d(p.macStrength), d(p.velMac), d(p.freqSplit), d(p.reflectBeta));
  // Lines follow topics, not the order of the record: dissipationHoldTemp is stored with the
  // combustion fields but is logged here with decay.
  logPrintLevel(L,
                "  decay: densityDissipation=%.4f dissipationHoldTemp=%.4f dissipModel=%d dissipFloor=%.4f "
                "velocityDissipation=%.4f dragCoeff=%.4f coolingRate=%.4f",
                d(p.densityDissipation), d(p.dissipationHoldTemp), p.dissipModel, d(p.dissipFloor),
                d(p.velocityDissipation), d(p.dragCoeff), d(p.coolingRate));
  // The lift floor is logged as switch/value: liftFloor 1 with liftFloorValue 0.25 gives 1/0.2500.
  // The value is printed even when the switch is 0.
  logPrintLevel(L,
                "  buoyancy: lift=%.6f densBuoy=%.6f densForce=%.6f liftFloor=%d/%.4f | vorticity=%.6f "
                "smoothPasses=%d densLo=%.4f densHi=%.4f",
                d(p.lift), d(p.densBuoy), d(p.densForce), p.liftFloor, d(p.liftFloorValue), d(p.vorticity),
                p.smoothPasses, d(p.densLo), d(p.densHi));
  logPrintLevel(L, "  wind: (%.6f,%.6f,%.6f) forceSeed=%d | windTurb: str=%.6f scale=%.4f speed=%.4f", d(p.wind[0]),
                d(p.wind[1]), d(p.wind[2]), p.forceSeed, d(p.windTurbStr), d(p.windTurbScale), d(p.windTurbSpeed));
  logPrintLevel(L,
                "  turb: str=%.6f scale=%.4f speed=%.4f octaves=%d kolm=%d turb4D=%d confine=%.4f anisoInvY=%.4f",
                d(p.turbStr), d(p.turbScale), d(p.turbSpeed), p.turbOctaves, p.kolm, p.turb4D, d(p.confine),
                d(p.anisoInvY));
  logPrintLevel(L,
                "  turbDetail: core=%.4f edge=%.4f heat=%.4f | heatTurb: str=%.6f scale=%.4f speed=%.4f reach=%.4f "
                "gateRef=%.4f",
                d(p.detailCore), d(p.detailEdge), d(p.detailHeat), d(p.heatTurbStr), d(p.heatTurbScale),
                d(p.heatTurbSpeed), d(p.heatTurbReach), d(p.heatTurbGateRef));
  // The inverse scales get six decimals because they can be small: 1/300 shows as 0.003333 rather
  // than 0.0033.
  logPrintLevel(L,
                "  disturb: str=%.6f invScale=%.6f | shred: str=%.6f invScale=%.6f velScale=%.4f | swirl: str=%.6f "
                "radius=%.4f lift=%.4f centre=(%.2f,%.2f)",
                d(p.disturbStr), d(p.disturbInvScale), d(p.shredStr), d(p.shredInvScale), d(p.shredVelScale),
                d(p.swirlStr), d(p.swirlRadius), d(p.swirlLift), d(p.swirlCentre[0]), d(p.swirlCentre[1]));
  logPrintLevel(L,
                "  combust: ignitionTemp=%.4f burnRate=%.4f fireHeat=%.4f heatUpTime=%.4f flameLifespan=%.4f "
                "flameSpread=%.6f expansion=%.4f expansionDuration=%.4f smokeRelease=%.4f igniteAtEmission=%d",
                d(p.ignitionTemp), d(p.burnRate), d(p.fireHeat), d(p.heatUpTime), d(p.flameLifespan),
                d(p.flameSpread), d(p.expansion), d(p.expansionDuration), d(p.smokeRelease), p.igniteAtEmission);
  logPrintLevel(L,
                "  diffuse: temp=%.4f density=%.4f | soot: hotLimit=%.4f oxidation=%.4f burnout=%.4f crackle=%.4f "
                "crackleScale=%.4f crackleSpeed=%.4f",
                d(p.diffuseTemp), d(p.diffuseDensity), d(p.hotLimit), d(p.oxidation), d(p.burnout), d(p.crackle),
                d(p.crackleScale), d(p.crackleSpeed));
  logPrintLevel(L,
                "  emit: shape=%d pos=(%.4f,%.4f,%.4f) half=(%.4f,%.4f,%.4f) baseHalf=%.4f radius=%.4f softness=%.4f "
                "surfaceOnly=%d shellThick=%.4f",
                p.emitShape, d(p.emitPos[0]), d(p.emitPos[1]), d(p.emitPos[2]), d(p.emitHalf[0]), d(p.emitHalf[1]),
                d(p.emitHalf[2]), d(p.emitBaseHalf), d(p.emitRadius), d(p.emitSoftness), p.emitSurfaceOnly,
                d(p.emitShellThick));
  // Called between the emitter lines so that curve shapes follow the main emitter's shape; with no
  // usable curve it adds nothing.
  dumpCurves(p);
  logPrintLevel(L,
                "  emit: density=%.4f temperature=%.4f fuel=%.4f | vel=(%.6f,%.6f,%.6f) velMode=%d velNoise=%.6f "
                "invScale=%.6f phase=%.4f",
                d(p.emitDensity), d(p.emitTemperature), d(p.emitFuel), d(p.emitVel[0]), d(p.emitVel[1]),
                d(p.emitVel[2]), p.emitVelMode, d(p.emitVelNoise), d(p.emitNoiseInvScale), d(p.emitNoisePhase));
  logPrintLevel(L,
                "  emit axes: X=(%.4f,%.4f,%.4f) Y=(%.4f,%.4f,%.4f) Z=(%.4f,%.4f,%.4f) scaleRatio=(%.4f,%.4f,%.4f)",
                d(p.emitAxisX[0]), d(p.emitAxisX[1]), d(p.emitAxisX[2]), d(p.emitAxisY[0]), d(p.emitAxisY[1]),
                d(p.emitAxisY[2]), d(p.emitAxisZ[0]), d(p.emitAxisZ[1]), d(p.emitAxisZ[2]), d(p.emitScaleRatio[0]),
                d(p.emitScaleRatio[1]), d(p.emitScaleRatio[2]));
  // For the emitter path only the sample count is logged, not the positions, axes or half sizes of
  // the samples.
  logPrintLevel(L,
                "  emit motion: (%.4f,%.4f,%.4f) scale=%.4f wake=(%.4f,%.4f,%.4f) inheritMotion=%.4f interp=%d "
                "prev=(%.4f,%.4f,%.4f) maxSubsteps=%d pathCount=%d",
                d(p.emitMotion[0]), d(p.emitMotion[1]), d(p.emitMotion[2]), d(p.emitMotionScale), d(p.emitWake[0]),
                d(p.emitWake[1]), d(p.emitWake[2]), d(p.emitInheritMotion), p.emitInterp, d(p.emitPrev[0]),
                d(p.emitPrev[1]), d(p.emitPrev[2]), p.maxSubsteps, p.pathCount);
  logPrintLevel(L,
                "  breakup: scale=%.4f speed=%.4f type=%d contrast=%.4f octaves=%d amt dens=%.4f temp=%.4f fuel=%.4f",
                d(p.breakupScale), d(p.breakupSpeed), p.breakupType, d(p.breakupContrast), p.breakupOctaves,
                d(p.breakupAmtDens), d(p.breakupAmtTemp), d(p.breakupAmtFuel));
  // The texture pointer is logged as present or absent and its contents are not read, so this line
  // needs no access to the texels. The auxiliary layer pointers are not logged.
  logPrintLevel(L,
                "  layer: tex=%d colour=%d dims=%dx%d pos=(%.3f,%.3f,%.3f) right=(%.3f,%.3f,%.3f) up=(%.3f,%.3f,%.3f) "
                "normal=(%.3f,%.3f,%.3f) halfThick=%.3f motion=(%.3f,%.3f,%.3f) interp=%d",
                p.layerTex ? 1 : 0, p.layerColour, p.layerDims[0], p.layerDims[1], d(p.layerPos[0]), d(p.layerPos[1]),
                d(p.layerPos[2]), d(p.layerRight[0]), d(p.layerRight[1]), d(p.layerRight[2]), d(p.layerUp[0]),
                d(p.layerUp[1]), d(p.layerUp[2]), d(p.layerNormal[0]), d(p.layerNormal[1]), d(p.layerNormal[2]),
                d(p.layerHalfThick), d(p.layerMotion[0]), d(p.layerMotion[1]), d(p.layerMotion[2]), p.layerInterp);
  // Any nonzero floorOn is logged as 1, while the other switches on this line keep their raw
  // value. Colliders appear as a number only, without their records.
  logPrintLevel(L,
                "  momentum: neumannBC=%d dilateSeed=%d velClamp=%d coast=%.4f kickIgnoresBreakup=%d | collision: "
                "floor=%d floorY=%.3f restitution=%.4f colliders=%d sealOff=%d",
                p.neumannBC, p.dilateSeed, p.velClamp, d(p.coast), p.kickIgnoresBreakup, p.floorOn != 0 ? 1 : 0,
                d(p.floorY), d(p.restitution), p.colliders, p.sealOff);
  // densityForce is the same densForce field as on the buoyancy line, here with four decimals:
  // 0.00004 reads 0.000040 there and 0.0000 here.
  logPrintLevel(L,
                "  live: dissipationRate=%.4f coolingRateFraction=%.4f densityForce=%.4f (Density Buoyancy) | "
                "farFieldAlpha=%.3f",
                d(p.dissipationRate), d(p.coolingRateFraction), d(p.densForce), d(p.farFieldAlpha));
  logPrintLevel(L, "  cull: planes=%d margin=%.1f (Camera Cull; 0 = off)", p.cullPlaneCount, d(p.cullMargin));
  // The heading shows the stored count, but the loop stops at the array size: a count of 20 would
  // be logged as 20 and followed by 16 planes. A zero or negative count lists none.
  for (int32_t i = 0; i < std::min(p.cullPlaneCount, kMaxCullPlanes); ++i)
    logPrintLevel(L, "    cull plane %d: n=(%.4f,%.4f,%.4f) d=%.2f", i, d(p.cullPlanes[i].normal[0]),
                  d(p.cullPlanes[i].normal[1]), d(p.cullPlanes[i].normal[2]), d(p.cullPlanes[i].distance));
  // Repeats the frame number so that the end can be paired with its start marker in a log holding
  // several dumps.
  logPrintLevel(L, "== end simParams DUMP f%d ==", frame);
}
