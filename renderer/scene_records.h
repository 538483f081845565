// Scene records the renderer receives with a frame: the comp camera, the comp
// lights, the cutters, the occluder cards and the velocity frames of the detail
// back-trace. All are device-layout records (structures of arrays where
// there are several of a kind) copied or uploaded unchanged.
#pragma once

#include <cstdint>

inline constexpr int32_t kMaxSceneLights = 10;
inline constexpr int32_t kMaxCutters = 12;
inline constexpr int32_t kRenderCards = 4;

enum SceneLightKind : int32_t { kLightDirectional = 0, kLightSpot = 1, kLightPoint = 2, kLightAmbient = 3 };

// Up to ten comp lights; element i of every array belongs to light i.
struct NMB_LightsGpu {
  int32_t count;                          // 0..10
  int32_t kind[kMaxSceneLights];          // SceneLightKind
  float posX[kMaxSceneLights];            // voxels
  float posY[kMaxSceneLights];
  float posZ[kMaxSceneLights];
  float dirX[kMaxSceneLights];            // unit vector, the way the light shines
  float dirY[kMaxSceneLights];
  float dirZ[kMaxSceneLights];
  float colR[kMaxSceneLights];            // intensity included
  float colG[kMaxSceneLights];
  float colB[kMaxSceneLights];
  float spotCosHalfAngle[kMaxSceneLights];
  float spotFeather[kMaxSceneLights];
  int32_t falloffKind[kMaxSceneLights];   // 0 none, 1 linear, 2 inverse square
  float falloffStart[kMaxSceneLights];    // voxels
  float falloffLength[kMaxSceneLights];   // voxels
  int32_t ownLight[kMaxSceneLights];      // 1: the effect's own light, whose shadow is baked
  int32_t castsShadows[kMaxSceneLights];
  float shadowStrength[kMaxSceneLights];  // 1 full shadow, 0 none
};
static_assert(sizeof(NMB_LightsGpu) == 724);

// Up to twelve cutters that cut the volume away (or keep only their inside).
struct NMB_CuttersGpu {
  int32_t count;                    // 0..12
  int32_t shape[kMaxCutters];       // 1 box, 2 plane, 4 cylinder, other ellipsoid
  int32_t invert[kMaxCutters];      // 1 keeps only the inside
  float softness[kMaxCutters];      // voxels
  float centreX[kMaxCutters];       // voxels
  float centreY[kMaxCutters];
  float centreZ[kMaxCutters];
  float rotation[3][3][kMaxCutters];  // world to cutter, rows then x, y, z
  float halfSizeX[kMaxCutters];
  float halfSizeY[kMaxCutters];
  float halfSizeZ[kMaxCutters];
};
static_assert(sizeof(NMB_CuttersGpu) == 868);

// One occluder card of the comp, in voxel units of the volume.
struct NMB_CardGpu {
  int32_t on;
  float occluderOpacity;
  float shadowOpacity;
  float shadowSoftness;  // host only: slope of the card cone
  float centre[3];
  float halfU[3];        // half width along the card's width
  float halfV[3];        // half height along the card's height
  float normal[3];
  uint64_t matte;        // device pointer of the float coverage matte, 0 = none
  int32_t matteWidth;
  int32_t matteHeight;
};
static_assert(sizeof(NMB_CardGpu) == 80);

// The velocity channels and tile hash of one frame of the detail back-trace.
struct NMB_VelFrameGpu {
  const void* velocityX;  // half channels in the stored tile layout
  const void* velocityY;
  const void* velocityZ;
  const uint64_t* hashKeys;
  const int32_t* hashSlots;
  int32_t hashMask;
  int32_t unused;
};
static_assert(sizeof(NMB_VelFrameGpu) == 48);

// The comp camera as the effect layer sees it (block 20 of the simulation
// effect's frame record; the render effect fills one from its own layer).
struct CapturedCamera {
  int32_t valid;
  float position[3];       // voxels
  float rotation[3][3];    // rows 0..2 of the camera matrix, comp orientation
  float imagePlaneDistance;
  float compWidth;
  float compHeight;
};
static_assert(sizeof(CapturedCamera) == 64);
