// The scene reader's mesh, light, camera and text layers: every refusal on a
// layer that breaks its one rule alone (the rest of the layer is valid, so
// nothing else stops it), values at their bounds read, and every field read
// with a value of its own back from its own destination.
#include "scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

using namespace vhost;
using nlohmann::json;

namespace {

// A comp of one layer given as JSON text.
json oneLayer(const std::string& layer) { return json::parse(R"({"layers": [)" + layer + "]}"); }

// Gives the message with which the reader refused a comp of this one layer, or an empty string
// when it was read. A refusal is a std::runtime_error; nlohmann's own exceptions are not derived
// from it, so a slip in the JSON text of a case escapes from here and fails the test instead of
// passing for a refusal.
std::string refusalOf(const std::string& layer) {
  try {
    Scene::parse(oneLayer(layer), ".");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// One row of a table: the JSON text of a layer and a part of the message expected for it. The part
// is searched for within the whole message, so a row may give just its beginning, as
// "layers[0].mesh.kind must be cube" does for the longer list of kinds.
struct Refusal {
  const char* layer;
  const char* said;  // nullptr: read
};

// Checks a table given by its two ends, since the tables differ in length. A row that should be
// refused also fails when the layer is read, because its text is not found in an empty message.
// The checks are EXPECTs, so one wrong row does not hide the rows after it, and the trace names
// the layer at fault.
void expectRefusals(const Refusal* begin, const Refusal* end) {
  for (const Refusal* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->layer);
    const std::string said = refusalOf(c->layer);
    if (!c->said) {
      EXPECT_EQ(said, "");
      // The search below needs a text, and a row for a layer that is read holds nullptr.
      continue;
    }
    EXPECT_NE(said.find(c->said), std::string::npos) << "said: \"" << said << "\"";
  }
}

// Looks among the direct children, not deeper, and gives the first match or nullptr. The group
// keeps ownership, so the pointer must not be used after the Scene that holds the group is gone.
const PropNode* childMatching(const PropNode& group, const std::string& match) {
  for (const auto& c : group.children)
    if (c->matchName == match) return c.get();
  return nullptr;
}

TEST(SceneRefusals, MeshLayers) {
  // Kinds are matched by exact case, and a mesh without a kind is refused with the same message as
  // one of an unknown kind. Indices in a message count from 0: in the torus with keys [0, 12] and
  // [1, true] the first key is fine and keys[1] is named, a boolean being no number. The last row
  // shows that the dimensions may be left out.
  const Refusal cases[] = {
      {R"({"id": 1, "type": "solid", "mesh": {"kind": "cube"}})", "layers[0].mesh belongs on a mesh layer"},
      {R"({"id": 1, "type": "null", "mesh": {"kind": "sphere", "radius": 30}})", "layers[0].mesh belongs on a mesh layer"},
      {R"({"id": 1, "type": "mesh", "mesh": 5})", "layers[0].mesh must be an object"},
      {R"({"id": 1, "type": "mesh", "mesh": ["cube"]})", "layers[0].mesh must be an object"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": 3}})", "layers[0].mesh.kind must be a text"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "pyramid"}})",
       "layers[0].mesh.kind must be cube, sphere, plane, torus, cone or cylinder"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "Cube"}})", "layers[0].mesh.kind must be cube"},
      {R"({"id": 1, "type": "mesh", "mesh": {"width": 20}})", "layers[0].mesh.kind must be cube"},
      // A key of another kind, one for each kind.
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "cube", "width": 20, "length": 30}})", "unknown key layers[0].mesh.length"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "sphere", "width": 20}})", "unknown key layers[0].mesh.width"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "plane", "depth": 20}})", "unknown key layers[0].mesh.depth"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "torus", "radius": 20}})", "unknown key layers[0].mesh.radius"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "cone", "radius": 20}})", "unknown key layers[0].mesh.radius"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "cylinder", "top_radius": 20}})",
       "unknown key layers[0].mesh.top_radius"},
      // A dimension is a number (or keys of numbers).
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "cube", "width": "wide"}})",
       "layers[0].mesh.width must be a number, not \"wide\""},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "cone", "height": [20, 30]}})",
       "layers[0].mesh.height must be a number"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "torus", "pipe_radius": {"keys": [[0, 12], [1, true]]}}})",
       "layers[0].mesh.pipe_radius.keys[1] must be a number"},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "torus", "pipe_radius": {"keys": [[0, 12], [1, 17.5]]}}})", nullptr},
      {R"({"id": 1, "type": "mesh", "mesh": {"kind": "plane"}})", nullptr},
  };
  expectRefusals(std::begin(cases), std::end(cases));

  // Every dimension of every kind, each with its own value, lands in its own
  // stream of the kind's options group.
  struct Read {
    const char* kind;
    const char* group;
    std::vector<std::pair<const char*, const char*>> dims;  // key, stream
  };
  // A key alone does not name its stream: "height" belongs to the cube, the cone and the cylinder
  // and goes to a different stream in each. A kind added to the reader needs a row here, with all
  // its dimensions, to be covered by the loop below.
  const Read reads[] = {
      {"cube", "ADBE CubeMeshOptionsSGrp",
       {{"width", "ADBE CubeWidthStrm"}, {"height", "ADBE CubeHeightStrm"}, {"depth", "ADBE CubeDepthStrm"}}},
      {"sphere", "ADBE SphereMeshOptionsSGrp", {{"radius", "ADBE SphereRadiusStrm"}}},
      {"plane", "ADBE PlaneMeshOptionsSGrp", {{"width", "ADBE PlaneWidthStrm"}, {"length", "ADBE PlaneLengthStrm"}}},
      {"torus", "ADBE TorusMeshOptionsSGrp",
       {{"ring_radius", "ADBE TorusRingRadiusStrm"}, {"pipe_radius", "ADBE TorusPipeRadiusStrm"}}},
      {"cone", "ADBE ConeMeshOptionsSGrp",
       {{"top_radius", "ADBE ConeTopRadiusStrm"}, {"bottom_radius", "ADBE ConeBottomRadiusStrm"},
        {"height", "ADBE ConeHeightStrm"}}},
      {"cylinder", "ADBE CylinderMeshOptionsSGrp",
       {{"radius", "ADBE CylinderRadiusStrm"}, {"height", "ADBE CylinderHeightStrm"}}},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.kind);
    json mesh = {{"kind", r.kind}};
    // Raised by 17.5 before each use, so the cube gets width 30.75, height 48.25 and depth 65.75.
    // No two dimensions of a kind share a value, and two swapped streams would show. These numbers
    // are exact in binary, which allows the plain comparison below.
    double value = 13.25;
    for (const auto& [key, stream] : r.dims) mesh[key] = value += 17.5;
    // nlohmann makes an object of a brace list whose items are all pairs that begin with a text,
    // and an array of other lists. The extra braces around the layer therefore make "layers" an
    // array of one object.
    const Scene s = Scene::parse(json{{"layers", {{{"id", 1}, {"type", "mesh"}, {"mesh", mesh}}}}}, ".");
    const Layer& l = *s.layers.at(0);
    ASSERT_EQ(l.properties.size(), 1u);
    const PropNode& group = *l.properties[0];
    EXPECT_EQ(group.matchName, r.group);
    // Together with the lookups below, this shows that the group holds the kind's own streams and
    // nothing else.
    EXPECT_EQ(group.children.size(), r.dims.size());
    for (const auto& [key, stream] : r.dims) {
      const PropNode* leaf = childMatching(group, stream);
      // Stops the test here, as the next line reads through the pointer.
      ASSERT_NE(leaf, nullptr) << stream;
      EXPECT_EQ(leaf->value.at(0), mesh[key]) << key;
    }
  }
}

