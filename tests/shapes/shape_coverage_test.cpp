// Coverage grids: the grid a shape layer gets (cell size, counts, centres,
// refusals), the scan conversion (exact along rows, four sub-rows down,
// per-fill rules, fills merged by maximum) and the change hash.
#include "shape_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "effect_kit/shapes/shape_coverage.h"

using namespace shapes;

namespace {

// Painted paths built by hand: each polygon with its fill index.
ShapeLayerPaths painted(std::vector<std::pair<Polyline, int32_t>> polygons, std::vector<uint8_t> rules) {
  ShapeLayerPaths p;
  for (auto& [points, fill] : polygons) p.paths.push_back({std::move(points), fill});
  p.fillRules = std::move(rules);
  return p;
}
Polyline box(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

struct LayerGrid {
  bool ok = false;
  ShapeCoverageGrid grid;
  ShapeLayerPaths paths;
  std::vector<std::string> leaks;
};
LayerGrid gridOf(const json& contents, bool withCoverage = true) {
  ShapeSession s(json::array({shapeLayer(5, contents)}));
  LayerGrid g;
  g.grid.columns = -7;  // untouched on false
  g.ok = rasteriseShapeLayer(s.basic(), s.pluginId(), s.layer(5), s.time(), g.grid, withCoverage);
  describeShapeLayer(s.basic(), s.pluginId(), s.layer(5), s.time(), g.paths);
  g.leaks = s.leaks();
  return g;
}
float at(const ShapeCoverageGrid& g, int c, int r) { return g.coverage[size_t(r) * size_t(g.columns) + size_t(c)]; }

double total(const std::vector<float>& coverage) {
  double sum = 0;
  for (float v : coverage) sum += v;
  return sum;
}

}  // namespace

TEST(ShapeCoverage, GridOfAPaintedRectangle) {
  // Bounds 23 .. 123 across and -37 .. 13 down: a corner away from the
  // origin, at a different place on each axis.
  const LayerGrid g = gridOf(json::array({rect(100, 50, 73, -12), fill()}));
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.grid.columns, 102);
  EXPECT_EQ(g.grid.rows, 52);
  EXPECT_FLOAT_EQ(g.grid.firstCentre[0], 22.5f);
  EXPECT_FLOAT_EQ(g.grid.firstCentre[1], -37.5f);
  EXPECT_FLOAT_EQ(g.grid.lastCentre[0], 123.5f);
  EXPECT_FLOAT_EQ(g.grid.lastCentre[1], 13.5f);
  ASSERT_EQ(g.grid.coverage.size(), size_t(102 * 52));
  for (int r = 0; r < 52; ++r)
    for (int c = 0; c < 102; ++c) {
      const bool inside = c >= 1 && c <= 100 && r >= 1 && r <= 50;
      ASSERT_NEAR(at(g.grid, c, r), inside ? 1.0f : 0.0f, 1e-6f) << "cell " << c << ", " << r;
    }
  EXPECT_EQ(g.grid.hash, shapeCoverageHash(g.paths, 102, 52));
  EXPECT_TRUE(g.leaks.empty());

  const LayerGrid bare = gridOf(json::array({rect(100, 50, 73, -12), fill()}), false);
  ASSERT_TRUE(bare.ok);
  EXPECT_TRUE(bare.grid.coverage.empty()) << "bounds and counts only";
  EXPECT_EQ(bare.grid.hash, g.grid.hash);
}

TEST(ShapeCoverage, CellSizeGrowsBeyond2046Pixels) {
  const struct {
    double w, h;
    int columns, rows;
    double s;
  } cases[] = {{4096, 100, 2048, 52, 4096.0 / 2046}, {100, 4096, 52, 2048, 4096.0 / 2046},
               {2046, 10, 2048, 12, 1.0},             {37.25, 12.5, 40, 15, 1.0}};
  for (const auto& c : cases) {
    // The shape's corner at (11, -6).
    const LayerGrid g = gridOf(json::array({rect(c.w, c.h, 11 + c.w / 2, -6 + c.h / 2), fill()}), false);
    ASSERT_TRUE(g.ok) << c.w << " x " << c.h;
    EXPECT_EQ(g.grid.columns, c.columns) << c.w << " x " << c.h;
    EXPECT_EQ(g.grid.rows, c.rows) << c.w << " x " << c.h;
    EXPECT_NEAR(g.grid.firstCentre[0], float(11 - c.s / 2), 1e-5) << "one empty cell before the shape";
    EXPECT_NEAR(g.grid.firstCentre[1], float(-6 - c.s / 2), 1e-5) << "one empty cell above the shape";
    EXPECT_NEAR(g.grid.lastCentre[0], float(11 + (c.columns - 1.5) * c.s), 2e-3) << c.w << " x " << c.h;
    EXPECT_NEAR(g.grid.lastCentre[1], float(-6 + (c.rows - 1.5) * c.s), 2e-3) << c.w << " x " << c.h;
  }
}

