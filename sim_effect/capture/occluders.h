// Occluders: up to four comp layers that occlude and shadow the volume, each
// an OccluderGeometry of the frame with its extrusion vector, shape code and
// ratio, and a matte on the GPU held in the simulation's OcclusionMatteCache.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/device_array.h"
#include "sim_effect/record/occluder_geometry.h"

struct FrameRecord;
struct OcclusionMatteSlot;

// Extent of an occluder layer in its own space at comp time `t`: a 3D mesh
// layer spans its half sizes (each at least 0.5) with depth twice its half
// depth and a shape code and ratio (sphere 1; cylinder 2; cone 3, top /
// bottom or -(bottom / top); torus 4, pipe / (ring + pipe)); a layer
// without a source size (shape, text) spans its shape coverage or masked
// bounds and needs an extrusion depth above 0; any other layer spans its
// source size with depth 0. False when the layer cannot occlude.
struct OccluderExtent {
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;
  double depth = 0.0;
  bool isMesh = false;  // a mesh's depth starts at its base
  float shape[2] = {0.0f, 0.0f};
};
bool readOccluderExtent(const PF_InData* in, AEGP_LayerH layer, const A_Time& t, OccluderExtent& x);

// The layer of control `index` at the in-data's current time as occluder
// `number` (1 to 4): `geometry`, `extrusion` (three floats) and `shape`
// (code, ratio) are written; an occluder that cannot be read stays invalid.
void captureOccluderLayer(const PF_InData* in, FrameRecord& r, int32_t index, float extrusion[3], float shape[2],
                          OccluderGeometry& geometry, int32_t number);

// The matte of a valid occluder: announces the layer to the host through
// the pre-render extra, reads its alpha, uploads it into the cache slot when
// it changed and attaches it to `geometry`; `matteHash` receives its hash.
// An occluder without a matte keeps the matte fields 0.
void captureOcclusionMatte(const PF_InData* in, PF_PreRenderExtra* extra, FrameRecord& r, int32_t index,
                           OccluderGeometry& geometry, uint32_t& matteHash, OcclusionMatteSlot& slot,
                           const float extrusion[3]);

// Blur steps of a matte magnified l times on screen (screen pixels per matte
// pixel): 0 for a coverage matte and for l up to 1.05, else
// int(4 min(1.5, (l - 1) / 2 + 0.5) + 0.5), 2 to 6; the blur radius is a
// quarter pixel a step.
int32_t occlusionBlurSteps(double magnification, bool coverage);

// The host copy of one occluder's matte while it is captured: the layer's
// alpha (or its shape coverage), row-major, top row first.
struct OcclusionMatteImage {
  std::vector<float> pixels;
  int32_t width = 0, height = 0;
  uint32_t hash = 0;       // FNV-1a of the alpha bit patterns, or the coverage hash
  bool extruded = false;   // the occluder has an extrusion vector
  bool coverage = false;   // the pixels are the shape coverage
  int32_t steps = 0;       // blur steps, set by finishOcclusionMatteHash
};

// Announces control `index`'s layer to the host (checkout id = index), checks
// it out and reads its alpha (16-bit x 2^-15, 32-bit as is, 8-bit / 255);
// for an extruded occluder the layer's shape coverage replaces it when it can
// be had (hash = H ^ H >> 32 ^ 0x51). False without pixels.
bool readOcclusionMatteImage(const PF_InData* in, PF_PreRenderExtra* extra, int32_t index, const float extrusion[3],
                             OcclusionMatteImage& image);
// Screen pixels per matte pixel of an occluder `width` pixels wide whose
// half x axis is `halfU`, seen from the camera: (2 |halfU| / width) /
// (distance / planeDistance); 0 below a distance of 0.001 or without a width
// or plane distance.
double occlusionMatteMagnification(const float centre[3], const float halfU[3], int32_t width,
                                   const float cameraPosition[3], float planeDistance);
// Records the blur steps and mixes them into the hash: hash ^= (steps + 1) x
// 0x9e3779b9.
void finishOcclusionMatteHash(OcclusionMatteImage& image, int32_t steps);

// Copies host bytes into device memory and waits for the copy.
using MatteUpload = std::function<bool(void* device, const void* host, uint64_t bytes)>;
// Brings a device matte slot (buffer, width, height, hash) up to `image`:
// nothing when size and hash match and a buffer exists; else blurs the image
// (radius steps / 4), reallocates on a new size or a missing buffer and
// uploads. A failed allocation forgets the size, a failed upload the hash,
// so the next capture tries again. True when the slot holds the image.
bool refreshOcclusionMatteSlot(OcclusionMatteImage& image, DeviceArray& buffer, int32_t& width, int32_t& height,
                               uint32_t& hash, const MatteUpload& upload);
