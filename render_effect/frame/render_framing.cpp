/*
 * Turns a frame request and the loaded volume states into the numbers a renderer needs. A
 * voxel-scale code becomes a resolution, frameLoadedVolume turns that resolution and the bounds
 * into a VolumeFraming, and the camera and cutters are then placed with its edge and centre, so
 * both must be given the same framing. The placed camera can be projected against an index box to
 * measure how much of it is in view, and two text builders put such a share into words. Nothing is
 * kept between calls: results depend on the arguments alone.
 */
#include "render_effect/frame/render_framing.h"

#include "render_effect/loading/nvdb_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The midpoints between the resolutions of codes 1 to 5 (128, 256, 384, 512, 640), so a size gets
// the code of the nearest one; 300 lies nearer 256 than 384 and gets 2.
constexpr int32_t kCodeLimits[4] = {192, 320, 448, 576};

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

// Code 3 has no case of its own and shares the default, so an out-of-range code renders at 384 as
// well.
int32_t renderVoxelScaleResolution(int32_t code) {
  switch (code) {
    case 1: return 128;
    case 2: return 256;
    case 4: return 512;
    case 5: return 640;
    case 6: return 1024;
    default: return 384;
  }
}

// Not the inverse of renderVoxelScaleResolution at the top end: a 1024 volume gets code 5, which
// maps back to 640. Code 6 does not come out of here.
int32_t voxelScaleCodeOfResolution(int32_t resolution) {
  for (int32_t i = 0; i < 4; ++i)
    if (resolution <= kCodeLimits[i]) return i + 1;
  return 5;
}

// The extent is last index minus first, one less than the voxel count, so "below" here matches "at
// most" for a resolution: indices 0 to 191 are 192 voxels with extent 191 and give 1.
int32_t voxelScaleCodeOfExtent(int32_t extent) {
  for (int32_t i = 0; i < 4; ++i)
    if (extent < kCodeLimits[i]) return i + 1;
  return 5;
}

// Metadata wins over bounds because bounds shrink to the occupied voxels. The result is at most 5
// unless the request's own code is returned.
int32_t nominalVoxelScaleCode(const NvdbState* primary, int32_t requestCode) {
  if (primary && primary->metaResolution >= 1) return voxelScaleCodeOfResolution(primary->metaResolution);
  if (primary && primary->boundsValid) return voxelScaleCodeOfExtent(primary->boundsMax[0] - primary->boundsMin[0]);
  return requestCode;
}

// The lower limit shrinks with the preview factor but the upper limit does not. A 256 volume at
// factor 2 gives (256 / 512) / 2 = 0.25, above its floor of 0.125; a 64 volume at factor 1 gives
// 0.125 and is raised to 0.25.
float renderMarchStep(int32_t previewFactor, int32_t upresLoaded, int32_t metaResolution) {
  const float r = float(std::max(previewFactor, 1));
  const float u = float(std::max(upresLoaded, 1));
  const float m = metaResolution >= 1 ? float(metaResolution) : 512.0f;
  return std::min(4.0f, std::max(0.25f / r, (m * u / 512.0f) / r));
}

// The same ratio as the march step but without its limits: a 1024 volume loaded at up-res 2 and
// preview factor 1 gives 4, and at factor 4 gives 1.
float renderVoxelSizeFactor(int32_t previewFactor, int32_t upresLoaded, int32_t metaResolution) {
  const float base = metaResolution >= 1 ? float(metaResolution) / 512.0f : 1.0f;
  return base * float(std::max(upresLoaded, 1)) / float(std::max(previewFactor, 1));
}

