/*
 * Connects the host's layer, camera and stream data to the voxel space of the effect. A
 * CompToVoxel centres the comp in a cube of voxels and flips y, and points carried by layer or
 * camera matrices go through it. Matrices and streams are read at comp time, so effect times are
 * converted first. captureCompCamera needs the record's voxel scale and has to run before
 * compToVoxelOf, which relies on the comp size it stores. Failures end in a false, null, zero or
 * fallback result, and small scope classes give stream references and values back to the host.
 */
#include "sim_effect/capture/comp_space.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/fnv_hash.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"

namespace {

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

// A stream value disposed of when it leaves scope.
class StreamValue {
 public:
  StreamValue(const AEGP_StreamSuite11* suite, AEGP_StreamRefH stream, const A_Time& t) : suite_(suite) {
    // A null stream stops before the host call. ok_ then stays false, so the destructor disposes
    // only of a value that was really obtained.
    ok_ = stream && suite->AEGP_GetNewStreamValue(pluginId(), stream, AEGP_LTimeMode_CompTime, &t, 0, &value_) == 0;
  }
  ~StreamValue() {
    if (ok_) suite_->AEGP_DisposeStreamValue(&value_);
  }
  StreamValue(const StreamValue&) = delete;
  StreamValue& operator=(const StreamValue&) = delete;
  bool ok() const { return ok_; }
  const AEGP_StreamVal2& val() const { return value_.val; }

 private:
  const AEGP_StreamSuite11* suite_;
  AEGP_StreamValue2 value_{};
  bool ok_ = false;
};

// A stream reference disposed of when it leaves scope.
class StreamRef {
 public:
  explicit StreamRef(const AEGP_StreamSuite11* suite) : suite_(suite) {}
  ~StreamRef() {
    if (ref) suite_->AEGP_DisposeStream(ref);
  }
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  AEGP_StreamRefH ref = nullptr;

 private:
  const AEGP_StreamSuite11* suite_;
};

// Row r of m applied to p: p M for a row vector (x, y, z, 1).
void transformPoint(const A_Matrix4& m, double x, double y, double z, double out[3]) {
  for (int c = 0; c < 3; ++c) out[c] = x * m.mat[0][c] + y * m.mat[1][c] + z * m.mat[2][c] + m.mat[3][c];
}

// A vector no longer than 1e-6 is left as it is, which avoids a division by zero for a layer
// scaled to nothing.
void normaliseIfLong(float v[3]) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len > 1e-6f)
    for (int c = 0; c < 3; ++c) v[c] /= len;
}

}  // namespace

bool layerToWorldAt(const PF_InData* in, AEGP_LayerH layer, const A_Time& compTime, A_Matrix4& m) {
  if (!in || !layer) return false;
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  return layers->AEGP_GetLayerToWorldXform(layer, &compTime, &m) == 0;
}

void CompToVoxel::point(double x, double y, double z, float out[3]) const {
  // With resolution 256 and a 1920 x 1080 comp, s = 256 / 1920 and halfR = 128: the comp centre
  // (960, 540, 0) lands on (128, 128, 128) and the corner (0, 0, 0) on (0, 200, 128), as comp y
  // runs down and voxel y up.
  out[0] = float((x - compWidth * 0.5) * s + halfR);
  out[1] = float((compHeight * 0.5 - y) * s + halfR);
  out[2] = float(z * s + halfR);
}

void CompToVoxel::direction(double x, double y, double z, float out[3]) const {
  out[0] = float(x);
  out[1] = float(-y);
  out[2] = float(z);
}

CompToVoxel compToVoxelFor(int32_t resolution, float compWidth, float compHeight) {
  CompToVoxel m;
  if (!(compWidth > 0.0f) || !(compHeight > 0.0f)) return m;
  m.valid = true;
  // Dividing by the longer side makes the whole comp frame fit in the cube; the shorter side
  // leaves a margin.
  m.s = float(resolution) / std::max(compWidth, compHeight);
  m.halfR = float(resolution) * 0.5f;
  m.compWidth = compWidth;
  m.compHeight = compHeight;
  return m;
}

