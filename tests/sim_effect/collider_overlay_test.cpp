// The collider overlay: the comp camera in overlay space, the projection,
// the wireframe of each collider kind with its pen, edges behind the camera,
// the strokes through the drawing suites, and when the event is handled.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "fake_host.h"
#include "core/collider.h"
#include "sim_effect/overlays/collider_overlay.h"
#include "sim_effect/controls/control_list.h"

namespace {

// A camera looking down +z from the comp centre, distance d to the image plane
// and at comp depth zCam, over a square comp of 256 (s = 1 at R 256).
OverlayCamera cameraAt(double zCam, double d = 400.0, int32_t resolution = 256) {
  A_Matrix4 m{};
  m.mat[0][0] = m.mat[1][1] = m.mat[2][2] = m.mat[3][3] = 1.0;
  m.mat[3][0] = 128;
  m.mat[3][1] = 128;
  m.mat[3][2] = zCam;
  const float half = resolution / 2.0f;
  return overlayCameraFromMatrix(m, d, 256, 256, float(resolution), half, half, half);
}

NMB_Collider collider(int32_t kind, float hx, float hy, float hz) {
  NMB_Collider c{};
  c.kind = kind;
  c.centre[0] = c.centre[1] = c.centre[2] = 128;
  c.half[0] = hx;
  c.half[1] = hy;
  c.half[2] = hz;
  c.axisX[0] = c.axisY[1] = c.axisZ[2] = 1;
  return c;
}

// A camera over a wide comp (320 x 180), off its centre, turned 30 degrees
// about y, with the grid origin different on each axis: s = K / 320.
OverlayCamera turnedWideCamera() {
  A_Matrix4 turned{};
  const double c30 = std::cos(std::numbers::pi / 6), s30 = std::sin(std::numbers::pi / 6);
  turned.mat[0][0] = c30;
  turned.mat[0][2] = -s30;
  turned.mat[1][1] = 1;
  turned.mat[2][0] = s30;
  turned.mat[2][2] = c30;
  turned.mat[3][0] = 100;
  turned.mat[3][1] = 50;
  turned.mat[3][2] = -300;
  turned.mat[3][3] = 1;
  return overlayCameraFromMatrix(turned, 500, 320, 180, 256, 128, 64, 32);
}

}  // namespace

TEST(ColliderOverlay, CameraAndProjection) {
  EXPECT_EQ(overlayResolution(2), 384);
  EXPECT_EQ(overlayResolution(3), 512);
  EXPECT_EQ(overlayResolution(4), 640);
  EXPECT_EQ(overlayResolution(5), 1024);
  EXPECT_EQ(overlayResolution(1), 256);
  EXPECT_EQ(overlayResolution(-7), 256);

  const OverlayCamera cam = cameraAt(-400);
  ASSERT_TRUE(cam.valid);
  EXPECT_FLOAT_EQ(cam.position[0], 128);
  EXPECT_FLOAT_EQ(cam.position[1], 128);
  EXPECT_FLOAT_EQ(cam.position[2], -272);
  // The grid centre projects onto the comp centre; y runs down on the comp.
  float sx = 0, sy = 0;
  const float centre[3] = {128, 128, 128};
  ASSERT_TRUE(projectOverlayPoint(cam, centre, sx, sy));
  EXPECT_FLOAT_EQ(sx, 128);
  EXPECT_FLOAT_EQ(sy, 128);
  const float up[3] = {128, 128 + 40, 128};
  ASSERT_TRUE(projectOverlayPoint(cam, up, sx, sy));
  EXPECT_FLOAT_EQ(sy, 128 - 40 * 400.0f / 400.0f);
  const float behind[3] = {128, 128, -300};
  EXPECT_FALSE(projectOverlayPoint(cam, behind, sx, sy));
  const float onPlane[3] = {128, 128, -272};
  EXPECT_FALSE(projectOverlayPoint(cam, onPlane, sx, sy));

  // A wide comp, the camera off its centre and turned about y.
  const double c30 = std::cos(std::numbers::pi / 6), s30 = std::sin(std::numbers::pi / 6);
  const OverlayCamera wide = turnedWideCamera();
  ASSERT_TRUE(wide.valid);
  EXPECT_FLOAT_EQ(wide.scale, 0.8f);
  EXPECT_FLOAT_EQ(wide.position[0], (100 - 160) * 0.8f + 128);
  EXPECT_FLOAT_EQ(wide.position[1], (90 - 50) * 0.8f + 64);
  EXPECT_FLOAT_EQ(wide.position[2], -300 * 0.8f + 32);
  EXPECT_EQ(wide.planeWidth, 320.0f);
  EXPECT_EQ(wide.planeHeight, 180.0f);
  // A point right of, below and in front of the camera: its offset
  // (x, camera y - y, z) seen along the camera's rows, over the depth, onto
  // the plane 500 away, from the comp centre (160, 90).
  const float p[3] = {90, 70, 40};
  const double dx = 90 - wide.position[0], dy = wide.position[1] - 70, dz = 40 - wide.position[2];
  const double depth = s30 * dx + c30 * dz;
  ASSERT_TRUE(projectOverlayPoint(wide, p, sx, sy));
  EXPECT_NEAR(sx, (c30 * dx - s30 * dz) * 500 / depth + 160, 1e-3);
  EXPECT_NEAR(sy, dy * 500 / depth + 90, 1e-3);

  A_Matrix4 m{};
  EXPECT_FALSE(overlayCameraFromMatrix(m, 400, 0, 256, 256, 0, 0, 0).valid);
  EXPECT_FALSE(overlayCameraFromMatrix(m, 0, 256, 256, 256, 0, 0, 0).valid);
  EXPECT_FALSE(overlayCameraFromMatrix(m, 400, 256, 256, 0, 0, 0, 0).valid);
  EXPECT_FALSE(OverlayCamera{}.valid);
  EXPECT_EQ(OverlayCamera{}.resolution, 128);
}