VolumeFraming frameLoadedVolume(const RenderRequest& request, const NvdbState* primary, const NvdbState& rendered,
                                int32_t nominalResolution, int32_t previewFactor) {
  VolumeFraming f{};
  const int32_t r = std::max(previewFactor, 1);
  // A reference resolution is used as it stands; the nominal one is divided by the preview factor,
  // so 512 at factor 2 gives 256.
  const int32_t J = request.referenceResolution >= 1 ? request.referenceResolution : nominalResolution / r;
  // Fitting to the content is for a volume without a metadata resolution and without a reference
  // grid. The test also ensures that primary is not null in the branch below.
  f.fitted = primary && primary->metaResolution < 1 && request.referenceResolution < 1 && primary->boundsValid;
  if (f.fitted) {
    bool fromExtent = false;
    // The sequence's world extent is a box in index space only when the
    // file's voxels are not turned; its corners are voxel edges, and voxel i
    // is centred on index i, so edges sit half a voxel below their index.
    if (request.extent.valid && primary->voxelSize > 1e-9 && !primary->voxelsTurned) {
      // The extent's own voxel size takes precedence over the loaded frame's. With origin 0,
      // voxels of 0.1 and bounds 0 to 10, the edges are -0.5 and 99.5, so the edge is 100 and the
      // centre 49.5.
      const double p = request.extent.voxelSize > 1e-9 ? request.extent.voxelSize : primary->voxelSize;
      double lo[3], hi[3], longest = 0.0;
      for (int a = 0; a < 3; ++a) {
        lo[a] = (request.extent.bounds[a] - primary->origin[a]) / p - 0.5;
        hi[a] = (request.extent.bounds[3 + a] - primary->origin[a]) / p - 0.5;
        longest = std::max(longest, hi[a] - lo[a]);
      }
      // An extent no longer than one voxel cannot frame anything useful; the loaded bounds are
      // used instead.
      if (longest > 1.0) {
        fromExtent = true;
        f.edge = float(longest);
        for (int a = 0; a < 3; ++a) f.centre[a] = float(0.5 * (lo[a] + hi[a]));
      }
    }
    // These bounds follow the loaded frame, so the framing can change from frame to frame, which
    // the sequence extent avoids. Both ends are inclusive, hence the added 1: indices 0 to 99 give
    // edge 100 and centre 49.5, as the extent would.
    if (!fromExtent) {
      int32_t longest = 0;
      for (int a = 0; a < 3; ++a) {
        longest = std::max(longest, primary->boundsMax[a] - primary->boundsMin[a]);
        f.centre[a] = 0.5f * float(primary->boundsMin[a] + primary->boundsMax[a]);
      }
      f.edge = float(1 + longest);
    }
    f.gridResolution = std::max(1, int32_t(f.edge + 0.5f));
    // A small volume is not marched at more than its own resolution; a large one is held to J.
    f.marchResolution = std::min(J, f.gridResolution);
    for (int a = 0; a < 3; ++a) {
      f.boxMin[a] = rendered.boundsMin[a];
      f.boxMax[a] = rendered.boundsMax[a];
    }
  } else {
    f.edge = float(J);
    // With voxel j of the reduced grid covering r full voxels, the full grid's centre falls
    // slightly below J / 2. For 512 at factor 2, full index 256 becomes (256 - 0.5) / 2 = 127.75,
    // which is 128 - 1/4.
    const float c = 0.5f * float(J) - float(r - 1) / float(2 * r);
    f.centre[0] = f.centre[1] = f.centre[2] = c;
    f.gridResolution = f.marchResolution = J;
    for (int a = 0; a < 3; ++a) {
      f.boxMin[a] = 0;
      f.boxMax[a] = J;
      // The box starts as the nominal cube and only grows, so content reaching outside 0..J is
      // still covered while framing stays tied to J.
      if (rendered.boundsValid) {
        f.boxMin[a] = std::min(f.boxMin[a], rendered.boundsMin[a]);
        f.boxMax[a] = std::max(f.boxMax[a], rendered.boundsMax[a]);
      }
    }
  }
  return f;
}

// For s = 7, Fast gives 4 and 7, and Final gives 7 and 11, since 10.5 rounds up.
void marchStepCounts(int32_t s, int32_t quality, int32_t* first, int32_t* second) {
  *first = quality == kQualityFast ? (s + 1) / 2 : s;
  *second = quality == kQualityFinal ? int32_t(1.5f * float(s) + 0.5f) : s;
}

// The limits take over below step 0.5 and above step 2: a step of 0.25 asks for 24 and gets 48.
int32_t shadowSampleCount(float step) { return std::clamp(int32_t(std::lround(96.0f * step)), 48, 192); }