TEST(SceneRefusals, LightAndCameraLayers) {
  // Rows that need care when changed: a flag may be 1 but not 2 or 0.5, and a zoom of -0.0 is
  // refused like 0, since neither is above 0. An expression beside a value does not lift the check
  // on that value. In the row with a key at frame 3 written before one at time 0, the bad value -1
  // is reported as keys[1], so the range check counts keys by time and not as they are written.
  const Refusal cases[] = {
      {R"({"id": 1, "type": "light", "light": {"type": "laser"}})", "layers[0].light: unknown light type \"laser\""},
      {R"({"id": 1, "type": "light", "light": {"type": "Spot"}})", "layers[0].light: unknown light type \"Spot\""},
      {R"({"id": 1, "type": "light", "light": {"type": 1}})", "layers[0].light.type must be a text"},
      {R"({"id": 1, "type": "light", "light": {"type": "spot", "cone_angel": 40}})",
       "unknown key layers[0].light.cone_angel"},
      {R"({"id": 1, "type": "light", "light": {"falloff": 1}})", "unknown key layers[0].light.falloff"},
      {R"({"id": 1, "type": "light", "light": {"intensity": "bright"}})",
       "layers[0].light.intensity must be a number, not \"bright\""},
      {R"({"id": 1, "type": "light", "light": {"falloff_distance": [300, 400]}})",
       "layers[0].light.falloff_distance must be a number"},
      {R"({"id": 1, "type": "light", "light": {"cone_angle": {"keys": [[0, 40], [1, "wide"]]}}})",
       "layers[0].light.cone_angle.keys[1] must be a number"},
      // A colour holds three or four numbers.
      {R"({"id": 1, "type": "light", "light": {"color": [0.9, 0.6]}})", "layers[0].light.color must be a colour"},
      {R"({"id": 1, "type": "light", "light": {"color": [0.9, 0.6, 0.3, 0.8, 0.1]}})",
       "layers[0].light.color must be a colour"},
      {R"({"id": 1, "type": "light", "light": {"color": [0.9, "red", 0.3]}})", "layers[0].light.color must be a colour"},
      {R"({"id": 1, "type": "light", "light": {"color": 0.9}})", "layers[0].light.color must be a colour"},
      {R"({"id": 1, "type": "light", "light": {"color": [0.9, 0.6, 0.3, 0.8]}})", nullptr},
      // A flag is true, false, 0 or 1.
      {R"({"id": 1, "type": "light", "light": {"casts_shadows": 2}})", "layers[0].light.casts_shadows must be true or false"},
      {R"({"id": 1, "type": "light", "light": {"casts_shadows": 0.5}})", "layers[0].light.casts_shadows must be true or false"},
      {R"({"id": 1, "type": "light", "light": {"casts_shadows": "yes"}})", "layers[0].light.casts_shadows must be true or false"},
      {R"({"id": 1, "type": "light", "light": {"casts_shadows": 1}})", nullptr},
      {R"({"id": 1, "type": "camera", "camera": {"fov": 40}})", "unknown key layers[0].camera.fov"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": "far"}})", "layers[0].camera.zoom must be a number"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": [800, 900]}})", "layers[0].camera.zoom must be a number"},
      {R"({"id": 1, "type": "camera", "camera": 800})", "layers[0].camera must be an object"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": 877.5}})", nullptr},
      // A zoom is above 0, as a constant, a key's value or the value beside keys.
      {R"({"id": 1, "type": "camera", "camera": {"zoom": 0}})",
       "layers[0].camera.zoom 0 is out of range (a camera's zoom is above 0 pixels)"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": -877.5}})", "layers[0].camera.zoom -877.5 is out of range"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": -0.0}})", "layers[0].camera.zoom -0.0 is out of range"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": 1e-9}})", nullptr},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": {"keys": [[0, 877.5], [0.5, 0]]}}})",
       "layers[0].camera.zoom.keys[1] 0 is out of range"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": {"keys": [{"frame": 3, "value": -1}, [0, 877.5]]}}})",
       "layers[0].camera.zoom.keys[1] -1 is out of range"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": {"value": -2, "expression": "time"}}})",
       "layers[0].camera.zoom -2 is out of range"},
      {R"({"id": 1, "type": "camera", "camera": {"zoom": {"keys": [[0, 0.001], [1, 877.5]]}}})", nullptr},
      // The zoom by its stream number is checked alike; stream 11 of another layer is no zoom.
      {R"({"id": 1, "type": "camera", "streams": {"11": 0}})", "layers[0].streams.11 0 is out of range"},
      {R"({"id": 1, "type": "camera", "streams": {"11": {"keys": [[0, 877.5], [1, -3]]}}})",
       "layers[0].streams.11.keys[1] -3 is out of range"},
      {R"({"id": 1, "type": "camera", "streams": {"11": 877.5}})", nullptr},
      {R"({"id": 1, "type": "null", "streams": {"11": 0}})", nullptr},
  };
  expectRefusals(std::begin(cases), std::end(cases));
  // A zoom that is not finite (no JSON text holds one, a scene built in code
  // can) is refused as a constant and as a key's value.
  for (const double zoom : {INFINITY, -INFINITY, NAN}) {
    // Both scenes start out valid and get their one bad number after parsing. In the keyed one,
    // ["keys"][1][1] is the value of the second key, 900 before it is replaced, and the first key
    // stays good, so the message has to name keys[1].
    json constant = oneLayer(R"({"id": 1, "type": "camera", "camera": {"zoom": 877.5}})");
    json keyed = oneLayer(R"({"id": 1, "type": "camera", "camera": {"zoom": {"keys": [[0, 877.5], [1, 900]]}}})");
    constant["layers"][0]["camera"]["zoom"] = zoom;
    keyed["layers"][0]["camera"]["zoom"]["keys"][1][1] = zoom;
    // The message expected is "must be a number", not "out of range" as for -877.5: a zoom that is
    // not finite is turned down as no number at all, and this holds for minus infinity too. The
    // first pair spells out its type so that the braces of the second can be converted to it.
    for (const auto& [scene, said] : {std::pair<json, std::string>{constant, "layers[0].camera.zoom must be a number"},
                                      {keyed, "layers[0].camera.zoom.keys[1] must be a number"}}) {
      try {
        Scene::parse(scene, ".");
        // Reached when parse threw nothing; without it a zoom that was wrongly read would pass
        // unnoticed.
        ADD_FAILURE() << "a zoom of " << zoom << " read";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
      }
    }
  }

  // Each light type, and each light field with a value of its own in its own
  // layer stream; the camera's zoom in stream 11.
  const std::pair<const char*, int> types[] = {{"parallel", 0}, {"spot", 1}, {"point", 2}, {"ambient", 3}, {"environment", 4}};
  for (const auto& [name, type] : types) {
    // The raw text breaks off just after an opening quote, and the name and the closing part
    // complete it: for "spot" the light reads {"type": "spot"}.
    const Scene s = Scene::parse(oneLayer(std::string(R"({"id": 1, "type": "light", "light": {"type": ")") + name + "\"}}"), ".");
    EXPECT_EQ(s.layers.at(0)->lightType, type) << name;
  }
  const Scene s = Scene::parse(oneLayer(R"({"id": 1, "type": "light", "light": {
      "intensity": 137.5, "color": [0.9, 0.6, 0.3], "cone_angle": 41.5, "cone_feather": 23.25,
      "shadow_darkness": 61.5, "shadow_diffusion": 7.75, "casts_shadows": true, "falloff_type": 2,
      "falloff_start": 120.5, "falloff_distance": 333.25}})"), ".");
  const Layer& light = *s.layers.at(0);
  EXPECT_EQ(light.lightType, 2) << "a light without a type is a point light";
  // Stream number and value for each of the ten fields given above. The flag is kept as the JSON
  // value true, not as 1, and the colour as one array of three numbers, not as three entries.
  const std::pair<int, json> streams[] = {
      {16, 137.5}, {17, json::array({0.9, 0.6, 0.3})}, {18, 41.5}, {19, 23.25}, {20, 61.5}, {21, 7.75}, {28, true},
      {40, 2}, {41, 120.5}, {42, 333.25}};
  // Fields and streams match one to one: the type, left out above, shows in lightType and adds no
  // stream of its own.
  EXPECT_EQ(light.streams.size(), std::size(streams));
  for (const auto& [number, value] : streams) {
    // Checked before the lookup, since at() throws for a number that is not there and the test
    // would end without naming it.
    ASSERT_TRUE(light.streams.count(number)) << number;
    EXPECT_EQ(light.streams.at(number).at(0), value) << number;
  }
  const Scene cam = Scene::parse(oneLayer(R"({"id": 1, "type": "camera", "camera": {"zoom": 877.5}})"), ".");
  // The same stream that the "streams": {"11": ...} rows of the table set directly, which is why
  // those rows meet the zoom's range check.
  ASSERT_TRUE(cam.layers.at(0)->streams.count(11));
  EXPECT_EQ(cam.layers.at(0)->streams.at(11).at(0), 877.5);
}

