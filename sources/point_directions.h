// Emission directions of the point spawners: the stream cone around the base
// velocity, the burst shapes (explosion envelope, blast profile, shockwave
// shell) with their trailings, the envelope measure, and the vector turns
// and value-noise jitters they share. Pure functions of the settings and a
// seed.
#pragma once

#include <cstdint>

#include "sources/point_spawn_settings.h"

// Unit direction with y = 1 - 2o and azimuth 2 pi f.
SpawnVec3 uniformDirection(float o, float f);
// The rotation taking (0, 1, 0) to unit d, applied to v.
SpawnVec3 rotateFromUp(SpawnVec3 d, SpawnVec3 v);
// The rotation taking unit `from` to unit `to`, applied to v (a half turn
// when they are opposite).
SpawnVec3 rotateBetween(SpawnVec3 from, SpawnVec3 to, SpawnVec3 v);
// Tilts unit d by theta (given by its cosine's angle) at azimuth 2 pi f.
void tiltDirection(SpawnVec3& d, float theta, float f);
// Turns unit d to a direction uniform in the cap of half-angle `angle` around it.
void jitterDirectionInCone(SpawnVec3& d, float angle, uint32_t seed);
// v / |v| when |v| > 1e-12.
void normalize3(SpawnVec3& v);

// Shape noise of a burst added to v (five octaves of value noise per component).
void emitterNoiseJitter3(const PointSpawnSettings& s, uint32_t seed, SpawnVec3& v);
// Five octaves of value noise at p from frequency F, centred near 0.08.
float fractalValueNoise5(SpawnVec3 p, float frequency, uint32_t seed);

// Head of trailing k of the burst (the same in every frame for a seed salt).
SpawnVec3 burstShapeSample(const PointSpawnSettings& s, int32_t k);
// A point a fraction a of the trailing's length behind head h, spread by b, c.
SpawnVec3 burstDirectionSample(const PointSpawnSettings& s, SpawnVec3 h, float a, float b, float c);
// Burst offset and direction of shape point with seed c.
SpawnVec3 pointEmitDirection(const PointSpawnSettings& s, uint32_t c);
// The base velocity turned into the point's stream direction (same length).
SpawnVec3 streamEmitDirection(const PointSpawnSettings& s, SpawnVec3 base, uint32_t c);
// Fills burstAxis, burstCentre and burstScale from 25 probes of the envelope.
void measureBurstShape(PointSpawnSettings& s);
