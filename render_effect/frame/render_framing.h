// How a loaded volume is framed for the renderer: the voxel-scale code and
// resolution the volume is taken at, the ray-march step, the normalised box
// (edge K voxels centred on (N, L, O) in the volume's index space) with its
// grid and march resolutions, the camera and cutters placed in that box, the
// field ranges of a look, and the range match of a Combine source. Pure
// arithmetic on the request and the loaded states; smart render applies it.
#pragma once

#include <cstdint>
#include <string>

#include "render_effect/frame/look_input.h"
#include "render_effect/frame/render_request.h"
#include "renderer/render_frame_input.h"

struct NvdbState;

// Resolution of a voxel-scale code: 1 128, 2 256, 3 384, 4 512, 5 640,
// 6 1024, any other 384.
int32_t renderVoxelScaleResolution(int32_t code);
// Code of a volume's base resolution from its metadata: at most 192 gives 1,
// at most 320 2, at most 448 3, at most 576 4, above 5.
int32_t voxelScaleCodeOfResolution(int32_t resolution);
// Code of a volume's x extent in voxels, the same limits taken as "below".
int32_t voxelScaleCodeOfExtent(int32_t extent);
// The code a frame renders at: from the loaded primary's metadata
// resolution when it has one, else from its bounds' x extent, else the
// request's code. primary is null when its load failed.
int32_t nominalVoxelScaleCode(const NvdbState* primary, int32_t requestCode);

// The ray-march step: min(4, max(0.25 / r, (m x u / 512) / r)) with r the
// preview factor (at least 1), u the loaded up-res (at least 1) and m the
// metadata resolution (512 when below 1).
float renderMarchStep(int32_t previewFactor, int32_t upresLoaded, int32_t metaResolution);
// The volume's size relative to a 512 volume at the preview factor.
float renderVoxelSizeFactor(int32_t previewFactor, int32_t upresLoaded, int32_t metaResolution);

struct VolumeFraming {
  float edge;        // K, voxels
  float centre[3];   // N, L, O
  int32_t gridResolution;
  int32_t marchResolution;
  bool fitted;
  int32_t boxMin[3], boxMax[3];  // the renderer's index box
};

// The box a frame renders in. primary is the loaded primary (null when its
// load failed), rendered the state that is drawn (the primary or the merged
// volume); nominalResolution comes from nominalVoxelScaleCode.
VolumeFraming frameLoadedVolume(const RenderRequest& request, const NvdbState* primary, const NvdbState& rendered,
                                int32_t nominalResolution, int32_t previewFactor);

// Ray-march step counts by quality: Fast takes (s + 1) / 2 first, Final
// 1.5 s rounded second; otherwise both are s.
void marchStepCounts(int32_t s, int32_t quality, int32_t* first, int32_t* second);
// Samples of the baked shadow: 96 x step rounded half away from zero,
// within 48..192.
int32_t shadowSampleCount(float step);

// The camera in the volume's index space: the comp camera (through the Link
// Layer when placed) or, without one, a camera looking down -z at the box
// from K in front. outWidth / outHeight stand in for a layer size that is
// not positive. voxelPlaneSize receives the image-plane size of one voxel.
void placeLoadedCamera(const RenderRequest& request, const VolumeFraming& framing, int32_t outWidth,
                       int32_t outHeight, CapturedCamera& camera, float* voxelPlaneSize);
// How much of the index box lo..hi (voxel i covering i - 0.5 to i + 0.5)
// the camera shows: of the rectangle its corners project to, the part inside
// the frame, or, when larger, the part of the frame it covers (a box that
// overflows the frame on every side fills the picture). 1 when a corner
// lies at or behind the camera's plane (the camera is in or beside the
// volume), 0 when the box is wholly behind it.
float framedShareOfBox(const CapturedCamera& camera, const int32_t lo[3], const int32_t hi[3]);
// The two parts framedShareOfBox takes the larger of: of the box's
// projected rectangle, the part inside the frame, and of the frame, the part
// the rectangle covers (both 1 when a corner lies at or behind the camera's
// plane, 0 when the box is wholly behind it).
struct BoxInFrame {
  float ofBox;
  float ofFrame;
};
BoxInFrame boxInFrame(const CapturedCamera& camera, const int32_t lo[3], const int32_t hi[3]);
// The user's words for a volume the camera shows share (0 to 1) of.
std::string offFrameWarning(const char* path, float share);
// The user's words for a volume that covers the whole frame with ofBox (0
// to 1) of it in view: its edges are out of the picture. With the comp
// camera of q, how far back a straight-on camera shows it whole.
std::string overflowWarning(const char* path, float ofBox, const RenderRequest& q);

// The request's cutters (normalised box) in the volume's index space.
void placeLoadedCutters(const RenderRequest& request, const VolumeFraming& framing, NMB_CuttersGpu& cutters);

// Field ranges of a look from its six reference values (density max,
// temperature max, density min, temperature min, flame max, flame min);
// loadedTemperatureMax is the fallback temperature maximum of the volume.
FieldRanges lookFieldRanges(const float references[6], float loadedTemperatureMax);

// Maps a Combine source's range onto the primary's: (1, 0) unless match is
// set and both ranges are positive and wider than 1e-6.
void matchSourceRange(bool match, float sourceMin, float sourceMax, float primaryMin, float primaryMax, float* scale,
                      float* offset);