CompToVoxel compToVoxelOf(const FrameRecord& r) {
  if (!r.camera.valid) return CompToVoxel{};
  return compToVoxelFor(voxelScaleResolution(r.voxelScale), r.camera.compWidth, r.camera.compHeight);
}

// effectTime counts units of 1 / timeScale second. `in` is not tested here, so callers must have
// ruled out null.
bool effectToCompTime(const PF_InData* in, A_long effectTime, A_u_long timeScale, A_Time& compTime) {
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  return pf->AEGP_ConvertEffectToCompTime(in->effect_ref, effectTime, timeScale, &compTime) == 0;
}

void captureCompCamera(const PF_InData* in, FrameRecord& r, A_long effectTime) {
  CapturedCamera& cam = r.camera;
  // Cleared first and set again as the last step, so an early return leaves a camera that reads as
  // missing.
  cam.valid = 0;
  if (!in) return;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  A_Time t{};
  if (pf->AEGP_ConvertEffectToCompTime(in->effect_ref, effectTime, in->time_scale, &t) != 0) return;
  A_Matrix4 m{};
  A_FpLong distance = 0.0;
  A_short width = 0, height = 0;
  if (pf->AEGP_GetEffectCameraMatrix(in->effect_ref, &t, &m, &distance, &width, &height) != 0) return;
  if (width <= 0 || height <= 0 || !(distance > 0.0)) return;

  // Built from the size just read: compToVoxelOf would return an empty map here, because valid is
  // still 0.
  const CompToVoxel map = compToVoxelFor(voxelScaleResolution(r.voxelScale), float(width), float(height));
  // The rotation rows are copied without the y flip. Only the position goes through the map, and
  // the distance keeps the host's unit.
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) cam.rotation[row][c] = float(m.mat[row][c]);
  map.point(m.mat[3][0], m.mat[3][1], m.mat[3][2], cam.position);
  cam.imagePlaneDistance = float(distance);
  cam.compWidth = float(width);
  cam.compHeight = float(height);
  cam.valid = 1;
}

bool layerControlIdAtCompTime(const PF_InData* in, uint32_t pluginId, AEGP_EffectRefH effect, int32_t index,
                              uint32_t& layerId) {
  // Zeroed first, so a failed read leaves 0; the return value tells that apart from a control that
  // is set to no layer.
  layerId = 0;
  if (!in || !effect || pluginId == 0) return false;
  A_Time t{};
  if (!effectToCompTime(in, in->current_time, in->time_scale, t)) return false;
  const AEGP_PluginID plugin = AEGP_PluginID(pluginId);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  AEGP_StreamRefH stream = nullptr;
  if (streams->AEGP_GetNewEffectStreamByIndex(plugin, effect, index, &stream) != 0 || !stream) return false;
  AEGP_StreamValue2 value{};
  const bool read = streams->AEGP_GetNewStreamValue(plugin, stream, AEGP_LTimeMode_CompTime, &t, false, &value) == 0;
  if (read) {
    layerId = uint32_t(value.val.layer_id);
    streams->AEGP_DisposeStreamValue(&value);
  }
  streams->AEGP_DisposeStream(stream);
  return read;
}

