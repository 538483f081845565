// Layer collider distance fields: the distance transform of a disc, the
// pixel form's grid sizes and its render through the host (downsample,
// aspect, transparent layers, the content key sparing transform and upload,
// a failed allocation retried), and the shape form's grid and key.
#include "effect_host.h"

#include <gtest/gtest.h>

#include <nmb/testing.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/gpu_memory.h"
#include "nmb_cuda.h"
#include "sim_effect/record/collider_sdf_cache.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/layer_collider_sdf.h"
#include "effect_kit/shapes/shape_layer.h"
#include "sources/layer_sdf.h"

namespace {

// A comp with a solid (id 2) of the given size and colour as "Collider 1 Null".
struct SolidScene {
  SolidScene(int width, int height, double alpha)
      : host(effectComp({{"Collider 1 Null", 2}}, 640, 360,
                        nlohmann::json::array({{{"id", 2},
                                                {"name", "Wall"},
                                                {"type", "solid"},
                                                {"width", width},
                                                {"height", height},
                                                {"color", {1, 1, 1, alpha}}}}))),
        in(host.inData()) {
    layer = layerOfLayerParam(&in, 342, 0, nullptr);
  }
  bool render(ColliderSdfCache& cache, double aspect, int32_t slot = 0) {
    cache.slots[size_t(slot)].effectTime = -1;  // as every pre-render does
    return renderLayerFrame(&in, &cache, slot, layer, 0, aspect);
  }
  size_t renders() const { return host.host->itemRenders.size(); }

  EffectHost host;
  PF_InData in;
  AEGP_LayerH layer = nullptr;
};

std::vector<float> readGrid(const ColliderSdfSlot& s) {
  std::vector<float> out(size_t(s.width) * size_t(s.height));
  cudaMemcpy(out.data(), s.grid.data, out.size() * sizeof(float), cudaMemcpyDeviceToHost);
  return out;
}

void fillGrid(ColliderSdfSlot& s, float value) {
  const std::vector<float> marker(size_t(s.width) * size_t(s.height), value);
  cudaMemcpy(s.grid.data, marker.data(), marker.size() * sizeof(float), cudaMemcpyHostToDevice);
}

struct CacheGuard {
  ColliderSdfCache cache;
  ~CacheGuard() { freeColliderSdfCache(cache); }
};

}  // namespace

TEST(LayerColliderSdf, DiscDistanceIsSignedAndSymmetric) {
  constexpr int n = 64;
  constexpr double c = 31.5, radius = 20.0;
  std::vector<float> disc(n * n), d(n * n, 123.0f);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) disc[size_t(y * n + x)] = std::hypot(x - c, y - c) < radius ? 1.0f : 0.0f;
  ASSERT_TRUE(computeLayerSdf2D(disc.data(), n, n, d.data()));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double r = std::hypot(x - c, y - c);
      const float v = d[size_t(y * n + x)];
      ASSERT_NEAR(v, r - radius, 1.5) << x << ", " << y;
      if (r < radius - 1.5) ASSERT_LT(v, 0.0f) << x << ", " << y;
      if (r > radius + 1.5) ASSERT_GT(v, 0.0f) << x << ", " << y;
      ASSERT_NEAR(v, d[size_t(y * n + (n - 1 - x))], 1e-4f) << "mirrored in x at " << x << ", " << y;
      ASSERT_NEAR(v, d[size_t(x * n + y)], 1e-4f) << "mirrored across the diagonal at " << x << ", " << y;
    }
  EXPECT_FALSE(computeLayerSdf2D(disc.data(), 0, n, d.data()));
  EXPECT_FALSE(computeLayerSdf2D(nullptr, n, n, d.data()));
}