TEST(ShapeCoverage, LayersWithoutAUsableGridGiveFalse) {
  const json tri = json::array({{0, 0}, {40, 0}, {0, 30}});
  const struct {
    const char* what;
    json contents;
  } cases[] = {
      {"an enabled path modifier", json::array({path(tri), fill(), modifier("ADBE Vector Filter - Trim")})},
      {"a single horizontal line", json::array({path(json::array({{0, 5}, {80, 5}}), false), fill()})},
      {"a single vertical line", json::array({path(json::array({{5, 0}, {5, 80}}), false), fill()})},
      {"only unpainted paths", json::array({path(tri), stroke()})},
      {"nothing", json::array()},
  };
  for (const auto& c : cases) {
    const LayerGrid g = gridOf(c.contents);
    EXPECT_FALSE(g.ok) << c.what;
    EXPECT_EQ(g.grid.columns, -7) << c.what << ": nothing written";
    EXPECT_TRUE(g.grid.coverage.empty()) << c.what;
    EXPECT_TRUE(g.leaks.empty()) << c.what;
  }
  const json text = {{"id", 5}, {"name", "Title"}, {"type", "text"}, {"text", {{"box", {0, 0, 100, 40}}}}};
  ShapeSession s(json::array({text}));
  ShapeCoverageGrid grid;
  EXPECT_FALSE(rasteriseShapeLayer(s.basic(), s.pluginId(), s.layer(5), s.time(), grid));
}

