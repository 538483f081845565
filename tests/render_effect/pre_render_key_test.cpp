// Smart pre-render without a host: the key's hashes (what
// moves them and what does not), the placement of a volume from a layer
// matrix, and the projection of the reference grid into one volume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "render_effect/frame/pre_render_key.h"
#include "render_effect/frame/source_placement.h"

namespace {

std::unique_ptr<RenderRequest> baseRequest() {
  auto q = std::make_unique<RenderRequest>();
  std::memset(static_cast<void*>(q.get()), 0, sizeof(RenderRequest));
  writeRequestFixedWords(*q);
  std::strcpy(q->path, "/shots/plume.0001.vdb");
  q->fileFrame = 12;
  q->sourceCount = 1;
  std::strcpy(q->sourcePaths[0], "/shots/a.0001.vdb");
  q->sourceUsed[0] = 1;
  q->cutterCount = 1;
  q->cutters[0] = defaultCutterEntry(5);
  q->lights.count = 1;
  q->lights.colR[0] = 1.0f;
  q->occludeFromLayer = 1;
  q->occluders[0].valid = 1;
  q->occluders[0].matteWidth = 16;
  return q;
}

// Projects reference voxel v through a projection.
void apply(const SourceProjection& p, const float v[3], float out[3]) {
  for (int i = 0; i < 3; ++i)
    out[i] = p.matrix[3 * i] * v[0] + p.matrix[3 * i + 1] * v[1] + p.matrix[3 * i + 2] * v[2] + p.offset[i];
}

}  // namespace

// Each edit either moves the key or, for what is no input of a frame,
// leaves it alone.
TEST(PreRenderKey, FollowsItsInputsOnly) {
  struct Case {
    const char* what;
    void (*edit)(RenderRequest&);
    bool changes;
  };
  const Case cases[] = {
      {"file frame", [](RenderRequest& q) { q.fileFrame = 13; }, true},
      {"path", [](RenderRequest& q) { q.path[7] = 'X'; }, true},
      {"Combine path", [](RenderRequest& q) { q.sourcePaths[0][9] = 'b'; }, true},
      {"Combine frame", [](RenderRequest& q) { q.sourceFrames[0] = 4; }, true},
      {"Combine used", [](RenderRequest& q) { q.sourceUsed[0] = 0; }, true},
      {"Combine density scale", [](RenderRequest& q) { q.sourceDensityScales[0] = 1.5f; }, true},
      {"Combine temperature scale", [](RenderRequest& q) { q.sourceTemperatureScales[0] = 0.5f; }, true},
      {"Combine tint word", [](RenderRequest& q) { q.sourceWordsA[0] = 1; }, true},
      {"Combine tint green", [](RenderRequest& q) { q.sourceTints[0][1] = 0.25f; }, true},
      {"Combine fire tint word", [](RenderRequest& q) { q.sourceWordsB[0] = 1; }, true},
      {"Combine fire tint blue", [](RenderRequest& q) { q.sourceFireTints[0][2] = 0.75f; }, true},
      {"Combine matrix, last entry", [](RenderRequest& q) { q.sourceMatrices[0][8] = 2.0f; }, true},
      {"Combine offset z", [](RenderRequest& q) { q.sourceOffsets[0][2] = 3.0f; }, true},
      {"a second Combine slot beyond the count", [](RenderRequest& q) { q.sourceFrames[1] = 4; }, false},
      {"look of a source without its flag", [](RenderRequest& q) { q.sourceLooks[1].smokeDensity = 3; }, false},
      {"look of a source with its flag",
       [](RenderRequest& q) {
         q.sourceLookPresent[1] = 1;
         q.sourceLooks[1].smokeDensity = 3;
       },
       true},
      {"cutter kind", [](RenderRequest& q) { q.cutters[0].kind = 4; }, true},
      {"cutter Null layer", [](RenderRequest& q) { q.cutters[0].nullLayerId = 9; }, false},
      {"cutter beyond the count", [](RenderRequest& q) { q.cutters[1].kind = 4; }, false},
      {"light colour", [](RenderRequest& q) { q.lights.colR[0] = 0.5f; }, true},
      {"second occluder's matte size", [](RenderRequest& q) { q.occluders[0].matteWidth = 17; }, true},
      {"invalid occluder's matte size", [](RenderRequest& q) { q.occluders[1].matteWidth = 17; }, false},
      {"Shadow the Smoke", [](RenderRequest& q) { q.shadowTheSmoke = 1; }, true},
      {"absent ramp's stops", [](RenderRequest& q) { q.colourRamp.ramp.red[0] = 0.5f; }, false},
      {"present ramp's stops",
       [](RenderRequest& q) {
         q.colourRamp.present = 1;
         q.colourRamp.ramp.red[0] = 0.5f;
       },
       true},
      {"density ramp", [](RenderRequest& q) {
         q.densityRamp.present = 1;
       }, true},
      {"converter", [](RenderRequest& q) { q.converter.hash = 77; }, true},
      {"link placement", [](RenderRequest& q) { q.linkPlacement.origin[0] = 1.0f; }, true},
  };
  const auto base = baseRequest();
  PreRenderKey before = buildPreRenderKey(*base, 0.0f);
  EXPECT_EQ(before.magic, kRenderSequenceMagic);
  EXPECT_STREQ(before.path, base->path);
  for (const Case& c : cases) {
    auto q = baseRequest();
    c.edit(*q);
    const PreRenderKey after = buildPreRenderKey(*q, 0.0f);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before) != 0, c.changes) << c.what;
  }
  const PreRenderKey nonce = buildPreRenderKey(*base, 1.0f);
  EXPECT_NE(std::memcmp(&before, &nonce, sizeof before), 0) << "SD Dirty Nonce";
}

