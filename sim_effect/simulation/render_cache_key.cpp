/*
 * Turns a frame's settings into fixed-size blocks of key bytes, so that equal settings give equal
 * bytes. A table of runs copies plain record words to fixed positions, and buildKeyBlock then
 * fills the gaps between the runs with derived values and with hashes of curves, ramps, lights,
 * occluders and the caller's own data. A separate short key is made from a settings hash alone.
 * Each value has its own byte position, so moving one changes the keys.
 */
#include "sim_effect/simulation/render_cache_key.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "sim_effect/simulation/cache_key_hashes.h"
#include "core/fnv_hash.h"
#include "sim_effect/record/frame_record.h"

namespace {

// A run of consecutive key words copied from record words (integer or float
// bits unchanged): key bytes [first, last], one record offset per word.
struct KeyRun {
  // Both ends are included: the run from 4 to 19 covers 16 bytes and so needs four offsets.
  uint16_t first;
  uint16_t last;
  uint16_t count;
  // Sized for the longest run, bytes 468 to 591, which is 31 words. Shorter runs leave the rest at
  // zero, and readers stop at count.
  uint16_t fields[31];
};

// Offsets are kept in 16 bits, so a listed field must start below byte 65536 of the record.
#define FR(field) uint16_t(offsetof(FrameRecord, field))
template <typename... Offsets>
constexpr KeyRun keyRun(uint16_t first, uint16_t last, Offsets... fields) {
  return KeyRun{first, last, uint16_t(sizeof...(Offsets)), {uint16_t(fields)...}};
}

// Runs stand in ascending order, and the holes between them belong to buildKeyBlock: bytes 32 to
// 35, for example, take the emitter thickness. A field added to a run needs four more bytes in its
// range.
constexpr KeyRun kKeyRuns[] = {
    keyRun(0, 3, FR(voxelScale)),
    keyRun(4, 19, FR(timeScale), FR(sceneSize), FR(emitDensity), FR(emitTemperature)),
    keyRun(20, 23, FR(emitShape)),
    keyRun(24, 31, FR(emitterSize), FR(emitterSoftness)),
    keyRun(36, 79, FR(inheritMotion), FR(emitVelocity[0]), FR(emitVelocity[1]), FR(emitVelocity[2]), FR(spreadAmount),
        FR(spreadBias[0]), FR(spreadBias[1]), FR(spreadBias[2]), FR(velocityNoiseAmount), FR(velocityNoiseScale),
        FR(velocityNoiseSpeed)),
    keyRun(108, 155, FR(colourFromLayer), FR(smokeColour[0]), FR(smokeColour[1]), FR(smokeColour[2]),
        FR(noiseDensityAmount), FR(noiseTemperatureAmount), FR(noiseFlameAmount), FR(emitterNoiseScale),
        FR(emitterNoiseSpeed), FR(emitterNoiseContrast), FR(noisePattern), FR(emitterNoiseDetail)),
    keyRun(156, 219, FR(solverMode), FR(pressureSolver), FR(emitAsPoints), FR(pointRate), FR(pointLife),
        FR(lifeVariation), FR(particleScale), FR(pointDrag), FR(pointGravity), FR(guideDisplay), FR(sizeVariation),
        FR(sourceValueVariation), FR(speedVariation), FR(pointFixedA), FR(pointPush), FR(pointExpansion)),
    keyRun(224, 319, FR(pointTurbulence), FR(aimTilt), FR(aimHeading), FR(aimVariation), FR(spreadAngle),
        FR(spreadStartAngle), FR(azimuthAngle), FR(azimuthStartAngle), FR(flashLength), FR(roundness),
        FR(numberOfTrailings), FR(pointSeed), FR(pointVelocityOld), FR(addVelocityNoise), FR(pointNoiseAmplitude),
        FR(pointNoiseSize), FR(pointNoiseOffset), FR(pointNoiseRoughness), FR(burstType), FR(trailingLength),
        FR(trailingThickness), FR(trailingDepth), FR(headsOnly), FR(inflateGas)),
    keyRun(324, 411, FR(emitStart), FR(emitEnd), FR(emitOffset), FR(emitFeather), FR(curveWidth), FR(swirlSpeed),
        FR(swirlRadius), FR(flowSpeed), FR(flowWidth), FR(hold), FR(curveReach), FR(addShapeNoise),
        FR(shapeAmplitude), FR(shapeSize), FR(shapeOffset), FR(shapeRoughness), FR(collideWith), FR(onContact),
        FR(pointBounce), FR(pointFriction), FR(burnTime), FR(burnTimeVariation)),
    keyRun(412, 467, FR(tempBuoyancy), FR(coolingRate), FR(densityBuoyancy), FR(vorticity), FR(dissipation),
        FR(sharpness), FR(motionSharpness), FR(thermalDiffusion), FR(densityDiffusion), FR(airResistance),
        FR(viscosity), FR(physicsFixedA), FR(globalSeed), FR(dissipationHoldTemp)),
    keyRun(468, 591, FR(wind[0]), FR(wind[1]), FR(wind[2]), FR(windTurbStrength), FR(windTurbScale),
        FR(windTurbSpeed), FR(turbStrength), FR(turbScale), FR(turbSpeed), FR(turbDetail), FR(billow),
        FR(heatTurbStrength), FR(heatTurbScale), FR(heatTurbSpeed), FR(heatTurbReach), FR(coreDetail),
        FR(edgeDetail), FR(heatDetail), FR(turbulenceStretch), FR(turbRoughness), FR(heatTurbRoughness),
        FR(windTurbRoughness), FR(disturbance), FR(drag), FR(shredding), FR(turbField), FR(disturbanceField),
        FR(turbRangeMin), FR(turbRangeMax), FR(disturbanceRangeMin), FR(disturbanceRangeMax)),
    keyRun(592, 623, FR(emitFuel), FR(ignitionTemp), FR(burnRate), FR(flameHeat), FR(sootRelease), FR(expansion),
        FR(emitFlame), FR(combustionFixedA)),
    keyRun(624, 651, FR(velocityOperation), FR(pullStrength), FR(spin), FR(directionBlend), FR(densityOperation),
        FR(temperatureOperation), FR(flameOperation)),
    keyRun(652, 699, FR(heatUpTime), FR(expansionDuration), FR(flameSpread), FR(sootBurnOffTemp),
        FR(sootBurnOffRate), FR(sootTiming), FR(crackle), FR(crackleScale), FR(crackleSpeed), FR(flameLifespan),
        FR(combustionFixedB), FR(combustionFixedC)),
    keyRun(700, 787, FR(fireSource), FR(outputPass), FR(depthNear), FR(depthFar), FR(scatterMaskOn),
        FR(scatterMaskField), FR(scatterMaskCentre), FR(scatterMaskWidth), FR(scatterMaskFalloff), FR(fireMaskOn),
        FR(fireMaskField), FR(fireMaskCentre), FR(fireMaskWidth), FR(fireMaskFalloff), FR(scatterIntensity),
        FR(scatterRadius), FR(fireScatterCrunch), FR(blurSteps), FR(stepFalloff), FR(smokeFireInteraction),
        FR(emissionRangeMin), FR(emissionRangeMax)),
    keyRun(792, 839, FR(fireFalloff), FR(fireContrast), FR(densityWeight), FR(densityReference), FR(reaction),
        FR(renderSmoke), FR(renderFire), FR(fireSolidity), FR(exposure), FR(softClip), FR(fireTonemap),
        FR(highlights)),
    keyRun(840, 843, FR(colourSettings.hash)),
    keyRun(844, 867, FR(firePhysicality), FR(fireKelvinMax), FR(fireKelvinMin), FR(blackbodyTint[0]),
        FR(blackbodyTint[1]), FR(blackbodyTint[2])),
    keyRun(880, 903, FR(densityControlOn), FR(densityControlField), FR(densityControlRangeMin),
        FR(densityControlRangeMax), FR(densityControlScaleMin), FR(densityControlScaleMax)),
    keyRun(908, 947, FR(renderScatter), FR(scatterSource), FR(useFiresRange), FR(scatterSourceRangeMin),
        FR(scatterSourceRangeMax), FR(hotCoreScale), FR(tintWithSmoke), FR(scatterGamma), FR(scatterGain),
        FR(scatterFixedA)),
    keyRun(952, 975, FR(scatterPhysicality), FR(scatterKelvinMin), FR(scatterKelvinMax), FR(scatterBlackbodyTint[0]),
        FR(scatterBlackbodyTint[1]), FR(scatterBlackbodyTint[2])),
    keyRun(992, 1039, FR(smokeColourSource), FR(opacityRangeMin), FR(opacityRangeMax), FR(shadowDensity),
        FR(referenceDensityMax), FR(referenceTemperatureMax), FR(referenceDensityMin), FR(referenceTemperatureMin),
        FR(absorption), FR(absorptionColour[0]), FR(absorptionColour[1]), FR(absorptionColour[2])),
    keyRun(1040, 1123, FR(smokeDensity), FR(densityGamma), FR(smokeFixedA), FR(smokeFixedB), FR(breakupPattern),
        FR(reveal), FR(fireBreakup), FR(smokeBreakup), FR(breakupScale), FR(breakupDetail), FR(morphPhase),
        FR(ownLightDirection[0]), FR(ownLightDirection[1]), FR(ownLightDirection[2]), FR(ownLightColour[0]),
        FR(ownLightColour[1]), FR(ownLightColour[2]), FR(ambientColour[0]), FR(ambientColour[1]),
        FR(ambientColour[2]), FR(resetNonce)),
    keyRun(1192, 1235, FR(occluder.on), FR(occluder.occluderOpacity), FR(occluder.centre[0]), FR(occluder.centre[1]),
        FR(occluder.centre[2]), FR(occluder.halfU[0]), FR(occluder.halfU[1]), FR(occluder.halfU[2]),
        FR(occluder.halfV[0]), FR(occluder.halfV[1]), FR(occluder.halfV[2])),
    keyRun(1236, 1239, FR(occluderMatteHash)),
    keyRun(1244, 1335, FR(castShadows), FR(shadowOpacity), FR(shadowSoftness), FR(transparentBackground),
        FR(renderQuality), FR(pathTrace), FR(smoothSmoke), FR(smoothTemperature), FR(smoothFire),
        FR(shadowStepSize), FR(aoIntensity), FR(aoRadius), FR(aoDirections), FR(scatterAnisotropy),
        FR(backScatter), FR(scatterFill), FR(scatterSpread), FR(lightPenetration), FR(internalGlow),
        FR(pixelSamples), FR(scatterSamples), FR(adaptiveSamples), FR(renderSharpness)),
    keyRun(1336, 1339, FR(cameraCull)),
    keyRun(1344, 1347, FR(preRoll)),
};
#undef FR

// Each run fills exactly its byte range, in order, inside the block.
constexpr bool runsAreWhole() {
  // One past the last byte of the run before, so a run that starts lower either overlaps it or is
  // out of order.
  uint16_t end = 0;
  for (const KeyRun& run : kKeyRuns) {
    if (run.first < end || run.first % 4 != 0) return false;
    if (run.first + 4 * run.count != run.last + 1) return false;
    end = run.last + 1;
  }
  return end <= kKeyBlockBytes;
}
// Makes a wrong range or field count a build error. The single words that buildKeyBlock writes by
// number are not covered, so a new run must be checked against those by hand.
static_assert(runsAreWhole(), "a key run does not fill its byte range");

// The record's 4-byte word at a byte offset.
uint32_t recordWord(const FrameRecord& r, size_t offset) {
  // Copying the bytes keeps a float's exact bits, so 0.0 and -0.0 give different key words
  // although they compare equal.
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&r) + offset, 4);
  return w;
}