TEST(ColliderOverlay, WireframesByKindWithTheirPens) {
  struct Case {
    const char* what;
    NMB_Collider c;
    size_t lines;
    float red;  // of the pen
  };
  const Case cases[] = {
      {"sphere: three 40-segment rings", collider(0, 50, 50, 50), 120, 0.45f},
      {"box", collider(1, 20, 30, 40), 12, 0.45f},
      {"layer in orange", collider(3, 20, 30, 1), 12, 1.0f},
      {"plane: square and normal", collider(2, 5, 5, 5), 5, 0.45f},
      {"cylinder: two rings and five side lines", collider(4, 20, 30, 20), 85, 0.45f},
      {"cone as a cylinder", collider(5, 20, 30, 20), 85, 0.45f},
      {"unknown kind", collider(9, 20, 30, 20), 0, 0.45f},
  };
  const OverlayCamera cam = cameraAt(-400);
  for (const Case& k : cases) {
    const OverlayLines out = colliderOverlayLines(cam, &k.c, 1, 256);
    EXPECT_EQ(out.lines.size(), k.lines) << k.what;
    ASSERT_EQ(out.pens.size(), 1u) << k.what;
    EXPECT_EQ(out.pens[0].red, k.red) << k.what;
    EXPECT_EQ(out.pens[0].width, 1.25f) << k.what;
  }
  // Two colliders: each its own pen, in order.
  const NMB_Collider two[2] = {collider(3, 10, 10, 1), collider(1, 10, 10, 10)};
  const OverlayLines out = colliderOverlayLines(cam, two, 2, 256);
  ASSERT_EQ(out.lines.size(), 24u);
  EXPECT_EQ(out.lines.front().pen, 0);
  EXPECT_EQ(out.lines.back().pen, 1);
  EXPECT_EQ(out.pens[1].green, 1.0f);
}