TEST(SceneRefusals, TextLayers) {
  // A box that is missing, is no array or has five entries gets the message about its form; one
  // with four entries of which one is no number gets "must be a number". Left and top may be
  // negative, as the row with [-2, -3, 0.001, 0.002] shows, while width and height must be above
  // 0. Except where the box itself is at fault or absent, rows carry the valid box [2, 3, 40, 12],
  // so that a wrong string or fill is what stops the layer.
  const Refusal cases[] = {
      {R"({"id": 1, "type": "shape", "text": {"box": [2, 3, 40, 12]}})", "layers[0].text belongs on a text layer"},
      {R"({"id": 1, "type": "solid", "text": {"box": [2, 3, 40, 12]}})", "layers[0].text belongs on a text layer"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, 12], "font": "Serif"}})", "unknown key layers[0].text.font"},
      {R"({"id": 1, "type": "text", "text": 5})", "layers[0].text must be an object"},
      {R"({"id": 1, "type": "text", "text": {"string": "no box"}})", "layers[0].text.box must be [left, top, width, height]"},
      {R"({"id": 1, "type": "text", "text": {"box": "2 3 40 12"}})", "layers[0].text.box must be [left, top, width, height]"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, 12, 1]}})", "layers[0].text.box must be [left, top, width, height]"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, "top", 40, 12]}})", "layers[0].text.box must be a number"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, null]}})", "layers[0].text.box must be a number"},
      // A size must be positive on each axis alone; the smallest positive one is read.
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 0, 12]}})", "layers[0].text.box must have a positive size"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, 0]}})", "layers[0].text.box must have a positive size"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, -40, 12]}})", "layers[0].text.box must have a positive size"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, -12]}})", "layers[0].text.box must have a positive size"},
      {R"({"id": 1, "type": "text", "text": {"box": [-2, -3, 0.001, 0.002]}})", nullptr},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, 12], "string": 7}})", "layers[0].text.string must be a text"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, 12], "fill": [0.9, 0.6]}})",
       "layers[0].text.fill must be [r, g, b] or [r, g, b, a]"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, 12], "fill": [0.9, 0.6, 0.3, 0.8, 0.1]}})",
       "layers[0].text.fill must be [r, g, b] or [r, g, b, a]"},
      {R"({"id": 1, "type": "text", "text": {"box": [2, 3, 40, 12], "fill": [0.9, "g", 0.3]}})",
       "layers[0].text.fill must be a number"},
  };
  expectRefusals(std::begin(cases), std::end(cases));

  // The box is the layer's one closed outline (left, top, width and height
  // each its own), the fill its colour and the string its text document.
  const Scene s = Scene::parse(
      oneLayer(R"({"id": 1, "type": "text", "text": {"box": [2.5, 3.25, 40.5, 12.75], "string": "Vortan",
                    "fill": [0.9, 0.6, 0.3, 0.8]}})"),
      ".");
  const Layer& t = *s.layers.at(0);
  ASSERT_EQ(t.outlines.size(), 1u);
  const auto& o = t.outlines[0];
  ASSERT_EQ(o.points.size(), 4u);
  // The corners run from left top to right top, right bottom and left bottom. The right edge is
  // 2.5 + 40.5 = 43 and the bottom 3.25 + 12.75 = 16; all these numbers are exact in binary, so
  // they are compared without a tolerance. Other numbers put here may need one.
  const double want[4][2] = {{2.5, 3.25}, {43.0, 3.25}, {43.0, 16.0}, {2.5, 16.0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(o.points[size_t(i)][0], want[i][0]) << i;
    EXPECT_EQ(o.points[size_t(i)][1], want[i][1]) << i;
  }
  EXPECT_TRUE(o.closed);
  // The fill was given with four numbers, so this also shows that its fourth is kept.
  EXPECT_EQ(t.colour, (std::array<double, 4>{0.9, 0.6, 0.3, 0.8}));
  // The text document is looked up as a direct child of the layer's one property group.
  ASSERT_EQ(t.properties.size(), 1u);
  const PropNode* doc = childMatching(*t.properties[0], "ADBE Text Document");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->value.at(0), "Vortan");
}

}  // namespace

