// SimEntry: one simulation of one effect instance, with everything the frame
// path keeps between frames. This declaration holds the members the simulation
// core reads and writes when it steps a frame and the scene capture's caches
// (occlusion mattes, collider distance fields) and the frame's point lists,
// in the entry's member order; the renderer's velocity frame is added by its
// owner.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_effect/record/collider_sdf_cache.h"
#include "sim_effect/record/occlusion_matte_cache.h"
#include "core/stacked_emitter.h"
#include "sources/point_records.h"

struct SimSolver;

// A four-byte settings word: a record of mixed integer and float fields.
union SettingWord {
  int32_t i;
  float f;
};

// Point-emission settings of one stacked instance: 251 words numbered from 1,
// raw control values (percentages not yet divided by 100).
struct PointEmitterSettings {
  static constexpr int kWords = 251;
  SettingWord words[kWords];

  PointEmitterSettings();
  SettingWord& field(int number) { return words[number - 1]; }
  const SettingWord& field(int number) const { return words[number - 1]; }
};

// Per-emitter point burst and shape record of the frame assembly: 35 words.
struct PointShapeSettings {
  static constexpr int kWords = 35;
  SettingWord words[kWords];

  SettingWord& field(int number) { return words[number - 1]; }
  const SettingWord& field(int number) const { return words[number - 1]; }
};

// Fills a PointShapeSettings with its defaults (burst angles 90 and 360
// degrees, 250 trails, noise 0.1 and 0.5, flash 2).
void initPointShapeSettings(PointShapeSettings& s);

// The emitter layer's pixel planes captured for the requested frame.
struct CaptureList {
  int32_t frame = -1;
  float frameSeconds = 0.0f;
  std::vector<float> alpha, red, green, blue;
  int32_t width = 0;
  int32_t height = 0;
  bool hasPixels = false;
  bool hasColour = false;
};

// The thirteen-word operations record of a stacked emitter.
struct StackedEmitterSlot {
  float slotFixedA = 0.0f;
  int32_t velocityPull = 0;
  float pullStrength = 10.0f;
  float spin = 0.0f;
  int32_t densityOperation = 0;
  int32_t temperatureOperation = 0;
  int32_t flameOperation = 0;
  int32_t fuelOperation = 1;
  float fuelFixedA = 0.0f;
  float directionBlend = 0.0f;
  int32_t surfaceOnly = 0;
  float shellThickness = 4.0f;
  float slotFixedB = 0.0f;
};
static_assert(sizeof(StackedEmitterSlot) == 13 * 4);

// Pixel planes of a stacked layer emitter.
struct StackedPixels {
  std::vector<float> alpha, red, green, blue;
};

// Curve of a stacked curve emitter.
struct StackedCurveBlock {
  int32_t nodeCount = 0;
  int32_t closed = 0;
  int32_t hasPrevious = 0;
  float width = 0.0f;
  float thickness = 0.0f;
  int32_t surfaceOnly = 0;
  float windowStart = 0.0f, windowEnd = 0.0f, windowOffset = 0.0f, windowFeather = 0.0f;
  float swirlSpeed = 0.0f, swirlRadius = 0.0f;
  float flowSpeed = 0.0f, flowWidth = 0.0f;
  float hold = 0.0f, reach = 0.0f;
  std::vector<float> nodes;          // 3 floats per node
  std::vector<float> previousNodes;
};

// Pose memory of a stacked emitter, rewritten by the driver every frame
// (seventeen four-byte words).
struct StackedMotionState {
  int32_t lastFrame = 0;
  int32_t stackIndex = 0;
  float position[3] = {};
  float axisX[3] = {};
  float axisY[3] = {};
  float axisZ[3] = {};
  float sizes[3] = {};
};
static_assert(sizeof(StackedMotionState) == 17 * 4);

inline constexpr int32_t kNoPoseFrame = -1000;

// The 12 pose floats of the emitter image at the last stepped frame:
// centre, half axis x, half axis y, normal.
struct EmitterImagePose {
  int32_t frame = kNoPoseFrame;
  float pose[12] = {};
};

// The emitter layer's origin, axes and sizes at the last stepped frame.
struct EmitterLayerPose {
  int32_t frame = kNoPoseFrame;
  float origin[3] = {0.0f, 0.0f, 0.0f};
  float axisX[3] = {1.0f, 0.0f, 0.0f};
  float axisY[3] = {0.0f, 1.0f, 0.0f};
  float axisZ[3] = {0.0f, 0.0f, 1.0f};
  float sizes[3] = {1.0f, 1.0f, 1.0f};
};