namespace {

using P3 = std::array<double, 3>;

P3 at(const P3& c, double a, const float u[3], double b = 0.0, const float* w = nullptr) {
  P3 p = c;
  for (int i = 0; i < 3; ++i) p[i] += a * u[i] + (w ? b * w[i] : 0.0);
  return p;
}

// Every expected segment is drawn once (either way round) and nothing else.
void expectSegments(const OverlayCamera& cam, const OverlayLines& out, const std::vector<std::array<P3, 2>>& want) {
  ASSERT_EQ(out.lines.size(), want.size());
  std::vector<bool> used(want.size(), false);
  for (const OverlayLine& l : out.lines) {
    bool found = false;
    for (size_t k = 0; k < want.size() && !found; ++k) {
      if (used[k]) continue;
      float e[2][2];
      for (int end = 0; end < 2; ++end) {
        const float p[3] = {float(want[k][end][0]), float(want[k][end][1]), float(want[k][end][2])};
        ASSERT_TRUE(projectOverlayPoint(cam, p, e[end][0], e[end][1]));
      }
      auto near = [](float a, float b) { return std::fabs(a - b) < 2e-3f; };
      const bool same = near(l.x0, e[0][0]) && near(l.y0, e[0][1]) && near(l.x1, e[1][0]) && near(l.y1, e[1][1]);
      const bool swapped = near(l.x0, e[1][0]) && near(l.y0, e[1][1]) && near(l.x1, e[0][0]) && near(l.y1, e[0][1]);
      if (same || swapped) used[k] = found = true;
    }
    EXPECT_TRUE(found) << "a line from (" << l.x0 << ", " << l.y0 << ") to (" << l.x1 << ", " << l.y1
                       << ") is not one of the wireframe's";
  }
}

}  // namespace

