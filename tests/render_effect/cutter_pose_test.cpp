// Cutter poses taken from their Null layers: the axes and half sizes of a
// layer-to-world matrix (scaled, rotated, flattened), the centre in the
// cutter box, the refresh through the headless host, which leaves the
// stored pose alone when there is no Null to read, and the overlay drawing
// and clicking a cutter where its Null is.
#include "effect_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "render_effect/frame/cutter_overlay.h"
#include "render_effect/frame/cutter_pose.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"

namespace {

using nlohmann::json;

A_Matrix4 identity() {
  A_Matrix4 m{};
  for (int i = 0; i < 4; ++i) m.mat[i][i] = 1.0;
  return m;
}

CutterEntry storedCutter(uint32_t nullId) {
  CutterEntry c{};
  c.kind = 4;
  c.mode = 1;
  c.softness = 0.02f;
  c.centre[0] = c.centre[1] = c.centre[2] = 0.25f;
  c.rotation[0] = c.rotation[4] = c.rotation[8] = 1.0f;
  c.halfSize[0] = c.halfSize[1] = c.halfSize[2] = 0.1f;
  c.nullLayerId = nullId;
  return c;
}

void expectRow(const float* row, float x, float y, float z, const char* what) {
  EXPECT_NEAR(row[0], x, 1e-6f) << what;
  EXPECT_NEAR(row[1], y, 1e-6f) << what;
  EXPECT_NEAR(row[2], z, 1e-6f) << what;
}

}  // namespace

TEST(CutterPose, AxesAndHalfSizesOfAMatrix) {
  const double c30 = std::cos(M_PI / 6.0), s30 = std::sin(M_PI / 6.0);
  struct Case {
    const char* what;
    double row[3];      // row k of the matrix
    float axis[3];      // expected unit axis (y flipped)
    float halfSize;
  };
  const Case cases[] = {
      {"100 %", {1, 0, 0}, {1, 0, 0}, 0.2f},
      {"y row flips", {0, 1, 0}, {0, -1, 0}, 0.2f},
      {"200 %", {2, 0, 0}, {1, 0, 0}, 0.4f},
      {"rotated 30 degrees about z", {c30, s30, 0}, {float(c30), float(-s30), 0}, 0.2f},
      {"rotated and 50 %", {0, 0.5 * c30, 0.5 * s30}, {0, float(-c30), float(s30)}, 0.1f},
      {"scaled to 0: length floored at 1e-6", {0, 0, 0}, {0, 0, 0}, 2e-7f},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 3; ++k) {
      A_Matrix4 m = identity();
      for (int j = 0; j < 3; ++j) m.mat[k][j] = c.row[j];
      float row[3], half = 0.0f;
      nullAxisFromMatrix(m, k, row, half);
      expectRow(row, c.axis[0], c.axis[1], c.axis[2], c.what);
      EXPECT_NEAR(half, c.halfSize, 1e-7f) << c.what << " row " << k;
    }
  }
}

TEST(CutterPose, CentreInTheCutterBox) {
  struct Case {
    const char* what;
    double translation[3];
    double anchor[3];
    double rows[3][3];  // the matrix's axes, scaled
    float centre[3];
  };
  // Plane 1920 x 1080: M = 1920. The anchor lands at translation + the sum of
  // anchor[k] x row k; x and z run with the comp, y against it.
  const Case cases[] = {
      {"comp centre at depth 0", {960, 540, 0}, {0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0.5f, 0.5f, 0.5f}},
      {"right, up and away", {960 + 192, 540 - 96, 384}, {0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {0.6f, 0.55f, 0.7f}},
      {"anchor through a turned matrix scaled differently on each axis", {700, 600, 250}, {100, 40, -30},
       {{2, 0.5, 0}, {-0.3, 3, 0.2}, {0.1, -0.4, 0.5}},
       {0.5f + (885.0f - 960.0f) / 1920.0f, 0.5f + (540.0f - 782.0f) / 1920.0f, 0.5f + 243.0f / 1920.0f}},
  };
  for (const Case& c : cases) {
    A_Matrix4 m = identity();
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j) m.mat[k][j] = c.rows[k][j];
    for (int j = 0; j < 3; ++j) m.mat[3][j] = c.translation[j];
    CutterEntry cutter = storedCutter(5);
    cutterPoseFromMatrix(m, c.anchor, 1920.0f, 1080.0f, cutter);
    expectRow(cutter.centre, c.centre[0], c.centre[1], c.centre[2], c.what);
    EXPECT_EQ(cutter.kind, 4) << c.what;
    EXPECT_EQ(cutter.mode, 1) << c.what;
    EXPECT_EQ(cutter.softness, 0.02f) << c.what;
    EXPECT_EQ(cutter.nullLayerId, 5u) << c.what;
  }
}

