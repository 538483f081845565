// Small comps for the shape, outline and coverage readers: JSON builders of
// a shape layer's contents tree as the host presents it (groups with their
// contents and transform, shape items, fills, strokes and path modifiers by
// match name), and a session that finds layers by id.
#pragma once

#include "effect_host.h"

#include <nmb_host/suite_handler.h>

#include <string>
#include <utility>

namespace shapes {

using nlohmann::json;

inline json leaf(const char* match, json value) { return {{"match", match}, {"value", std::move(value)}}; }

// A contents item with named value leaves; enabled = its eyeball.
inline json item(const char* match, json children, bool enabled = true) {
  return {{"match", match}, {"children", std::move(children)}, {"enabled", enabled}};
}

inline json rect(double w, double h, double cx = 0, double cy = 0, double roundness = 0, bool enabled = true) {
  return item("ADBE Vector Shape - Rect",
              {leaf("ADBE Vector Rect Size", {w, h}), leaf("ADBE Vector Rect Position", {cx, cy}),
               leaf("ADBE Vector Rect Roundness", roundness)},
              enabled);
}
inline json ellipse(double w, double h, double cx = 0, double cy = 0) {
  return item("ADBE Vector Shape - Ellipse",
              {leaf("ADBE Vector Ellipse Size", {w, h}), leaf("ADBE Vector Ellipse Position", {cx, cy})});
}
// A free path: vertices [x, y] or [x, y, inX, inY, outX, outY].
inline json path(json vertices, bool closed = true, double direction = 1, bool enabled = true) {
  return item("ADBE Vector Shape - Group",
              {{{"match", "ADBE Vector Shape"}, {"vertices", std::move(vertices)}, {"open", !closed}},
               leaf("ADBE Vector Shape Direction", direction)},
              enabled);
}
// An axis-aligned square path from (x, y) of side a, clockwise on screen.
inline json square(double x, double y, double a, bool closed = true) {
  return path(json::array({{x, y}, {x + a, y}, {x + a, y + a}, {x, y + a}}), closed);
}
inline json fill(double rule = 1, bool enabled = true) {
  return item("ADBE Vector Graphic - Fill", {leaf("ADBE Vector Fill Rule", rule)}, enabled);
}
inline json stroke() { return item("ADBE Vector Graphic - Stroke", {leaf("ADBE Vector Stroke Width", 4)}); }
inline json modifier(const char* match, bool enabled = true) {
  return item(match, {leaf("ADBE Vector Trim Start", 0)}, enabled);
}
// A group: its contents, then its transform leaves (match name -> value).
inline json group(json items, json transform = json::object(), bool enabled = true) {
  json xf = json::array();
  for (auto it = transform.begin(); it != transform.end(); ++it) xf.push_back(leaf(it.key().c_str(), it.value()));
  return item("ADBE Vector Group",
              {{{"match", "ADBE Vectors Group"}, {"children", std::move(items)}},
               {{"match", "ADBE Vector Transform Group"}, {"children", xf}}},
              enabled);
}

inline json shapeLayer(int id, json contents, json masks = json::array()) {
  json l = {{"id", id}, {"name", "Shape " + std::to_string(id)}, {"type", "shape"}, {"contents", std::move(contents)}};
  if (!masks.empty()) l["masks"] = std::move(masks);
  return l;
}
inline json mask(json vertices, bool open = false) { return {{"vertices", std::move(vertices)}, {"open", open}}; }

// The effect in the headless host over a comp holding the given layers.
class ShapeSession {
 public:
  explicit ShapeSession(const json& layers) : host_(effectComp(nullptr, 640, 360, layers)), in_(host_.inData()) {}

  const SPBasicSuite* basic() const { return in_.pica_basicP; }
  AEGP_PluginID pluginId() const { return 1; }
  A_Time time() const { return {0, in_.time_scale}; }
  AEGP_LayerH layer(AEGP_LayerIDVal id) {
    SuiteScope<AEGP_PFInterfaceSuite1> pf(in_.pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
    SuiteScope<AEGP_LayerSuite15> layers(in_.pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
    AEGP_LayerH self = nullptr, found = nullptr;
    AEGP_CompH comp = nullptr;
    if (pf->AEGP_GetEffectLayer(in_.effect_ref, &self) != 0 || layers->AEGP_GetLayerParentComp(self, &comp) != 0 ||
        layers->AEGP_GetLayerFromLayerID(comp, id, &found) != 0)
      return nullptr;
    return found;
  }
  // What the readers took and did not give back.
  std::vector<std::string> leaks() const { return host_.host->outstandingReferences(); }

 private:
  EffectHost host_;
  PF_InData in_;
};

}  // namespace shapes
