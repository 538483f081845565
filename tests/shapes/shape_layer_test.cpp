// Shape layer contents read through the headless host: the fill walk
// (painted paths, fill rules, modifier flag, bounds) and the outline walk
// (the first visible shape item), with item kinds, eyeballs, group
// transforms, the depth limit and the defaults of unreadable values. Every
// case checks that each stream and value taken was given back.
#include "shape_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "effect_kit/shapes/shape_layer.h"

using namespace shapes;

namespace {

struct Walked {
  bool described = false;
  ShapeLayerPaths paths;
  bool outlined = false;
  Polyline outline;
  bool closed = false;
  std::vector<std::string> leaks;
};

// Both walks over layer 5 of a comp holding the given layers.
Walked walk(const json& layers) {
  ShapeSession s(layers);
  Walked w;
  w.described = describeShapeLayer(s.basic(), s.pluginId(), s.layer(5), s.time(), w.paths);
  w.outlined = walkShapeLayerContents(s.basic(), s.pluginId(), s.layer(5), s.time(), w.outline, w.closed);
  w.leaks = s.leaks();
  return w;
}
Walked walkContents(const json& contents) { return walk(json::array({shapeLayer(5, contents)})); }

std::vector<int32_t> fillIndices(const ShapeLayerPaths& p) {
  std::vector<int32_t> out;
  for (const PaintedPath& path : p.paths) out.push_back(path.fillIndex);
  return out;
}

Polyline flattened(const std::vector<BezierVertex>& v, bool closed = true) {
  Polyline out;
  flattenBezierPath(v, closed, Affine2D::identity(), out);
  return out;
}

void expectSamePoints(const Polyline& got, const Polyline& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].x, want[i].x, tol) << what << " point " << i;
    EXPECT_NEAR(got[i].y, want[i].y, tol) << what << " point " << i;
  }
}

// A shape nested in the given number of groups.
json nested(int depth, json inner) {
  json contents = json::array({std::move(inner), fill()});
  for (int i = 0; i < depth; ++i) contents = json::array({group(contents)});
  return contents;
}

}  // namespace

TEST(ShapeLayer, FillsPaintThePathsBeforeThem) {
  const json tri = json::array({{0, 0}, {40, 0}, {0, 30}});
  const json tri2 = json::array({{100, 100}, {140, 100}, {100, 130}});
  const struct {
    const char* what;
    json contents;
    bool painted;
    std::vector<int32_t> indices;
    std::vector<uint8_t> rules;
  } cases[] = {
      {"rectangle, ellipse and stroke without a fill", json::array({group({rect(100, 50), ellipse(30, 30), stroke()})}),
       false, {}, {}},
      {"path, fill, path", json::array({group({path(tri), fill(), path(tri2)})}), true, {0}, {0}},
      {"a switched-off fill", json::array({group({path(tri), fill(1, false)})}), false, {}, {}},
      {"non-zero then even-odd", json::array({group({path(tri), fill(1), path(tri2), fill(2)})}), true, {0, 1}, {0, 1}},
      {"a rule of 1.6 rounds to even-odd", json::array({group({path(tri), fill(1.6)}), fill(1)}), true, {0}, {1}},
      {"a rule of 2.5 rounds to 3, not even-odd", json::array({path(tri), fill(2.5)}), true, {0}, {0}},
      {"a fill that paints nothing leaves no rule", json::array({fill(2), path(tri), fill(1), fill(2)}), true, {0}, {0}},
      {"a fill on top of its group paints earlier groups only",
       json::array({group({path(tri)}), group({fill(2), path(tri2)})}), true, {0}, {1}},
      {"an enclosing fill paints nested paths", json::array({group({group({path(tri)}), path(tri2)}), fill(1)}), true,
       {0, 0}, {0}},
      {"a switched-off shape is not collected", json::array({path(tri, true, 1, false), path(tri2), fill()}), true, {0},
       {0}},
      {"a switched-off group hides its paths", json::array({group({path(tri)}, {}, false), fill()}), false, {}, {}},
      {"an open path is painted too", json::array({path(json::array({{0, 0}, {5, 5}}), false), fill()}), true, {0},
       {0}},
  };
  for (const auto& c : cases) {
    const Walked w = walkContents(c.contents);
    EXPECT_EQ(w.described, c.painted) << c.what;
    EXPECT_EQ(fillIndices(w.paths), c.indices) << c.what;
    EXPECT_EQ(w.paths.fillRules, c.rules) << c.what;
    EXPECT_FALSE(w.paths.hasModifier) << c.what;
    EXPECT_TRUE(w.leaks.empty()) << c.what << ": " << (w.leaks.empty() ? "" : w.leaks.front());
  }
}