namespace {

// Like refusalOf, but for the text of a whole scene: precomps stand beside "layers" at the top
// level, where oneLayer can't put them. The full message comes back, so a caller can compare its
// prefix as well.
std::string sceneRefusalOf(const std::string& text) {
  try {
    Scene::parse(json::parse(text), ".");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Keyframes, masks, shapes and the comps a scene holds: each rule broken
// alone, named by where it stands (a precomp's fault by the precomp's path,
// not by the scene's own layers').
TEST(SceneRefusals, KeysMasksShapesAndPrecomps) {
  // The layers without a "type" are complete otherwise, so a type is not needed for transforms and
  // masks to be checked. "hold" is stricter than a light's casts_shadows and refuses 1. A vertex
  // has two numbers or six: three and seven are refused, and the row with six is read. "shape" and
  // "contents" exclude each other even when both are empty.
  const Refusal cases[] = {
      {R"({"id": 1, "transform": {"rotation": {"keys": [[0, 5], 7]}}})",
       "layers[0].transform.rotation.keys[1] must be [time, value] or an object"},
      {R"({"id": 1, "transform": {"rotation": {"keys": [[0, 5, 6]]}}})",
       "layers[0].transform.rotation.keys[0] must be [time, value] or an object"},
      {R"({"id": 1, "transform": {"rotation": {"keys": {"0": 5}}}})",
       "layers[0].transform.rotation.keys must be an array"},
      {R"({"id": 1, "transform": {"rotation": {"keys": [[0, 5]], "hold": 1}}})",
       "layers[0].transform.rotation.hold must be true or false"},
      {R"({"id": 1, "transform": {"rotation": {"keys": [[0, 5], [1, 6]], "hold": true}}})", nullptr},
      {R"({"id": 1, "masks": [{"open": true}]})", "layers[0].masks[0] needs a \"vertices\" array"},
      {R"({"id": 1, "masks": [{"vertices": [[0, 0], [1, 2, 3]]}]})",
       "layers[0].masks[0].vertices[1] is [x, y] or [x, y, inX, inY, outX, outY]"},
      {R"({"id": 1, "masks": [{"vertices": [[0, 0, 1, 1, 1, 1, 1]]}]})",
       "layers[0].masks[0].vertices[0] is [x, y] or [x, y, inX, inY, outX, outY]"},
      {R"({"id": 1, "masks": [{"vertices": [[0, 0, 1, 1, 1, 1]]}]})", nullptr},
      {R"({"id": 1, "type": "shape", "shape": {"paths": []}, "contents": []})",
       "layers[0] has both \"shape\" and \"contents\""},
      {R"({"id": 1, "type": "shape", "shape": {"paths": [{"closed": true}]}})",
       "layers[0].shape.paths[0] needs \"vertices\""},
  };
  expectRefusals(std::begin(cases), std::end(cases));
  // The text is valid JSON, so it is the scene reader that refuses the array. This message and the
  // next two are compared whole, from the "scene: " at their start.
  EXPECT_EQ(sceneRefusalOf("[]"), "scene: the file must hold a JSON object");
  EXPECT_EQ(sceneRefusalOf(R"({"precomps": {"Inner": {"layers": [{"id": 1, "width": 0}]}}})"),
            "scene: precomps.Inner: layers[0].width 0 is out of range (1 to 16384 pixels)");
  // The range in the message leaves out 0, the value given here, and takes in 1000.
  EXPECT_EQ(sceneRefusalOf(R"({"precomps": {"Inner": {"comp": {"fps": 0}}}})"),
            "scene: precomps.Inner: comp.fps must lie in (0, 1000]");
  // A hold over a whole stream holds every key.
  const Scene held = Scene::parse(
      oneLayer(R"({"id": 1, "transform": {"rotation": {"keys": [[0, 10], [1, 20]], "hold": true}}})"), ".");
  // Half way between the key of 10 at time 0 and the key of 20 at time 1, a straight blend would
  // give 15; the hold keeps the first key's 10.
  EXPECT_EQ(held.layers.at(0)->rotation.number(0.5, -1), 10.0);
}

}  // namespace