TEST(ShapeCoverage, PartialCellsAreExactAlongRowsAndSampledDown) {
  std::vector<float> cov;
  // Right edge through the middle of column 10: half of each cell.
  rasteriseShapePaths(painted({{box(0, 0, 10.5, 10), 0}}, {0}), 0, 0, 1, 1, 12, 11, cov);
  EXPECT_FLOAT_EQ(cov[5 * 12 + 10], 0.5f);
  EXPECT_FLOAT_EQ(cov[5 * 12 + 9], 1.0f);
  EXPECT_FLOAT_EQ(cov[5 * 12 + 11], 0.0f);
  // Bottom edge through the middle of row 10: two of four sub-rows.
  rasteriseShapePaths(painted({{box(0, 0, 10, 10.5), 0}}, {0}), 0, 0, 1, 1, 12, 11, cov);
  EXPECT_FLOAT_EQ(cov[10 * 12 + 4], 0.5f);
  // A span inside one cell, and cells of different width and height.
  rasteriseShapePaths(painted({{box(0.25, 0, 0.75, 4), 0}}, {0}), 0, 0, 1, 1, 2, 4, cov);
  EXPECT_FLOAT_EQ(cov[0], 0.5f);
  rasteriseShapePaths(painted({{box(0, 0, 3, 1), 0}}, {0}), 0, 0, 2, 0.5, 2, 2, cov);
  EXPECT_FLOAT_EQ(cov[0], 1.0f);
  EXPECT_FLOAT_EQ(cov[1], 0.5f);
  EXPECT_FLOAT_EQ(cov[3], 0.5f);
  // A grid placed at (-3, 8) with cells 2 across and 0.5 down, the box
  // -2.5 .. 1.5 across and 8.25 .. 9 down: along rows 3/4, 1 and 1/4 of
  // the three columns; the first row two of its four sub-rows, the second
  // all four, the third none.
  rasteriseShapePaths(painted({{box(-2.5, 8.25, 1.5, 9.0), 0}}, {0}), -3, 8, 2, 0.5, 3, 3, cov);
  const float placed[9] = {0.375f, 0.5f, 0.125f, 0.75f, 1.0f, 0.25f, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(cov[size_t(i)], placed[i]) << "cell " << i % 3 << ", " << i / 3;
  // A shape beyond the grid is clipped to it.
  rasteriseShapePaths(painted({{box(-50, -50, 50, 50), 0}}, {0}), 0, 0, 1, 1, 3, 3, cov);
  EXPECT_DOUBLE_EQ(total(cov), 9.0);
}

TEST(ShapeCoverage, GridsWithNoUsableCellsStayEmpty) {
  const ShapeLayerPaths square = painted({{box(0, 0, 4, 4), 0}}, {0});
  const struct {
    int32_t columns, rows;
    double cw, ch;
    size_t size;
    double x0 = 0;
  } cases[] = {{-3, 4, 1, 1, 0},
               {4, 0, 1, 1, 0},
               {4, 4, 0, 1, 16},
               {4, 4, 1, -1, 16},
               {4, 4, std::numeric_limits<double>::infinity(), 1, 16},
               {4, 4, 1, 1, 16, std::numeric_limits<double>::infinity()},
               {4, 4, 1, 1, 16, std::nan("")}};
  for (const auto& c : cases) {
    std::vector<float> cov(5, 9.0f);
    rasteriseShapePaths(square, c.x0, 0, c.cw, c.ch, c.columns, c.rows, cov);
    ASSERT_EQ(cov.size(), c.size);
    EXPECT_DOUBLE_EQ(total(cov), 0.0);
  }
}

TEST(ShapeCoverage, EachFillKeepsItsOwnRule) {
  const json outer = square(0, 0, 10), innerSame = square(3, 3, 4);
  const json innerReversed = path(json::array({{3, 3}, {3, 7}, {7, 7}, {7, 3}}));
  const struct {
    const char* what;
    json contents;
    float inner;
  } cases[] = {
      {"even-odd", json::array({outer, innerSame, fill(2)}), 0.0f},
      {"non-zero, both drawn the same way", json::array({outer, innerSame, fill(1)}), 1.0f},
      {"non-zero, the inner drawn the other way", json::array({outer, innerReversed, fill(1)}), 0.0f},
      {"two fills: the inner's own fill covers it", json::array({outer, fill(2), innerSame, fill(2)}), 1.0f},
      {"even-odd across paths of one fill", json::array({group({outer}), group({innerSame}), fill(2)}), 0.0f},
  };
  for (const auto& c : cases) {
    const LayerGrid g = gridOf(c.contents);
    ASSERT_TRUE(g.ok) << c.what;
    // Origin (-1, -1): column c covers x c - 1 .. c.
    EXPECT_NEAR(at(g.grid, 6, 6), c.inner, 1e-6f) << c.what;
    EXPECT_NEAR(at(g.grid, 2, 2), 1.0f, 1e-6f) << c.what << ": the ring";
  }
}

TEST(ShapeCoverage, FillsMergeByTheirMaximumCappedAtOne) {
  std::vector<float> cov;
  rasteriseShapePaths(painted({{box(0, 0, 0.6, 1), 0}, {box(0, 0, 0.7, 1), 1}}, {0, 0}), 0, 0, 1, 1, 1, 1, cov);
  EXPECT_FLOAT_EQ(cov[0], 0.7f);
  rasteriseShapePaths(painted({{box(0, 0, 1, 1), 0}, {box(0, 0, 1, 1), 1}}, {0, 1}), 0, 0, 1, 1, 1, 1, cov);
  EXPECT_FLOAT_EQ(cov[0], 1.0f);
  // One non-zero fill over two overlapping paths still covers a cell once.
  rasteriseShapePaths(painted({{box(0, 0, 1, 1), 0}, {box(0, 0, 1, 1), 0}}, {0}), 0, 0, 1, 1, 1, 1, cov);
  EXPECT_FLOAT_EQ(cov[0], 1.0f);
  // A path of no fill in the rule list is not converted.
  rasteriseShapePaths(painted({{box(0, 0, 1, 1), 3}}, {0}), 0, 0, 1, 1, 1, 1, cov);
  EXPECT_FLOAT_EQ(cov[0], 0.0f);
}

TEST(ShapeCoverage, OpenPathsAreFilledAsClosed) {
  const json tri = json::array({{0, 0}, {40, 0}, {0, 30}});
  const LayerGrid open = gridOf(json::array({path(tri, false), fill()}));
  const LayerGrid closed = gridOf(json::array({path(tri, true), fill()}));
  ASSERT_TRUE(open.ok && closed.ok);
  ASSERT_EQ(open.grid.coverage.size(), closed.grid.coverage.size());
  for (size_t i = 0; i < open.grid.coverage.size(); ++i)
    ASSERT_NEAR(open.grid.coverage[i], closed.grid.coverage[i], 1e-6f) << i;
  EXPECT_NEAR(total(open.grid.coverage), 600.0, 1.0);
}

TEST(ShapeCoverage, DiscCoversItsArea) {
  const LayerGrid g = gridOf(json::array({ellipse(600, 600, 400, 300), fill()}));
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.grid.columns, 602);
  const double area = std::numbers::pi * 300 * 300;
  EXPECT_NEAR(total(g.grid.coverage), area, area * 0.005);
  float lo = 1, hi = 0;
  for (float v : g.grid.coverage) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(lo, 0.0f);
  EXPECT_LE(hi, 1.0f);
}

