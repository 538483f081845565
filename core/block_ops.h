// Block operations of the combined force kernel: entry 0 acts as the
// disturbance, entry 1 as the shredding. The table is rebuilt every frame and
// uploaded to the device global g_blockOps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nmb_cuda.h"

struct SimParams;

inline constexpr int kBlockOpEntries = 2;

struct BlockOpEntry {
  int32_t enabled;      // an entry with 0 is all zero
  int32_t rotate;       // 1: rotates the force ("ROTATE"), 0: adds to it ("ADD")
  float blockVox;       // size of the largest block, voxels
  float lac;            // lacunarity between layers
  float rough;          // roughness between layers
  int32_t octaves;      // number of layers
  int32_t pulse;        // floor(turbTime / 0.2)
  float gain;           // normalisation gain of the octave sum (1 when rotating)
  int32_t threshField;  // field that gates the operation
  float threshLo;
  float threshHi;
  int32_t ctrlField;    // control field, -1 none
  float ctrlLo;
  float ctrlHi;
  int32_t salt;
};
static_assert(sizeof(BlockOpEntry) == 60, "every BlockOpEntry field is 4 bytes wide");
static_assert(offsetof(BlockOpEntry, blockVox) == 8);
static_assert(offsetof(BlockOpEntry, gain) == 28);
static_assert(offsetof(BlockOpEntry, ctrlField) == 44);
static_assert(offsetof(BlockOpEntry, salt) == 56);

extern __device__ BlockOpEntry g_blockOps[kBlockOpEntries];

// What the table builder needs of the simulation and the frame.
struct BlockOpContext {
  int32_t resolution;
  float turbTime;
};

// Arguments of one entry.
struct BlockOpRequest {
  int32_t index;
  bool enabled;
  std::string name;
  bool rotate;
  float sizeFactor;
  int32_t maxLayers;
  int32_t threshField;
  float threshLo;
  float threshHi;
  int32_t ctrlField;
  float ctrlLo;
  float ctrlHi;
};

// The request of entry `index` (0 disturbance, 1 shredding) for a frame.
BlockOpRequest frameBlockOpRequest(const SimParams& params, int32_t index);

// The entry for a request. `keepOwnBlockSize` is the presence of the
// "<name>_BLOCKVOX" environment variable: without it the block size is raised
// to at least one voxel.
BlockOpEntry makeBlockOpEntry(const BlockOpContext& ctx, const BlockOpRequest& req, bool keepOwnBlockSize);

// Whether "<name>_BLOCKVOX" is set in the environment (its value is not read).
bool blockOpKeepsOwnSize(const std::string& name);

// The "[block-op ...]" line of an entry, newline included.
std::string formatBlockOpLine(const std::string& name, const BlockOpEntry& e);

// Prints the line of entry `index` on standard output the first time that
// index is announced in the process while the debug log is on (a developer's
// line, not the user's); returns whether it printed.
bool announceBlockOpOnce(int32_t index, const std::string& name, const BlockOpEntry& e);

// Builds entry `req.index` and uploads it as that entry of g_blockOps with a
// blocking copy to the symbol. Returns false for an index outside the table or
// a failed copy.
bool buildBlockOpTable(const BlockOpContext& ctx, const BlockOpRequest& req);

// Builds and uploads both entries of a frame.
bool buildFrameBlockOps(const BlockOpContext& ctx, const SimParams& params);