TEST(LayerColliderSdf, PixelGridSizes) {
  struct Case {
    const char* name;
    int32_t w, h;
    double aspect;
    int32_t columns, rows;
  };
  const Case cases[] = {
      {"square cells as rendered", 1000, 500, 1.0, 1000, 500},
      {"three times wider, capped at 2048", 1000, 500, 3.0, 2048, 341},
      {"half as wide: more rows", 1000, 500, 0.5, 1000, 1000},
      {"an aspect of 0 counts as 1", 1000, 500, 0.0, 1000, 500},
      {"a NaN aspect counts as 1", 1000, 500, std::nan(""), 1000, 500},
      {"squashed almost flat: capped, never overflowing", 16384, 16384, 1.0000001e-6, 1, 2048},
      {"squashed to one row", 1000, 500, 1e7, 2048, 1},
      {"one pixel", 1, 1, 1.0, 1, 1},
  };
  for (const Case& c : cases) {
    int32_t columns = -1, rows = -1;
    layerSdfGridSize(c.w, c.h, c.aspect, columns, rows);
    EXPECT_EQ(columns, c.columns) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  EXPECT_EQ(layerSdfDownsample(4000, 2000), 4);
  EXPECT_EQ(layerSdfDownsample(1024, 10), 1);
  EXPECT_EQ(layerSdfDownsample(1025, 10), 2);
  EXPECT_EQ(layerAspectKey(1.0), 1024);
  EXPECT_EQ(layerAspectKey(-0.00048828125), -1) << "halves away from zero";
}

TEST(LayerColliderSdf, BilinearResamplingOnPixelCentres) {
  const std::vector<float> ramp = {0.0f, 1.0f, 2.0f, 3.0f};
  std::vector<float> out;
  resampleBilinear(ramp, 4, 1, 8, 1, out);
  const float want[8] = {0.0f, 0.25f, 0.75f, 1.25f, 1.75f, 2.25f, 2.75f, 3.0f};
  ASSERT_EQ(out.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[size_t(i)], want[i], 1e-6f) << i;
  resampleBilinear(ramp, 4, 1, 2, 1, out);
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);
  EXPECT_NEAR(out[1], 2.5f, 1e-6f);
}

// Both axes resample on their own: a 2 x 3 image, every pixel different and
// no row or column a multiple of another, to 4 columns and 2 rows. Expected
// values worked out from pixel centres (source position (i + 0.5) n / count
// - 0.5, held at the edge pixels), first along y, then along x.
TEST(LayerColliderSdf, BilinearResamplingAlongBothAxes) {
  const std::vector<float> image = {1.0f, 3.0f, 10.0f, 30.0f, 50.0f, 90.0f};  // rows of 2
  std::vector<float> out;
  resampleBilinear(image, 2, 3, 4, 2, out);
  // y 0.25 (rows 0 and 1): 3.25, 9.75; y 1.75 (rows 1 and 2): 40, 75.
  const float want[8] = {3.25f, 4.875f, 8.125f, 9.75f, 40.0f, 48.75f, 66.25f, 75.0f};
  ASSERT_EQ(out.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[size_t(i)], want[i], 1e-5f) << i;
  // A tall image keeps its columns: 1 x 3 to 1 x 6.
  resampleBilinear({2.0f, 4.0f, 12.0f}, 1, 3, 1, 6, out);
  const float tall[6] = {2.0f, 2.5f, 3.5f, 6.0f, 10.0f, 12.0f};
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[size_t(i)], tall[i], 1e-5f) << "tall " << i;
  // An image with no pixels along either axis, or too few values, leaves zeros.
  for (const auto& [w, h] : {std::pair{0, 3}, std::pair{2, 0}, std::pair{3, 3}}) {
    resampleBilinear(image, w, h, 2, 2, out);
    ASSERT_EQ(out.size(), 4u);
    for (float v : out) EXPECT_EQ(v, 0.0f) << w << " x " << h;
  }
}

