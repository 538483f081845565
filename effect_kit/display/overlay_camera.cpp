/*
 * Carries the host's comp camera into an overlay's space, projects 3D segments through it onto the
 * comp plane and strokes them over the window. Both camera initialisers read the host through
 * readCamera and build the result in overlayCameraFromMatrix, differing only in scale and origin.
 * A pen has to be added before the edges that use it; edge() projects at once, so the collected
 * lines are already 2D when strokeOverlayLines gets them. The stroking walks pens and lines side
 * by side and relies on the order they were added in.
 */
#include "effect_kit/display/overlay_camera.h"

#include <algorithm>
#include <cmath>

#include <nmb_host/suite_handler.h>

#include "core/voxel_scale.h"

namespace {

// In overlay units along the viewing direction; keeps the divide by depth in projectOverlayPoint
// away from zero.
constexpr float kNearestDepth = 0.001f;

float dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Reads the effect's camera at effect time; scale and origin from place().
template <typename Place>
OverlayCamera readCamera(const PF_InData* in, A_long time, Place place) {
  OverlayCamera failed;
  if (!in || !in->pica_basicP) return failed;
  // Asked for without the trailing nullptr used in strokeOverlayLines: a missing suite throws here
  // instead of giving an invalid camera.
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  A_Time compTime{};
  // The camera is looked up by comp time, so the effect time has to be converted first; a nonzero
  // result is an error.
  if (pfi->AEGP_ConvertEffectToCompTime(in->effect_ref, time, in->time_scale, &compTime)) return failed;
  A_Matrix4 m{};
  A_FpLong distance = 0;
  A_short width = 0, height = 0;
  if (pfi->AEGP_GetEffectCameraMatrix(in->effect_ref, &compTime, &m, &distance, &width, &height)) return failed;
  return place(m, distance, width, height);
}

}  // namespace

int32_t overlayResolution(int32_t voxelCode) { return voxelScaleResolution(voxelCode); }

OverlayCamera overlayCameraFromMatrix(const A_Matrix4& m, double distance, int32_t width, int32_t height, float k,
                                      float ox, float oy, float oz) {
  OverlayCamera c;
  // The negated comparisons turn away NaN as well as 0 and below.
  if (width <= 0 || height <= 0 || !(distance > 0) || !(k > 0)) return c;
  const float w = float(width), h = float(height);
  // The longer side spans k units: 1920 x 1080 with k = 256 gives s = 0.1333, so the height covers
  // 144.
  const float s = k / std::max(w, h);
  c.position[0] = float((m.mat[3][0] - w / 2) * s + ox);
  // Comp y grows downward and overlay y upward, hence the reversed difference. The rows below are
  // copied unflipped, so projectOverlayPoint has to flip y back.
  c.position[1] = float((h / 2 - m.mat[3][1]) * s + oy);
  c.position[2] = float(m.mat[3][2] * s + oz);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 3; ++i) c.rows[r][i] = float(m.mat[r][i]);
  c.planeDistance = float(distance);
  c.planeWidth = w;
  c.planeHeight = h;
  c.scale = s;
  c.valid = true;
  return c;
}

OverlayCamera initOverlayCameraProjection(const PF_InData* in, A_long time, int32_t voxelCode) {
  return readCamera(in, time, [&](const A_Matrix4& m, double d, int32_t w, int32_t h) {
    const int32_t r = overlayResolution(voxelCode);
    const float half = float(r) / 2;
    OverlayCamera c = overlayCameraFromMatrix(m, d, w, h, float(r), half, half, half);
    if (!c.valid) return OverlayCamera{};
    c.halfResolution = half;
    c.resolution = r;
    return c;
  });
}

OverlayCamera initOverlayCameraPlacement(const PF_InData* in, A_long time, float k, float ox, float oy, float oz) {
  if (!(k > 0)) return OverlayCamera{};
  return readCamera(in, time, [&](const A_Matrix4& m, double d, int32_t w, int32_t h) {
    return overlayCameraFromMatrix(m, d, w, h, k, ox, oy, oz);
  });
}

bool projectOverlayPoint(const OverlayCamera& camera, const float p[3], float& sx, float& sy) {
  // Back in comp axis directions but still in overlay units, which cancel in the divide by depth:
  // with identity rows, d = (32, 0, 256), a plane distance of 2000 and a width of 1920, sx = 32 *
  // 2000 / 256 + 960 = 1210.
  const float d[3] = {p[0] - camera.position[0], camera.position[1] - p[1], p[2] - camera.position[2]};
  const float depth = dot(d, camera.rows[2]);
  if (!(depth > kNearestDepth)) return false;
  sx = dot(d, camera.rows[0]) * camera.planeDistance / depth + camera.planeWidth / 2;
  sy = dot(d, camera.rows[1]) * camera.planeDistance / depth + camera.planeHeight / 2;
  return std::isfinite(sx) && std::isfinite(sy);
}

