// Layer outlines through the headless host: a shape layer's first visible
// shape item, else the layer's first mask, flattened in layer pixels; every
// mask, stream and value taken is given back.
#include "shape_scene.h"

#include <gtest/gtest.h>

#include "effect_kit/shapes/mask_outline.h"

using namespace shapes;

namespace {

struct Found {
  bool ok = false;
  MaskOutline outline;
  bool masksOk = false;
  MaskOutline maskOnly;
  std::vector<std::string> leaks;
};
Found outlineOf(const json& layer) {
  ShapeSession s(json::array({layer}));
  Found f;
  f.outline.points = {{1, 2}};
  f.outline.closed = true;
  f.ok = collectLayerOutlines(s.basic(), s.pluginId(), s.layer(5), s.time(), f.outline);
  f.masksOk = readLayerMasks(s.basic(), s.pluginId(), s.layer(5), s.time(), f.maskOnly);
  f.leaks = s.leaks();
  return f;
}
json solidWith(json masks) {
  return {{"id", 5}, {"name", "Plate"}, {"type", "solid"}, {"width", 200}, {"height", 200}, {"masks", std::move(masks)}};
}

const json kTriangle = json::array({{10, 10}, {90, 10}, {50, 80}});
const json kSquare = json::array({{0, 0}, {20, 0}, {20, 20}, {0, 20}});

}  // namespace

TEST(LayerOutlines, ShapesFirstThenTheFirstMask) {
  const json text = {{"id", 5},        {"name", "Title"},
                     {"type", "text"}, {"text", {{"box", {0, 0, 100, 40}}}},
                     {"masks", json::array({mask(kTriangle)})}};
  const struct {
    const char* what;
    json layer;
    bool ok;
    size_t points;
    bool closed;
    PathPoint first;
  } cases[] = {
      {"an unfilled rectangle", shapeLayer(5, json::array({rect(100, 50, 50, 25)})), true, 96, true, {100, 0}},
      {"an open free path", shapeLayer(5, json::array({path(kTriangle, false)})), true, 49, false, {10, 10}},
      {"switched-off shapes fall back to the mask",
       shapeLayer(5, json::array({rect(100, 50, 0, 0, 0, false)}), json::array({mask(kSquare)})), true, 96, true,
       {0, 0}},
      {"shapes come before masks", shapeLayer(5, json::array({ellipse(10, 10)}), json::array({mask(kSquare)})), true, 96,
       true, {0, -5}},
      {"the first of two masks", solidWith(json::array({mask(kTriangle), mask(kSquare)})), true, 72, true, {10, 10}},
      {"an open 3-vertex mask", solidWith(json::array({mask(kTriangle, true)})), true, 49, false, {10, 10}},
      {"a text layer's mask", text, true, 72, true, {10, 10}},
      {"a closed single-vertex mask", solidWith(json::array({mask(json::array({{5, 5}}))})), false, 0, true, {}},
      {"an open single-vertex mask", solidWith(json::array({mask(json::array({{5, 5}}), true)})), false, 0, false, {}},
      {"no shape and no mask", shapeLayer(5, json::array({fill()})), false, 0, false, {}},
      {"a solid without masks", solidWith(json::array()), false, 0, false, {}},
  };
  for (const auto& c : cases) {
    const Found f = outlineOf(c.layer);
    EXPECT_EQ(f.ok, c.ok) << c.what;
    ASSERT_EQ(f.outline.points.size(), c.points) << c.what;
    if (c.ok) {
      EXPECT_EQ(f.outline.closed, c.closed) << c.what;
      EXPECT_NEAR(f.outline.points[0].x, c.first.x, 1e-12) << c.what;
      EXPECT_NEAR(f.outline.points[0].y, c.first.y, 1e-12) << c.what;
    }
    EXPECT_TRUE(f.leaks.empty()) << c.what << ": " << (f.leaks.empty() ? "" : f.leaks.front());
  }
}

TEST(LayerOutlines, MasksKeepTheirTangentsAndCoordinates) {
  // A closed two-vertex mask with tangents: a lens from (0, 0) to (100, 0).
  const json lens = json::array({{0, 0, 0, 30, 0, -30}, {100, 0, 0, -30, 0, 30}});
  const Found f = outlineOf(solidWith(json::array({mask(lens)})));
  ASSERT_TRUE(f.masksOk);
  ASSERT_EQ(f.maskOnly.points.size(), 48u);
  EXPECT_TRUE(f.maskOnly.closed);
  // Middle of the first segment: (0, 0), (0, -30), (100, -30), (100, 0) at t = 1/2.
  EXPECT_NEAR(f.maskOnly.points[12].x, 50.0, 1e-12);
  EXPECT_NEAR(f.maskOnly.points[12].y, -22.5, 1e-12);
  EXPECT_NEAR(f.maskOnly.points[36].y, 22.5, 1e-12);
  EXPECT_TRUE(f.leaks.empty());
}

TEST(LayerOutlines, NoLayerGivesFalse) {
  ShapeSession s(json::array());
  MaskOutline o;
  o.points = {{1, 1}};
  EXPECT_FALSE(collectLayerOutlines(s.basic(), s.pluginId(), nullptr, s.time(), o));
  EXPECT_TRUE(o.points.empty());
  EXPECT_FALSE(o.closed);
  EXPECT_TRUE(s.leaks().empty());
}
