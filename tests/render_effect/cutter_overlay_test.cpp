// The cutter overlay of the render effect: wireframes and pens by cutter,
// picking within reach with ties to the lower index, the edits of a click,
// and an instance whose layer has no cutter placement yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "render_effect/frame/cutter_overlay.h"
#include "render_effect/frame/layer_sources.h"

namespace {

CutterEntry cutter(int32_t kind, float half, float cx = 0.5f, float cy = 0.5f, float cz = 0.5f) {
  CutterEntry c{};
  c.kind = kind;
  c.centre[0] = cx;
  c.centre[1] = cy;
  c.centre[2] = cz;
  c.rotation[0] = c.rotation[4] = c.rotation[8] = 1;
  c.halfSize[0] = c.halfSize[1] = c.halfSize[2] = half;
  return c;
}

// A 320 x 200 comp placed with K 256 (s = 256 / 320 = 0.8 voxels per comp
// pixel) and its centre at voxel (110, 140, 96); the camera, looking down
// +z with its image plane 400 away, stands at comp point (150, 90, -400).
constexpr float kCompWidth = 320, kCompHeight = 200, kK = 256;
constexpr float kOrigin[3] = {110, 140, 96};
constexpr float kCamera[3] = {150, 90, -400};
constexpr float kPlaneDistance = 400;

OverlayCutters cuttersOf(std::initializer_list<CutterEntry> list, uint32_t layerId = 7) {
  OverlayCutters o;
  for (const CutterEntry& c : list) o.cutters[o.count++] = c;
  o.layerId = layerId;
  o.k = kK;
  std::copy(kOrigin, kOrigin + 3, o.origin);
  A_Matrix4 m{};
  m.mat[0][0] = m.mat[1][1] = m.mat[2][2] = m.mat[3][3] = 1;
  std::copy(kCamera, kCamera + 3, m.mat[3]);
  o.camera = overlayCameraFromMatrix(m, kPlaneDistance, int32_t(kCompWidth), int32_t(kCompHeight), o.k, kOrigin[0],
                                     kOrigin[1], kOrigin[2]);
  return o;
}

// Where a point of the cutter box (0..1 on every axis) shows in the comp
// window: back to the comp point it stands for, then through the pinhole.
void boxPointOnScreen(const double b[3], double& sx, double& sy) {
  const double s = kK / kCompWidth;
  const double x = (b[0] - 0.5) * kK / s + kCompWidth / 2;
  const double y = kCompHeight / 2 - (b[1] - 0.5) * kK / s;
  const double z = (b[2] - 0.5) * kK / s;
  const double depth = z - kCamera[2];
  sx = (x - kCamera[0]) * kPlaneDistance / depth + kCompWidth / 2;
  sy = (y - kCamera[1]) * kPlaneDistance / depth + kCompHeight / 2;
}

// The cutter centre (0.5, 0.5, 0.5) shows at comp (160, 100), 10 pixels
// right of and below the camera: (170, 110). One voxel at its depth is
// 1 / s = 1.25 pixels.
constexpr float kCentreX = 170, kCentreY = 110;

}  // namespace

TEST(CutterOverlay, ShapesAndPens) {
  struct Case {
    const char* what;
    int32_t kind;
    size_t lines;
  };
  const Case cases[] = {
      {"ellipsoid: three 32-segment rings", 0, 96},
      {"box", 1, 12},
      {"cylinder: two rings and four sides", 4, 68},
      {"other kinds: a rectangle", 7, 4},
  };
  for (const Case& c : cases) {
    const OverlayLines out = cutterOverlayLines(cuttersOf({cutter(c.kind, 0.2f)}), 0, -1);
    EXPECT_EQ(out.lines.size(), c.lines) << c.what;
  }
  CutterEntry subtract = cutter(0, 0.2f);
  subtract.mode = 1;
  const OverlayCutters three = cuttersOf({cutter(0, 0.2f), subtract, cutter(1, 0.1f)});
  OverlayLines out = cutterOverlayLines(three, 7, 2);
  ASSERT_EQ(out.pens.size(), 3u);
  EXPECT_EQ(out.pens[0].red, 0.25f);  // cyan
  EXPECT_EQ(out.pens[0].width, 1.5f);
  EXPECT_EQ(out.pens[1].green, 0.7f);  // orange
  EXPECT_EQ(out.pens[2].blue, 1.0f);  // the selected one, white
  EXPECT_EQ(out.pens[2].red, 1.0f);
  EXPECT_EQ(out.pens[2].width, 2.5f);
  // The same index selected on another layer selects nothing here.
  out = cutterOverlayLines(three, 8, 2);
  EXPECT_EQ(out.pens[2].width, 1.5f);
  // A rectangle of half size 0.2 at the centre spans 0.4 K = 102.4 voxels,
  // 102.4 / s = 128 pixels at the comp plane.
  out = cutterOverlayLines(cuttersOf({cutter(9, 0.2f)}), 0, -1);
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_NEAR(out.lines[0].x1 - out.lines[0].x0, 128.0f, 1e-3);
}