TEST(PreRenderKey, EmptyPartsHashToTheBasis) {
  auto q = std::make_unique<RenderRequest>();
  std::memset(static_cast<void*>(q.get()), 0, sizeof(RenderRequest));
  EXPECT_EQ(occluderKeyHash(*q), 0x811c9dc5u * 16777619u * 16777619u * 16777619u)
      << "three invalid occluders, one word 0 each";
  EXPECT_EQ(lightKeyHash(q->lights), 0x811c9dc5u);
  EXPECT_EQ(sourceKeyHash(*q), 0x811c9dc5u);
  EXPECT_EQ(cutterKeyHash(*q), 0x811c9dc5u);
  EXPECT_EQ(buildPreRenderKey(*q, 0.0f).densityRampHash, 0x811c9dc5u);
  q->sourceCount = 40;  // a damaged count reads at most 16
  q->cutterCount = 40;
  q->lights.count = 40;
  EXPECT_NE(sourceKeyHash(*q), 0x811c9dc5u);
  EXPECT_NE(cutterKeyHash(*q), 0x811c9dc5u);
  EXPECT_NE(lightKeyHash(q->lights), 0x811c9dc5u);
}

TEST(SourcePlacement, FromALayerMatrix) {
  A_Matrix4 m{};
  m.mat[0][0] = 2.0;
  m.mat[1][1] = 4.0;
  m.mat[2][2] = 0.0;  // flattened along z
  m.mat[3][0] = 100.0;
  m.mat[3][1] = 50.0;
  m.mat[3][3] = 1.0;
  const double anchor[3] = {10.0, 5.0, 0.0};
  const VolumePlacement link = placementFromMatrix(m, anchor, true);
  EXPECT_FLOAT_EQ(link.origin[0], 120.0f);
  EXPECT_FLOAT_EQ(link.origin[1], 70.0f);
  EXPECT_FLOAT_EQ(link.scale, 2.0f);
  EXPECT_FLOAT_EQ(link.axis1[1], 1.0f);
  EXPECT_FLOAT_EQ(link.axis2[0], 1.0f) << "a Link Layer scaled to 0 on an axis gives (1, 0, 0)";
  const VolumePlacement source = placementFromMatrix(m, anchor, false);
  EXPECT_FLOAT_EQ(source.axis2[0], 0.0f) << "a source keeps the short row";
  A_Matrix4 zero{};
  EXPECT_FLOAT_EQ(placementFromMatrix(zero, anchor, true).scale, 1.0f);

  // Turned a quarter about z, scaled 3 and moved on every axis: the anchor
  // (10, 5, 2) through each row, each row its own axis.
  A_Matrix4 turned{};
  turned.mat[0][1] = 3.0;
  turned.mat[1][0] = -3.0;
  turned.mat[2][2] = 3.0;
  turned.mat[3][0] = 100.0;
  turned.mat[3][1] = 50.0;
  turned.mat[3][2] = -20.0;
  turned.mat[3][3] = 1.0;
  const double deep[3] = {10.0, 5.0, 2.0};
  const VolumePlacement p = placementFromMatrix(turned, deep, false);
  const float origin[3] = {85.0f, 80.0f, -14.0f};
  const float axes[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
  const float* got[3] = {p.axis0, p.axis1, p.axis2};
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(p.origin[c], origin[c]) << c;
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(got[k][c], axes[k][c]) << k << " " << c;
  }
  EXPECT_FLOAT_EQ(p.scale, 3.0f);
}