void placeLoadedCamera(const RenderRequest& q, const VolumeFraming& f, int32_t outWidth, int32_t outHeight,
                       CapturedCamera& cam, float* voxelPlaneSize) {
  // Zeroing first matters for the camera-less case, which sets just the diagonal of the rotation.
  std::memset(&cam, 0, sizeof cam);
  const float K = f.edge, N = f.centre[0], L = f.centre[1], O = f.centre[2];
  cam.valid = 1;
  if (q.cameraValid) {
    const float Q = q.planeWidth, R = q.planeHeight;
    // P is voxels per comp pixel. With K = 512 on a 1920 x 1080 comp it is 0.267, so one voxel
    // spans 3.75 pixels. A plane without size gives 0, which also keeps the divisions below from
    // running.
    const float P = std::max(Q, R) > 0.0f ? K / std::max(Q, R) : 0.0f;
    const RequestLinkPlacement& link = q.linkPlacement;
    if (voxelPlaneSize) *voxelPlaneSize = P > 0.0f ? (link.valid ? link.scale : 1.0f) / P : 0.0f;
    if (link.valid) {
      const float s = link.scale != 0.0f ? link.scale : 1.0f;
      float v[3];
      for (int a = 0; a < 3; ++a) v[a] = (q.cameraPosition[a] - link.origin[a]) / s;
      cam.position[0] = N + P * dot3(link.axis0, v);
      // Comp space has y pointing down and the volume has it pointing up, hence the minus here and
      // the reversed difference in the unlinked case.
      cam.position[1] = L - P * dot3(link.axis1, v);
      cam.position[2] = O + P * dot3(link.axis2, v);
      for (int row = 0; row < 3; ++row) {
        const float* a = q.cameraRotation + 3 * row;
        // Each rotation row is a camera axis; its dot products with the link's axes express it in
        // the linked layer's frame.
        cam.rotation[row][0] = dot3(link.axis0, a);
        cam.rotation[row][1] = dot3(link.axis1, a);
        cam.rotation[row][2] = dot3(link.axis2, a);
      }
    } else {
      // Unlinked, the comp's centre at depth 0 falls on the box centre: in the example above, a
      // camera at (960, 540, -1920) lands on (N, L, O - 512).
      cam.position[0] = N + P * (q.cameraPosition[0] - Q / 2.0f);
      cam.position[1] = L + P * (R / 2.0f - q.cameraPosition[1]);
      cam.position[2] = O + P * q.cameraPosition[2];
      for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c) cam.rotation[row][c] = q.cameraRotation[3 * row + c];
    }
    cam.imagePlaneDistance = q.planeDistance;
    cam.compWidth = Q;
    cam.compHeight = R;
    return;
  }
  const float W = float(q.layerWidth > 0 ? q.layerWidth : outWidth);
  const float H = float(q.layerHeight > 0 ? q.layerHeight : outHeight);
  const float M = std::max(W, H);
  const float P = M > 0.0f ? K / M : 0.0f;
  if (voxelPlaneSize) *voxelPlaneSize = P > 0.0f ? 1.0f / P : 0.0f;
  cam.position[0] = N;
  cam.position[1] = L;
  // P * M equals K, and the image plane is M away, so the slice through the box's centre exactly
  // spans the longer side of the frame.
  cam.position[2] = O + P * M;
  cam.rotation[0][0] = 1.0f;
  cam.rotation[1][1] = 1.0f;
  cam.rotation[2][2] = -1.0f;
  cam.imagePlaneDistance = M;
  cam.compWidth = W;
  cam.compHeight = H;
}

float framedShareOfBox(const CapturedCamera& cam, const int32_t lo[3], const int32_t hi[3]) {
  const BoxInFrame seen = boxInFrame(cam, lo, hi);
  return std::max(seen.ofBox, seen.ofFrame);
}

