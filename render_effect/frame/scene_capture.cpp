/*
 * Turns the comp's lights and an occluding layer into the volume's voxel space for one
 * RenderRequest. requestVoxelSpace gives the scale and centre that the captures share, and a valid
 * link placement replaces the plain comp mapping throughout. renderEffectCaptureLayers must fill
 * an occluder before renderEffectSceneGather uploads its matte into a slot of the state, because
 * the gather reads the occluder's geometry. The slot's size and hash are recorded in the occluder,
 * so a later lookup can tell whether the slot was refilled.
 */
#include "render_effect/frame/scene_capture.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>

#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "render_effect/loading/nvdb_state.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/lights.h"
#include "sim_effect/capture/occluders.h"
#include "effect_kit/state/effect_state.h"

namespace {

AEGP_PluginID pluginId() { return AEGP_PluginID(g_aegpPluginId.load()); }

double dot3(const float a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

bool linkValid(const RenderRequest& request) { return request.linkPlacement.valid != 0; }

// Row `row` of m times `length`.
void rowTimes(const A_Matrix4& m, int row, double length, double out[3]) {
  for (int c = 0; c < 3; ++c) out[c] = m.mat[row][c] * length;
}

}  // namespace

// The longest side of the plane spans the r voxels. With no reference resolution, a scale
// resolution of 256 and a preview factor of 2, r is 128 and f is 64; a 1920 x 1080 plane then
// gives e = 128 / 1920, about 0.067 voxels per comp unit. Without a valid camera or plane, e keeps
// its default. The result points at the request and must not outlive it.
RequestVoxelSpace requestVoxelSpace(const RenderRequest& request) {
  RequestVoxelSpace s;
  s.request = &request;
  const int32_t r = request.referenceResolution >= 1
                        ? request.referenceResolution
                        : renderVoxelScaleResolution(request.voxelScale) / std::max(1, request.previewFactor);
  s.r = float(r);
  s.f = float(r) * 0.5f;
  const float longest = std::max(request.planeWidth, request.planeHeight);
  if (request.cameraValid && request.planeWidth > 0.0f && request.planeHeight > 0.0f) s.e = s.r / longest;
  return s;
}

// Comp y grows downwards and volume y upwards, hence the flipped sign. With a 1920 x 1080 plane, e
// = 0.1 and f = 96, the plane's centre (960, 540, 0) lands on (96, 96, 96) and its top left corner
// (0, 0, 0) on (0, 150, 96).
void RequestVoxelSpace::point(double x, double y, double z, float out[3]) const {
  const RenderRequest& q = *request;
  if (linkValid(q)) {
    const RequestLinkPlacement& l = q.linkPlacement;
    // A zero scale counts as 1, which avoids a division by zero.
    const double scale = l.scale != 0.0f ? double(l.scale) : 1.0;
    const double v[3] = {(x - l.origin[0]) / scale, (y - l.origin[1]) / scale, (z - l.origin[2]) / scale};
    out[0] = float(dot3(l.axis0, v) * e + f);
    out[1] = float(f - dot3(l.axis1, v) * e);
    out[2] = float(dot3(l.axis2, v) * e + f);
    return;
  }
  out[0] = float((x - q.planeWidth * 0.5) * e + f);
  out[1] = float((q.planeHeight * 0.5 - y) * e + f);
  out[2] = float(z * e + f);
}

// The linear part of RequestVoxelSpace::point: the same axes, scale and y flip, but no origin and
// no centre offset, since a vector has no position. Change the two together, or an occluder's axes
// stop matching its centre.
void compVectorToVolume(const RenderRequest& request, float e, const double v[3], float out[3]) {
  if (linkValid(request)) {
    const RequestLinkPlacement& l = request.linkPlacement;
    const double scale = l.scale != 0.0f ? double(l.scale) : 1.0;
    out[0] = float(dot3(l.axis0, v) / scale * e);
    out[1] = float(-dot3(l.axis1, v) / scale * e);
    out[2] = float(dot3(l.axis2, v) / scale * e);
    return;
  }
  out[0] = float(v[0] * e);
  out[1] = float(-v[1] * e);
  out[2] = float(v[2] * e);
}

void renderEffectCaptureLights(const PF_InData* in, RenderRequest& request) {
  NMB_LightsGpu& l = request.lights;
  // Cleared before the early return, so a request without comp lights leaves an empty set, not an
  // old one.
  l = NMB_LightsGpu{};
  if (!request.useCompLights || !in) return;

  const RequestVoxelSpace space = requestVoxelSpace(request);
  CompLightSpace lights;
  lights.centre[0] = lights.centre[1] = lights.centre[2] = space.f;
  lights.canPlace = space.e > 0.0f;
  lights.perCompUnit = space.e;
  // Both callbacks hold references to this function's locals and parameters, so they may be called
  // only until it returns.
  lights.point = [&space](double x, double y, double z, float out[3]) { space.point(x, y, z, out); };
  // Directions keep their length here; the capture normalises them.
  lights.direction = [&request](double x, double y, double z, float out[3]) {
    const double v[3] = {x, y, z};
    if (linkValid(request)) {
      const RequestLinkPlacement& p = request.linkPlacement;
      out[0] = float(dot3(p.axis0, v));
      out[1] = float(-dot3(p.axis1, v));
      out[2] = float(dot3(p.axis2, v));
    } else {
      out[0] = float(x);
      out[1] = float(-y);
      out[2] = float(z);
    }
  };
  captureCompLightLayers(in, request.converter.settings, lights, l);
  appendOwnAndAmbientLights(l, request.lightDirection, request.lightColour, request.ambientColour);
}

// Every output is reset first and valid is set last, so any early return leaves an occluder that
// renderEffectSceneGather skips.
void renderEffectCaptureLayers(const PF_InData* in, const RenderRequest& request, int32_t controlIndex,
                               RenderOccluder& occluder, float extrusion[3], float shape[2]) {
  occluder = RenderOccluder{};
  occluder.normal[2] = 1.0f;
  extrusion[0] = extrusion[1] = extrusion[2] = 0.0f;
  shape[0] = shape[1] = 0.0f;
  if (!in || !request.occludeFromLayer || !request.cameraValid) return;
  AEGP_LayerH layer = linkedLayerOfParam(in, controlIndex);
  A_Time t{};
  A_Matrix4 m{};
  if (!layer || !effectToCompTime(in, in->current_time, in->time_scale, t) || !layerToWorldAt(in, layer, t, m)) return;
  OccluderExtent x;
  if (!readOccluderExtent(in, layer, t, x)) return;
  if (!(request.planeWidth > 0.0f) || !(request.planeHeight > 0.0f)) return;
  const RequestVoxelSpace space = requestVoxelSpace(request);
  const float e = space.e;

  const double cx = (x.left + x.right) * 0.5, cy = (x.top + x.bottom) * 0.5;
  double p[3];
  // Points are row vectors here: the translation is in row 3, and the layer's own z is 0.
  for (int c = 0; c < 3; ++c) p[c] = cx * m.mat[0][c] + cy * m.mat[1][c] + m.mat[3][c];
  space.point(p[0], p[1], p[2], occluder.centre);
  double v[3];
  // Half the extent, so the axis reaches from the centre to the edge. An unscaled layer 200 wide
  // at e = 0.1 gives an axisX 10 voxels long.
  rowTimes(m, 0, (x.right - x.left) * 0.5, v);
  compVectorToVolume(request, e, v, occluder.axisX);
  rowTimes(m, 1, (x.bottom - x.top) * 0.5, v);
  compVectorToVolume(request, e, v, occluder.axisY);
  const float* u = occluder.axisX;
  const float* w = occluder.axisY;
  float n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
  const float len = length3(n);
  // A layer collapsed to a line or point has a cross product near zero; dividing by 1 keeps the
  // normal finite.
  const float divisor = len < 1e-6f ? 1.0f : len;
  for (int c = 0; c < 3; ++c) occluder.normal[c] = n[c] / divisor;

  occluder.occlusionOpacity = request.occlusionOpacity;
  // With shadows off the layer still occludes, but its shadow opacity and softness are zero.
  occluder.shadowOpacity = request.castShadows ? request.shadowOpacity : 0.0f;
  occluder.shadowSoftness = request.castShadows ? request.shadowSoftness : 0.0f;
  if (x.depth > 0.0) {
    rowTimes(m, 2, x.depth, v);
    compVectorToVolume(request, e, v, extrusion);
    // The extrusion is the full depth, so a mesh's centre moves back by half of it: with centre z
    // at 96 and an extrusion of 20, the span from the centre becomes 86 to 106.
    if (x.isMesh)
      for (int c = 0; c < 3; ++c) occluder.centre[c] -= 0.5f * extrusion[c];
  }
  shape[0] = x.shape[0];
  shape[1] = x.shape[1];
  occluder.valid = 1;
}

// Slot 1 is the state's first matte and slot 2 onwards index the extra arrays from 0, so slot 3 is
// extraMattes[1]. Any other number, 0 included, gives a reference without a buffer, which callers
// must check. The pointers lead into the state itself.
MatteSlotRef nvdbMatteSlot(NvdbState& state, int32_t slot) {
  MatteSlotRef ref;
  if (slot == 1) {
    ref = {&state.matte, &state.matteWidth, &state.matteHeight, &state.matteHash};
  } else if (slot >= 2 && slot < 2 + kNvdbOccluderMattes - 1) {
    const int32_t k = slot - 2;
    ref = {&state.extraMattes[k], &state.extraMatteWidths[k], &state.extraMatteHeights[k],
           &state.extraMatteHashes[k]};
  }
  return ref;
}

const float* occluderMatteOnDevice(NvdbState& state, const RenderOccluder& occluder) {
  const MatteSlotRef slot = nvdbMatteSlot(state, occluder.matteSlot);
  if (!slot.buffer || !slot.buffer->data) return nullptr;
  // The slot may have been refilled since the occluder was recorded; a different size or hash
  // means these are another matte's pixels.
  if (*slot.width != occluder.matteWidth || *slot.height != occluder.matteHeight ||
      *slot.hash != occluder.matteHash)
    return nullptr;
  return static_cast<const float*>(slot.buffer->data);
}

void renderEffectSceneGather(const PF_InData* in, PF_PreRenderExtra* extra, const RenderRequest& request,
                             NvdbState& state, int32_t controlIndex, RenderOccluder& occluder, uint32_t& matteHash,
                             const float extrusion[3]) {
  // Slot 0 means no matte, and it stays that way on every early return below.
  occluder.matteSlot = 0;
  occluder.matteHash = 0;
  occluder.matteWidth = 0;
  occluder.matteHeight = 0;
  matteHash = 0;
  // The first occlusion layer control maps to slot 1, the next to slot 2.
  const int32_t slotNumber = controlIndex - kFirstOcclusionLayerControl + 1;
  const MatteSlotRef slot = nvdbMatteSlot(state, slotNumber);
  if (!in || !occluder.valid || !slot.buffer) return;
  OcclusionMatteImage image;
  if (!readOcclusionMatteImage(in, extra, controlIndex, extrusion, image)) return;

  // The occluder is in the volume's voxels and the request's camera in comp
  // space: the distance between them is taken in voxels, like the layer's size.
  double magnification = 0.0;
  if (request.cameraValid) {
    const RequestVoxelSpace space = requestVoxelSpace(request);
    float camera[3];
    space.point(request.cameraPosition[0], request.cameraPosition[1], request.cameraPosition[2], camera);
    if (space.e > 0.0f)
      magnification = occlusionMatteMagnification(occluder.centre, occluder.axisX, image.width, camera,
                                                  request.planeDistance);
  }
  finishOcclusionMatteHash(image, occlusionBlurSteps(magnification, image.coverage));
  // Read after the blur steps went into the hash. It is set even if the upload below fails,
  // whereas occluder.matteHash is set only with a usable slot.
  matteHash = image.hash;

  // The upload runs on the state's own stream, waited for before returning.
  const MatteUpload upload = [&state](void* device, const void* host, uint64_t bytes) {
    if (!device || !host) return false;
    // The stream is made on first use and kept in the state for later uploads.
    if (!state.stream.stream) state.stream.stream = createCudaStream();
    if (!state.stream.stream) return false;
    const bool ok = copyHostToDeviceAsync(device, host, bytes, &state.stream) == cudaSuccess;
    // Waits even after a failed copy, since the host pixels may be freed once this returns.
    syncCudaStream(&state.stream);
    return ok;
  };
  refreshOcclusionMatteSlot(image, *slot.buffer, *slot.width, *slot.height, *slot.hash, upload);
  // An extruded image without coverage keeps slot 0. Otherwise the slot's own values are recorded,
  // because occluderMatteOnDevice compares against those.
  if (slot.buffer->data && (!image.extruded || image.coverage)) {
    occluder.matteSlot = slotNumber;
    occluder.matteHash = *slot.hash;
    occluder.matteWidth = *slot.width;
    occluder.matteHeight = *slot.height;
  }
}

// searched tells the two null results apart: true means the comp's layers were gone through
// without a match, false that the comp or its layer count could not be had.
AEGP_LayerH findCompLayerById(const PF_InData* in, uint32_t layerId, bool& searched) {
  searched = false;
  if (!in) return nullptr;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  AEGP_LayerH self = nullptr;
  AEGP_CompH comp = nullptr;
  A_long count = 0;
  if (pf->AEGP_GetEffectLayer(in->effect_ref, &self) != 0 || !self) return nullptr;
  if (layers->AEGP_GetLayerParentComp(self, &comp) != 0 || !comp) return nullptr;
  if (layers->AEGP_GetCompNumLayers(comp, &count) != 0) return nullptr;
  searched = true;
  for (A_long i = 0; i < count; ++i) {
    AEGP_LayerH layer = nullptr;
    AEGP_LayerIDVal id = 0;
    // A layer whose handle or id cannot be read is passed over and the search goes on.
    if (layers->AEGP_GetCompLayerByIndex(comp, i, &layer) == 0 && layer && layers->AEGP_GetLayerID(layer, &id) == 0 &&
        id == layerId)
      return layer;
  }
  return nullptr;
}

AEGP_LayerH linkedLayerOfParam(const PF_InData* in, int32_t controlIndex) {
  if (!in) return nullptr;
  return layerOfLayerParam(in, controlIndex, in->current_time, nullptr);
}