// Where the reference grid's voxels land in one volume: the same placement
// maps onto itself; an origin moved in the comp moves the centre (y flipped);
// a finer volume scales; a volume turned a quarter about z turns the map.
TEST(SourcePlacement, ProjectionOfTheReferenceGrid) {
  const float W = 64.0f, H = 36.0f;
  VolumePlacement ref = defaultPlacement(W, H);
  ref.resolution = 64;
  const float centre[3] = {32.0f, 32.0f, 32.0f};
  struct Case {
    const char* what;
    float dx, dy, dz;  // the volume's origin moved in comp pixels
    int32_t resolution;
    bool quarterTurn;
    float expected[3];  // where the reference centre lands
  };
  const Case cases[] = {
      {"same placement", 0, 0, 0, 64, false, {32, 32, 32}},
      {"volume 10 px right", 10, 0, 0, 64, false, {22, 32, 32}},
      {"volume 10 px down", 0, 10, 0, 64, false, {32, 42, 32}},
      {"volume 6 px deeper", 0, 0, 6, 64, false, {32, 32, 26}},
      {"volume moved on every axis", 10, -4, 6, 64, false, {22, 28, 26}},
      {"volume twice as fine", 0, 0, 0, 128, false, {64, 64, 64}},
      {"volume twice as fine, 10 px right", 10, 0, 0, 128, false, {44, 64, 64}},
      {"volume twice as fine, moved on every axis", 10, -4, 6, 128, false, {44, 56, 52}},
      {"turned a quarter", 0, 0, 0, 64, true, {32, 32, 32}},
      {"turned a quarter, moved on every axis", 10, -4, 6, 64, true, {36, 22, 26}},
  };
  for (const Case& c : cases) {
    VolumePlacement s = defaultPlacement(W, H);
    s.origin[0] += c.dx;
    s.origin[1] += c.dy;
    s.origin[2] += c.dz;
    s.resolution = c.resolution;
    if (c.quarterTurn) {
      const float x[3] = {0, 1, 0}, y[3] = {-1, 0, 0};
      std::memcpy(s.axis0, x, sizeof x);
      std::memcpy(s.axis1, y, sizeof y);
    }
    const SourceProjection p = projectSourcePlacement(s, ref, W, H);
    float at[3];
    apply(p, centre, at);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(at[i], c.expected[i], 1e-4f) << c.what << " axis " << i;
    if (c.quarterTurn) {
      const float step[3] = {33.0f, 32.0f, 32.0f};  // one reference voxel along x
      apply(p, step, at);
      // The volume's axis 1 points along comp -x and voxel y is flipped
      // against it, so comp +x is the volume's voxel +y.
      EXPECT_NEAR(at[0], c.expected[0], 1e-4f) << c.what;
      EXPECT_NEAR(at[1], c.expected[1] + 1.0f, 1e-4f) << c.what << ": reference x runs along the volume's voxel y";
    }
  }
}
