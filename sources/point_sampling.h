// The per-point samplers of the spawners: where in its shape, on its curve
// or on its layer image a point is born, at which moment of the frame, with
// which velocity, life, size, amounts and colour. Pure functions of the
// settings, the point's index and the frame's spawn count.
#pragma once

#include <cstdint>

#include "sources/point_spawn_settings.h"

// Point i of n of a shape or curve emitter.
PointSpawnSample spawnShapePoint(const PointSpawnSettings& s, int32_t i, int32_t n);
// Point i of n of a layer emitter with its image tables.
PointSpawnSample spawnLayerPoint(const PointSpawnSettings& s, const LayerEmitImage& image, int32_t i, int32_t n);

// Layer pose at frame fraction t: the motion samples when there are two or
// more, else the blend of the image's start and end poses.
LayerEmitState sampleSpawnFrameAt(const PointSpawnSettings& s, const LayerEmitImage& image, float t);

// Local position in the shape: candidate 0, the first of 64 inside a torus,
// or the first of 256 within the shell under the surface.
SpawnVec3 sampleShapePosition(int32_t shape, const float* half, int32_t surfaceOnly, float shellThickness,
                              uint32_t pointSeed);
// Candidate i of a shape of half size `half` for a point seed.
SpawnVec3 shapeCandidate(int32_t shape, const float* half, uint32_t pointSeed, int32_t i);
// Signed distance to the emitter shape, negative inside; 1e9 for a shape
// without a distance or a half size below 0.0001.
float emitterShapeDistance(int32_t shape, float x, float y, float z, float hx, float hy, float hz);

// A point in the ring around the curve at frame fraction t, within the
// curve's window; false when the curve or window is empty or 16 tries fail.
bool samplePathPoint(const StackedEmitterPack& path, float t, uint32_t pointSeed, SpawnVec3* out);
// Derivative over the frame fraction of a sampled path (centred, +-0.02).
SpawnVec3 pathTangentAt(const float (*samples)[3], int32_t count, float t);
