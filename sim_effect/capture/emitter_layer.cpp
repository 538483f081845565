/*
 * Measures the pose of the layer that pins the emitter and hashes what can change about it.
 * captureEmitterLayer resets the record's frame flag and path header, then reads the pose at the
 * frame's time and again at the times emitterSampleTime gives. Every pose goes through the mapping
 * built from the record's camera, so the camera has to be captured into the record first. The
 * hashes leave the record alone: emitterOutlineHash takes the shape path, or the first mask when
 * no path is found, and emitterLayerChangeHash mixes that with the layer's transform.
 */
#include "sim_effect/capture/emitter_layer.h"

#include <nmb_host/suite_handler.h>

#include <cstring>

#include "core/fnv_hash.h"
#include "sim_effect/capture/comp_space.h"
#include "effect_kit/shapes/shape_layer.h"
#include "effect_kit/shapes/shape_streams.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"

namespace {

constexpr int32_t kLayerShape = 4;
constexpr float kMissingSourceSize = 100.0f;
constexpr uint32_t kGolden = 0x9e3779b9u;

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

// FNV-1a over 32-bit words; a real enters as its single-precision bits.
struct WordHash {
  uint32_t h = kFnvBasis;
  void word(uint32_t w) { h = fnvWord(h, w); }
  void real(double v) { h = fnvFloat(h, float(v)); }
};

void copy3(float* dst, const float* src) { std::memcpy(dst, src, 3 * sizeof(float)); }

// Width and height of the layer's source item; 100 for a dimension that is
// missing or below 1.
void sourceSizeOf(const PF_InData* in, AEGP_LayerH layer, float* width, float* height) {
  *width = *height = kMissingSourceSize;
  // Both sizes already hold the fallback, so an early return leaves 100 by 100. Each side is
  // replaced on its own: 1920 by 0 ends as 1920 by 100.
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  AEGP_ItemH item = nullptr;
  if (layers->AEGP_GetLayerSourceItem(layer, &item) != 0 || !item) return;
  A_long w = 0, h = 0;
  if (items->AEGP_GetItemDimensions(item, &w, &h) != 0) return;
  if (w >= 1) *width = float(w);
  if (h >= 1) *height = float(h);
}

// A sample of the layer frame: origin, the two axes and the scale factors.
void storeSample(CapturedEmitterLayer& e, int32_t i, const LayerFrame& f) {
  // The third axis is left out, as a sample has room for only two.
  copy3(e.samplePosition[i], f.origin);
  copy3(e.sampleAxisA[i], f.axisX);
  copy3(e.sampleAxisB[i], f.axisY);
  copy3(e.sampleScale[i], f.scale);
}

// The first mask's outline: tag, segment count and every vertex the host
// gives for indices 0..n; the basis alone when the outline cannot be read.
uint32_t maskOutlineHash(const PF_InData* in, AEGP_LayerH layer, const A_Time& compTime) {
  SuiteScope<AEGP_MaskSuite6> masks(in->pica_basicP, kAEGPMaskSuite, kAEGPMaskSuiteVersion6);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  SuiteScope<AEGP_MaskOutlineSuite3> outlines(in->pica_basicP, kAEGPMaskOutlineSuite, kAEGPMaskOutlineSuiteVersion3);
  A_long count = 0;
  if (masks->AEGP_GetLayerNumMasks(layer, &count) != 0 || count <= 0) return 0;
  AEGP_MaskRefH mask = nullptr;
  if (masks->AEGP_GetLayerMaskByIndex(layer, 0, &mask) != 0 || !mask) return 0;
  WordHash hash;
  {
    // The inner block ends the lives of the value and then the stream before the mask they were
    // read from is disposed of.
    AEGP_StreamRefH raw = nullptr;
    const A_Err err = streams->AEGP_GetNewMaskStream(pluginId(), mask, AEGP_MaskStream_OUTLINE, &raw);
    const ShapeStream stream(*streams.get(), err == 0 ? raw : nullptr);
    const ShapeStreamValue value(*streams.get(), pluginId(), stream.get(), compTime);
    A_Boolean open = false;
    A_long segments = 0;
    if (stream && value && outlines->AEGP_IsMaskOutlineOpen(value.val().mask, &open) == 0 &&
        outlines->AEGP_GetMaskOutlineNumSegments(value.val().mask, &segments) == 0) {
      // Tags 1 and 2 here, against 3 and 4 for a shape path, make the kind of outline and its
      // closedness part of the hash even when the coordinates agree.
      hash.real(open ? 1.0 : 2.0);
      hash.real(double(segments));
      // The bound is inclusive, so 4 segments ask for vertices 0 to 4. A failed read ends the loop
      // and keeps what was hashed so far.
      for (A_long i = 0; i <= segments; ++i) {
        AEGP_MaskVertex v{};
        if (outlines->AEGP_GetMaskOutlineVertexInfo(value.val().mask, i, &v) != 0) break;
        for (double c : {v.x, v.y, v.tan_in_x, v.tan_in_y, v.tan_out_x, v.tan_out_y}) hash.real(c);
      }
    }
  }
  masks->AEGP_DisposeMask(mask);
  return hash.h;
}

}  // namespace

