// captureOcclusionMatte: the matte of one occluder, kept on the GPU in its
// slot of the OcclusionMatteCache.
#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/gpu_memory.h"
#include "sim_effect/capture/alpha_plane.h"
#include "sim_effect/capture/box_blur.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/device_upload.h"
#include "sim_effect/capture/occluders.h"
#include "sim_effect/capture/occlusion_matte_cache.h"
#include "sim_effect/capture/shape_coverage.h"
#include "sim_effect/frame/control_readers.h"
#include "sim_effect/frame/effect_state.h"
#include "sim_effect/frame/frame_record.h"

namespace {

// The host's error for a suite it does not have.
constexpr PF_Err kMissingSuite = 13;
constexpr uint32_t kCoverageMatteTag = 0x51;
constexpr double kSharpMagnification = 1.05;
constexpr double kBlurStepRadius = 0.25;

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

int32_t bitsOfFormat(PF_PixelFormat f) {
  return f == PF_PixelFormat_ARGB128 ? 32 : f == PF_PixelFormat_ARGB64 ? 16 : 8;
}

uint32_t matteHashOf(const std::vector<float>& matte) {
  uint32_t h = 0x811c9dc5u;
  for (float v : matte) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    h = (h ^ bits) * 16777619u;
  }
  return h;
}

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

int32_t occlusionBlurSteps(double magnification, bool coverage) {
  if (coverage || !(magnification > kSharpMagnification)) return 0;
  return int32_t(4.0 * std::min(1.5, (magnification - 1.0) * 0.5 + 0.5) + 0.5);
}

void captureOcclusionMatte(const PF_InData* in, PF_PreRenderExtra* extra, FrameRecord& r, int32_t index,
                           OccluderGeometry& geometry, uint32_t& matteHash, OcclusionMatteSlot& slot,
                           const float extrusion[3]) {
  geometry.matte = 0;
  geometry.matteWidth = 0;
  geometry.matteHeight = 0;
  matteHash = 0;
  if (!in || !geometry.on || !extra || !extra->cb || !extra->input) return;
  PF_CheckoutResult ignored{};
  extra->cb->checkout_layer(in->effect_ref, index, index, &extra->input->output_request, in->current_time,
                            in->time_step, in->time_scale, &ignored);
  CheckedOutParam control(in, index, in->current_time);
  if (!control.ok()) return;
  const PF_LayerDef& pixels = control.param().u.ld;
  if (pixels.width <= 0 || pixels.height <= 0 || !pixels.data) return;

  SuiteScope<PF_WorldSuite2> worlds(in->pica_basicP, kPFWorldSuite, kPFWorldSuiteVersion2, kMissingSuite);
  PF_PixelFormat format = PF_PixelFormat_ARGB32;
  if (worlds->PF_GetPixelFormat(&pixels, &format) != PF_Err_NONE) format = PF_PixelFormat_ARGB32;
  std::vector<float> matte;
  readAlphaPlane(pixels, bitsOfFormat(format), matte);
  int32_t width = int32_t(pixels.width), height = int32_t(pixels.height);
  uint32_t hash = matteHashOf(matte);

  const bool extruded = extrusion && (extrusion[0] != 0.0f || extrusion[1] != 0.0f || extrusion[2] != 0.0f);
  bool coverage = false;
  if (extruded) {
    AEGP_LayerH layer = layerOfLayerParam(in, index, in->current_time, nullptr);
    A_Time t{};
    ShapeCoverageGrid grid;
    if (layer && effectToCompTime(in, in->current_time, in->time_scale, t) &&
        rasteriseShapeLayer(in->pica_basicP, pluginId(), layer, t, grid, true) && grid.columns > 0 &&
        grid.rows > 0) {
      matte = std::move(grid.coverage);
      width = grid.columns;
      height = grid.rows;
      hash = uint32_t(grid.hash) ^ uint32_t(grid.hash >> 32) ^ kCoverageMatteTag;
      coverage = true;
    }
  }

  double magnification = 0.0;
  const CapturedCamera& cam = r.camera;
  if (cam.valid && width > 0 && cam.imagePlaneDistance > 0.0f) {
    const float d[3] = {geometry.centre[0] - cam.position[0], geometry.centre[1] - cam.position[1],
                        geometry.centre[2] - cam.position[2]};
    const double distance = length3(d);
    if (distance >= 0.001)
      magnification = (2.0 * length3(geometry.halfU) / width) / (distance / cam.imagePlaneDistance);
  }
  const int32_t steps = occlusionBlurSteps(magnification, coverage);
  hash ^= uint32_t(steps + 1) * 0x9e3779b9u;
  matteHash = hash;

  if (!(slot.width == width && slot.height == height && slot.hash == hash && slot.matte.data)) {
    makeGpuContextCurrent();
    if (steps > 0) boxBlurFractional(matte.data(), width, height, steps * kBlurStepRadius);
    if (slot.width != width || slot.height != height || !slot.matte.data) {
      if (allocDeviceArray32(&slot.matte, uint64_t(width) * uint64_t(height)) && slot.matte.data) {
        slot.width = width;
        slot.height = height;
      } else {
        // Forget the size so the next capture allocates again.
        slot.width = 0;
        slot.height = 0;
        slot.hash = 0;
      }
    }
    if (slot.matte.data) {
      if (uploadOnOwnStream(slot.matte.data, matte.data(), uint64_t(matte.size()) * sizeof(float)))
        slot.hash = hash;
      else
        slot.hash = 0;  // contents unknown: upload again next time
    }
  }
  if (slot.matte.data && (!extruded || coverage)) {
    geometry.matte = reinterpret_cast<uint64_t>(slot.matte.data);
    geometry.matteWidth = slot.width;
    geometry.matteHeight = slot.height;
  }
}