AEGP_LayerH layerOfLayerParam(const PF_InData* in, int32_t index, A_long effectTime, AEGP_EffectRefH effect) {
  if (!in || pluginId() == 0) return nullptr;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_StreamSuite11> streams(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_EffectSuite4> effects(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);

  AEGP_EffectRefH own = nullptr;
  // Without a given effect the parameter is read from this effect itself, through a reference that
  // must be disposed of below. A reference passed in stays the caller's.
  if (!effect) {
    if (pf->AEGP_GetNewEffectForEffect(pluginId(), in->effect_ref, &own) != 0 || !own) return nullptr;
    effect = own;
  }
  AEGP_LayerH found = nullptr;
  A_Time t{};
  if (pf->AEGP_ConvertEffectToCompTime(in->effect_ref, effectTime, in->time_scale, &t) == 0) {
    StreamRef stream(streams.get());
    if (streams->AEGP_GetNewEffectStreamByIndex(pluginId(), effect, index, &stream.ref) == 0 && stream.ref) {
      // Declared after the stream reference and so destroyed before it: the value is given back
      // ahead of its stream.
      StreamValue value(streams.get(), stream.ref, t);
      // An id of 0 means no layer, and a control that points at the effect's own layer is treated
      // the same way.
      const AEGP_LayerIDVal id = value.ok() ? value.val().layer_id : 0;
      AEGP_LayerH self = nullptr;
      AEGP_CompH comp = nullptr;
      AEGP_LayerIDVal selfId = 0;
      if (id != 0 && pf->AEGP_GetEffectLayer(in->effect_ref, &self) == 0 && self &&
          layers->AEGP_GetLayerParentComp(self, &comp) == 0 && comp && layers->AEGP_GetLayerID(self, &selfId) == 0 &&
          id != selfId) {
        A_long count = 0;
        if (layers->AEGP_GetCompNumLayers(comp, &count) != 0) count = 0;
        // Layers are fetched by index and compared by id, so the search covers just the comp that
        // holds the effect's layer.
        for (A_long i = 0; i < count && !found; ++i) {
          AEGP_LayerH layer = nullptr;
          AEGP_LayerIDVal layerId = 0;
          if (layers->AEGP_GetCompLayerByIndex(comp, i, &layer) == 0 && layer &&
              layers->AEGP_GetLayerID(layer, &layerId) == 0 && layerId == id)
            found = layer;
        }
      }
    }
  }
  if (own) effects->AEGP_DisposeEffect(own);
  return found;
}

uint32_t layerTransformHash(const PF_InData* in, int32_t index, A_long effectTime, AEGP_EffectRefH effect) {
  AEGP_LayerH layer = layerOfLayerParam(in, index, effectTime, effect);
  if (!layer) return 0;
  A_Time t{};
  A_Matrix4 m{};
  if (!effectToCompTime(in, effectTime, in->time_scale, t) || !layerToWorldAt(in, layer, t, m)) return 0;
  // The sixteen matrix entries are hashed as floats in row order, so a change too small for a
  // float leaves the hash as it was. A missing layer or unreadable matrix has already returned 0.
  uint32_t h = kFnvBasis;
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 4; ++c) h = fnvFloat(h, float(m.mat[row][c]));
  return h;
}