// The downsampling of an item and its grid follow the longer side, whichever
// it is, and a tall grid is capped like a wide one.
TEST(LayerColliderSdf, TallItemsFollowTheirHeight) {
  EXPECT_EQ(layerSdfDownsample(10, 1025), 2);
  EXPECT_EQ(layerSdfDownsample(2000, 4000), 4);
  EXPECT_EQ(layerSdfDownsample(1024, 1024), 1);
  EXPECT_EQ(layerSdfDownsample(0, 0), 1);
  struct Case {
    const char* name;
    int32_t w, h;
    double aspect;
    int32_t columns, rows;
  };
  const Case cases[] = {
      {"tall, capped at 2048 rows", 500, 3000, 1.0, 341, 2048},
      {"tall and narrowed: more rows, capped", 500, 1000, 0.25, 256, 2048},
      {"tall and widened", 300, 700, 2.0, 600, 700},
  };
  for (const Case& c : cases) {
    int32_t columns = -1, rows = -1;
    layerSdfGridSize(c.w, c.h, c.aspect, columns, rows);
    EXPECT_EQ(columns, c.columns) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

TEST(LayerColliderSdf, FootageRendersDownsampledIntoAGrid) {
  SolidScene scene(4000, 2000, 1.0);
  CacheGuard g;
  ASSERT_TRUE(scene.render(g.cache, 1.0));
  ASSERT_EQ(scene.renders(), 1u);
  EXPECT_EQ(scene.host.host->itemRenders.back().dx, 4);
  EXPECT_EQ(scene.host.host->itemRenders.back().dy, 4);
  const ColliderSdfSlot& s = g.cache.slots[0];
  EXPECT_EQ(s.width, 1000);
  EXPECT_EQ(s.height, 500);
  ASSERT_NE(s.grid.data, nullptr);
  const std::vector<float> grid = readGrid(s);
  // Every cell of an opaque solid is inside, with no edge to measure from.
  EXPECT_TRUE(std::signbit(grid[size_t(250 * 1000 + 500)])) << "inside the opaque solid";
  EXPECT_NE(s.contentKey, 0u);
  EXPECT_EQ(s.effectTime, 0);

  struct Case {
    double aspect;
    int32_t columns, rows;
  };
  for (const Case& c : {Case{3.0, 2048, 341}, Case{0.5, 1000, 1000}}) {
    ASSERT_TRUE(scene.render(g.cache, c.aspect, 1)) << c.aspect;
    EXPECT_EQ(g.cache.slots[1].width, c.columns) << c.aspect;
    EXPECT_EQ(g.cache.slots[1].height, c.rows) << c.aspect;
    EXPECT_EQ(g.cache.slots[1].aspectKey, layerAspectKey(c.aspect));
  }
  EXPECT_FALSE(renderLayerFrame(&scene.in, &g.cache, 3, scene.layer, 0, 1.0)) << "no fourth slot";
  EXPECT_FALSE(renderLayerFrame(&scene.in, nullptr, 0, scene.layer, 0, 1.0));
  EXPECT_TRUE(scene.host.host->outstandingReferences().empty());
}

TEST(LayerColliderSdf, QuickCheckAndContentKeySpareWork) {
  SolidScene scene(400, 200, 1.0);
  CacheGuard g;
  ColliderSdfSlot& s = g.cache.slots[0];
  ASSERT_TRUE(scene.render(g.cache, 1.0));
  const uint64_t key = s.contentKey;
  fillGrid(s, 77.0f);  // any upload would overwrite it

  // Captured again at the same time without the pre-render's reset: no render.
  ASSERT_TRUE(renderLayerFrame(&scene.in, &g.cache, 0, scene.layer, 0, 1.0));
  EXPECT_EQ(scene.renders(), 1u);
  // A second pre-render renders again, but the unchanged pixels neither
  // transform nor upload.
  ASSERT_TRUE(scene.render(g.cache, 1.0));
  EXPECT_EQ(scene.renders(), 2u);
  EXPECT_EQ(s.contentKey, key);
  EXPECT_EQ(readGrid(s)[0], 77.0f);
  // Another aspect is other content: a new grid.
  ASSERT_TRUE(scene.render(g.cache, 2.0));
  EXPECT_NE(s.contentKey, key);
  EXPECT_EQ(s.width, 800);
  EXPECT_NE(readGrid(s)[0], 77.0f);
}

TEST(LayerColliderSdf, TransparentLayerClearsTheSlot) {
  CacheGuard g;
  {
    SolidScene opaque(200, 100, 1.0);
    ASSERT_TRUE(opaque.render(g.cache, 1.0));
  }
  SolidScene clear(200, 100, 0.0);
  EXPECT_FALSE(clear.render(g.cache, 1.0));
  EXPECT_EQ(g.cache.slots[0].width, 0);
  EXPECT_EQ(g.cache.slots[0].height, 0);
  EXPECT_TRUE(clear.host.host->outstandingReferences().empty()) << "the frame is checked back in";
}

// A grid allocation that fails leaves the slot without a grid and with no
// stored size, so the very next capture allocates again.
TEST(LayerColliderSdf, FailedAllocationIsRetriedAtTheNextCapture) {
  SolidScene scene(300, 200, 1.0);
  CacheGuard g;
  ColliderSdfSlot& s = g.cache.slots[0];
  ASSERT_TRUE(scene.render(g.cache, 1.0));
  // The transform takes five device buffers; the sixth allocation is the
  // slot's new array for the other size.
  nmb::testing::failNthAllocation(6);
  EXPECT_FALSE(scene.render(g.cache, 0.5));
  nmb::testing::failNthAllocation(0);
  EXPECT_EQ(s.grid.data, nullptr);
  EXPECT_EQ(s.width, 0);
  EXPECT_EQ(s.height, 0);
  ASSERT_TRUE(scene.render(g.cache, 0.5));
  EXPECT_EQ(s.width, 300);
  EXPECT_EQ(s.height, 400);
  EXPECT_NE(s.grid.data, nullptr);
}

TEST(LayerColliderSdf, ShapeFormGridAndKey) {
  auto box = [](double x0, double y0, double x1, double y1) {
    ShapeLayerPaths p;
    p.paths.push_back({{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, 0});
    p.fillRules = {1};
    p.minX = x0;
    p.minY = y0;
    p.maxX = x1;
    p.maxY = y1;
    return p;
  };
  const ShapeLayerPaths small = box(10, 20, 310, 120);
  ShapeSdfGrid grid = shapeSdfGridOf(small, 1.0);
  EXPECT_DOUBLE_EQ(grid.cell, 1.0);
  EXPECT_EQ(grid.columns, 302);
  EXPECT_EQ(grid.rows, 102);
  EXPECT_DOUBLE_EQ(grid.originX, 9.0);
  EXPECT_DOUBLE_EQ(grid.originY, 19.0);
  EXPECT_DOUBLE_EQ(grid.extentX, 302.0);

  grid = shapeSdfGridOf(box(0, 0, 5000, 100), 1.0);
  EXPECT_NEAR(grid.cell, 5000.0 / 1022.0, 1e-12);
  EXPECT_EQ(grid.columns, 1024);

  grid = shapeSdfGridOf(small, 2.0);
  EXPECT_DOUBLE_EQ(grid.cell, 0.5);
  EXPECT_DOUBLE_EQ(grid.cellHeight, 1.0);
  EXPECT_EQ(grid.columns, 602);
  EXPECT_EQ(grid.rows, 102);
  EXPECT_NE(shapeSdfContentKey(small, shapeSdfGridOf(small, 1.0), 1.0), shapeSdfContentKey(small, grid, 2.0));
  // Two aspects that give the same number of cells still key other content:
  // the distances are measured in cells of another shape.
  const ShapeLayerPaths wide = box(0, 0, 5000, 100);
  const ShapeSdfGrid square = shapeSdfGridOf(wide, 1.0), stretched = shapeSdfGridOf(wide, 1.01);
  ASSERT_EQ(square.columns, stretched.columns);
  ASSERT_EQ(square.rows, stretched.rows);
  EXPECT_NE(shapeSdfContentKey(wide, square, 1.0), shapeSdfContentKey(wide, stretched, 1.01));

  CacheGuard g;
  ColliderSdfSlot& s = g.cache.slots[2];
  s.effectTime = 5;
  s.layerId = 9;
  ASSERT_TRUE(buildShapeColliderSdf(small, 1.0, g.cache, 2, grid));
  EXPECT_EQ(s.effectTime, -1) << "no pixel-form shortcut from a shape grid";
  EXPECT_EQ(s.layerId, 0);
  ASSERT_EQ(s.width, 302);
  ASSERT_EQ(s.height, 102);
  std::vector<float> d = readGrid(s);
  EXPECT_LT(d[size_t(51 * 302 + 151)], -40.0f) << "inside the box";
  EXPECT_GT(d[0], 0.0f) << "the margin cell is outside";
  fillGrid(s, 77.0f);
  ASSERT_TRUE(buildShapeColliderSdf(small, 1.0, g.cache, 2, grid));
  EXPECT_EQ(readGrid(s)[0], 77.0f) << "unchanged paths: no transform, no upload";

  nmb::testing::failNthAllocation(6);
  EXPECT_FALSE(buildShapeColliderSdf(box(0, 0, 40, 40), 1.0, g.cache, 2, grid));
  nmb::testing::failNthAllocation(0);
  EXPECT_EQ(s.width, 0);
  EXPECT_TRUE(buildShapeColliderSdf(box(0, 0, 40, 40), 1.0, g.cache, 2, grid));
  EXPECT_EQ(s.width, 42);
}
