// captureOcclusionMatte: the matte of one occluder, kept on the GPU in its
// slot of the OcclusionMatteCache.
#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/fnv_hash.h"
#include "core/gpu_memory.h"
#include "sim_effect/capture/alpha_plane.h"
#include "sim_effect/capture/box_blur.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/device_upload.h"
#include "sim_effect/capture/occluders.h"
#include "sim_effect/record/occlusion_matte_cache.h"
#include "effect_kit/shapes/shape_coverage.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"

namespace {

// The host's error for a suite it does not have.
constexpr PF_Err kMissingSuite = 13;
constexpr uint32_t kCoverageMatteTag = 0x51;
// Up to this magnification the matte is close enough to screen resolution to stay unblurred.
constexpr double kSharpMagnification = 1.05;
constexpr double kBlurStepRadius = 0.25;

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

// Any format other than the two listed is read as 8-bit.
int32_t bitsOfFormat(PF_PixelFormat f) {
  return f == PF_PixelFormat_ARGB128 ? 32 : f == PF_PixelFormat_ARGB64 ? 16 : 8;
}

// Only the values are hashed, not the dimensions, which is why refreshOcclusionMatteSlot compares
// width and height as well.
uint32_t matteHashOf(const std::vector<float>& matte) {
  uint32_t h = kFnvBasis;
  for (float v : matte) h = fnvFloat(h, v);
  return h;
}

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

// Magnification 2 gives int(4 x 1 + 0.5) = 4 steps, and from 3 upwards the result stays at 6. The
// negated comparison also sends a NaN to 0.
int32_t occlusionBlurSteps(double magnification, bool coverage) {
  if (coverage || !(magnification > kSharpMagnification)) return 0;
  return int32_t(4.0 * std::min(1.5, (magnification - 1.0) * 0.5 + 0.5) + 0.5);
}

bool readOcclusionMatteImage(const PF_InData* in, PF_PreRenderExtra* extra, int32_t index, const float extrusion[3],
                             OcclusionMatteImage& image) {
  image = OcclusionMatteImage{};
  if (!in || !extra || !extra->cb || !extra->input) return false;
  PF_CheckoutResult ignored{};
  // The checkout id is the control index. The returned result is not used; the pixels come from
  // the parameter checkout that follows.
  extra->cb->checkout_layer(in->effect_ref, index, index, &extra->input->output_request, in->current_time,
                            in->time_step, in->time_scale, &ignored);
  CheckedOutParam control(in, index, in->current_time);
  if (!control.ok()) return false;
  const PF_LayerDef& pixels = control.param().u.ld;
  if (pixels.width <= 0 || pixels.height <= 0 || !pixels.data) return false;

  SuiteScope<PF_WorldSuite2> worlds(in->pica_basicP, kPFWorldSuite, kPFWorldSuiteVersion2, kMissingSuite);
  PF_PixelFormat format = PF_PixelFormat_ARGB32;
  // If the format query fails, the pixels are treated as 8-bit.
  if (worlds->PF_GetPixelFormat(&pixels, &format) != PF_Err_NONE) format = PF_PixelFormat_ARGB32;
  readAlphaPlane(pixels, bitsOfFormat(format), image.pixels);
  image.width = int32_t(pixels.width);
  image.height = int32_t(pixels.height);
  image.hash = matteHashOf(image.pixels);

  // A null extrusion pointer counts as not extruded.
  image.extruded = extrusion && (extrusion[0] != 0.0f || extrusion[1] != 0.0f || extrusion[2] != 0.0f);
  // When no coverage can be made, the alpha stays in the image with `coverage` false and the call
  // still succeeds; captureOcclusionMatte then does not attach it.
  if (image.extruded) {
    AEGP_LayerH layer = layerOfLayerParam(in, index, in->current_time, nullptr);
    A_Time t{};
    ShapeCoverageGrid grid;
    if (layer && effectToCompTime(in, in->current_time, in->time_scale, t) &&
        rasteriseShapeLayer(in->pica_basicP, pluginId(), layer, t, grid, true) && grid.columns > 0 &&
        grid.rows > 0) {
      image.pixels = std::move(grid.coverage);
      image.width = grid.columns;
      image.height = grid.rows;
      // Folds the wide grid hash into 32 bits. Moving the coverage out above does not touch the
      // hash or the dimensions.
      image.hash = uint32_t(grid.hash) ^ uint32_t(grid.hash >> 32) ^ kCoverageMatteTag;
      image.coverage = true;
    }
  }
  return true;
}

double occlusionMatteMagnification(const float centre[3], const float halfU[3], int32_t width,
                                   const float cameraPosition[3], float planeDistance) {
  if (width <= 0 || !(planeDistance > 0.0f)) return 0.0;
  const float d[3] = {centre[0] - cameraPosition[0], centre[1] - cameraPosition[1], centre[2] - cameraPosition[2]};
  const double distance = length3(d);
  if (distance < 0.001) return 0.0;
  // A half axis of 50 voxels over 100 matte pixels is 1 voxel per pixel; at distance 200 with the
  // plane at 400 that gives 1 / 0.5 = 2 screen pixels per matte pixel.
  return (2.0 * length3(halfU) / width) / (distance / planeDistance);
}

void finishOcclusionMatteHash(OcclusionMatteImage& image, int32_t steps) {
  image.steps = steps;
  // A changed blur must change the hash even when the pixels are the same, or the slot would keep
  // the old blur. Adding 1 lets zero steps alter the hash too. Call this once per image: a second
  // call with the same steps would cancel the first.
  image.hash ^= uint32_t(steps + 1) * 0x9e3779b9u;
}

// Expects finishOcclusionMatteHash to have run. The hash describes the unblurred pixels plus the
// step count, so a match is found before any blur or GPU work is spent.
bool refreshOcclusionMatteSlot(OcclusionMatteImage& image, DeviceArray& buffer, int32_t& width, int32_t& height,
                               uint32_t& hash, const MatteUpload& upload) {
  if (width == image.width && height == image.height && hash == image.hash && buffer.data) return true;
  makeGpuContextCurrent();
  // Blurs the host pixels in place, at radius 0.5 for 2 steps up to 1.5 for 6.
  if (image.steps > 0)
    boxBlurFractional(image.pixels.data(), image.width, image.height, image.steps * kBlurStepRadius);
  if (width != image.width || height != image.height || !buffer.data) {
    // One 32-bit element per pixel, matching the floats uploaded below. Both factors are widened
    // first so the product cannot overflow 32 bits.
    if (allocDeviceArray32(&buffer, uint64_t(image.width) * uint64_t(image.height)) && buffer.data) {
      width = image.width;
      height = image.height;
    } else {
      // Forget the size so the next capture allocates again.
      width = 0;
      height = 0;
      hash = 0;
      return false;
    }
  }
  if (upload(buffer.data, image.pixels.data(), uint64_t(image.pixels.size()) * sizeof(float))) {
    hash = image.hash;
    return true;
  }
  hash = 0;  // contents unknown: upload again next time
  return false;
}

// Run this after captureOccluderLayer, whose `on`, centre and halfU it reads.
void captureOcclusionMatte(const PF_InData* in, PF_PreRenderExtra* extra, FrameRecord& r, int32_t index,
                           OccluderGeometry& geometry, uint32_t& matteHash, OcclusionMatteSlot& slot,
                           const float extrusion[3]) {
  // The matte fields are cleared before any return, so an occluder that fails below carries no
  // matte from earlier.
  geometry.matte = 0;
  geometry.matteWidth = 0;
  geometry.matteHeight = 0;
  matteHash = 0;
  if (!in || !geometry.on) return;
  OcclusionMatteImage image;
  if (!readOcclusionMatteImage(in, extra, index, extrusion, image)) return;

  const CapturedCamera& cam = r.camera;
  const double magnification =
      cam.valid ? occlusionMatteMagnification(geometry.centre, geometry.halfU, image.width, cam.position,
                                              cam.imagePlaneDistance)
                : 0.0;
  // Without a valid camera the magnification is 0, which means no blur. This must come before the
  // refresh, which reads both the steps and the hash.
  finishOcclusionMatteHash(image, occlusionBlurSteps(magnification, image.coverage));
  matteHash = image.hash;

  refreshOcclusionMatteSlot(image, slot.matte, slot.width, slot.height, slot.hash, uploadOnOwnStream);
  // An extruded occluder accepts only shape coverage as its matte; with plain alpha its matte
  // fields stay 0.
  if (slot.matte.data && (!image.extruded || image.coverage)) {
    // The geometry only borrows the address; the buffer belongs to the slot, which must outlive
    // its use.
    geometry.matte = reinterpret_cast<uint64_t>(slot.matte.data);
    geometry.matteWidth = slot.width;
    geometry.matteHeight = slot.height;
  }
}