void OverlayLines::edge(const OverlayCamera& camera, const float a[3], const float b[3]) {
  // The newest pen's index; -1 before any usePen, which drops the edge. Appending this way keeps
  // the lines in ascending pen order.
  OverlayLine l{int32_t(pens.size()) - 1, 0, 0, 0, 0};
  if (l.pen < 0 || !projectOverlayPoint(camera, a, l.x0, l.y0) || !projectOverlayPoint(camera, b, l.x1, l.y1)) return;
  lines.push_back(l);
}

bool strokeOverlayLines(const PF_InData* in, PF_EventExtra* event, const OverlayLines& lines) {
  if (!event || !event->contextH) return false;
  if (!in) return false;
  const SPBasicSuite* basic = in->pica_basicP;
  SuiteScope<DRAWBOT_DrawbotSuite1> drawbot(basic, kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1, nullptr);
  SuiteScope<DRAWBOT_SupplierSuite1> supplierSuite(basic, kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1, nullptr);
  SuiteScope<DRAWBOT_SurfaceSuite1> surfaceSuite(basic, kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version1, nullptr);
  SuiteScope<DRAWBOT_PathSuite1> pathSuite(basic, kDRAWBOT_PathSuite, kDRAWBOT_PathSuite_Version1, nullptr);
  SuiteScope<PF_EffectCustomUISuite1> customUi(basic, kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1, nullptr);
  if (!drawbot.get() || !supplierSuite.get() || !surfaceSuite.get() || !pathSuite.get() || !customUi.get()) return false;
  DRAWBOT_DrawRef ref = nullptr;
  DRAWBOT_SupplierRef supplier = nullptr;
  DRAWBOT_SurfaceRef surface = nullptr;
  if (customUi->PF_GetDrawingReference(event->contextH, &ref) || !ref) return false;
  if (drawbot->GetSupplier(ref, &supplier) || !supplier) return false;
  if (drawbot->GetSurface(ref, &surface) || !surface) return false;

  // 16.16 means 100.5 is passed as 6586368. Without a conversion, or when it fails, the comp
  // coordinates are used as they are.
  auto toFrame = [&](float x, float y, float& fx, float& fy) {
    fx = x;
    fy = y;
    if (!event->cbs.source_to_frame) return;
    A_FloatPoint p{std::round(double(x) * 65536.0), std::round(double(y) * 65536.0)};
    if (event->cbs.source_to_frame(event->cbs.refcon, event->contextH, &p)) return;
    fx = float(p.x / 65536.0);
    fy = float(p.y / 65536.0);
  };

  // No return may be added between this and PopStateStack, or the surface's state stack stays
  // unbalanced.
  surfaceSuite->PushStateStack(surface);
  // Runs on across the pens rather than restarting, so a line whose pen is lower than its
  // predecessor's would stall the walk and leave the rest undrawn.
  size_t next = 0;
  for (int32_t pen = 0; pen < int32_t(lines.pens.size()); ++pen) {
    const OverlayPen& p = lines.pens[size_t(pen)];
    const DRAWBOT_ColorRGBA colour{p.red, p.green, p.blue, p.alpha};
    DRAWBOT_PenRef penRef = nullptr;
    const bool havePen = !supplierSuite->NewPen(supplier, &colour, p.width, &penRef) && penRef;
    for (; next < lines.lines.size() && lines.lines[next].pen == pen; ++next) {
      // The lines are still stepped over, so that the next pen finds its own.
      if (!havePen) continue;  // a pen that cannot be made skips its lines
      const OverlayLine& l = lines.lines[next];
      DRAWBOT_PathRef path = nullptr;
      if (supplierSuite->NewPath(supplier, &path) || !path) continue;
      float x, y;
      toFrame(l.x0, l.y0, x, y);
      pathSuite->MoveTo(path, x, y);
      toFrame(l.x1, l.y1, x, y);
      pathSuite->LineTo(path, x, y);
      surfaceSuite->StrokePath(surface, penRef, path);
      supplierSuite->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(path));
    }
    if (havePen) supplierSuite->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(penRef));
  }
  surfaceSuite->PopStateStack(surface);
  return true;
}