// A Null scaled to 200, 150 and 50 % in the comp gives half sizes of 0.4,
// 0.3 and 0.1 and its anchor's place in the box (where its position puts
// the anchor, whatever the anchor is); a cutter without a Null, with a deleted Null or without
// a plane keeps what was stored.
TEST(CutterPose, RefreshedFromTheNullLayerInTheHost) {
  const json null = {{"id", 5},
                     {"name", "Vortan Cutter 1"},
                     {"type", "null"},
                     {"transform", {{"anchor", {10, -6, 4}}, {"position", {1152, 444, 384}}, {"scale", {200, 150, 50}}}}};
  EffectHost host(effectComp(json::object(), 1920, 1080, json::array({null})));
  PF_InData in = host.inData();
  const A_Time t{0, 24};

  CutterEntry cutter = storedCutter(5);
  refreshCutterPoseFromNull(&in, t, 1920.0f, 1080.0f, cutter);
  expectRow(cutter.centre, 0.6f, 0.55f, 0.7f, "centre");
  const float halves[3] = {0.4f, 0.3f, 0.1f};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(cutter.halfSize[k], halves[k], 1e-6f) << k;
  expectRow(cutter.rotation, 1, 0, 0, "row 0");
  expectRow(cutter.rotation + 3, 0, -1, 0, "row 1");
  expectRow(cutter.rotation + 6, 0, 0, 1, "row 2");

  struct Kept {
    const char* what;
    uint32_t nullId;
    float width, height;
  };
  const Kept kept[] = {{"no Null", 0, 1920, 1080}, {"Null deleted", 99, 1920, 1080}, {"no plane", 5, 0.5f, 0.5f}};
  for (const Kept& k : kept) {
    CutterEntry c = storedCutter(k.nullId);
    const CutterEntry before = c;
    refreshCutterPoseFromNull(&in, t, k.width, k.height, c);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << k.what;
  }
  EXPECT_TRUE(host.host->outstandingReferences().empty());
}

// The plane's longer side sets the box's scale whichever side it is: a
// portrait plane, and planes thin on one side only (under a pixel), which
// still have a longer side to place the Null's anchor by. Only a plane under
// a pixel both ways leaves the stored pose.
TEST(CutterPose, TallAndThinPlanesPlaceByTheirLongerSide) {
  A_Matrix4 m = identity();
  m.mat[3][0] = 540 + 192;
  m.mat[3][1] = 960 - 96;
  m.mat[3][2] = 384;
  const double none[3] = {0, 0, 0};
  CutterEntry tall = storedCutter(5);
  cutterPoseFromMatrix(m, none, 1080.0f, 1920.0f, tall);
  expectRow(tall.centre, 0.6f, 0.55f, 0.7f, "1080 x 1920");

  const json null = {{"id", 5},
                     {"name", "Vortan Cutter 1"},
                     {"type", "null"},
                     {"transform", {{"anchor", {10, -6, 4}}, {"position", {1152, 444, 384}}, {"scale", {200, 150, 50}}}}};
  EffectHost host(effectComp(json::object(), 1920, 1080, json::array({null})));
  PF_InData in = host.inData();
  const A_Time t{0, 24};
  struct Case {
    float width, height;
    float centre[3];  // (x - W/2) / M + 1/2, 1/2 - (y - H/2) / M, z / M + 1/2 of the Null at (1152, 444, 384)
  };
  const Case cases[] = {{0.5f, 1080.0f, {(1152.0f - 0.25f) / 1080.0f + 0.5f, 0.5f + 96.0f / 1080.0f, 384.0f / 1080.0f + 0.5f}},
                        {1920.0f, 0.5f, {0.6f, 0.5f - (444.0f - 0.25f) / 1920.0f, 0.7f}}};
  for (const Case& c : cases) {
    CutterEntry cutter = storedCutter(5);
    refreshCutterPoseFromNull(&in, t, c.width, c.height, cutter);
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(cutter.centre[a], c.centre[a], 1e-5f) << a;
    EXPECT_NEAR(cutter.halfSize[0], 0.4f, 1e-6f);
  }
  EXPECT_TRUE(host.host->outstandingReferences().empty());
}

