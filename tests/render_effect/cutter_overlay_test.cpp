// The cutter overlay of the render effect: wireframes and pens by cutter,
// picking within reach with ties to the lower index, the edits of a click,
// and an instance whose layer has no cutter placement yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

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

// K 256 over a 256 comp (s = 1), origin at the grid centre, the camera 400
// in front of the comp centre: a cutter at the box centre projects onto
// comp point (128, 128), and one comp pixel at that depth is one voxel.
OverlayCutters cuttersOf(std::initializer_list<CutterEntry> list, uint32_t layerId = 7) {
  OverlayCutters o;
  for (const CutterEntry& c : list) o.cutters[o.count++] = c;
  o.layerId = layerId;
  o.k = 256;
  o.origin[0] = o.origin[1] = o.origin[2] = 128;
  A_Matrix4 m{};
  m.mat[0][0] = m.mat[1][1] = m.mat[2][2] = m.mat[3][3] = 1;
  m.mat[3][0] = m.mat[3][1] = 128;
  m.mat[3][2] = -400;
  o.camera = overlayCameraFromMatrix(m, 400, 256, 256, o.k, 128, 128, 128);
  return o;
}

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
  // A box of half size 0.2 spans 0.4 K = 102.4 pixels at the centre's depth.
  out = cutterOverlayLines(cuttersOf({cutter(9, 0.2f)}), 0, -1);
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_NEAR(out.lines[0].x1 - out.lines[0].x0, 102.4f, 1e-3);
}

// A box off the centre by a different amount on every axis, three
// different half sizes and turned (its x along the volume's z, y along x, z
// along y): each of its twelve edges joins two corners centre + K (+-hx r0
// +- hy r1 +- hz r2), seen through a pinhole 400 in front of the comp.
TEST(CutterOverlay, BoxEdgesAtTheCuttersPose) {
  CutterEntry box = cutter(1, 0.0f, 0.6f, 0.45f, 0.55f);
  const float half[3] = {0.05f, 0.1f, 0.15f};
  const float rows[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
  std::copy(half, half + 3, box.halfSize);
  std::copy(rows, rows + 9, box.rotation);
  const OverlayLines out = cutterOverlayLines(cuttersOf({box}), 0, -1);
  ASSERT_EQ(out.lines.size(), 12u);
  // The pinhole: the camera at voxel (128, 128, -272), y up the volume and
  // down the comp.
  auto project = [](const float p[3], float& sx, float& sy) {
    const float depth = p[2] + 272.0f;
    sx = (p[0] - 128.0f) * 400.0f / depth + 128.0f;
    sy = (128.0f - p[1]) * 400.0f / depth + 128.0f;
  };
  const float centre[3] = {128.0f + 256.0f * 0.1f, 128.0f - 256.0f * 0.05f, 128.0f + 256.0f * 0.05f};
  auto corner = [&](int n, float xy[2]) {
    const float sign[3] = {(n & 4) ? 1.0f : -1.0f, (n & 2) ? 1.0f : -1.0f, (n & 1) ? 1.0f : -1.0f};
    float p[3];
    for (int i = 0; i < 3; ++i) {
      p[i] = centre[i];
      for (int j = 0; j < 3; ++j) p[i] += 256.0f * sign[j] * half[j] * rows[3 * j + i];
    }
    project(p, xy[0], xy[1]);
  };
  int found = 0;
  for (int a = 0; a < 8; ++a)
    for (int bit : {1, 2, 4}) {
      const int b = a | bit;
      if (b == a) continue;
      float pa[2], pb[2];
      corner(a, pa);
      corner(b, pb);
      bool match = false;
      for (const OverlayLine& l : out.lines) {
        const bool forward = std::fabs(l.x0 - pa[0]) < 1e-3f && std::fabs(l.y0 - pa[1]) < 1e-3f &&
                             std::fabs(l.x1 - pb[0]) < 1e-3f && std::fabs(l.y1 - pb[1]) < 1e-3f;
        const bool backward = std::fabs(l.x0 - pb[0]) < 1e-3f && std::fabs(l.y0 - pb[1]) < 1e-3f &&
                              std::fabs(l.x1 - pa[0]) < 1e-3f && std::fabs(l.y1 - pa[1]) < 1e-3f;
        match = match || forward || backward;
      }
      EXPECT_TRUE(match) << "edge " << a << "-" << b << ": (" << pa[0] << ", " << pa[1] << ") to (" << pb[0] << ", "
                         << pb[1] << ")";
      found += match;
    }
  EXPECT_EQ(found, 12);
}

TEST(CutterOverlay, PicksWithinReachAndTiesGoToTheLowerIndex) {
  struct Case {
    const char* what;
    OverlayCutters cutters;
    float cx, cy;
    int32_t hit;
  };
  const Case cases[] = {
      {"small cutter, 34 px away", cuttersOf({cutter(0, 0.01f)}), 128 + 34, 128, 0},
      {"small cutter, 36 px away", cuttersOf({cutter(0, 0.01f)}), 128 + 36, 128, -1},
      {"large cutter reaches its rim + 15", cuttersOf({cutter(0, 0.2f)}), 128 + 51.2f + 14, 128, 0},
      {"tie", cuttersOf({cutter(0, 0.05f), cutter(1, 0.05f)}), 130, 128, 0},
      {"the nearer wins", cuttersOf({cutter(0, 0.05f, 0.45f), cutter(0, 0.05f, 0.55f)}), 128 + 20, 128, 1},
      {"behind the camera", cuttersOf({cutter(0, 0.05f, 0.5f, 0.5f, -2.0f)}), 128, 128, -1},
      {"no cutters", cuttersOf({}), 128, 128, -1},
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
