/*
 * Converts voxel bounds to an inclusive range of 32-voxel tiles per axis, and treats a range with
 * no tiles or too many as empty.
 */
#include "core/tile_box.h"

#include "core/tuning.h"

#include <algorithm>
#include <climits>
#include <cmath>

TileBox emptyTileBox() { return TileBox{{0, 0, 0}, {0, 0, 0}}; }

bool tileBoxEmpty(const TileBox& box) {
  int64_t total = 1;
  for (int a = 0; a < 3; ++a) {
    if (box.count[a] <= 0) return true;
    total *= box.count[a];
    // Checked after each axis so the next int32 count cannot overflow the 64-bit product.
    if (total > tuning::emitterBoxMaxTiles) return true;
  }
  return false;
}

TileBox tileBoxOfVoxels(const float lo[3], const float hi[3]) {
  // Far beyond the tile coordinate range (or not a number): nothing to mark.
  constexpr double kLimit = 1.0e9;
  TileBox box = emptyTileBox();
  for (int a = 0; a < 3; ++a) {
    const double l = lo[a], h = hi[a];
    // The negated comparisons also reject NaN, which fails both.
    if (!(std::fabs(l) < kLimit) || !(std::fabs(h) < kLimit)) return emptyTileBox();
    const int64_t first = static_cast<int64_t>(std::floor(std::floor(l) / 32.0));
    const int64_t last = static_cast<int64_t>(std::floor(std::floor(h) / 32.0));
    box.first[a] = static_cast<int32_t>(first);
    // Voxels -1 to 32 span tiles -1 to 1, a count of 3; a last tile below the first gives 0 or -1,
    // which tileBoxEmpty reports as empty.
    box.count[a] = static_cast<int32_t>(std::clamp<int64_t>(last - first + 1, -1, INT32_MAX));
  }
  return box;
}

