// Packing of one emitter's point controls into its spawn settings: the
// rates, life, sizes, wind, turbulence, contact and burn values
// (packPointEmitterSettings) and the burst shape with the seed salt and the
// measured burst envelope (setPointBurstShape).
#pragma once

#include <cstdint>

#include "sources/point_spawn_settings.h"

// The point controls of one emitter as the controls give them (angles in
// degrees, percentages where noted, menu choices 1-based).
struct PointControlBlock {
  // Scalars copied (or scaled) into the settings.
  float rate = 0.0f, life = 1.0f, lifeVariation = 0.0f, drag = 0.0f;
  float sizeVariation = 0.0f, valueVariation = 0.0f, speedVariation = 0.0f;
  float push = 0.0f, gravity = 0.0f, followFluid = 0.0f, expansion = 0.0f;
  // Wind and turbulence.
  float wind[3] = {};
  float turbulence = 0.0f, turbulenceScale = 0.0f, turbulenceSpeed = 0.0f;
  // Contact and burn.
  int32_t collideWith = 1;   // 1 Off, 2 Floor, 3 Colliders, 4 Floor and Colliders
  int32_t onContact = 1;     // 1 Bounce, 2 Stick, 3 Die
  float bounce = 0.0f, friction = 0.0f;  // percent
  float burnTime = 0.0f, burnTimeVariation = 0.0f;  // seconds, percent
  // Burst shape.
  float spread = 0.0f, aimVariation = 0.0f;  // degrees
  int32_t burstType = 1;     // 1 Stream, 2 Explosion, 3 Blast, 4 Shockwave
  float spreadStart = 0.0f, azimuthStart = 0.0f, azimuthSpan = 360.0f;  // degrees
  float roundness = 1.0f, flashLength = 0.0f, trailings = 1.0f;
  float trailingLength = 0.0f, trailingThickness = 0.0f, shellDepth = 0.0f;
  int32_t headsOnly = 0;
  int32_t addShapeNoise = 0;
  float shapeAmplitude = 0.0f, shapeSize = 1.0f, shapeOffset = 0.0f, shapeRoughness = 0.0f;
  float particleScale = 1.0f;
  float pointSeed = 0.0f;
  int32_t addVelocityNoise = 0;
  float noiseAmplitude = 0.0f, noiseSize = 1.0f, noiseOffset = 0.0f, noiseRoughness = 0.0f;
};

// Fills the point values of `s` from the controls: g the frame's force
// scale, velocityDissipation the frame's velocity decay, n the base grid
// resolution of the voxel scale, phase the turbulence phase, span the
// emitter's span (for the velocity noise size), directionDown the aim flag.
void packPointEmitterSettings(PointSpawnSettings& s, const PointControlBlock& c, float g, float velocityDissipation,
                              int32_t n, float phase, bool directionDown, float span);

// The burst and shape part: angles, burst type, trailings, shape noise, point
// size (n / 512 = resScale), seed salt and the burst envelope.
void setPointBurstShape(PointSpawnSettings& s, const PointControlBlock& c, float g, float resScale,
                        bool directionDown, float span);
