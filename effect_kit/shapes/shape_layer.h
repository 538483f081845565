// Shape layer contents: the shape items of a shape layer's property tree
// ("ADBE Root Vectors Group") at one comp time, as polylines in layer pixels
// (y down, before the layer's transform). Two walks over the same tree:
//
// - the fill walk (describeShapeLayer) collects every visible shape item,
//   lets each fill paint the unpainted paths collected before it anywhere in
//   the walk, and keeps only painted paths, with one rule bit per fill that
//   painted, their bounds and whether an enabled path modifier was met;
// - the outline walk (walkShapeLayerContents) gives the first visible shape
//   item as one polyline with its closed flag, painted or not.
//
// Only shape layers answer; every other layer (text included) gives false.
// A failed host call skips the child, value or layer concerned and leaves
// defaults in place; a host suite that cannot be acquired throws 516. Every
// stream and value taken is disposed of before its reader returns, the
// layer's root stream last.
#pragma once

#include <nmb_host/suite_handler.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "effect_kit/shapes/path_geometry.h"

// A polyline and the fill that painted it: -1 while unpainted, else the
// position of its fill in the ShapeLayerPaths' fill rules.
struct PaintedPath {
  Polyline points;
  int32_t fillIndex = -1;
};

// The result of the fill walk.
struct ShapeLayerPaths {
  std::vector<PaintedPath> paths;   // walk order; only painted ones after describeShapeLayer
  std::vector<uint8_t> fillRules;   // one per fill that painted: 1 even-odd, 0 non-zero winding
  double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;  // over the painted paths; all 0 without
  bool hasModifier = false;         // an enabled path modifier was met

  void clear() { *this = ShapeLayerPaths{}; }
};

// Fills result by the fill walk; true when it holds at least one painted path.
bool describeShapeLayer(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                        ShapeLayerPaths& result);

// The first visible shape item of the layer as a polyline; true when it gave
// at least 2 points (otherwise the polyline is empty and closed false).
bool walkShapeLayerContents(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer,
                            const A_Time& compTime, Polyline& polyline, bool& closed);

// The context of one walk: the host suites (acquired on first use, kept for
// the walk), the plug-in id, the time of every value read, and the
// ShapeLayerPaths that receives fill rules and the modifier flag.
class ShapeWalker {
 public:
  ShapeWalker(const SPBasicSuite* basic, AEGP_PluginID pluginId, const A_Time& compTime,
              ShapeLayerPaths* receiver = nullptr)
      : basic_(basic), pluginId_(pluginId), time_(compTime), receiver_(receiver) {}

  // One level of the fill walk: shape items append to paths, fills paint them.
  void collectShapeFills(AEGP_StreamRefH group, const Affine2D& transform, std::vector<PaintedPath>& paths,
                         int depth);
  // One level of the outline walk: true at the first shape item that reads.
  bool collectShapePaths(AEGP_StreamRefH group, const Affine2D& transform, Polyline& polyline, bool& closed,
                         int depth);
  // One shape item, by its match name, flattened through the transform.
  bool readShapePath(AEGP_StreamRefH item, const char* matchName, const Affine2D& transform, Polyline& polyline,
                     bool& closed);
  // The placement of a group: T(position) R(rotation) K(skew) S(scale) T(-anchor).
  Affine2D readShapeTransformGroup(AEGP_StreamRefH group);
  // A named child's value at the walk's time as two doubles: types 1-4 give
  // the first two components, type 5 (value, 0); false (value unchanged)
  // otherwise.
  bool readShapeStreamValue(AEGP_StreamRefH parent, const char* matchName, double value[2]);
  // A named child stream, or none; the caller disposes of it.
  AEGP_StreamRefH findStreamByMatchName(AEGP_StreamRefH parent, const char* matchName);

  const AEGP_StreamSuite11& streams();
  const AEGP_DynamicStreamSuite5& dynamic();
  const AEGP_LayerSuite15& layers();
  const AEGP_MaskOutlineSuite3& outlines();

 private:
  const SPBasicSuite* basic_;
  AEGP_PluginID pluginId_;
  A_Time time_;
  ShapeLayerPaths* receiver_;
  std::optional<SuiteScope<AEGP_StreamSuite11>> streams_;
  std::optional<SuiteScope<AEGP_DynamicStreamSuite5>> dynamic_;
  std::optional<SuiteScope<AEGP_LayerSuite15>> layers_;
  std::optional<SuiteScope<AEGP_MaskOutlineSuite3>> outlines_;
};
