// Box of tiles: the range of tiles an emitter or a swept shape may touch,
// as the first tile coordinate and the tile count per axis.
#pragma once

#include <cstdint>

struct TileBox {
  int32_t first[3];
  int32_t count[3];
};

// Empty when a count is 0 or less or the box holds more than 1,048,576 tiles
// (such a box marks nothing).
bool tileBoxEmpty(const TileBox& box);
// The tiles holding voxel positions lo .. hi (floor of position / 32 per
// axis); empty when a bound is not a number or lies far outside the grid.
TileBox tileBoxOfVoxels(const float lo[3], const float hi[3]);
TileBox emptyTileBox();