class KeyWriter {
 public:
  explicit KeyWriter(std::array<uint8_t, kKeyBlockBytes>& block) : block_(block) {}
  // Writes the low byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02
  // 01. The position is not checked, so at + 4 must not pass the end of the block.
  void word(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) block_[at + size_t(i)] = uint8_t(v >> (8 * i));
  }
  void word64(size_t at, uint64_t v) {
    word(at, uint32_t(v));
    word(at + 4, uint32_t(v >> 32));
  }

 private:
  // Held by reference, so the writer must not outlive the block it fills.
  std::array<uint8_t, kKeyBlockBytes>& block_;
};

// Word n of an occluder record.
uint32_t occluderWord(const OccluderGeometry& g, int n) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&g) + 4 * n, 4);
  return w;
}

}  // namespace

std::array<uint8_t, kPassThroughKeyBytes> passThroughKey(uint32_t settingsHash) {
  std::array<uint8_t, kPassThroughKeyBytes> key{};
  // Written low byte first into the first 12 bytes, so the array must be at least that long;
  // anything beyond stays zero.
  const uint32_t words[3] = {uint32_t(kPassThroughKeyTag), 1u, settingsHash};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) key[size_t(4 * w + i)] = uint8_t(words[w] >> (8 * i));
  return key;
}

