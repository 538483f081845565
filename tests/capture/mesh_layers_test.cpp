// Parametric mesh layers read as a kind with half extents, the extrusion
// depth of a layer, and both in the collider layers' part of the
// render-cache key.
#include "effect_host.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "sim_effect/capture/comp_space.h"
#include "effect_kit/shapes/mesh_layers.h"
#include "sim_effect/simulation/cache_key_hashes.h"

namespace {

nlohmann::json mesh(int id, const nlohmann::json& options) {
  return {{"id", id}, {"name", "Mesh"}, {"type", "mesh"}, {"mesh", options}};
}

// A layer of its own kind with property groups at its top level.
// Lists of groups and children are vectors: a braced list of one json value
// would be taken for a copy of that value, not an array.
using Nodes = std::vector<nlohmann::json>;

nlohmann::json withGroups(int id, const char* type, const Nodes& groups) {
  return {{"id", id}, {"name", "Layer"}, {"type", type}, {"properties", groups}};
}

nlohmann::json group(const char* match, const Nodes& children, bool hidden = false) {
  return {{"match", match}, {"hidden", hidden}, {"children", children}};
}

nlohmann::json leaf(const char* match, const nlohmann::json& value) { return {{"match", match}, {"value", value}}; }

// The comp holding `layer` (id 2) as "Collider 1 Null", read at time 0.
struct MeshScene {
  explicit MeshScene(const nlohmann::json& layer)
      : host(effectComp({{"Collider 1 Null", 2}}, 640, 360, nlohmann::json::array({layer}))), in(host.inData()) {
    layer_ = layerOfLayerParam(&in, 342, 0, nullptr);
    effectToCompTime(&in, 0, in.time_scale, time_);
  }
  bool shape(MeshLayerShape& s) { return readMeshLayerShape(in.pica_basicP, 1, layer_, time_, s); }
  double depth() { return layerExtrusionDepth(in.pica_basicP, 1, layer_, time_); }
  bool clean() { return host.host->outstandingReferences().empty(); }

  EffectHost host;
  PF_InData in;

 private:
  AEGP_LayerH layer_ = nullptr;
  A_Time time_{0, 1};
};

}  // namespace