TEST(ShapeLayer, PaintedPathsAndTheirBounds) {
  const Walked w = walkContents(json::array({group({path(json::array({{0, 0}, {40, 0}, {0, 30}})), fill(1),
                                                     path(json::array({{-10, 5}, {500, 6}, {7, 8}}))}),
                                             group({rect(100, 50, 50, 25)}), fill(2)}));
  ASSERT_TRUE(w.described);
  EXPECT_EQ(fillIndices(w.paths), (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(w.paths.fillRules, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(w.paths.paths[0].points.size(), 72u) << "a closed 3-vertex path";
  EXPECT_EQ(w.paths.minX, -10.0);
  EXPECT_EQ(w.paths.minY, 0.0);
  EXPECT_EQ(w.paths.maxX, 500.0);
  EXPECT_EQ(w.paths.maxY, 50.0);

  const Walked none = walkContents(json::array({group({rect(100, 50)})}));
  EXPECT_FALSE(none.described);
  EXPECT_TRUE(none.paths.paths.empty());
  EXPECT_EQ(none.paths.minX, 0.0);
  EXPECT_EQ(none.paths.maxY, 0.0);
}

TEST(ShapeLayer, EnabledPathModifiersAreFlagged) {
  const json tri = json::array({{0, 0}, {40, 0}, {0, 30}});
  const struct {
    json contents;
    bool flagged;
  } cases[] = {
      {json::array({group({path(tri), fill(), modifier("ADBE Vector Filter - Trim")})}), true},
      {json::array({modifier("ADBE Vector Filter - Merge"), path(tri), fill()}), true},
      {json::array({group({path(tri), fill()}), group({modifier("ADBE Vector Filter - Offset")})}), true},
      {json::array({path(tri), fill(), modifier("ADBE Vector Filter - Trim", false)}), false},
      {json::array({path(tri), fill(), modifier("ADBE Vector Filters - Trim")}), false},
  };
  for (const auto& c : cases) {
    const Walked w = walkContents(c.contents);
    EXPECT_EQ(w.paths.hasModifier, c.flagged) << c.contents.dump();
    EXPECT_TRUE(w.described) << "the paths are still painted";
  }
}

TEST(ShapeLayer, OutlineWalkTakesTheFirstVisibleShapeItem) {
  std::vector<BezierVertex> rectangle;
  roundedRectPolygon(10, 20, 100, 50, 0, rectangle);
  const json tri = json::array({{0, 0}, {40, 0}, {0, 30}});
  const struct {
    const char* what;
    json contents;
    bool found;
    Polyline want;
    bool closed;
  } cases[] = {
      {"the rectangle before an ellipse and a stroke",
       json::array({group({stroke(), rect(100, 50, 10, 20), ellipse(30, 30)})}), true, flattened(rectangle), true},
      {"a switched-off rectangle is passed over", json::array({rect(100, 50, 0, 0, 0, false), path(tri, false)}), true,
       Polyline{}, false},
      {"an unknown shape item is passed over",
       json::array({item("ADBE Vector Shape - Blob", json::array()), rect(100, 50, 10, 20)}), true,
       flattened(rectangle), true},
      {"no shape item", json::array({fill(), stroke()}), false, Polyline{}, false},
      {"a switched-off group", json::array({group({rect(100, 50)}, {}, false)}), false, Polyline{}, false},
  };
  for (const auto& c : cases) {
    const Walked w = walkContents(c.contents);
    EXPECT_EQ(w.outlined, c.found) << c.what;
    EXPECT_EQ(w.closed, c.closed) << c.what;
    if (!c.want.empty()) expectSamePoints(w.outline, c.want, 1e-12, c.what);
    if (!c.found) {
      EXPECT_TRUE(w.outline.empty()) << c.what;
    }
    EXPECT_TRUE(w.leaks.empty()) << c.what;
  }
  const Walked open = walkContents(json::array({rect(100, 50, 0, 0, 0, false), path(tri, false)}));
  EXPECT_EQ(open.outline.size(), 49u) << "an open 3-vertex free path";
}

TEST(ShapeLayer, GroupsNestedDeeperThanSixteenAreNotRead) {
  for (const int depth : {1, 16, 17, 20}) {
    const Walked w = walkContents(nested(depth, rect(10, 10)));
    const bool seen = depth <= 16;
    EXPECT_EQ(w.described, seen) << depth;
    EXPECT_EQ(w.outlined, seen) << depth;
    EXPECT_TRUE(w.leaks.empty()) << depth;
  }
}

TEST(ShapeLayer, UnreadableValuesKeepTheirDefaults) {
  std::vector<BezierVertex> v;
  starPolygon(1, 5, 0, 0, 0, 50, 100, 0, 0, v);
  const Walked star = walkContents(json::array({item("ADBE Vector Shape - Star", json::array())}));
  ASSERT_TRUE(star.outlined);
  expectSamePoints(star.outline, flattened(v), 1e-12, "the 5-point star of radii 100 and 50");

  rectEllipsePath(0, 0, 100, 100, v);
  const Walked circle = walkContents(json::array({item("ADBE Vector Shape - Ellipse", json::array())}));
  expectSamePoints(circle.outline, flattened(v), 1e-12, "the 100 x 100 ellipse");

  // A value of a type that carries no pair (a colour) is not read either.
  roundedRectPolygon(0, 0, 100, 100, 0, v);
  const Walked rectangle = walkContents(json::array({item(
      "ADBE Vector Shape - Rect", {{{"match", "ADBE Vector Rect Size"}, {"value", {3, 4, 5}}, {"stream_type", 6}}})}));
  expectSamePoints(rectangle.outline, flattened(v), 1e-12, "the 100 x 100 rectangle");
}

TEST(ShapeLayer, StarItemsReadEveryValueByTheHostsSpelling) {
  const struct {
    double typeValue;
    int type;
  } cases[] = {{1, 1}, {1.4, 1}, {1.6, 2}, {2, 2}};
  for (const auto& c : cases) {
    const json star = item("ADBE Vector Shape - Star",
                           {leaf("ADBE Vector Star Type", c.typeValue), leaf("ADBE Vector Star Points", 6.7),
                            leaf("ADBE Vector Star Position", {10, 20}), leaf("ADBE Vector Star Rotation", 30),
                            leaf("ADBE Vector Star Inner Radius", 20), leaf("ADBE Vector Star Outer Radius", 60),
                            leaf("ADBE Vector Star Inner Roundess", 10), leaf("ADBE Vector Star Outer Roundess", 40)});
    std::vector<BezierVertex> v;
    starPolygon(c.type, 6.7, 10, 20, 30, 20, 60, 10, 40, v);
    const Walked w = walkContents(json::array({star}));
    ASSERT_TRUE(w.outlined);
    expectSamePoints(w.outline, flattened(v), 1e-12, "star type " + std::to_string(c.typeValue));
  }
}

TEST(ShapeLayer, DirectionThreeReversesThePath) {
  const json square = json::array({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  for (const double direction : {0.0, 1.0, 2.0, 2.6, 3.0, 3.4}) {
    const Walked w = walkContents(json::array({path(square, true, direction)}));
    ASSERT_EQ(w.outline.size(), 96u);
    EXPECT_EQ(w.outline[0].x, 0.0) << "a closed path keeps its first point";
    const bool reversed = direction >= 2.5 && direction < 3.5;
    // Drawn: towards +x first; reversed: towards +y first.
    EXPECT_EQ(w.outline[1].y > 0, reversed) << direction;
  }
}

TEST(ShapeLayer, GroupTransformsPlaceTheirContents) {
  const json segment = path(json::array({{0, 0}, {1, 0}}), false);
  const struct {
    const char* what;
    json transform;
    double x, y;  // where (1, 0) lands
  } cases[] = {
      {"scale (200, 50), rotation 90", {{"ADBE Vector Scale", {200, 50}}, {"ADBE Vector Rotation", 90}}, 0, 2},
      {"anchor onto position", {{"ADBE Vector Anchor", {1, 0}}, {"ADBE Vector Position", {30, 40}}}, 30, 40},
      {"skew 45 on axis 0", {{"ADBE Vector Skew", 45}}, 1, 0},
      {"skew 45 on axis 90", {{"ADBE Vector Skew", 45}, {"ADBE Vector Skew Axis", 90}}, 1, 1},
      {"skew beyond 85 is clamped", {{"ADBE Vector Skew", 89}, {"ADBE Vector Skew Axis", 90}}, 1,
       std::tan(85 * std::numbers::pi / 180)},
  };
  for (const auto& c : cases) {
    const Walked w = walkContents(json::array({group({segment}, c.transform)}));
    ASSERT_TRUE(w.outlined) << c.what;
    EXPECT_NEAR(w.outline.back().x, c.x, 1e-9) << c.what;
    EXPECT_NEAR(w.outline.back().y, c.y, 1e-9) << c.what;
  }
  // Every value of the placement different and a skew about a slanted axis:
  // both ends of a segment off the axes land where the steps of the
  // placement, applied one after the other, take them.
  const double anchor[2] = {4, -7}, position[2] = {30, 45}, scale[2] = {150, 40};
  const double rotation = 30, skew = 20, skewAxis = 35, degree = std::numbers::pi / 180;
  const auto turn = [](double& x, double& y, double radians) {
    const double tx = std::cos(radians) * x - std::sin(radians) * y;
    y = std::sin(radians) * x + std::cos(radians) * y;
    x = tx;
  };
  const auto placed = [&](double x, double y) {
    x = (x - anchor[0]) * scale[0] / 100;
    y = (y - anchor[1]) * scale[1] / 100;
    turn(x, y, skewAxis * degree);  // onto the skew axis,
    x -= std::tan(skew * degree) * y;  // sheared along it,
    turn(x, y, -skewAxis * degree);  // and back
    turn(x, y, rotation * degree);
    return PathPoint{x + position[0], y + position[1]};
  };
  const Walked slanted = walkContents(json::array({group(
      {path(json::array({{-1.5, 4}, {3, 2}}), false)},
      {{"ADBE Vector Anchor", {anchor[0], anchor[1]}}, {"ADBE Vector Position", {position[0], position[1]}},
       {"ADBE Vector Scale", {scale[0], scale[1]}}, {"ADBE Vector Rotation", rotation}, {"ADBE Vector Skew", skew},
       {"ADBE Vector Skew Axis", skewAxis}})}));
  ASSERT_TRUE(slanted.outlined);
  expectSamePoints({slanted.outline.front(), slanted.outline.back()}, {placed(-1.5, 4), placed(3, 2)}, 1e-9,
                   "the whole placement");

  // Nested groups: the inner transform applies first.
  const Walked w = walkContents(json::array(
      {group({group({segment}, {{"ADBE Vector Scale", {300, 100}}})}, {{"ADBE Vector Position", {5, 0}}})}));
  EXPECT_NEAR(w.outline.back().x, 8.0, 1e-12);
}

TEST(ShapeLayer, OnlyShapeLayersAnswer) {
  const json text = {{"id", 5}, {"name", "Title"}, {"type", "text"}, {"text", {{"box", {0, 0, 100, 40}}}}};
  const json solid = {{"id", 5}, {"name", "Plate"}, {"type", "solid"}, {"width", 100}, {"height", 100}};
  for (const json& layer : {text, solid}) {
    const Walked w = walk(json::array({layer}));
    EXPECT_FALSE(w.described) << layer["type"];
    EXPECT_FALSE(w.outlined) << layer["type"];
    EXPECT_TRUE(w.leaks.empty());
  }
  ShapeSession s(json::array());
  ShapeLayerPaths paths;
  Polyline outline;
  bool closed = true;
  EXPECT_FALSE(describeShapeLayer(s.basic(), s.pluginId(), nullptr, s.time(), paths));
  EXPECT_FALSE(walkShapeLayerContents(s.basic(), s.pluginId(), nullptr, s.time(), outline, closed));
  EXPECT_FALSE(closed);
}

TEST(ShapeLayer, TheHostsReadableShapeIsOneFilledGroup) {
  const json layer = {{"id", 5},
                      {"name", "Blob"},
                      {"type", "shape"},
                      {"shape",
                       {{"paths",
                         {{{"vertices", {{0, 0}, {100, 0}, {100, 50}}}},
                          {{"vertices", {{10, 10}, {20, 10}, {20, 20}}}, {"closed", false}}}}}}};
  const Walked w = walk(json::array({layer}));
  ASSERT_TRUE(w.described);
  EXPECT_EQ(fillIndices(w.paths), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(w.paths.fillRules, (std::vector<uint8_t>{0}));
  EXPECT_EQ(w.paths.paths[1].points.size(), 49u);
  EXPECT_TRUE(w.outlined);
  EXPECT_EQ(w.outline.size(), 72u);
  EXPECT_TRUE(w.leaks.empty());
}