namespace {

// The wireframe of each kind in the cutter's own axes (u, v, w), each at
// most 1: an ellipsoid's rings in the vw, uw and uv planes, a box's twelve
// edges, a cylinder's rings at v = +-1 joined by four sides, and for any
// other kind the rectangle at w = 0. Rings have 32 segments.
using Uvw = std::array<double, 3>;
std::vector<std::pair<Uvw, Uvw>> wireframeOf(int32_t kind) {
  const double step = 2 * M_PI / 32;
  std::vector<std::pair<Uvw, Uvw>> edges;
  auto ring = [&](int a, int b, double v) {
    for (int i = 0; i < 32; ++i) {
      Uvw p{0, v, 0}, q{0, v, 0};
      p[a] = std::cos(i * step), p[b] = std::sin(i * step);
      q[a] = std::cos((i + 1) * step), q[b] = std::sin((i + 1) * step);
      edges.push_back({p, q});
    }
  };
  if (kind == 0) {
    ring(1, 2, 0), ring(0, 2, 0), ring(0, 1, 0);
  } else if (kind == 1) {
    for (int n = 0; n < 8; ++n)
      for (int axis = 0; axis < 3; ++axis) {
        Uvw p{(n & 1) ? 1.0 : -1.0, (n & 2) ? 1.0 : -1.0, (n & 4) ? 1.0 : -1.0};
        if (p[axis] > 0) continue;
        Uvw q = p;
        q[axis] = 1;
        edges.push_back({p, q});
      }
  } else if (kind == 4) {
    ring(0, 2, 1), ring(0, 2, -1);
    for (int j = 0; j < 4; ++j)
      edges.push_back({{std::cos(j * M_PI / 2), 1, std::sin(j * M_PI / 2)},
                       {std::cos(j * M_PI / 2), -1, std::sin(j * M_PI / 2)}});
  } else {
    const Uvw q[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    for (int i = 0; i < 4; ++i) edges.push_back({q[i], q[(i + 1) % 4]});
  }
  return edges;
}

}  // namespace

// A cutter off the centre by a different amount on every axis, with three
// different half sizes and turned (its u along the volume's z, v along x, w
// along y): every line drawn joins the screen points of two points
// centre + u hx r0 + v hy r1 + w hz r2 of its wireframe, and every edge of
// the wireframe is drawn.
TEST(CutterOverlay, WireframesAtTheCuttersPose) {
  const double centre[3] = {0.6, 0.45, 0.55}, half[3] = {0.05, 0.1, 0.15};
  const double rows[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  auto onScreen = [&](const Uvw& uvw, double xy[2]) {
    double b[3];
    for (int i = 0; i < 3; ++i) {
      b[i] = centre[i];
      for (int j = 0; j < 3; ++j) b[i] += uvw[j] * half[j] * rows[j][i];
    }
    boxPointOnScreen(b, xy[0], xy[1]);
  };
  for (int32_t kind : {0, 1, 4, 7}) {
    SCOPED_TRACE(kind);
    CutterEntry c = cutter(kind, 0.0f, float(centre[0]), float(centre[1]), float(centre[2]));
    for (int j = 0; j < 3; ++j) {
      c.halfSize[j] = float(half[j]);
      for (int i = 0; i < 3; ++i) c.rotation[3 * j + i] = float(rows[j][i]);
    }
    const OverlayLines out = cutterOverlayLines(cuttersOf({c}), 0, -1);
    const auto edges = wireframeOf(kind);
    EXPECT_EQ(out.lines.size(), edges.size());
    for (const auto& [from, to] : edges) {
      double pa[2], pb[2];
      onScreen(from, pa);
      onScreen(to, pb);
      auto near = [](double x, double y, const double p[2]) {
        return std::fabs(x - p[0]) < 2e-3 && std::fabs(y - p[1]) < 2e-3;
      };
      const bool drawn = std::any_of(out.lines.begin(), out.lines.end(), [&](const OverlayLine& l) {
        return (near(l.x0, l.y0, pa) && near(l.x1, l.y1, pb)) || (near(l.x0, l.y0, pb) && near(l.x1, l.y1, pa));
      });
      EXPECT_TRUE(drawn) << "(" << pa[0] << ", " << pa[1] << ") to (" << pb[0] << ", " << pb[1] << ")";
    }
  }
}

TEST(CutterOverlay, PicksWithinReachAndTiesGoToTheLowerIndex) {
  struct Case {
    const char* what;
    OverlayCutters cutters;
    float cx, cy;
    int32_t hit;
  };
  // A large cutter turned so that its first axis runs up and away, (0, 0.6,
  // 0.8), its largest half size the last: its rim, 0.2 K = 51.2 voxels along
  // that axis, is 38.4 comp pixels up and 51.2 deeper than its centre (at
  // depth 400 from the camera), so it shows at (160 - 150) 400 / 451.2 + 160,
  // (61.6 - 90) 400 / 451.2 + 100, 35.2 pixels from the centre: a reach of
  // 50.2.
  CutterEntry turned = cutter(0, 0.2f);
  const float rows[9] = {0, 0.6f, 0.8f, 1, 0, 0, 0, 0.8f, -0.6f};
  std::copy(rows, rows + 9, turned.rotation);
  turned.halfSize[0] = 0.1f;
  turned.halfSize[1] = 0.05f;
  // Unturned cutters whose largest half size, 0.2 (a 64-pixel rim), is the
  // first and then the middle one: the reach follows the largest wherever it is.
  CutterEntry wideFirst = cutter(0, 0.2f), wideMiddle = cutter(0, 0.2f);
  wideFirst.halfSize[1] = 0.05f;
  wideFirst.halfSize[2] = 0.1f;
  wideMiddle.halfSize[0] = 0.05f;
  wideMiddle.halfSize[2] = 0.1f;
  const Case cases[] = {
      {"largest half size first, rim + 14", cuttersOf({wideFirst}), kCentreX, kCentreY + 64 + 14, 0},
      {"largest half size first, rim + 16", cuttersOf({wideFirst}), kCentreX, kCentreY + 64 + 16, -1},
      {"largest half size in the middle, rim + 14", cuttersOf({wideMiddle}), kCentreX - 64 - 14, kCentreY, 0},
      {"turned large cutter, 49 px away", cuttersOf({turned}), kCentreX + 49, kCentreY, 0},
      {"turned large cutter, 52 px away", cuttersOf({turned}), kCentreX + 52, kCentreY, -1},
      {"small cutter, 34 px away", cuttersOf({cutter(0, 0.01f)}), kCentreX + 34, kCentreY, 0},
      {"small cutter, 36 px away", cuttersOf({cutter(0, 0.01f)}), kCentreX + 36, kCentreY, -1},
      {"small cutter, 34 px above", cuttersOf({cutter(0, 0.01f)}), kCentreX, kCentreY - 34, 0},
      {"small cutter, 36 px above", cuttersOf({cutter(0, 0.01f)}), kCentreX, kCentreY - 36, -1},
      // The rim: 0.2 K = 51.2 voxels, 64 pixels.
      {"large cutter reaches its rim + 15", cuttersOf({cutter(0, 0.2f)}), kCentreX, kCentreY + 64 + 14, 0},
      {"large cutter, past its rim + 15", cuttersOf({cutter(0, 0.2f)}), kCentreX - 64 - 16, kCentreY, -1},
      {"tie", cuttersOf({cutter(0, 0.05f), cutter(1, 0.05f)}), kCentreX + 2, kCentreY, 0},
      // Centres 0.05 K = 12.8 voxels, 16 pixels, either side of the middle.
      {"the nearer wins", cuttersOf({cutter(0, 0.05f, 0.45f), cutter(0, 0.05f, 0.55f)}), kCentreX + 12, kCentreY, 1},
      {"the nearer wins, up the volume", cuttersOf({cutter(0, 0.05f, 0.5f, 0.45f), cutter(0, 0.05f, 0.5f, 0.55f)}),
       kCentreX, kCentreY - 12, 1},
      {"behind the camera", cuttersOf({cutter(0, 0.05f, 0.5f, 0.5f, -2.0f)}), kCentreX, kCentreY, -1},
      {"no cutters", cuttersOf({}), kCentreX, kCentreY, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(pickOverlayCutter(c.cutters, c.cx, c.cy), c.hit) << c.what;
}

TEST(CutterOverlay, ClickEdits) {
  RenderSequenceData sd{};
  sd.magic = kRenderSequenceMagic;
  sd.cutterCount = 3;
  sd.cutters[0] = cutter(0, 0.1f);
  sd.cutters[1] = cutter(0, 0.2f);
  sd.cutters[2] = cutter(1, 0.3f);
  // Three single clicks: ellipsoid, box, cylinder, ellipsoid.
  const int32_t kinds[] = {1, 4, 0};
  for (int32_t k : kinds) {
    ASSERT_TRUE(editCutterForClick(sd, 0, 1, false));
    EXPECT_EQ(sd.cutters[0].kind, k);
  }
  sd.cutters[0].kind = 7;
  editCutterForClick(sd, 0, 1, false);
  EXPECT_EQ(sd.cutters[0].kind, 0);
  // Shift flips the mode and leaves the kind.
  editCutterForClick(sd, 0, 1, true);
  EXPECT_EQ(sd.cutters[0].mode, 1);
  EXPECT_EQ(sd.cutters[0].kind, 0);
  editCutterForClick(sd, 0, 1, true);
  EXPECT_EQ(sd.cutters[0].mode, 0);
  // A double click deletes; the entry after it takes its place.
  ASSERT_TRUE(editCutterForClick(sd, 1, 2, false));
  EXPECT_EQ(sd.cutterCount, 2);
  EXPECT_EQ(sd.cutters[1].halfSize[0], 0.3f);
  const CutterEntry zero{};
  EXPECT_EQ(std::memcmp(&sd.cutters[2], &zero, sizeof zero), 0);
  EXPECT_FALSE(editCutterForClick(sd, 2, 1, false));
  EXPECT_FALSE(editCutterForClick(sd, -1, 1, false));
}

TEST(CutterOverlay, NothingOnALayerWithoutPlacement) {
  RenderSequenceData data{};
  data.magic = kRenderSequenceMagic;
  data.layerId = 424242;
  data.cutterCount = 1;
  data.cutters[0] = cutter(0, 0.2f);
  PF_Handle h = fakehost::handleWith(&data, sizeof data);
  PF_InData in = fakehost::inData(0, h, false);
  OverlayCutters out;
  EXPECT_FALSE(collectOverlayCutters(&in, nullptr, out));  // not rendered yet: no record
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    g_layerSourceInfo[out.layerId].cutterScale = 0.0f;
  }
  EXPECT_FALSE(collectOverlayCutters(&in, nullptr, out));  // a record without placement
  // Clicks and draws do nothing there.
  PF_Context context{};
  PF_EventExtra event{};
  event.contextH = &context;
  event.e_type = PF_Event_DO_CLICK;
  event.u.do_click.modifiers = PF_Mod_CMD_CTRL_KEY;
  event.u.do_click.num_clicks = 1;
  PF_OutData outData{};
  EXPECT_EQ(renderEffectCustomUiEvent(&in, &outData, nullptr, nullptr, &event), PF_Err_NONE);
  EXPECT_EQ(event.evt_out_flags, 0);
  EXPECT_EQ(outData.out_flags, 0);
  EXPECT_EQ(fakehost::read<RenderSequenceData>(h).cutters[0].kind, 0);
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    g_layerSourceInfo.erase(out.layerId);
  }
  fakehost::disposeHandle(h);
}