uint32_t occluderKeyHash(const FrameRecord& r) {
  uint32_t h = kFnvBasis;
  // The first occluder's plane words are already in the block at 1192 to 1235, so only its
  // extrusion and shape are added here.
  if (r.occluder.on != 0) h = hashTaggedVec3(r.occluderExtrusion[0], r.occluderShape[0], h);
  for (int k = 1; k < kOccluderCount; ++k) {
    // The record keeps the first occluder apart: occluder k is entry k - 1 in this array and in
    // the matte hashes, but entry k in the extrusion and shape arrays.
    const OccluderGeometry& g = r.otherOccluders[k - 1];
    h = fnvWord(h, occluderWord(g, 0));
    // The first word is hashed even for an occluder that is off, while the rest is skipped, so
    // editing the other settings of a disabled occluder leaves the key alone.
    if (g.on == 0) continue;
    for (int n = 1; n <= 12; ++n) h = fnvWord(h, occluderWord(g, n));
    h = hashTaggedVec3(r.occluderExtrusion[k], r.occluderShape[k], h);
    h = fnvWord(h, occluderWord(g, 18));
    h = fnvWord(h, occluderWord(g, 19));
    h = fnvWord(h, r.otherOccluderMatteHashes[k - 1]);
  }
  // The constant is mixed in only when both switches are on; turning on just one of them does not
  // change the hash.
  if (r.occludeFromLayer != 0 && r.shadowTheSmoke != 0) h = fnvWord(h, 0x5a0eu);
  return h;
}

