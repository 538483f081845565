// A FrameRecord as smart pre-render fills it from a fresh instance: every
// control at its default, no captured camera, layer, floor or collider. The
// built-in scenes start from it, and the tests of the per-frame driver.
#pragma once

#include "sim_effect/record/frame_record.h"

#include <memory>

inline std::unique_ptr<FrameRecord> defaultFrameRecord() {
  auto r = std::make_unique<FrameRecord>();
  FrameRecord& f = *r;
  f.emitDensity = 10.0f;
  f.emitTemperature = 3.0f;
  f.emitShape = 1;
  f.emitterSize = 100.0f;
  f.emitterSoftness = 0.5f;
  f.emitterThickness = 4.0f;
  f.curveWidth = 120.0f;
  f.guideDisplay = 1;
  f.noisePattern = 0;
  f.noiseDensityAmount = f.noiseTemperatureAmount = f.noiseFlameAmount = 0.0f;
  f.emitterNoiseScale = 8.0f;
  f.emitterNoiseSpeed = 1.0f;
  f.emitterNoiseDetail = 3;
  f.timeScale = 1.0f;
  f.sceneSize = 1.0f;
  f.voxelScale = 1;
  f.solverMode = 2;
  f.pressureSolver = 4;
  f.tempBuoyancy = 12.0f;
  f.coolingRate = 0.5f;
  f.vorticity = 2.0f;
  f.dissipation = 0.1f;
  f.airResistance = 0.1f;
  f.sharpness = 0.8f;
  f.physicsFixedA = 1.0f;
  f.motionSharpness = 0.8f;
  f.windTurbScale = 24.0f;
  f.windTurbSpeed = 1.0f;
  f.turbScale = 24.0f;
  f.turbSpeed = 1.0f;
  f.turbDetail = 3;
  f.turbRoughness = f.heatTurbRoughness = f.windTurbRoughness = 0.5f;
  f.turbRangeMax = 1.0f;
  f.disturbanceRangeMax = 1.0f;
  f.heatTurbSpeed = 1.0f;
  f.heatTurbReach = 1.0f;
  f.coreDetail = f.edgeDetail = f.heatDetail = 1.0f;
  f.turbulenceStretch = 1.0f;
  f.dissipationRemap.rangeMax = f.turbulenceRemap.rangeMax = f.disturbanceRemap.rangeMax = 100.0f;
  f.swirlRadiusOld = 100.0f;
  f.ignitionTemp = 1.0f;
  f.burnRate = 40.0f;
  f.flameHeat = 140.0f;
  f.sootRelease = 0.6f;
  f.expansion = 6.0f;
  f.heatUpTime = 0.1f;
  f.expansionDuration = 100.0f;
  f.sootTiming = 40.0f;
  f.crackleScale = 6.0f;
  f.crackleSpeed = 1.0f;
  f.flameLifespan = 1.0f;
  return r;
}