TEST(MeshLayers, KindsAndHalfExtents) {
  struct Case {
    const char* name;
    nlohmann::json layer;
    MeshLayerShape want;
  };
  const Case cases[] = {
      {"cube", mesh(2, {{"kind", "cube"}, {"width", 300}, {"height", 100}, {"depth", 50}}),
       {kMeshCube, 150, 50, 25}},
      {"cube of defaults", mesh(2, {{"kind", "cube"}}), {kMeshCube, 100, 100, 100}},
      {"sphere", mesh(2, {{"kind", "sphere"}, {"radius", 70}}), {kMeshSphere, 70, 70, 70}},
      {"plane", mesh(2, {{"kind", "plane"}, {"width", 300}, {"length", 120}}), {kMeshPlane, 150, 0, 60}},
      {"torus", mesh(2, {{"kind", "torus"}, {"ring_radius", 100}, {"pipe_radius", 20}}),
       {kMeshTorus, 120, 20, 120, 0, 0, 100, 20}},
      {"cone wider at the top", mesh(2, {{"kind", "cone"}, {"top_radius", 150}, {"bottom_radius", 100}}),
       {kMeshCone, 150, 100, 150, 150, 100}},
      {"cone of defaults", mesh(2, {{"kind", "cone"}}), {kMeshCone, 100, 100, 100, 0, 100}},
      {"cylinder", mesh(2, {{"kind", "cylinder"}, {"radius", 40}, {"height", 90}}), {kMeshCylinder, 40, 45, 40}},
      {"negative sizes read 0", mesh(2, {{"kind", "cube"}, {"width", -300}, {"height", 100}, {"depth", -1}}),
       {kMeshCube, 0, 50, 0}},
      {"a hidden group is passed over",
       withGroups(2, "mesh",
                  {group("ADBE CubeMeshOptionsSGrp", {leaf("ADBE CubeWidthStrm", 10)}, true),
                   group("ADBE CylinderMeshOptionsSGrp", {leaf("ADBE CylinderRadiusStrm", 30)})}),
       {kMeshCylinder, 30, 100, 30}},
      {"the kind order decides, not the layer's order",
       withGroups(2, "mesh",
                  {group("ADBE CylinderMeshOptionsSGrp", {leaf("ADBE CylinderRadiusStrm", 30)}),
                   group("ADBE SphereMeshOptionsSGrp", {leaf("ADBE SphereRadiusStrm", 5)})}),
       {kMeshSphere, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    MeshScene scene(c.layer);
    MeshLayerShape s;
    ASSERT_TRUE(scene.shape(s)) << c.name;
    EXPECT_EQ(s.kind, c.want.kind) << c.name;
    EXPECT_DOUBLE_EQ(s.halfWidth, c.want.halfWidth) << c.name;
    EXPECT_DOUBLE_EQ(s.halfHeight, c.want.halfHeight) << c.name;
    EXPECT_DOUBLE_EQ(s.halfDepth, c.want.halfDepth) << c.name;
    EXPECT_DOUBLE_EQ(s.coneTopRadius, c.want.coneTopRadius) << c.name;
    EXPECT_DOUBLE_EQ(s.coneBottomRadius, c.want.coneBottomRadius) << c.name;
    EXPECT_DOUBLE_EQ(s.torusRingRadius, c.want.torusRingRadius) << c.name;
    EXPECT_DOUBLE_EQ(s.torusPipeRadius, c.want.torusPipeRadius) << c.name;
    EXPECT_TRUE(scene.clean()) << c.name;
  }
}

TEST(MeshLayers, NoShapeFromOtherLayers) {
  const nlohmann::json solid = {{"id", 2}, {"name", "Plate"}, {"type", "solid"}};
  const struct {
    const char* name;
    nlohmann::json layer;
  } cases[] = {
      {"a solid", solid},
      {"a solid carrying mesh options", withGroups(2, "solid", {group("ADBE CubeMeshOptionsSGrp", {})})},
      {"a mesh layer with only hidden options",
       withGroups(2, "mesh", {group("ADBE SphereMeshOptionsSGrp", {leaf("ADBE SphereRadiusStrm", 5)}, true)})},
      {"a mesh layer without options", withGroups(2, "mesh", {})},
  };
  for (const auto& c : cases) {
    MeshScene scene(c.layer);
    MeshLayerShape s;
    s.kind = kMeshCone;
    s.halfWidth = 9;
    s.torusPipeRadius = 3;
    EXPECT_FALSE(scene.shape(s)) << c.name;
    EXPECT_EQ(s.kind, kMeshNone) << c.name;
    EXPECT_EQ(s.halfWidth, 0.0) << c.name;
    EXPECT_EQ(s.torusPipeRadius, 0.0) << c.name;
    EXPECT_TRUE(scene.clean()) << c.name;
  }
  MeshScene none(solid);
  MeshLayerShape s;
  EXPECT_FALSE(readMeshLayerShape(none.in.pica_basicP, 1, nullptr, A_Time{0, 1}, s)) << "no layer";
  EXPECT_EQ(layerExtrusionDepth(none.in.pica_basicP, 1, nullptr, A_Time{0, 1}), 0.0);
}

TEST(MeshLayers, ExtrusionDepth) {
  const nlohmann::json extrusionGroup =
      group("ADBE Extrsn Options Group", {leaf("ADBE Bevel Depth", 7), leaf("ADBE Extrsn Depth", 40)});
  const struct {
    const char* name;
    nlohmann::json layer;
    double depth;
  } cases[] = {
      {"the depth stream", {{"id", 2}, {"type", "solid"}, {"extrusion_depth", 25}}, 25},
      {"a depth stream of 0 falls back to an options child",
       {{"id", 2}, {"type", "solid"}, {"extrusion_depth", 0}, {"properties", Nodes{extrusionGroup}}}, 40},
      {"no depth stream, an options child", withGroups(2, "solid", {extrusionGroup}), 40},
      {"a depth stream above 0 wins", {{"id", 2}, {"type", "solid"}, {"extrusion_depth", 5}, {"properties", Nodes{extrusionGroup}}},
       5},
      {"a negative depth", {{"id", 2}, {"type", "solid"}, {"extrusion_depth", -8}}, 0},
      {"no depth at all", withGroups(2, "solid", {}), 0},
      {"the first \"Extr\" leaf ends the search even when it is not a number",
       withGroups(2, "solid",
                  {group("ADBE Extrsn Options Group", {leaf("ADBE Extrsn Axis", {1, 2, 3}), leaf("ADBE Extrsn Depth", 40)})}),
       0},
      {"an \"Extr\" group is passed over",
       withGroups(2, "solid",
                  {group("ADBE Extrsn Options Group", {group("ADBE Extrsn Sub", {leaf("ADBE Extrsn Depth", 9)}),
                                                       leaf("ADBE Extrsn Depth", 12)})}),
       12},
      {"the named top-level groups are passed over",
       withGroups(2, "solid",
                  {group("ADBE Text Properties", {leaf("ADBE Extrsn Depth", 99)}),
                   group("ADBE Plane Options Group", {leaf("ADBE Extrsn Depth", 33)})}),
       33},
      {"a top-level leaf is no group", withGroups(2, "solid", {leaf("ADBE Extrsn Depth", 99)}), 0},
      {"the match is case-sensitive", withGroups(2, "solid", {group("ADBE Options", {leaf("ADBE extrsn Depth", 9)})}), 0},
  };
  for (const auto& c : cases) {
    MeshScene scene(c.layer);
    EXPECT_DOUBLE_EQ(scene.depth(), c.depth) << c.name;
    EXPECT_TRUE(scene.clean()) << c.name;
  }
}

TEST(MeshLayers, ColliderMeshSizesAndDepthsChangeTheCacheKey) {
  const auto hashOf = [](const nlohmann::json& layer) {
    MeshScene scene(layer);
    return hashColliderLayers(&scene.in, 0);
  };
  const nlohmann::json cube = mesh(2, {{"kind", "cube"}, {"width", 300}, {"height", 100}, {"depth", 50}});
  const uint32_t base = hashOf(cube);
  EXPECT_EQ(hashOf(cube), base);
  // Each size alone changes the key, and a box turned on its side is another box.
  const nlohmann::json boxes[] = {{{"width", 310}, {"height", 100}, {"depth", 50}},
                                  {{"width", 300}, {"height", 110}, {"depth", 50}},
                                  {{"width", 300}, {"height", 100}, {"depth", 60}},
                                  {{"width", 100}, {"height", 300}, {"depth", 50}}};
  for (nlohmann::json sizes : boxes) {
    sizes["kind"] = "cube";
    EXPECT_NE(hashOf(mesh(2, sizes)), base) << sizes;
  }
  EXPECT_NE(hashOf(mesh(2, {{"kind", "cylinder"}, {"radius", 150}, {"height", 100}})), base);
  const auto cone = [](double top, double bottom) {
    return mesh(2, {{"kind", "cone"}, {"top_radius", top}, {"bottom_radius", bottom}, {"height", 100}});
  };
  const uint32_t narrowTop = hashOf(cone(20, 80));
  EXPECT_NE(hashOf(cone(30, 80)), narrowTop);
  EXPECT_NE(hashOf(cone(20, 90)), narrowTop);
  EXPECT_NE(hashOf(cone(80, 20)), narrowTop) << "a cone upside down";
  const nlohmann::json deep = {{"id", 2}, {"type", "solid"}, {"extrusion_depth", 40}};
  const nlohmann::json deeper = {{"id", 2}, {"type", "solid"}, {"extrusion_depth", 41}};
  EXPECT_NE(hashOf(deep), hashOf(deeper));
}
