// What the render effect knows per layer between frames: CombineSource (one
// Combine or stacked source) and LayerSourceInfo (the layer's file, its
// cutter frame, sequence extent and Combine list), kept in one process-wide
// map guarded by g_sourceInfoMutex. No frame's resolution is kept here: each
// frame is placed by its own file's (meta_resolution_cache.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "render_effect/frame/render_sequence_data.h"
#include "render_effect/frame/source_look.h"

struct CombineSource {
  std::string path;
  int32_t isSequence = 0;
  int32_t firstFrame = 0;
  int32_t resolution = 0;  // base resolution in voxels given with the source; 0 = each frame file's own
  uint32_t transformLayerId = 0;  // layer whose transform places the source, 0 = none
  int32_t frameOffset = 0;
  int32_t timeOverride = 0;
  int32_t overrideFrame = 0;
  float densityScale = 1.0f;
  float temperatureScale = 1.0f;
  int32_t wordA = 0;
  float tint[3] = {1.0f, 1.0f, 1.0f};
  int32_t wordB = 0;
  float fireTint[3] = {1.0f, 1.0f, 1.0f};
  int32_t stacked = 0;  // read from another instance on the layer; look valid
  SourceLook look{};
};

// The CombineSource of a stored Combine entry: its path (to its last byte),
// isSequence, firstFrame, reserved word as resolution and Null layer id as
// transformLayerId.
CombineSource combineSourceFromEntry(const CombineEntry& entry);

struct LayerSourceInfo {
  std::string path;  // chosen volume file, empty = none
  int32_t isSequence = 0;
  int32_t firstFrame = 0;
  float cutterScale = 0.0f;    // voxels per unit of the cutter box; <= 0 none
  float cutterOrigin[3] = {0.0f, 0.0f, 0.0f};
  int32_t extentValid = 0;
  double extent[7] = {};  // minimum x, y, z, maximum x, y, z (world), voxel size
  std::string extentPath;
  std::vector<CombineSource> combineSources;
  uint8_t combineListBuilt = 0;
};

// Guards g_layerSourceInfo and every record in it (and the render's record
// of its last failed load). Readers copy what they need before releasing it;
// no other lock of the effect is taken while it is held.
extern std::mutex g_sourceInfoMutex;
// Layer id -> what is known of its file; a record is made on first use.
extern std::unordered_map<uint32_t, LayerSourceInfo> g_layerSourceInfo;
