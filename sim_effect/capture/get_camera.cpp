/*
 * Samples the comp camera over the effect's duration and reduces what it sees to a few planes that
 * enclose every sampled view. getCameraButton picks the frames, captures each into a scratch
 * record and turns it into a position and four corner rays. boundCameraPlanes projects the rays
 * onto a plane in front of their mean axis, takes the convex hull there, thins it with
 * collapseHullEdge and makes one plane from each remaining edge. A point p is inside when dot(n,
 * p) <= d for all the planes. Planes reach the caller's record only if every sample was readable
 * and the views could be bounded.
 */
#include "sim_effect/capture/get_camera.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/voxel_scale.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "sim_effect/record/frame_record.h"

namespace {

// The sampling resolution: Voxel Scale 1.
constexpr int32_t kSampleVoxelScale = 1;
// Rays further than this from the mean axis (cosine) cannot be bounded by
// planes through a pyramid in front of the camera.
constexpr double kMinAxisCosine = 0.1;
// Each hull edge becomes one plane, so the hull may not have more vertices than the record has
// planes.
constexpr size_t kMaxHullVertices = kCameraCullMaxPlanes;

struct Vec3 {
  double x, y, z;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double length(Vec3 a) { return std::sqrt(dot(a, a)); }
Vec3 vec(const double p[3]) { return {p[0], p[1], p[2]}; }

double cross2(HullPoint a, HullPoint b) { return a.u * b.v - a.v * b.u; }
HullPoint minus(HullPoint a, HullPoint b) { return {a.u - b.u, a.v - b.v}; }

// Positive when p lies to the left of a -> b.
double turn(HullPoint a, HullPoint b, HullPoint p) { return (b.u - a.u) * (p.v - a.v) - (p.u - a.u) * (b.v - a.v); }

// The duration of one frame in the in data's time scale: the time step, else
// the comp's frame rate; 0 when neither gives one.
A_long frameDurationOf(PF_InData* in) {
  if (in->time_step > 0) return in->time_step;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_CompSuite25> comps(in->pica_basicP, kAEGPCompSuite, kAEGPCompSuiteVersion25);
  AEGP_LayerH layer = nullptr;
  AEGP_CompH comp = nullptr;
  A_FpLong rate = 0.0;
  if (pf->AEGP_GetEffectLayer(in->effect_ref, &layer) != 0 || !layer) return 0;
  if (layers->AEGP_GetLayerParentComp(layer, &comp) != 0 || !comp) return 0;
  if (comps->AEGP_GetCompFramerate(comp, &rate) != 0 || !(rate > 0.0)) return 0;
  // Rounded to whole time units: a time scale of 24000 at 23.976 frames per second gives 1001.
  return A_long(std::lround(double(in->time_scale) / rate));
}

// The sample of a captured camera: position and corner rays in the cull
// frame, the rays worked out in single precision as the capture stores them.
CameraSample sampleOf(const CapturedCamera& cam, int32_t resolution) {
  CameraSample s{};
  const float r = float(resolution);
  // Centres the grid on 0 and makes its side 1, so voxel coordinate 0 becomes -0.5 and the grid's
  // middle 0. The result no longer depends on the resolution sampled at.
  for (int c = 0; c < 3; ++c) s.position[c] = double((cam.position[c] - r * 0.5f) / r);
  const float hw = cam.compWidth * 0.5f;
  const float hh = cam.compHeight * 0.5f;
  const float d = cam.imagePlaneDistance;
  // The corners go round the image rectangle in order.
  static constexpr float kCornerSigns[4][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
  for (int k = 0; k < 4; ++k) {
    const float sx = kCornerSigns[k][0] * hw;
    const float sy = kCornerSigns[k][1] * hh;
    for (int c = 0; c < 3; ++c) {
      const float ray = sx * cam.rotation[0][c] + sy * cam.rotation[1][c] + d * cam.rotation[2][c];
      // The y component changes sign so that the rays share the y-up frame of the position.
      s.corners[k][c] = double(c == 1 ? -ray : ray);
    }
  }
  return s;
}

}  // namespace

int32_t cameraSampleFrame(int32_t k, int32_t sampleCount, int32_t frames) {
  if (sampleCount == frames) return k;
  // Spreads the samples evenly with both ends included: 4 samples over 11 frames give 0, 3, 7 and
  // 10. The max keeps a single sample from dividing by zero and puts it on frame 0.
  const double spread = double(frames - 1) * double(k) / double(std::max(1, sampleCount - 1));
  return int32_t(std::lround(spread));
}

bool getCameraButton(PF_InData* in, CameraCullData& record, std::string& message) {
  // Defaults go in first, so the failure returns before the planes are computed leave a default
  // record.
  fillDefaultCameraCullData(record);
  const A_long duration = in ? frameDurationOf(in) : 0;
  if (duration <= 0) {
    message = "Get Camera: could not read the frame rate.";
    return false;
  }
  // Rounds up so that a partial last frame counts: a total of 1001 with a duration of 100 gives 11
  // frames. An empty range still gives one.
  const int64_t frames = std::max<int64_t>(1, (int64_t(in->total_time) + duration - 1) / duration);
  const int32_t frameCount = int32_t(std::min<int64_t>(frames, INT32_MAX));
  const int32_t sampleCount = std::min(frameCount, kMaxCameraSamples);

  const int32_t resolution = voxelScaleResolution(kSampleVoxelScale);
  auto scratch = std::make_unique<FrameRecord>();
  std::vector<CameraSample> samples;
  samples.reserve(size_t(sampleCount));
  float compWidth = 0.0f, compHeight = 0.0f;
  for (int32_t k = 0; k < sampleCount; ++k) {
    const A_long time = A_long(int64_t(cameraSampleFrame(k, sampleCount, frameCount)) * duration);
    // The scratch record is reused, so it is zeroed to keep the previous frame's capture out of
    // this one.
    std::memset(static_cast<void*>(scratch.get()), 0, sizeof(FrameRecord));
    scratch->voxelScale = kSampleVoxelScale;
    captureCompCamera(in, *scratch, time);
    // One unreadable frame abandons the whole run, since planes from the remaining samples would
    // not cover that view.
    if (!scratch->camera.valid) {
      message = "Get Camera: no comp camera could be read for this layer.";
      return false;
    }
    samples.push_back(sampleOf(scratch->camera, resolution));
    compWidth = scratch->camera.compWidth;
    compHeight = scratch->camera.compHeight;
  }

  float planes[kCameraCullMaxPlanes][4] = {};
  const int32_t planeCount = boundCameraPlanes(samples, planes);
  record.sampleCount = sampleCount;
  record.compWidth = compWidth;
  record.compHeight = compHeight;
  if (planeCount > 0) {
    record.planeCount = planeCount;
    // Copies the whole array; rows past planeCount are zero from its initialiser.
    std::memcpy(record.planes, planes, sizeof planes);
    return true;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "Get Camera: the camera turns too far over these %d frames to bound what it sees, so Camera Cull "
                "would keep everything. Nothing was captured.",
                int(sampleCount));
  message = text;
  return false;
}

int32_t boundCameraPlanes(const std::vector<CameraSample>& samples, float planes[kCameraCullMaxPlanes][4]) {
  if (samples.empty()) return 0;

  std::vector<Vec3> rays;
  rays.reserve(samples.size() * 4);
  Vec3 sum{0.0, 0.0, 0.0};
  for (const CameraSample& s : samples)
    for (const auto& corner : s.corners) {
      const Vec3 r = vec(corner);
      const double len = length(r);
      // Written as a negated comparison so that a NaN length is refused along with zero. The
      // checks below follow the same form.
      if (!(len > 0.0)) return 0;
      const Vec3 unit = (1.0 / len) * r;
      rays.push_back(unit);
      sum = sum + unit;
    }
  const double sumLength = length(sum);
  if (!(sumLength > 1e-9)) return 0;
  const Vec3 axis = (1.0 / sumLength) * sum;
  // Besides refusing wide spreads, this keeps the divisor in the projection at 0.1 or more, so no
  // projected point lies further than about 10 from the origin.
  for (const Vec3& u : rays)
    if (!(dot(axis, u) >= kMinAxisCosine)) return 0;

  // The helper must not be nearly parallel to the axis, or the cross product would shrink towards
  // zero and its normalisation would lose precision.
  const Vec3 helper = std::fabs(axis.y) > 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
  const Vec3 hx = cross(helper, axis);
  const Vec3 basisU = (1.0 / length(hx)) * hx;
  const Vec3 basisV = cross(axis, basisU);

  std::vector<HullPoint> projected;
  projected.reserve(rays.size());
  for (const Vec3& u : rays) {
    const double along = dot(u, axis);
    // Scales each ray to meet the plane at distance 1 along the axis, where the cone of rays
    // becomes a flat point set.
    projected.push_back({dot(u, basisU) / along, dot(u, basisV) / along});
  }
  std::vector<HullPoint> hull = sortCameraSamples(std::move(projected));
  if (hull.size() < 3) return 0;
  // Each collapse removes one vertex and only pushes the outline outwards, so the thinned hull
  // still contains every ray.
  while (hull.size() > kMaxHullVertices)
    if (!collapseHullEdge(hull)) return 0;

  HullPoint centre{0.0, 0.0};
  for (const HullPoint& p : hull) {
    centre.u += p.u;
    centre.v += p.v;
  }
  centre.u /= double(hull.size());
  centre.v /= double(hull.size());
  // A direction through the middle of the hull, used below to tell the inner side of each plane
  // from the outer.
  const Vec3 inside = axis + centre.u * basisU + centre.v * basisV;

  int32_t count = 0;
  for (size_t j = 0; j < hull.size(); ++j) {
    const HullPoint a = hull[j];
    const HullPoint b = hull[(j + 1) % hull.size()];
    const Vec3 da = axis + a.u * basisU + a.v * basisV;
    const Vec3 db = axis + b.u * basisU + b.v * basisV;
    Vec3 n = cross(da, db);
    const double len = length(n);
    if (!(len > 1e-12)) continue;
    n = (1.0 / len) * n;
    // Normals point outwards, so every ray in the hull has dot(n, ray) <= 0.
    if (dot(n, inside) > 0.0) n = -1.0 * n;
    double d = -1e300;
    // The camera furthest along n sets the offset: positions at 0.2 and 0.5 give d = 0.5. What any
    // sample sees is its position plus rays with dot(n, ray) <= 0, so it stays within d.
    for (const CameraSample& s : samples) d = std::max(d, dot(n, vec(s.position)));
    planes[count][0] = float(n.x);
    planes[count][1] = float(n.y);
    planes[count][2] = float(n.z);
    planes[count][3] = float(d);
    ++count;
  }
  // Fewer than three planes cannot close a cone around the view, so they count as no bound.
  return count >= 3 ? count : 0;
}

// Returns the convex hull rather than merely sorted points: after sorting by u, then v, one sweep
// builds the lower chain and a second, backwards, the upper, giving counterclockwise order. Points
// that do not turn left by more than 1e-12 are dropped, which removes duplicates and collinear
// points. Fully collinear input leaves two points, which the caller rejects.
std::vector<HullPoint> sortCameraSamples(std::vector<HullPoint> points) {
  std::sort(points.begin(), points.end(),
            [](const HullPoint& a, const HullPoint& b) { return a.u < b.u || (a.u == b.u && a.v < b.v); });
  if (points.size() < 3) return points;

  std::vector<HullPoint> chain;
  chain.reserve(points.size() * 2);
  for (const HullPoint& p : points) {
    while (chain.size() >= 2 && turn(chain[chain.size() - 2], chain.back(), p) <= 1e-12) chain.pop_back();
    chain.push_back(p);
  }
  const size_t lower = chain.size();
  // Starts at the last point but one, as the last already ends the lower chain.
  for (size_t i = points.size() - 1; i-- > 0;) {
    const HullPoint& p = points[i];
    while (chain.size() > lower && turn(chain[chain.size() - 2], chain.back(), p) <= 1e-12) chain.pop_back();
    chain.push_back(p);
  }
  chain.pop_back();  // the first point again
  return chain;
}

// Replaces one edge by the point where its two neighbouring edges meet when extended, choosing the
// edge that adds the least area. For (0,0), (3,0), (3,2), (2,3), (0,3) the edge from (3,2) to
// (2,3) becomes (3,3), adding 0.5, while the other candidates add 2. False means no edge could be
// replaced, as in a square, whose opposite sides are parallel.
bool collapseHullEdge(std::vector<HullPoint>& hull) {
  const size_t n = hull.size();
  if (n == 0) return false;
  bool found = false;
  size_t best = 0;
  double bestArea = 0.0;
  HullPoint bestPoint{};
  for (size_t i = 0; i < n; ++i) {
    const HullPoint p0 = hull[i];
    const HullPoint p1 = hull[(i + 1) % n];
    const HullPoint pm = hull[(i + n - 1) % n];
    const HullPoint p2 = hull[(i + 2) % n];
    const HullPoint d1 = minus(p0, pm);
    const HullPoint d2 = minus(p1, p2);
    const HullPoint w = minus(p1, p0);
    const double t = cross2(d1, d2);
    if (std::fabs(t) < 1e-15) continue;
    const double s = cross2(w, d2) / t;
    const double r = cross2(w, d1) / t;
    // Negative factors mean the neighbours meet on the inner side, where the replacement would cut
    // off part of the hull.
    if (!(s >= 0.0 && r >= 0.0)) continue;
    const HullPoint x{p0.u + s * d1.u, p0.v + s * d1.v};
    const double area = std::fabs(cross2(minus(x, p0), w)) * 0.5;
    if (!found || area < bestArea) {
      found = true;
      best = i;
      bestArea = area;
      bestPoint = x;
    }
  }
  if (!found) return false;
  hull[best] = bestPoint;
  // The modulo covers the closing edge, whose second end is vertex 0. Overwriting before erasing
  // keeps index best valid.
  hull.erase(hull.begin() + std::ptrdiff_t((best + 1) % n));
  return true;
}