std::array<uint8_t, kKeyBlockBytes> buildKeyBlock(const FrameRecord& r, const KeyBlockHostHashes& host) {
  // The zero fill matters: no writer touches bytes 92 to 95, and leftover memory there would make
  // equal settings give different keys.
  std::array<uint8_t, kKeyBlockBytes> block{};
  KeyWriter key(block);
  for (const KeyRun& run : kKeyRuns)
    for (uint16_t i = 0; i < run.count; ++i) key.word(size_t(run.first) + 4u * i, recordWord(r, run.fields[i]));

  // Folds the surface-only switch into the thickness word: 2.5 stays 2.5 when it is off and
  // becomes 1000002.5 when it is on.
  key.word(32, floatBits(r.emitterThickness + (r.surfaceOnly ? 1000000.0f : 0.0f)));
  key.word(80, host.pinLayer);
  key.word(84, host.floorLayer);
  key.word(88, host.colliderLayers);
  // Takes both words from 96 to 103, low half first.
  key.word64(96, host.colliderGrids);
  key.word(104, host.stackedInstances);
  key.word(220, fnv1aBytes(r.overLifeCurves, sizeof r.overLifeCurves));
  // The path counts only for shape 5; for other shapes the word is 0, so a leftover path does not
  // change the key.
  key.word(320, r.emitShape == 5 ? r.emitterPath.emitterPathHash : 0u);
  // Only the product enters the key, so intensity 2 at exposure 1 and intensity 4 at exposure 0
  // both give 4 and share it.
  key.word(788, floatBits(r.fireIntensity * std::exp2(r.fireExposure)));
  key.word(868, hashRampData(r.fireColourRamp));
  key.word(872, hashRampData(r.scatterMaskRamp));
  key.word(876, hashRampData(r.fireMaskRamp));
  key.word(904, hashRampData(r.densityRamp));
  key.word(948, hashRampData(r.scatterColourRamp));
  key.word(976, hashRampData(r.smokeColourRamp));
  key.word(980, hashRampData(r.shadowTintRamp));
  key.word(984, hashRampData(r.sourceRangeRamp));
  key.word(988, hashRampData(r.intensityRamp));
  // The camera is copied whole into bytes 1124 to 1187. If it grew, the copy would run into the
  // lights hash at 1188, so its size is pinned here.
  static_assert(sizeof(r.camera) == 64);
  std::memcpy(block.data() + 1124, &r.camera, sizeof r.camera);
  // The lights are hashed as raw bytes, so every byte of the struct counts, and the size check
  // makes a change of layout stop the build.
  static_assert(sizeof(r.lights) == 724);
  key.word(1188, fnv1aBytes(&r.lights, sizeof r.lights));
  // Must stay in the gap between the matte hash at 1236 and the run that starts at 1244.
  key.word(1240, occluderKeyHash(r));
  static_assert(sizeof(r.cameraCullData) == 280);
  key.word(1340, fnv1aBytes(&r.cameraCullData, sizeof r.cameraCullData));
  return block;
}
