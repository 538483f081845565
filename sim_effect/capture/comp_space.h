// Comp space and voxel space, the comp camera, and the small layer
// operations every capture shares.
//
// Comp space: comp pixels, x right, y down, z away from the viewer, origin at
// the comp's top-left corner at depth 0. Voxel space: the R x R x R grid of
// the simulation (R from "Voxel Scale"), voxel y up. With W x H the comp size
// the camera capture found, s = R / max(W, H) voxels per comp pixel and
//   (x, y, z) -> ((x - W/2) s + R/2, (H/2 - y) s + R/2, z s + R/2);
// directions flip y, lengths scale by s. The mapping exists only while the
// captured camera is valid with W and H above 0.
//
// Every read converts the effect time to comp time first and reads streams
// in comp time after expressions; every stream, value and effect reference
// taken is disposed of before returning. A host suite that cannot be
// acquired throws 516; any other failed host call gives none, 0 or the
// default.
#pragma once

#include <nmb_host/suites.h>

#include <cstdint>

struct FrameRecord;

struct CompToVoxel {
  bool valid = false;
  float s = 0.0f;        // voxels per comp pixel
  float halfR = 0.0f;    // R / 2
  float compWidth = 0.0f, compHeight = 0.0f;

  void point(double x, double y, double z, float out[3]) const;
  void direction(double x, double y, double z, float out[3]) const;
};

// The mapping of a frame: from the record's voxelScale and its captured
// camera; invalid without a valid camera of positive size.
CompToVoxel compToVoxelOf(const FrameRecord& r);
// The mapping for a resolution and a comp size (valid when both sizes are
// above 0).
CompToVoxel compToVoxelFor(int32_t resolution, float compWidth, float compHeight);

// Fills the record's CapturedCamera at an effect time: valid only when the
// host gives the camera matrix with an image plane of positive width, height
// and distance.
void captureCompCamera(const PF_InData* in, FrameRecord& r, A_long effectTime);

// The layer a layer control names at an effect time; none when the control
// is empty, names the effect's own layer or a layer that is not in the comp,
// or without in-data or plug-in id. With a null effect reference one is
// obtained for the calling effect and disposed of before returning.
AEGP_LayerH layerOfLayerParam(const PF_InData* in, int32_t index, A_long effectTime, AEGP_EffectRefH effect);

// The host layer id a layer control of `effect` holds at the comp time of
// the in-data's current time (0: none); false when the stream cannot be read.
bool layerControlIdAtCompTime(const PF_InData* in, uint32_t pluginId, AEGP_EffectRefH effect, int32_t index,
                              uint32_t& layerId);

// FNV-1a over the 16 entries (as floats, row order) of the layer's
// layer-to-world matrix at the effect time; 0 without a layer or a matrix.
uint32_t layerTransformHash(const PF_InData* in, int32_t index, A_long effectTime, AEGP_EffectRefH effect);

// A layer's pose in voxel space: origin at its anchor point, unit axes (an
// axis shorter than 1e-6 stays as it is), and the comp pixels per layer
// pixel along each of its axes.
struct LayerFrame {
  float origin[3];
  float axisX[3], axisY[3], axisZ[3];
  float scale[3];
};

// Reads LayerFrames of one layer under one frame's mapping.
struct LayerFrameReader {
  const PF_InData* in = nullptr;
  AEGP_LayerH layer = nullptr;
  CompToVoxel map;
  float sourceWidth = 0.0f, sourceHeight = 0.0f;

  // False when the matrix cannot be had, or when the origin, the first
  // component of an axis or a scale factor is not finite (out is written
  // either way once the matrix was had).
  bool frameAt(A_long effectTime, A_u_long timeScale, LayerFrame& out) const;
};

// Reads one-dimensional layer streams of one layer at one comp time.
struct LayerStreamReader {
  const PF_InData* in = nullptr;
  AEGP_LayerH layer = nullptr;
  A_Time compTime{0, 1};

  // The stream's value, or the default when it cannot be had or read.
  double valueOr(AEGP_LayerStream stream, double fallback) const;
  // A colour stream's red, green and blue into rgb; the fallback when it
  // cannot be had or read.
  void colourOr(AEGP_LayerStream stream, const float fallback[3], float rgb[3]) const;
  // A point stream's x, y and z into xyz; the fallback when it cannot be had
  // or read.
  void pointOr(AEGP_LayerStream stream, const double fallback[3], double xyz[3]) const;
};

// The layer's layer-to-world matrix at a comp time; false without a layer or
// when the host cannot give it.
bool layerToWorldAt(const PF_InData* in, AEGP_LayerH layer, const A_Time& compTime, A_Matrix4& m);

// Comp time of an effect time (the host's conversion); false when it fails.
bool effectToCompTime(const PF_InData* in, A_long effectTime, A_u_long timeScale, A_Time& compTime);
