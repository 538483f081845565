// Solid boundaries on the cell-centred fields of the tile grid: the floor
// (an infinite solid below y = floor height) and up to three collider bodies.
// Smoke, heat and fuel fade out inside a solid over a band of a few voxels;
// velocity loses its normal part into the solid, bounces off with the bounce
// value, slides with friction along static solids and is dragged along by
// moving ones. Each runs twice per substep: after the body forces (with
// bounce and friction) and after the projection (a clean-up pass that only
// removes flow into the solid and limits flow out of it).
//
// One 32 x 32 block per active tile; thread (x, y) walks its core column in z.
// Voxel centres sit at world voxel + 0.5.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/collider.h"

// Distance above a solid within which bounce, friction and the clean-up act.
inline constexpr float kContactReach = 4.0f;

// Fade band of a grid: clamp(0.005 x resolution, 1.5, 2.5) voxels.
float collisionFadeBand(int32_t resolution);

// The floor at `floorY`. Null colour channels and a null fuel channel are skipped.
__global__ void floorCollisionTileKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* density,
                                         __half* temperature, __half* fuel, __half* velX, __half* velY,
                                         __half* velZ, __half* colourR, __half* colourG, __half* colourB,
                                         float floorY, float restitution, float dt, float band, int32_t cleanup,
                                         int32_t reserved, float friction);

// The first `count` (0..3) colliders in order; a voxel inside one skips the
// rest. invDt is 1 / dt, or 0 when dt <= 1e-6 (the bodies then have no velocity).
__global__ void colliderCollisionTileKernel(const int32_t* activeList, const uint64_t* slotKeys, __half* density,
                                            __half* temperature, __half* fuel, __half* velX, __half* velY,
                                            __half* velZ, __half* colourR, __half* colourG, __half* colourB,
                                            NMB_Collider collider1, NMB_Collider collider2, NMB_Collider collider3,
                                            int32_t count, float dt, float invDt, float band, int32_t cleanup,
                                            int32_t reserved, float friction);
