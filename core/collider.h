// NMB_Collider: one solid body of the frame as scene capture records it.
//
// Three of them travel in the FrameRecord, are copied unchanged into SimParams
// and are passed by value to the collision, wall and transport kernels (also
// embedded in NmbAdvectSurfaces), so the layout below is shared with device
// code and must not change.
#pragma once

#include <cstddef>
#include <cstdint>

// Collider kinds.
enum NmbColliderKind : int32_t {
  kColliderSphere = 0,
  kColliderBox = 1,
  kColliderPlane = 2,
  kColliderLayer = 3,  // a box shaped inside by a 2D signed-distance grid
  kColliderCylinder = 4,
  kColliderCone = 5,
  kColliderTorus = 6,
};

struct NMB_Collider {
  int32_t kind;          // NmbColliderKind
  float centre[3];       // world voxels
  float half[3];         // half sizes along the three axes, voxels
  float axisX[3];        // unit axes in voxel space
  float axisY[3];
  float axisZ[3];
  float bounce;          // "Bounce"
  float shapeRatio;      // cone: signed top/bottom ratio; torus: pipe / (ring + pipe); else 0
  // Layer kind only: device address of a row-major width x height float grid of
  // signed distances in grid cells (negative inside); 0 otherwise.
  const float* distGrid;
  int32_t gridWidth;
  int32_t gridHeight;
  // Pose one host time step earlier; all zero when unknown. A previous x axis
  // with squared length below 0.25 reads as "no previous pose".
  float prevCentre[3];
  float prevAxisX[3];
  float prevAxisY[3];
  float prevAxisZ[3];
};

static_assert(sizeof(NMB_Collider) == 136, "NMB_Collider is shared with the kernels: 136 bytes");
static_assert(alignof(NMB_Collider) == 8);
static_assert(offsetof(NMB_Collider, kind) == 0);
static_assert(offsetof(NMB_Collider, centre) == 4);
static_assert(offsetof(NMB_Collider, half) == 16);
static_assert(offsetof(NMB_Collider, axisX) == 28);
static_assert(offsetof(NMB_Collider, axisZ) == 52);
static_assert(offsetof(NMB_Collider, bounce) == 64);
static_assert(offsetof(NMB_Collider, shapeRatio) == 68);
static_assert(offsetof(NMB_Collider, distGrid) == 72);
static_assert(offsetof(NMB_Collider, gridWidth) == 80);
static_assert(offsetof(NMB_Collider, gridHeight) == 84);
static_assert(offsetof(NMB_Collider, prevCentre) == 88);
static_assert(offsetof(NMB_Collider, prevAxisX) == 100);
static_assert(offsetof(NMB_Collider, prevAxisZ) == 124);

