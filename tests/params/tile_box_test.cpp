// Boxes of tiles: the tiles holding a range of voxel positions, and when such
// a box marks nothing.
#include <gtest/gtest.h>

#include <limits>

#include "core/tile_box.h"

namespace {

void expectBox(const TileBox& box, const int32_t first[3], const int32_t count[3], const char* name) {
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(box.first[a], first[a]) << name << ", axis " << a;
    EXPECT_EQ(box.count[a], count[a]) << name << ", axis " << a;
  }
}

}  // namespace

TEST(TileBox, TilesHoldingTheVoxelBounds) {
  struct Case {
    const char* name;
    float lo[3], hi[3];
    int32_t first[3], count[3];
  };
  // Floor of the position, then floor division by 32: voxel -0.5 lies in tile -1.
  const Case cases[] = {
      {"every axis its own range", {-33.5f, 40.2f, 64.0f}, {-0.5f, 100.9f, 64.9f}, {-2, 1, 2}, {2, 3, 1}},
      {"bounds on tile edges", {32.0f, -64.0f, 95.99f}, {63.99f, -33.0f, 96.0f}, {1, -2, 2}, {1, 1, 2}},
      {"high end below the low end", {70.0f, 3.0f, -5.0f}, {10.0f, 200.0f, 40.0f}, {2, 0, -1}, {-1, 7, 3}},
  };
  for (const Case& c : cases) expectBox(tileBoxOfVoxels(c.lo, c.hi), c.first, c.count, c.name);

  // A bound that is not a number or lies far outside the grid marks nothing.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const float bad : {nan, 2.0e9f, -2.0e9f}) {
    for (int a = 0; a < 3; ++a) {
      float lo[3] = {-33.5f, 40.2f, 64.0f}, hi[3] = {-0.5f, 100.9f, 64.9f};
      (a % 2 ? lo : hi)[a] = bad;
      EXPECT_TRUE(tileBoxEmpty(tileBoxOfVoxels(lo, hi))) << bad << ", axis " << a;
    }
  }
}

TEST(TileBox, EmptyWhenACountIsNotPositiveOrTheBoxIsTooLarge) {
  struct Case {
    TileBox box;
    bool empty;
  };
  const Case cases[] = {
      {{{-3, 5, 2}, {4, 6, 7}}, false},
      {{{-3, 5, 2}, {0, 6, 7}}, true},
      {{{-3, 5, 2}, {4, -1, 7}}, true},
      {{{-3, 5, 2}, {4, 6, 0}}, true},
      {{{0, 0, 0}, {64, 128, 128}}, false},  // 1,048,576 tiles: the largest box
      {{{0, 0, 0}, {128, 65, 128}}, true},   // one row more
      {{{0, 0, 0}, {1048577, 1, 1}}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tileBoxEmpty(c.box), c.empty)
        << c.box.count[0] << " x " << c.box.count[1] << " x " << c.box.count[2];
  EXPECT_TRUE(tileBoxEmpty(emptyTileBox()));
}
