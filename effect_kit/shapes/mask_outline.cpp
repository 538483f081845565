/*
 * Gets a layer's outline as a list of points, from its shape contents or else from its first mask.
 * For a mask, the path goes from mask reference to outline stream to the stream's value at the
 * composition time, whose vertices are then flattened into points. Each step needs the one before
 * it, and a failure at one of them returns false.
 */
#include "effect_kit/shapes/mask_outline.h"

#include <nmb_host/suite_handler.h>

#include "effect_kit/shapes/shape_layer.h"
#include "effect_kit/shapes/shape_streams.h"

namespace {

// A mask reference, disposed of with the Layer Mask suite.
class OwnedMask {
 public:
  OwnedMask(const AEGP_MaskSuite6& suite, AEGP_MaskRefH mask) : suite_(suite), mask_(mask) {}
  ~OwnedMask() {
    // Null when the lookup gave no mask, and then there is nothing to dispose of.
    if (mask_) suite_.AEGP_DisposeMask(mask_);
  }
  // A copy would dispose of the same reference twice.
  OwnedMask(const OwnedMask&) = delete;
  OwnedMask& operator=(const OwnedMask&) = delete;
  AEGP_MaskRefH get() const { return mask_; }

 private:
  const AEGP_MaskSuite6& suite_;
  AEGP_MaskRefH mask_;
};

}  // namespace

bool readLayerMasks(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                    MaskOutline& outline) {
  outline.points.clear();
  outline.closed = false;
  if (!layer) return false;
  // The suites are declared before the mask and stream that use them, so they are destroyed after
  // them.
  SuiteScope<AEGP_MaskSuite6> masks(basic, kAEGPMaskSuite, kAEGPMaskSuiteVersion6);
  SuiteScope<AEGP_StreamSuite11> streams(basic, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  SuiteScope<AEGP_MaskOutlineSuite3> outlines(basic, kAEGPMaskOutlineSuite, kAEGPMaskOutlineSuiteVersion3);

  A_long count = 0;
  if (masks->AEGP_GetLayerNumMasks(layer, &count) != 0 || count <= 0) return false;
  AEGP_MaskRefH rawMask = nullptr;
  const A_Err maskErr = masks->AEGP_GetLayerMaskByIndex(layer, 0, &rawMask);
  // Wrapped before the error is checked, so a reference handed out along with an error is still
  // disposed of.
  const OwnedMask mask(*masks.get(), rawMask);
  if (maskErr != 0 || !mask.get()) return false;

  AEGP_StreamRefH rawStream = nullptr;
  const A_Err streamErr = streams->AEGP_GetNewMaskStream(pluginId, mask.get(), AEGP_MaskStream_OUTLINE, &rawStream);
  const ShapeStream stream(*streams.get(), rawStream);
  if (streamErr != 0 || !stream) return false;
  const ShapeStreamValue value(*streams.get(), pluginId, stream.get(), compTime);
  if (!value) return false;

  std::vector<BezierVertex> vertices;
  bool closed = false;
  readMaskOutline(*outlines.get(), value.val().mask, vertices, closed);
  outline.closed = closed;
  // A single vertex makes no line: points stays empty from the clear above and the result is
  // false.
  if (vertices.size() >= 2) flattenBezierPath(vertices, closed, Affine2D::identity(), outline.points);
  return outline.points.size() >= 2;
}

bool collectLayerOutlines(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer,
                          const A_Time& compTime, MaskOutline& outline) {
  // Masks are read only when the shape walk returns false; readLayerMasks first clears whatever
  // the walk left in outline.
  if (walkShapeLayerContents(basic, pluginId, layer, compTime, outline.points, outline.closed)) return true;
  return readLayerMasks(basic, pluginId, layer, compTime, outline);
}