// A cutter carried by a Null, over a 320 x 200 comp whose effect layer
// starts at 2 s: at layer time 1 s (comp time 3 s) the Null's keyed
// position is (210, 130, 0). The host's default camera sees the comp plane
// one to one, so the overlay shows the cutter's centre right there, whatever
// the volume's cutter placement.
TEST(CutterPose, ALinkedCutterIsDrawnAndClickedWhereItsNullIs) {
  const json keyed = {{"keys", {{0.0, {60, 40, 0}}, {4.0, {260, 160, 0}}}}};
  const json null = {{"id", 5},
                     {"name", "Vortan Cutter 1"},
                     {"type", "null"},
                     {"transform", {{"position", keyed}, {"scale", {20, 30, 10}}}}};
  json scene = effectComp(json::object(), 320, 200, json::array({null}));
  scene["comp"]["duration"] = 6;
  scene["layers"].back()["start"] = 2.0;
  EffectHost host(scene);
  PF_InData in = host.inData(A_long(host.host->timeScale()));
  ParamList params(host.inst());
  RenderSequenceData* sd = *reinterpret_cast<RenderSequenceData**>(host.inst().sequenceData);
  sd->cutterCount = 1;
  sd->cutters[0] = storedCutter(5);
  const uint32_t layerId = ensureLayerId(&in, params.get(), sd->layerId, false);
  ASSERT_NE(layerId, 0u);
  const float k = 256, origin[3] = {110, 140, 96};
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    g_layerSourceInfo[layerId].cutterScale = k;
    std::copy(origin, origin + 3, g_layerSourceInfo[layerId].cutterOrigin);
  }
  OverlayCutters cutters;
  ASSERT_TRUE(collectOverlayCutters(&in, params.get(), cutters));
  ASSERT_EQ(cutters.count, 1);
  const CutterEntry& c = cutters.cutters[0];
  const float halves[3] = {0.04f, 0.06f, 0.02f};
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(c.halfSize[a], halves[a], 1e-6f) << a;
  float centre[3], sx = 0, sy = 0;
  for (int a = 0; a < 3; ++a) centre[a] = origin[a] + k * (c.centre[a] - 0.5f);
  ASSERT_TRUE(projectOverlayPoint(cutters.camera, centre, sx, sy));
  EXPECT_NEAR(sx, 210.0f, 1e-2f);
  EXPECT_NEAR(sy, 130.0f, 1e-2f);
  EXPECT_EQ(pickOverlayCutter(cutters, 210.0f, 130.0f), 0);

  // Ctrl-clicks in a window showing the comp at 50 %, scrolled: the host
  // maps the window point (100, 75) to comp (210, 130) in 16.16 fixed point.
  // Each click reaches the cutter and cycles its kind (4 -> 0 -> 1), whether
  // or not the host passes out-data to flag.
  PF_Context context{};
  context.w_type = PF_Window_COMP;
  PF_EventExtra event{};
  event.contextH = &context;
  event.e_type = PF_Event_DO_CLICK;
  event.u.do_click.screen_point = {100, 75};
  event.u.do_click.modifiers = PF_Mod_CMD_CTRL_KEY;
  event.u.do_click.num_clicks = 1;
  event.cbs.frame_to_source = [](void*, PF_ContextH, A_FloatPoint* p) -> PF_Err {
    p->x = 2 * p->x + 10 * 65536.0;
    p->y = 2 * p->y - 20 * 65536.0;
    return PF_Err_NONE;
  };
  PF_OutData out{};
  EXPECT_EQ(renderEffectCustomUiEvent(&in, &out, params.get(), nullptr, &event), PF_Err_NONE);
  EXPECT_EQ(event.evt_out_flags, PF_EO_HANDLED_EVENT);
  EXPECT_TRUE(out.out_flags & PF_OutFlag_FORCE_RERENDER);
  EXPECT_EQ(sd->cutters[0].kind, 0);
  EXPECT_EQ(g_selectedCutterIndex.load(), 0);
  event.evt_out_flags = 0;
  EXPECT_EQ(renderEffectCustomUiEvent(&in, nullptr, params.get(), nullptr, &event), PF_Err_NONE);
  EXPECT_EQ(event.evt_out_flags, PF_EO_HANDLED_EVENT);
  EXPECT_EQ(sd->cutters[0].kind, 1);
  g_selectedCutterLayerId = 0;
  g_selectedCutterIndex = -1;
  {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    g_layerSourceInfo.erase(layerId);
  }
  EXPECT_TRUE(host.host->outstandingReferences().empty());
}