BoxInFrame boxInFrame(const CapturedCamera& cam, const int32_t lo[3], const int32_t hi[3]) {
  // Written as a negated test so that a NaN size is caught too; the box then counts as fully in
  // view.
  if (!(cam.compWidth > 0.0f && cam.compHeight > 0.0f)) return {1.0f, 1.0f};
  // The renderer's projection: y flipped between the volume and the frame.
  double u0 = 1e30, u1 = -1e30, v0 = 1e30, v1 = -1e30;
  int behind = 0;
  for (int k = 0; k < 8; ++k) {
    // The bits of k pick the low or high side per axis, which visits all eight corners.
    const double p[3] = {(k & 1 ? hi[0] + 0.5 : lo[0] - 0.5), (k & 2 ? hi[1] + 0.5 : lo[1] - 0.5),
                         (k & 4 ? hi[2] + 0.5 : lo[2] - 0.5)};
    const double q[3] = {p[0] - cam.position[0], -(p[1] - cam.position[1]), p[2] - cam.position[2]};
    double s[3];
    for (int r = 0; r < 3; ++r) s[r] = cam.rotation[r][0] * q[0] + cam.rotation[r][1] * q[1] + cam.rotation[r][2] * q[2];
    if (!(s[2] > 1e-4)) {
      ++behind;
      continue;
    }
    const double u = cam.imagePlaneDistance * s[0] / s[2] / cam.compWidth;
    const double v = cam.imagePlaneDistance * s[1] / s[2] / cam.compHeight;
    u0 = std::min(u0, u);
    u1 = std::max(u1, u);
    v0 = std::min(v0, v);
    v1 = std::max(v1, v);
  }
  if (behind == 8) return {0.0f, 0.0f};
  // With corners on both sides of the camera plane the projected rectangle has no finite bounds,
  // so no share can be computed from it.
  if (behind > 0) return {1.0f, 1.0f};
  // Frame coordinates run from -0.5 to 0.5 about the frame's centre here.
  const double area = (u1 - u0) * (v1 - v0);
  if (!(area > 0.0)) return {1.0f, 1.0f};
  const double w = std::max(0.0, std::min(u1, 0.5) - std::max(u0, -0.5));
  const double h = std::max(0.0, std::min(v1, 0.5) - std::max(v0, -0.5));
  // The frame has area 1 in these units, so the overlap is itself the frame's share. A box
  // projecting to -1..1 on both axes has area 4 and overlap 1: 0.25 of the box, 1 of the frame.
  return {float(std::min(1.0, w * h / area)), float(std::min(1.0, w * h))};
}

std::string offFrameWarning(const char* path, float share) {
  char text[1536];
  // A share below half a percent prints as 0% yet is still worded "mostly", since the wording
  // tests the share itself.
  const int percent = int(std::floor(double(share) * 100.0 + 0.5));
  std::snprintf(text, sizeof text,
                "the volume of %s lies %s outside the frame (%d%% in view): VortanRender centres a "
                "volume on the comp's centre at depth 0, its longest side as wide as the comp's longer side; aim "
                "the comp camera there and pull it back, or render without a comp camera to see it straight on",
                path, share > 0.0f ? "mostly" : "wholly", percent);
  return text;
}

std::string overflowWarning(const char* path, float ofBox, const RenderRequest& q) {
  char text[1536];
  const int percent = int(std::floor(double(ofBox) * 100.0 + 0.5));
  const int n = std::snprintf(text, sizeof text,
                              "the volume of %s overflows the frame on every side (%d%% of it in view), so it shows as "
                              "a blur without edges: VortanRender centres a volume on the comp's centre at depth 0, "
                              "its longest side as wide as the comp's longer side, and the camera (the comp's default "
                              "one when it has no camera layer) is close enough to see its near face larger than the "
                              "frame; ",
                              path, percent);
  // snprintf returns the length it wanted, which a long path can push past the buffer, or a
  // negative value on failure. Clamping keeps the second write starting inside the buffer.
  const size_t used = n > 0 ? std::min(size_t(n), sizeof text - 1) : 0;
  const float Q = q.planeWidth, R = q.planeHeight, Z = q.planeDistance;
  if (q.cameraValid && Q > 0.0f && R > 0.0f && Z > 0.0f) {
    // Straight on, a cube as wide as the comp's longer side fits the frame
    // once its near face is far enough for its longer side to fit the
    // frame's shorter one.
    const float M = std::max(Q, R);
    const long zoom = std::max(1L, std::lround(Z));
    // On a 1920 x 1080 comp with zoom 2667: 960 to the near face plus 2667 x 1920 / 1080 = 4741.3,
    // rounded up to 5702.
    const int distance = int(std::ceil(0.5f * M + float(zoom) * M / std::min(Q, R)));
    std::snprintf(text + used, sizeof text - used,
                  "pull the camera back to see all of it (on this %d x %d comp, a camera layer of zoom %ld at [%g, %g, "
                  "-%d] shows a cube as wide as the comp whole)",
                  int(Q), int(R), zoom, double(Q) / 2.0, double(R) / 2.0, distance);
  } else {
    std::snprintf(text + used, sizeof text - used, "add a camera layer and pull it back to see all of it");
  }
  return text;
}