// Each kind's wireframe, point by point, for a collider off the grid's centre
// on every axis, turned about two axes, with three different half-sizes, seen
// by a turned camera over a wide comp: a half-size or axis taken for another
// moves lines.
TEST(ColliderOverlay, WireframesFollowTheCollidersAxesAndHalfSizes) {
  const OverlayCamera cam = turnedWideCamera();
  ASSERT_TRUE(cam.valid);

  // Axes: turned 20 degrees about z, then 35 about x.
  const double a = 20.0 * std::numbers::pi / 180.0, b = 35.0 * std::numbers::pi / 180.0;
  const double rz[3][3] = {{std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  NMB_Collider c{};
  c.centre[0] = 150;
  c.centre[1] = 110;
  c.centre[2] = 140;
  c.half[0] = 24;
  c.half[1] = 13;
  c.half[2] = 31;
  float* axes[3] = {c.axisX, c.axisY, c.axisZ};
  for (int k = 0; k < 3; ++k) {
    axes[k][0] = float(rz[k][0]);
    axes[k][1] = float(rz[k][1] * std::cos(b) - rz[k][2] * std::sin(b));
    axes[k][2] = float(rz[k][1] * std::sin(b) + rz[k][2] * std::cos(b));
  }
  const P3 centre{c.centre[0], c.centre[1], c.centre[2]};
  const double h[3] = {c.half[0], c.half[1], c.half[2]};
  auto ring = [&](std::vector<std::array<P3, 2>>& w, const P3& o, const float* u, double ru, const float* v,
                  double rv) {
    for (int i = 0; i < 40; ++i) {
      const double t0 = 2 * std::numbers::pi * i / 40, t1 = 2 * std::numbers::pi * (i + 1) / 40;
      w.push_back({at(o, std::cos(t0) * ru, u, std::sin(t0) * rv, v), at(o, std::cos(t1) * ru, u, std::sin(t1) * rv, v)});
    }
  };

  std::vector<std::array<P3, 2>> sphere;
  ring(sphere, centre, c.axisX, h[0], c.axisY, h[1]);
  ring(sphere, centre, c.axisY, h[1], c.axisZ, h[2]);
  ring(sphere, centre, c.axisZ, h[2], c.axisX, h[0]);

  std::vector<std::array<P3, 2>> box;
  for (int axis = 0; axis < 3; ++axis)
    for (int s1 : {-1, 1})
      for (int s2 : {-1, 1}) {
        P3 ends[2];
        for (int e = 0; e < 2; ++e) {
          double sign[3];
          sign[axis] = e ? 1 : -1;
          sign[(axis + 1) % 3] = s1;
          sign[(axis + 2) % 3] = s2;
          ends[e] = at(at(at(centre, sign[0] * h[0], c.axisX), sign[1] * h[1], c.axisY), sign[2] * h[2], c.axisZ);
        }
        box.push_back({ends[0], ends[1]});
      }

  // A cylinder stands along its y axis: rings of half-sizes x and z at
  // +-half y, and side lines every quarter turn (the first twice).
  std::vector<std::array<P3, 2>> cylinder;
  const P3 top = at(centre, h[1], c.axisY), bottom = at(centre, -h[1], c.axisY);
  ring(cylinder, top, c.axisX, h[0], c.axisZ, h[2]);
  ring(cylinder, bottom, c.axisX, h[0], c.axisZ, h[2]);
  for (int i = 0; i <= 40; i += 10) {
    const double t = 2 * std::numbers::pi * i / 40;
    cylinder.push_back({at(top, std::cos(t) * h[0], c.axisX, std::sin(t) * h[2], c.axisZ),
                        at(bottom, std::cos(t) * h[0], c.axisX, std::sin(t) * h[2], c.axisZ)});
  }

  // A plane: a square of 0.6 R a side-half in its x-y plane and its normal,
  // half as long, whatever its half-sizes.
  std::vector<std::array<P3, 2>> plane;
  const double s = 0.6 * 40;
  const double corner[4][2] = {{-s, -s}, {s, -s}, {s, s}, {-s, s}};
  for (int i = 0; i < 4; ++i)
    plane.push_back({at(centre, corner[i][0], c.axisX, corner[i][1], c.axisY),
                     at(centre, corner[(i + 1) % 4][0], c.axisX, corner[(i + 1) % 4][1], c.axisY)});
  plane.push_back({centre, at(centre, 0.5 * s, c.axisZ)});

  struct Case {
    int32_t kind;
    const std::vector<std::array<P3, 2>>* want;
  };
  for (const Case k : {Case{0, &sphere}, Case{1, &box}, Case{3, &box}, Case{2, &plane}, Case{4, &cylinder},
                       Case{5, &cylinder}, Case{6, &cylinder}}) {
    SCOPED_TRACE(k.kind);
    c.kind = k.kind;
    expectSegments(cam, colliderOverlayLines(cam, &c, 1, 40), *k.want);
  }
}

TEST(ColliderOverlay, PlaneSquareIsSizedByTheGridNotTheCollider) {
  // A floor-like plane: its x and y axes span comp x and depth, its normal up.
  NMB_Collider p = collider(2, 3, 3, 3);
  std::memset(p.axisY, 0, sizeof p.axisY);
  std::memset(p.axisZ, 0, sizeof p.axisZ);
  p.axisY[2] = 1;
  p.axisZ[1] = 1;
  for (int32_t r : {256, 1024}) {
    const OverlayCamera cam = cameraAt(-1000, 400, r);
    const OverlayLines out = colliderOverlayLines(cam, &p, 1, r);
    ASSERT_EQ(out.lines.size(), 5u);
    // The normal, last, is 0.3 R long at the centre's depth.
    const float depth = p.centre[2] - cam.position[2];
    const OverlayLine& n = out.lines.back();
    EXPECT_NEAR(n.y0 - n.y1, 0.3f * r * 400.0f / depth, 1e-2) << r;
    // The square's front edge runs from -0.6 R to +0.6 R at depth - 0.6 R.
    const OverlayLine& front = out.lines.front();
    EXPECT_NEAR(front.x1 - front.x0, 1.2f * r * 400.0f / (depth - 0.6f * r), 1e-2) << r;
  }
}

TEST(ColliderOverlay, EdgesBehindTheCameraAreDroppedAlone) {
  // The camera in the sphere's centre plane: the ring in that plane is gone,
  // the two others keep the segments wholly in front.
  const OverlayCamera cam = cameraAt(0);
  ASSERT_FLOAT_EQ(cam.position[2], 128);
  const NMB_Collider s = collider(0, 50, 50, 50);
  const OverlayLines out = colliderOverlayLines(cam, &s, 1, 256);
  EXPECT_EQ(out.lines.size(), 36u);
  for (const OverlayLine& l : out.lines) {
    EXPECT_TRUE(std::isfinite(l.x0) && std::isfinite(l.y0) && std::isfinite(l.x1) && std::isfinite(l.y1));
  }
}

namespace {

// Drawing suites that log each call, over the fake host's basic suite.
std::vector<std::string> g_draws;
int g_ref;
PF_Err drawRef(PF_ContextH, DRAWBOT_DrawRef* r) {
  *r = reinterpret_cast<DRAWBOT_DrawRef>(&g_ref);
  return 0;
}
A_Err supplierOf(DRAWBOT_DrawRef, DRAWBOT_SupplierRef* s) {
  *s = reinterpret_cast<DRAWBOT_SupplierRef>(&g_ref);
  return 0;
}
A_Err surfaceOf(DRAWBOT_DrawRef, DRAWBOT_SurfaceRef* s) {
  *s = reinterpret_cast<DRAWBOT_SurfaceRef>(&g_ref);
  return 0;
}
A_Err newPen(DRAWBOT_SupplierRef, const DRAWBOT_ColorRGBA* c, float size, DRAWBOT_PenRef* pen) {
  g_draws.push_back("pen " + std::to_string(c->red) + " " + std::to_string(c->green) + " " + std::to_string(c->blue) +
                    " " + std::to_string(c->alpha) + " " + std::to_string(size));
  *pen = reinterpret_cast<DRAWBOT_PenRef>(&g_ref);
  return 0;
}
A_Err newPath(DRAWBOT_SupplierRef, DRAWBOT_PathRef* p) {
  *p = reinterpret_cast<DRAWBOT_PathRef>(&g_ref);
  return 0;
}
A_Err release(DRAWBOT_ObjectRef) {
  g_draws.push_back("release");
  return 0;
}
A_Err moveTo(DRAWBOT_PathRef, float x, float y) {
  g_draws.push_back("M" + std::to_string(x) + "," + std::to_string(y));
  return 0;
}
A_Err lineTo(DRAWBOT_PathRef, float x, float y) {
  g_draws.push_back("L" + std::to_string(x) + "," + std::to_string(y));
  return 0;
}
A_Err stroke(DRAWBOT_SurfaceRef, DRAWBOT_PenRef, DRAWBOT_PathRef) {
  g_draws.push_back("stroke");
  return 0;
}
A_Err pushState(DRAWBOT_SurfaceRef) {
  g_draws.push_back("push");
  return 0;
}
A_Err popState(DRAWBOT_SurfaceRef) {
  g_draws.push_back("pop");
  return 0;
}
A_Err noCompTime(PF_ProgPtr, A_long, A_u_long, A_Time*) { return 1; }
SPErr acquireDrawing(const char* name, A_long, const void** suite) {
  static PF_EffectCustomUISuite1 ui{drawRef};
  static DRAWBOT_DrawbotSuite1 drawbot{supplierOf, surfaceOf};
  static DRAWBOT_SupplierSuite1 supplier{newPen, nullptr, newPath, nullptr, nullptr, release};
  static DRAWBOT_PathSuite1 path{moveTo, lineTo, nullptr, nullptr, nullptr, nullptr};
  static DRAWBOT_SurfaceSuite1 surface{pushState, popState, nullptr, nullptr, stroke, nullptr, nullptr, nullptr};
  static AEGP_PFInterfaceSuite1 pfi{nullptr, nullptr, noCompTime, nullptr, nullptr};  // no comp camera
  *suite = nullptr;
  if (!std::strcmp(name, kAEGPPFInterfaceSuite)) *suite = &pfi;
  if (!std::strcmp(name, kPFEffectCustomUISuite)) *suite = &ui;
  if (!std::strcmp(name, kDRAWBOT_DrawSuite)) *suite = &drawbot;
  if (!std::strcmp(name, kDRAWBOT_SupplierSuite)) *suite = &supplier;
  if (!std::strcmp(name, kDRAWBOT_PathSuite)) *suite = &path;
  if (!std::strcmp(name, kDRAWBOT_SurfaceSuite)) *suite = &surface;
  return *suite ? SPErr(kSPNoError) : SPErr(A_Err_MISSING_SUITE);
}
SPErr releaseDrawing(const char*, A_long) { return kSPNoError; }

// Doubles every coordinate, as a comp window at 200 % does.
PF_Err zoomTwice(void*, PF_ContextH, A_FloatPoint* p) {
  p->x *= 2;
  p->y *= 2;
  return 0;
}

}  // namespace

TEST(ColliderOverlay, StrokesEachLineWithItsPenThroughTheFrameConversion) {
  SPBasicSuite basic{acquireDrawing, releaseDrawing, nullptr, nullptr, nullptr, nullptr, nullptr};
  PF_InData in{};
  in.pica_basicP = &basic;
  PF_Context context{};
  PF_EventExtra event{};
  event.contextH = &context;
  event.cbs.source_to_frame = zoomTwice;

  OverlayLines lines;
  lines.usePen({1, 0.62f, 0.15f, 0.9f, 1.25f});
  lines.lines.push_back({0, 1.5f, 2.25f, 10, 20});
  lines.usePen({0.45f, 1, 0.65f, 0.8f, 2.5f});
  lines.lines.push_back({1, 3, 4, 5, 6});
  g_draws.clear();
  ASSERT_TRUE(strokeOverlayLines(&in, &event, lines));
  const std::vector<std::string> expected = {
      "push",
      "pen 1.000000 0.620000 0.150000 0.900000 1.250000",
      "M3.000000,4.500000",
      "L20.000000,40.000000",
      "stroke",
      "release",
      "release",
      "pen 0.450000 1.000000 0.650000 0.800000 2.500000",
      "M6.000000,8.000000",
      "L10.000000,12.000000",
      "stroke",
      "release",
      "release",
      "pop"};
  EXPECT_EQ(g_draws, expected);

  // No drawing suites: nothing drawn.
  in.pica_basicP = fakehost::basicSuite();
  g_draws.clear();
  EXPECT_FALSE(strokeOverlayLines(&in, &event, lines));
  EXPECT_TRUE(g_draws.empty());
}

TEST(ColliderOverlay, HandlesOnlyDrawEventsInTheCompWithViewCollidersOn) {
  std::vector<PF_ParamDef> defs(static_cast<size_t>(kControlCount));
  SPBasicSuite basic{acquireDrawing, releaseDrawing, nullptr, nullptr, nullptr, nullptr, nullptr};
  PF_InData in = fakehost::inData(0, nullptr, false);
  in.pica_basicP = &basic;
  for (const ControlRow& row : controlRows()) {
    if (row.kind == ControlKind::Checkbox || row.kind == ControlKind::Popup || row.kind == ControlKind::Float)
      buildControlDef(&in, row, defs[size_t(row.index)]);
  }
  std::vector<PF_ParamDef*> params;
  for (auto& d : defs) params.push_back(&d);
  in.num_params = kControlCount;
  // The checkbox the user sees as "View Colliders", found by its name.
  size_t view = 0;
  for (const ControlRow& row : controlRows())
    if (std::string(row.name) == "View Colliders") view = size_t(row.index);
  ASSERT_NE(view, 0u);

  struct Case {
    const char* what;
    bool view;
    PF_WindowType window;
    PF_EventType type;
    bool handled;
  };
  const Case cases[] = {
      {"draw in the comp", true, PF_Window_COMP, PF_Event_DRAW, true},
      {"View Colliders off", false, PF_Window_COMP, PF_Event_DRAW, false},
      {"layer window", true, PF_Window_LAYER, PF_Event_DRAW, false},
      {"click", true, PF_Window_COMP, PF_Event_DO_CLICK, false},
  };
  for (const Case& c : cases) {
    defs[view].u.bd.value = c.view ? 1 : 0;
    PF_Context context{};
    context.w_type = c.window;
    PF_EventExtra event{};
    event.contextH = &context;
    event.e_type = c.type;
    EXPECT_EQ(compOverlayEvent(&in, nullptr, params.data(), nullptr, &event), PF_Err_NONE) << c.what;
    EXPECT_EQ((event.evt_out_flags & PF_EO_HANDLED_EVENT) != 0, c.handled) << c.what;
  }
  PF_EventExtra noContext{};
  noContext.e_type = PF_Event_DRAW;
  EXPECT_EQ(compOverlayEvent(&in, nullptr, params.data(), nullptr, &noContext), PF_Err_NONE);
  EXPECT_EQ(noContext.evt_out_flags, 0);

  // A host without suites: the camera read fails inside, the event goes
  // unhandled and no error reaches the host.
  in.pica_basicP = nullptr;
  defs[view].u.bd.value = 1;
  PF_Context context{};
  PF_EventExtra event{};
  event.contextH = &context;
  event.e_type = PF_Event_DRAW;
  EXPECT_EQ(compOverlayEvent(&in, nullptr, params.data(), nullptr, &event), PF_Err_NONE);
}
