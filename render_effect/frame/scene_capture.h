// Scene capture of the render effect: the comp's lights, up to four occluder
// layers and their mattes, read during smart pre-render into the
// RenderRequest, in the voxels of the volume that will be rendered.
//
// Voxel mapping of a request: r = referenceResolution when at least 1, else
// renderVoxelScaleResolution(voxelScale) / max(1, previewFactor); f = r / 2;
// e = r / max(planeWidth, planeHeight) with a valid camera of positive size,
// else 0. A comp point p becomes ((p.x - W/2) e + f, (H/2 - p.y) e + f,
// p.z e + f); with a valid Link Layer placement, q = (p - origin) / scale and
// the point is ((axis0 . q) e + f, f - (axis1 . q) e, (axis2 . q) e + f).
//
// The lights and geometry write only the caller's request; the gather writes
// the layer's NvdbState and runs under the render effect's lock.
#pragma once

#include "render_effect/frame/render_framing.h"  // renderVoxelScaleResolution

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>

#include "render_effect/frame/render_request.h"

struct NvdbState;
struct DeviceArray;

// First control of the four Occlusion Layer controls (182 .. 185).
inline constexpr int32_t kFirstOcclusionLayerControl = 182;
inline constexpr int32_t kRenderOcclusionLayers = 4;


// The request's voxel mapping (see above).
struct RequestVoxelSpace {
  float r = 0.0f;  // grid resolution
  float f = 0.0f;  // grid centre
  float e = 0.0f;  // voxels per comp unit; 0 without a valid camera
  const RenderRequest* request = nullptr;

  void point(double x, double y, double z, float out[3]) const;
};
RequestVoxelSpace requestVoxelSpace(const RenderRequest& request);

// A comp vector in volume voxels: with a valid link (axis0 . v / scale,
// -(axis1 . v) / scale, axis2 . v / scale) x e, else (v.x, -v.y, v.z) x e.
void compVectorToVolume(const RenderRequest& request, float e, const double v[3], float out[3]);

// Fills request.lights: empty unless useCompLights; else up to eight comp
// lights in layer order, then (after at least one) the own parallel light and
// the ambient light of the request.
void renderEffectCaptureLights(const PF_InData* in, RenderRequest& request);

// Geometry of the layer of occlusion control `controlIndex`: `occluder`
// (valid, centre, axes, normal, opacities), `extrusion` (three floats) and
// `shape` (code, ratio). Cleared first; stays invalid without Occlude From
// Layer, a valid camera, a layer, a matrix, a readable extent or a plane size.
void renderEffectCaptureLayers(const PF_InData* in, const RenderRequest& request, int32_t controlIndex,
                               RenderOccluder& occluder, float extrusion[3], float shape[2]);

// The matte of a valid occluder: announces the layer to the host, reads its
// alpha (or shape coverage), picks the blur steps, and keeps the matte on the
// GPU in the state's slot of this control (uploaded only when its size or
// hash changed). Writes `matteHash` and the occluder's matteSlot, matteHash,
// matteWidth and matteHeight (all 0 without a matte). Call with the render
// effect's lock held.
void renderEffectSceneGather(const PF_InData* in, PF_PreRenderExtra* extra, const RenderRequest& request,
                             NvdbState& state, int32_t controlIndex, RenderOccluder& occluder, uint32_t& matteHash,
                             const float extrusion[3]);

// The device matte slot `slot` of a state (1: the Occlusion Layer's matte,
// k + 2: extra matte k); null pieces for any other slot.
struct MatteSlotRef {
  DeviceArray* buffer = nullptr;
  int32_t* width = nullptr;
  int32_t* height = nullptr;
  uint32_t* hash = nullptr;
};
MatteSlotRef nvdbMatteSlot(NvdbState& state, int32_t slot);
// The device matte an occluder names, or null when the slot no longer holds
// it (its size or hash changed, or its buffer is gone).
const float* occluderMatteOnDevice(NvdbState& state, const RenderOccluder& occluder);

// The layer of the effect's comp whose host layer id is `layerId`; `searched`
// is set once the comp's layers could be listed.
AEGP_LayerH findCompLayerById(const PF_InData* in, uint32_t layerId, bool& searched);
// The layer a layer control of this effect points to at the current time;
// none when the control is empty or points at the effect's own layer.
AEGP_LayerH linkedLayerOfParam(const PF_InData* in, int32_t controlIndex);