TEST(ShapeCoverage, RandomSimplePolygonsCoverTheirArea) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> radius(5, 40), centre(45, 60);
  for (int trial = 0; trial < 20; ++trial) {
    // A star-shaped polygon: sorted angles around a centre never cross.
    const double cx = centre(rng), cy = centre(rng);
    const int n = 3 + trial;
    Polyline poly;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * (i + 0.5 * std::uniform_real_distribution<double>(0, 1)(rng)) / n;
      const double r = radius(rng);
      poly.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    double area = 0;
    for (int i = 0; i < n; ++i) area += poly[i].x * poly[(i + 1) % n].y - poly[(i + 1) % n].x * poly[i].y;
    area = std::fabs(area) / 2;
    for (const uint8_t rule : {0, 1}) {
      std::vector<float> cov;
      rasteriseShapePaths(painted({{poly, 0}}, {rule}), -0.3, 0.2, 0.7, 0.7, 160, 160, cov);
      double sum = 0;
      for (float v : cov) {
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
        sum += v;
      }
      EXPECT_NEAR(sum * 0.49, area, area * 0.01) << "trial " << trial;
    }
  }
}

TEST(ShapeCoverage, PointsThatAreNotFiniteAreLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const PathPoint bad : {PathPoint{nan, 5}, PathPoint{5, nan}, PathPoint{inf, 5}, PathPoint{-inf, inf}}) {
    Polyline poly = box(0, 0, 8, 8);
    poly.insert(poly.begin() + 2, bad);
    std::vector<float> cov;
    rasteriseShapePaths(painted({{poly, 0}, {box(1, 1, 2, 2), 0}}, {0}), 0, 0, 1, 1, 10, 10, cov);
    for (float v : cov) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  }
}

TEST(ShapeCoverage, ChangeHash) {
  // One point at the origin: 20 zero bytes (16 of the point, 4 of fill index 0).
  uint64_t h = 0x14650fb0739d0383ull;
  for (int i = 0; i < 20; ++i) h *= 0x100000001b3ull;
  h ^= uint64_t(int64_t(3) * 73856093) ^ uint64_t(int64_t(4) * 19349663);
  const ShapeLayerPaths origin = painted({{{{0, 0}}, 0}}, {});
  EXPECT_EQ(shapeCoverageHash(origin, 3, 4), h);
  EXPECT_EQ(shapeCoverageHash(ShapeLayerPaths{}, 0, 0), 0x14650fb0739d0383ull);

  const ShapeLayerPaths base = painted({{box(0, 0, 4, 4), 0}, {box(1, 1, 2, 2), 1}}, {0, 1});
  const uint64_t ref = shapeCoverageHash(base, 10, 10);
  EXPECT_EQ(shapeCoverageHash(base, 10, 10), ref);
  ShapeLayerPaths moved = base;
  moved.paths[1].points[2].x = std::nextafter(2.0, 3.0);
  ShapeLayerPaths rule = base;
  rule.fillRules[0] = 1;
  ShapeLayerPaths index = base;
  index.paths[1].fillIndex = 0;
  ShapeLayerPaths bounds = base;
  bounds.maxX = 99;  // bounds are not part of the hash
  EXPECT_NE(shapeCoverageHash(moved, 10, 10), ref) << "a point one ulp away";
  EXPECT_NE(shapeCoverageHash(rule, 10, 10), ref);
  EXPECT_NE(shapeCoverageHash(index, 10, 10), ref);
  EXPECT_NE(shapeCoverageHash(base, 11, 10), ref);
  EXPECT_NE(shapeCoverageHash(base, 10, 11), ref);
  EXPECT_EQ(shapeCoverageHash(bounds, 10, 10), ref);
}