bool LayerFrameReader::frameAt(A_long effectTime, A_u_long timeScale, LayerFrame& out) const {
  if (!in || !layer) return false;
  A_Time t{};
  A_Matrix4 m{};
  if (!effectToCompTime(in, effectTime, timeScale, t) || !layerToWorldAt(in, layer, t, m)) return false;

  const double centre[3] = {sourceWidth * 0.5, sourceHeight * 0.5, 0.0};
  double anchor[3];
  LayerStreamReader{in, layer, t}.pointOr(AEGP_LayerStream_ANCHORPOINT, centre, anchor);

  double p[3];
  transformPoint(m, anchor[0], anchor[1], 0.0, p);
  map.point(p[0], p[1], p[2], out.origin);

  // Each axis is the difference of two mapped points, so the translation and the map's offset
  // cancel out and the y flip is already included.
  float zero[3], xEnd[3], yEnd[3];
  transformPoint(m, 0.0, 0.0, 0.0, p);
  map.point(p[0], p[1], p[2], zero);
  transformPoint(m, sourceWidth, 0.0, 0.0, p);
  map.point(p[0], p[1], p[2], xEnd);
  transformPoint(m, 0.0, sourceHeight, 0.0, p);
  map.point(p[0], p[1], p[2], yEnd);
  for (int c = 0; c < 3; ++c) {
    out.axisX[c] = xEnd[c] - zero[c];
    out.axisY[c] = yEnd[c] - zero[c];
  }
  normaliseIfLong(out.axisX);
  normaliseIfLong(out.axisY);
  // Cross product of X and Y in voxel space, not the matrix's third row. An unrotated layer has X
  // = (1, 0, 0) and Y = (0, -1, 0), which gives Z = (0, 0, -1).
  out.axisZ[0] = out.axisX[1] * out.axisY[2] - out.axisX[2] * out.axisY[1];
  out.axisZ[1] = out.axisX[2] * out.axisY[0] - out.axisX[0] * out.axisY[2];
  out.axisZ[2] = out.axisX[0] * out.axisY[1] - out.axisX[1] * out.axisY[0];
  normaliseIfLong(out.axisZ);
  // Lengths of the matrix rows, without the voxel scale: 1 is 100 %, and a mirrored axis still
  // gives a positive factor.
  for (int row = 0; row < 3; ++row)
    out.scale[row] = float(std::sqrt(m.mat[row][0] * m.mat[row][0] + m.mat[row][1] * m.mat[row][1] +
                                     m.mat[row][2] * m.mat[row][2]));

  // Testing the x component of Z also covers the y and z components of X and Y, since it is built
  // from them.
  bool finite = std::isfinite(out.origin[0]) && std::isfinite(out.origin[1]) && std::isfinite(out.origin[2]) &&
                std::isfinite(out.axisX[0]) && std::isfinite(out.axisY[0]) && std::isfinite(out.axisZ[0]);
  for (float s : out.scale) finite = finite && std::isfinite(s);
  return finite;
}

double LayerStreamReader::valueOr(AEGP_LayerStream stream, double fallback) const {
  if (!in || !layer) return fallback;
  // The suite scope is declared first and so released last, after value and ref have used the
  // suite in their destructors.
  SuiteScope<AEGP_StreamSuite11> suite(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  StreamRef ref(suite.get());
  if (suite->AEGP_GetNewLayerStream(pluginId(), layer, stream, &ref.ref) != 0 || !ref.ref) return fallback;
  StreamValue value(suite.get(), ref.ref, compTime);
  return value.ok() ? value.val().one_d : fallback;
}

void LayerStreamReader::colourOr(AEGP_LayerStream stream, const float fallback[3], float rgb[3]) const {
  // The fallback goes in first, so each early return below leaves a complete colour.
  for (int c = 0; c < 3; ++c) rgb[c] = fallback[c];
  if (!in || !layer) return;
  SuiteScope<AEGP_StreamSuite11> suite(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  StreamRef ref(suite.get());
  if (suite->AEGP_GetNewLayerStream(pluginId(), layer, stream, &ref.ref) != 0 || !ref.ref) return;
  StreamValue value(suite.get(), ref.ref, compTime);
  if (!value.ok()) return;
  rgb[0] = float(value.val().color.redF);
  rgb[1] = float(value.val().color.greenF);
  rgb[2] = float(value.val().color.blueF);
}

void LayerStreamReader::pointOr(AEGP_LayerStream stream, const double fallback[3], double xyz[3]) const {
  for (int c = 0; c < 3; ++c) xyz[c] = fallback[c];
  if (!in || !layer) return;
  SuiteScope<AEGP_StreamSuite11> suite(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  StreamRef ref(suite.get());
  if (suite->AEGP_GetNewLayerStream(pluginId(), layer, stream, &ref.ref) != 0 || !ref.ref) return;
  StreamValue value(suite.get(), ref.ref, compTime);
  if (!value.ok()) return;
  // Written only after a good read, so the result is wholly the fallback or wholly the stream's
  // value, never a mix.
  xyz[0] = value.val().three_d.x;
  xyz[1] = value.val().three_d.y;
  xyz[2] = value.val().three_d.z;
}
