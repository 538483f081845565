// Loading one frame of a volume sequence into an NvdbState: read the file,
// pick the grids by name, check and measure the volume, find the tiles, size
// the GPU arrays, fill host staging tiles on the loader threads, upload on
// the state's stream and build the device tile hash there. A state that
// already holds the requested frame with the same settings is left alone.
// No NaN, infinity or value beyond the half range reaches a tile: such values
// are replaced (NaN by 0, the others clamped to +/-65,504) and the load warns
// with each grid's name and count instead of refusing the frame (the reasons
// are beside stageableValue in tile_writers.h).
#pragma once

#include "render_effect/loading/nvdb_state.h"

#include <cstdint>

// Largest side of the density's active box, in voxels, and largest voxel count.
constexpr int64_t kMaxLoadExtent = 16384;
constexpr int64_t kMaxLoadVoxels = int64_t{1} << 33;
// Output voxels must keep their tile coordinates inside the 21-bit key range.
constexpr int64_t kMaxLoadVoxelCoord = (int64_t{1} << 25) - 1;
constexpr int32_t kMaxNvdbTileCapacity = 67108864;

// Tile slots for n active tiles: n + n/4 + 8, at least 64; a power of two up
// to 1,024, else a multiple of 1,024; at most 67,108,864.
int32_t nvdbTileCapacity(int32_t activeTiles);
// Hash entries for n tiles: the smallest power of two >= clamp(5n + 8, 64, 67,108,864).
int32_t nvdbHashCapacity(int32_t activeTiles);

// Loads the frame file at path into state (the caller sets wantVelocity,
// upresRequested and reductionRequested first). message receives one line:
// the reason of a failure or the summary of a load; nothing on reuse. True
// when the state now holds the frame. A file read whole whose grids hold
// no active voxel (an empty box, or no tile with a voxel to draw) is not
// loaded either, with its reason in message; emptyVolume (when given) is
// then set, so that a caller can show it as an empty frame rather than a
// file that could not be read. A file without grids (a file of no bytes
// reads so) is not an empty volume. It is cleared on every other outcome.
bool loadNvdbFrame(NvdbState* state, const char* path, char* message, int32_t messageLength,
                   bool* emptyVolume = nullptr);
