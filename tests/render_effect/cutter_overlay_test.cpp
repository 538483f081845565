// The cutter overlay of the render effect: wireframes and pens by cutter,
// picking within reach with ties to the lower index, the edits of a click,
// and an instance whose layer has no cutter placement yet.
#include <gtest/gtest.h>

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