void emitterSampleTime(const PF_InData* in, A_long t, int32_t i, A_long* time, A_u_long* timeScale) {
  const A_long dt = in->time_step;
  // With t = 10, dt = 1 and i = 3 this gives 66 in sevenths, which is 9 3/7 units; whole units
  // would collapse such samples onto 9. With t = 100, dt = 10 and i = 3 the other branch gives 90
  // + 30 / 7 = 94. The products are formed in 64 bits before narrowing.
  if (dt >= 1 && dt <= 6) {
    *time = A_long(7 * (int64_t(t) - dt) + int64_t(i) * dt);
    *timeScale = 7 * in->time_scale;
  } else {
    *time = A_long(int64_t(t) - dt + int64_t(dt) * i / 7);
    *timeScale = in->time_scale;
  }
}

bool captureEmitterLayer(const PF_InData* in, FrameRecord& r, A_long effectTime, AEGP_EffectRefH effect) {
  CapturedEmitterLayer& e = r.emitterLayer;
  e.hasFrame = 0;
  r.emitterPath.pointCount = 0;
  r.emitterPath.closed = 0;
  r.emitterPath.hasPrevious = 0;
  r.emitterPath.emitterPathHash = 0;
  // A layer emitter's image and samples are the layer-pixel capture's.
  if (r.emitShape == kLayerShape) return false;
  // Cleared only after the return above, because for a layer emitter the count belongs to the
  // layer-pixel capture.
  e.sampleCount = 0;
  if (!in || !r.camera.valid) return false;
  AEGP_LayerH layer = layerOfLayerParam(in, kLayerPinControl, effectTime, effect);
  if (!layer) return false;

  LayerFrameReader reader;
  reader.in = in;
  reader.layer = layer;
  reader.map = compToVoxelOf(r);
  sourceSizeOf(in, layer, &reader.sourceWidth, &reader.sourceHeight);
  LayerFrame frame{};
  if (!reader.frameAt(effectTime, in->time_scale, frame)) return false;

  e.hasFrame = 1;
  copy3(e.origin, frame.origin);
  copy3(e.axisX, frame.axisX);
  copy3(e.axisY, frame.axisY);
  copy3(e.axisZ, frame.axisZ);
  copy3(e.scale, frame.scale);
  e.sampleCount = kEmitterMotionSamples;
  for (int32_t i = 0; i < kEmitterMotionSamples; ++i) {
    A_long time = 0;
    A_u_long scale = 1;
    emitterSampleTime(in, effectTime, i, &time, &scale);
    LayerFrame sample{};
    // A sample whose pose cannot be read takes the pose of the frame itself, so all the counted
    // samples hold usable values and the emitter merely shows no motion there.
    storeSample(e, i, reader.frameAt(time, scale, sample) ? sample : frame);
  }
  return true;
}

uint32_t emitterOutlineHash(const PF_InData* in, A_long effectTime, AEGP_EffectRefH effect) {
  AEGP_LayerH layer = layerOfLayerParam(in, kLayerPinControl, effectTime, effect);
  if (!layer) return 0;
  A_Time compTime{};
  // Without in-data no layer was found above, so in is not null here.
  if (!effectToCompTime(in, effectTime, in->time_scale, compTime)) return 0;
  Polyline polyline;
  bool closed = false;
  if (walkShapeLayerContents(in->pica_basicP, pluginId(), layer, compTime, polyline, closed)) {
    WordHash hash;
    hash.real(closed ? 3.0 : 4.0);
    hash.real(double(polyline.size() * 2));
    for (const PathPoint& p : polyline) {
      hash.real(p.x);
      hash.real(p.y);
    }
    return hash.h;
  }
  return maskOutlineHash(in, layer, compTime);
}

uint32_t emitterLayerChangeHash(const PF_InData* in, A_long effectTime) {
  const uint32_t t = layerTransformHash(in, kLayerPinControl, effectTime, nullptr);
  const uint32_t o = emitterOutlineHash(in, effectTime, nullptr);
  // The shifts of t make the mix depend on which hash is which, so equal transform and outline
  // hashes do not cancel out as they would under a plain exclusive or.
  return t ^ (o + kGolden + (t << 6) + (t >> 2));
}