void placeLoadedCutters(const RenderRequest& q, const VolumeFraming& f, NMB_CuttersGpu& c) {
  std::memset(&c, 0, sizeof c);
  const float K = f.edge;
  c.count = std::clamp(q.cutterCount, 0, int32_t(kMaxCutters));
  for (int32_t i = 0; i < c.count; ++i) {
    const CutterEntry& e = q.cutters[i];
    c.shape[i] = e.kind;
    c.invert[i] = e.mode;
    c.softness[i] = e.softness * K;
    // A normalised 0.5 is the box's centre and 0 or 1 its faces, so 1 lands K / 2 voxels from the
    // centre. Sizes and softness scale by K without the shift.
    c.centreX[i] = f.centre[0] + K * (e.centre[0] - 0.5f);
    c.centreY[i] = f.centre[1] + K * (e.centre[1] - 0.5f);
    c.centreZ[i] = f.centre[2] + K * (e.centre[2] - 0.5f);
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) c.rotation[row][col][i] = e.rotation[3 * row + col];
    c.halfSizeX[i] = e.halfSize[0] * K;
    c.halfSizeY[i] = e.halfSize[1] * K;
    c.halfSizeZ[i] = e.halfSize[2] * K;
  }
}

FieldRanges lookFieldRanges(const float v[6], float loadedTemperatureMax) {
  FieldRanges r{};
  r.densityMax = v[0] > 1e-4f ? v[0] : 10.0f;
  // Each maximum is settled before its minimum is tested against it; a minimum at or above its
  // maximum becomes 0, so the ranges keep a positive width. With no reference, a loaded maximum of
  // 1500 and a minimum of 300, one percent is 12.
  r.temperatureMax = v[1] > 1e-4f ? v[1] : loadedTemperatureMax > 1e-4f ? loadedTemperatureMax : 100.0f;
  r.densityMin = v[2] > 0.0f && v[2] < r.densityMax ? v[2] : 0.0f;
  r.temperatureMin = v[3] > 0.0f && v[3] < r.temperatureMax ? v[3] : 0.0f;
  r.flameMax = v[4] > 1e-4f ? v[4] : 1.0f;
  r.flameMin = v[5] > 0.0f && v[5] < r.flameMax ? v[5] : 0.0f;
  r.temperaturePerPercent = (r.temperatureMax - r.temperatureMin) * 0.01f;
  r.flamePerPercent = (r.flameMax - r.flameMin) * 0.01f;
  return r;
}

void matchSourceRange(bool match, float sourceMin, float sourceMax, float primaryMin, float primaryMax, float* scale,
                      float* offset) {
  *scale = 1.0f;
  *offset = 0.0f;
  // Scale and offset already hold the identity, so returning here leaves the source unchanged. The
  // width test also keeps the division below from blowing up.
  if (!match || sourceMax <= 0.0f || primaryMax <= 0.0f || sourceMax - sourceMin <= 1e-6f ||
      primaryMax - primaryMin <= 1e-6f)
    return;
  *scale = (primaryMax - primaryMin) / (sourceMax - sourceMin);
  *offset = primaryMin - *scale * sourceMin;
}