// Why the last step failed.
enum SimFaultKind : int32_t {
  kSimFaultNone = 0,
  kSimFaultRanAway = 1,     // NaN or Inf values
  kSimFaultGpuError = 2,
  kSimFaultOutOfVram = 3,
};

struct SimEntry {
  uint32_t id = 0;
  uint64_t seed = 0;
  int32_t ownerKey = 0;
  SimSolver* solver = nullptr;   // owned
  CaptureList captureList;
  bool colourChannels = false;
  int32_t voxelScale = 0;
  bool faultLatched = false;
  int32_t failedFrame = -1;
  int64_t lastShownMs = 0;
  int64_t meanStepMs = 0;
  int32_t faultKind = kSimFaultNone;
  std::string lastEditName;
  // Why the solver could not be created, in the user's words; empty while
  // the entry has one (or has not asked for one yet).
  std::string solverProblem;
  EmitterImagePose previousEmitterImagePose;
  EmitterLayerPose previousEmitterLayerFrame;
  uint32_t emitterLayerHash = 0;
  uint32_t floorNullHash = 0;
  uint32_t colliderLayersHash = 0;
  uint64_t colliderSdfKeysHash = 0;
  int32_t stackedCount = 0;
  std::array<StackedEmitter, kMaxStackedEmitters> stackedEmitters{};
  std::array<StackedEmitterSlot, kMaxStackedEmitters> stackedSlots{};
  uint32_t stackedHash = 0;
  std::array<StackedPixels, kMaxStackedEmitters> stackedPixels;
  std::array<StackedCurveBlock, kMaxStackedEmitters> stackedCurves;
  std::array<StackedMotionState, kMaxStackedEmitters> stackedMotionState{};
  OcclusionMatteCache occlusionMattes;
  ColliderSdfCache colliderSdfs;
  // The frame's spawned points (refilled by the frame assembly every frame,
  // storage kept) and the scratch list one emitter spawns into.
  std::vector<NmbSimPoint> framePoints;
  std::vector<NmbSimPoint> spawnScratch;
  std::array<PointEmitterSettings, kMaxStackedEmitters> pointSettings;
  int32_t pointsOnlyGuide = 0;
};

// ---------------------------------------------------------------------------

inline PointEmitterSettings::PointEmitterSettings() {
  for (SettingWord& w : words) w.i = 0;
  auto f = [this](int n, float v) { field(n).f = v; };
  auto i = [this](int n, int32_t v) { field(n).i = v; };
  const float rates[] = {30000.0f, 1.0f, 25.0f, 0.5f, 50.0f, 80.0f, 20.0f, 0.5f};
  for (int n = 2; n <= 9; ++n) f(n, rates[n - 2]);
  f(12, 100.0f);
  for (int n = 14; n <= 173; ++n) f(n, 1.0f);
  f(178, 90.0f);
  f(180, 360.0f);
  f(182, 1.0f);
  f(183, 50.0f);
  f(184, 250.0f);
  f(186, 100.0f);
  f(188, 1.0f);
  f(189, 0.1f);
  f(191, 0.5f);
  i(192, 1);
  f(193, 1.0f);
  f(194, 0.25f);
  f(195, 0.5f);
  f(197, 100.0f);
  f(199, 0.15f);
  f(200, 1.0f);
  f(202, 0.5f);
  i(203, 1);
  i(204, 1);
  i(205, 1);
  f(206, 30.0f);
  f(207, 20.0f);
  f(209, 25.0f);
  i(211, 1);
  i(212, 1);
  f(213, 4.0f);
  f(214, 1.0f);
  f(217, 100.0f);
}

inline void initPointShapeSettings(PointShapeSettings& s) {
  for (SettingWord& w : s.words) w.i = 0;
  const struct {
    int n;
    float v;
  } floats[] = {{4, 90.0f},  {6, 360.0f}, {8, 1.0f},   {9, 50.0f},  {10, 250.0f}, {11, 100.0f}, {12, 0.5f},
                {15, 1.0f},  {16, 0.1f},  {18, 0.5f},  {21, 90.0f}, {23, 360.0f}, {24, 0.5f},   {25, 2.0f},
                {26, 250.0f}, {27, 1.0f}, {28, 0.25f}, {29, 0.5f},  {32, 0.15f},  {33, 1.0f},   {35, 0.5f}};
  for (const auto& d : floats) s.field(d.n).f = d.v;
  s.field(20).i = 1;
}
