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

// Builds the starting request for the key tests. Each call returns a new request with the same
// contents, so an edited copy differs from the base by its edit alone. One source, one cutter, one
// light and one valid occluder are filled in so that edits to slot 0 have a live entry to act on,
// while slot 1 of those arrays stays zero and unused.
std::unique_ptr<RenderRequest> baseRequest() {
  auto q = std::make_unique<RenderRequest>();
  // Clears the padding bytes along with the fields. Keys built from two requests are later
  // compared byte for byte, so nothing indeterminate may be left for them to pick up.
  std::memset(static_cast<void*>(q.get()), 0, sizeof(RenderRequest));
  // Must come after the memset, which would otherwise wipe the words this call writes.
  writeRequestFixedWords(*q);
  // The edits index into these strings: path[7] is the 'p' of plume, and sourcePaths[0][9] is the
  // first '0' of the frame number. Changing either literal means checking that those edits still
  // alter a character within the string.
  std::strcpy(q->path, "/shots/plume.0001.vdb");
  q->fileFrame = 12;
  q->sourceCount = 1;
  std::strcpy(q->sourcePaths[0], "/shots/a.0001.vdb");
  q->sourceUsed[0] = 1;
  q->cutterCount = 1;
  // The argument is the id of the Null layer; one case below changes that id to 9 and expects the
  // key to stay put.
  q->cutters[0] = defaultCutterEntry(5);
  q->lights.count = 1;
  q->lights.colR[0] = 1.0f;
  // The switch and the valid flag are both set so that the first occluder's matte size counts. The
  // other occluders stay invalid, which lets a case show that an invalid one's size is ignored.
  q->occludeFromLayer = 1;
  q->occluders[0].valid = 1;
  q->occluders[0].matteWidth = 16;
  return q;
}

// Projects reference voxel v through a projection.
void apply(const SourceProjection& p, const float v[3], float out[3]) {
  // The matrix is stored row by row: entries 3i to 3i+2 weight x, y and z for output axis i, and
  // the offset is added afterwards, in voxels of the target volume.
  for (int i = 0; i < 3; ++i)
    out[i] = p.matrix[3 * i] * v[0] + p.matrix[3 * i + 1] * v[1] + p.matrix[3 * i + 2] * v[2] + p.offset[i];
}

}  // namespace

// Each edit either moves the key or, for what is no input of a frame,
// leaves it alone.
TEST(PreRenderKey, FollowsItsInputsOnly) {
  // The edits are plain function pointers, so the lambdas in the table must not capture anything.
  struct Case {
    const char* what;
    void (*edit)(RenderRequest&);
    bool changes;
  };
  // Cases with false are as important as those with true: a key that moved for an unused slot or
  // an absent ramp would cause needless renders. Several come in pairs that write the same field
  // with and without the flag or count that makes it live.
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
         // Looks are numbered one higher than sources: slot 0 is the layer's own volume and slot 1
         // belongs to source 0. The flag is what makes the look count; the case above writes the
         // same look without it.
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
         // Sets the flag together with the stop, whereas the case before writes the same stop with
         // the flag at 0 and expects the same key.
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
  // The second argument is the nonce. It stays 0 for each edited request, so a difference between
  // keys can come only from the edit.
  PreRenderKey before = buildPreRenderKey(*base, 0.0f);
  EXPECT_EQ(before.magic, kRenderSequenceMagic);
  EXPECT_STREQ(before.path, base->path);
  for (const Case& c : cases) {
    // A fresh request for each case keeps edits from piling up, which would let an earlier change
    // hide that a later one has no effect.
    auto q = baseRequest();
    c.edit(*q);
    const PreRenderKey after = buildPreRenderKey(*q, 0.0f);
    // Compares the whole key as bytes, so copied words and hashes are both covered. Testing the
    // outcome against the flag lets one check catch a key that fails to move and a key that moves
    // without cause.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before) != 0, c.changes) << c.what;
  }
  // Same request, other nonce: the key has to differ although no request field did.
  const PreRenderKey nonce = buildPreRenderKey(*base, 1.0f);
  EXPECT_NE(std::memcmp(&before, &nonce, sizeof before), 0) << "SD Dirty Nonce";
}

// Every request field the key carries moves the key, each edited alone to a
// value of its own (the last word of a copied block, the last float of a
// hashed run); inside the hashes, each field moves its own hash, for the
// second light and occluder too.
TEST(PreRenderKey, EveryFieldItCarriesMovesIt) {
  using Edit = void (*)(RenderRequest&);
  struct Case {
    const char* what;
    Edit edit;
  };
  // An edit proves something only if its value differs from the one in the base request. Setting
  // the transparent background or the source range matching to 0, for instance, relies on
  // writeRequestFixedWords leaving them nonzero. A new entry needs a value the base does not
  // already hold.
  const Case keyCases[] = {
      {"transparent background", [](RenderRequest& q) { q.transparentBackground = 0; }},
      {"fixed word 2428", [](RenderRequest& q) { q.fixed2424[1] = 7; }},
      {"up-res factor", [](RenderRequest& q) { q.upresFactor = 3; }},
      {"voxel scale", [](RenderRequest& q) { q.voxelScale = 5; }},
      {"camera valid", [](RenderRequest& q) { q.cameraValid = 1; }},
      {"camera position z", [](RenderRequest& q) { q.cameraPosition[2] = -41.0f; }},
      {"camera rotation, last entry", [](RenderRequest& q) { q.cameraRotation[8] = 0.93f; }},
      {"image plane height", [](RenderRequest& q) { q.planeHeight = 36.0f; }},
      {"occlusion opacity", [](RenderRequest& q) { q.occlusionOpacity = 0.7f; }},
      {"occluder shadow softness", [](RenderRequest& q) { q.shadowSoftness = 0.35f; }},
      {"fire source", [](RenderRequest& q) { q.fireSource = 1; }},
      {"output pass", [](RenderRequest& q) { q.outputPass = 6; }},
      {"depth near", [](RenderRequest& q) { q.depthNear = 1400.0f; }},
      {"depth far", [](RenderRequest& q) { q.depthFar = 4100.0f; }},
      {"scatter mask falloff", [](RenderRequest& q) { q.scatterMask.falloff = 1.6f; }},
      {"fire mask switch", [](RenderRequest& q) { q.fireMask.enable = 1; }},
      {"fire mask field", [](RenderRequest& q) { q.fireMask.field = 2; }},
      {"fire mask centre", [](RenderRequest& q) { q.fireMask.centre = 41.0f; }},
      {"fire mask width", [](RenderRequest& q) { q.fireMask.width = 63.0f; }},
      {"fire mask falloff", [](RenderRequest& q) { q.fireMask.falloff = 1.7f; }},
      {"density control scale max", [](RenderRequest& q) { q.controlScale[1] = 1.9f; }},
      {"scatter source range max", [](RenderRequest& q) { q.scatterSourceRange[1] = 83.0f; }},
      {"scatter one word", [](RenderRequest& q) { q.fixedOneWord = 2; }},
      {"scatter physicality", [](RenderRequest& q) { q.scatterPhysicality = 0.4f; }},
      {"scatter Kelvin max", [](RenderRequest& q) { q.scatterKelvin[1] = 3100.0f; }},
      {"scatter blackbody tint blue", [](RenderRequest& q) { q.scatterBlackbodyTint[2] = 0.6f; }},
      {"occluder 0 normal z", [](RenderRequest& q) { q.occluder0.normal[2] = -1.0f; }},
      {"occluder 0 matte width", [](RenderRequest& q) { q.occluder0.matteWidth = 24; }},
      {"occluder 0 matte height", [](RenderRequest& q) { q.occluder0.matteHeight = 13; }},
      {"occluder 0 matte hash", [](RenderRequest& q) { q.matteHash0 = 0xbeef; }},
      {"Use Comp Lights", [](RenderRequest& q) { q.useCompLights = 1; }},
      {"light shadow strength", [](RenderRequest& q) { q.lights.shadowStrength[0] = 0.4f; }},
      {"source count", [](RenderRequest& q) { q.sourceCount = 2; }},
      {"reference resolution", [](RenderRequest& q) { q.referenceResolution = 96; }},
      {"cutter count", [](RenderRequest& q) { q.cutterCount = 2; }},
      {"primary temperature scale", [](RenderRequest& q) { q.primaryScales[1] = 0.6f; }},
      {"primary tint word", [](RenderRequest& q) { q.primaryTintWord = 1; }},
      {"primary fire tint word", [](RenderRequest& q) { q.primaryFireTintWord = 1; }},
      {"primary fire tint red", [](RenderRequest& q) { q.primaryFireTint[0] = 0.45f; }},
      {"match source ranges", [](RenderRequest& q) { q.matchSourceRanges = 0; }},
      {"primary projection valid", [](RenderRequest& q) { q.primaryProjectionValid = 1; }},
      {"primary projection offset z", [](RenderRequest& q) { q.primaryProjection.offset[2] = 5.5f; }},
      {"reference temperature min", [](RenderRequest& q) { q.referenceRanges[3] = 0.3f; }},
      {"fire Kelvin max", [](RenderRequest& q) { q.fireKelvin[1] = 2900.0f; }},
      {"converter hash", [](RenderRequest& q) { q.converter.hash = 91; }},
      {"fixed word 1188", [](RenderRequest& q) { q.fixed1188 = 4; }},
      {"shadow tint ramp", [](RenderRequest& q) { q.shadowTintRamp.present = 1; }},
      {"scatter mask ramp", [](RenderRequest& q) { q.scatterMaskRamp.present = 1; }},
  };
  const auto base = baseRequest();
  const PreRenderKey before = buildPreRenderKey(*base, 0.0f);
  for (const Case& c : keyCases) {
    auto q = baseRequest();
    c.edit(*q);
    const PreRenderKey after = buildPreRenderKey(*q, 0.0f);
    EXPECT_NE(std::memcmp(&before, &after, sizeof before), 0) << c.what;
  }

  // The light hash: every field of the second of two lights.
  auto twoLights = [] {
    // The second light starts as a spot with green 0.6, so the edits to point and to 0.2 are real
    // changes. The count must be 2, or slot 1 would lie beyond the lights that are hashed.
    auto q = baseRequest();
    q->lights.count = 2;
    q->lights.kind[1] = kLightSpot;
    q->lights.colG[1] = 0.6f;
    return q;
  };
  const Case lightCases[] = {
      {"kind", [](RenderRequest& q) { q.lights.kind[1] = kLightPoint; }},
      {"x", [](RenderRequest& q) { q.lights.posX[1] = 3.0f; }},
      {"y", [](RenderRequest& q) { q.lights.posY[1] = -4.0f; }},
      {"z", [](RenderRequest& q) { q.lights.posZ[1] = 5.0f; }},
      {"direction x", [](RenderRequest& q) { q.lights.dirX[1] = 0.3f; }},
      {"direction y", [](RenderRequest& q) { q.lights.dirY[1] = -0.4f; }},
      {"direction z", [](RenderRequest& q) { q.lights.dirZ[1] = 0.8f; }},
      {"red", [](RenderRequest& q) { q.lights.colR[1] = 0.7f; }},
      {"green", [](RenderRequest& q) { q.lights.colG[1] = 0.2f; }},
      {"blue", [](RenderRequest& q) { q.lights.colB[1] = 0.9f; }},
      {"cone", [](RenderRequest& q) { q.lights.spotCosHalfAngle[1] = 0.82f; }},
      {"feather", [](RenderRequest& q) { q.lights.spotFeather[1] = 0.15f; }},
      {"falloff kind", [](RenderRequest& q) { q.lights.falloffKind[1] = 2; }},
      {"falloff start", [](RenderRequest& q) { q.lights.falloffStart[1] = 12.0f; }},
      {"falloff length", [](RenderRequest& q) { q.lights.falloffLength[1] = 140.0f; }},
  };
  // Hashes the lights directly instead of building a key, so a failure points at the light hash
  // and not at how the key carries it.
  const uint32_t lights = lightKeyHash(twoLights()->lights);
  for (const Case& c : lightCases) {
    auto q = twoLights();
    c.edit(*q);
    EXPECT_NE(lightKeyHash(q->lights), lights) << "light 2 " << c.what;
  }
  {
    // Slot 2 is the third light while the count stays at 2, so its position must not reach the
    // hash.
    auto q = twoLights();
    q->lights.posX[2] = 3.0f;
    EXPECT_EQ(lightKeyHash(q->lights), lights) << "a light beyond the count";
  }

  // The occluder hash: occluder 0's extrusion and shape, and every field of
  // occluder 2 (the second of the list).
  auto occluded = [] {
    // Occluder 0 has a record of its own, and the others sit in a list. Both ends are made valid
    // here, because the fields of an invalid occluder do not count.
    auto q = baseRequest();
    q->occluder0.valid = 1;
    q->occluders[1].valid = 1;
    q->occluders[1].matteWidth = 20;
    return q;
  };
  // The indices differ by array: extrusion and shape have occluder 0 in slot 0, so list entry 1
  // uses their slot 2, while the matte hashes follow the list and use slot 1.
  const Case occluderCases[] = {
      {"occluder 0 extrusion z", [](RenderRequest& q) { q.extrusion[0][2] = 4.0f; }},
      {"occluder 0 shape", [](RenderRequest& q) { q.shape[0][0] = 0.5f; }},
      {"valid", [](RenderRequest& q) { q.occluders[1].valid = 0; }},
      {"occlusion opacity", [](RenderRequest& q) { q.occluders[1].occlusionOpacity = 0.6f; }},
      {"axis y z", [](RenderRequest& q) { q.occluders[1].axisY[2] = 2.5f; }},
      {"extrusion y", [](RenderRequest& q) { q.extrusion[2][1] = -3.0f; }},
      {"shape", [](RenderRequest& q) { q.shape[2][0] = 0.25f; }},
      {"matte width", [](RenderRequest& q) { q.occluders[1].matteWidth = 21; }},
      {"matte height", [](RenderRequest& q) { q.occluders[1].matteHeight = 9; }},
      {"matte hash", [](RenderRequest& q) { q.matteHashes[1] = 0x1234; }},
  };
  const uint32_t occluders = occluderKeyHash(*occluded());
  for (const Case& c : occluderCases) {
    auto q = occluded();
    c.edit(*q);
    EXPECT_NE(occluderKeyHash(*q), occluders) << "occluder " << c.what;
  }
}

// Pins the hash of nothing to a fixed starting value, so an empty part always gives the same word
// in the key. The request is zeroed directly because baseRequest would fill in a source, a cutter
// and a light.
TEST(PreRenderKey, EmptyPartsHashToTheBasis) {
  auto q = std::make_unique<RenderRequest>();
  std::memset(static_cast<void*>(q.get()), 0, sizeof(RenderRequest));
  // Occluders differ from the other parts: an invalid one still adds a word, so the starting value
  // is multiplied three times, once for each. The product wraps in unsigned 32-bit arithmetic, as
  // the hash does.
  EXPECT_EQ(occluderKeyHash(*q), 0x811c9dc5u * 16777619u * 16777619u * 16777619u)
      << "three invalid occluders, one word 0 each";
  EXPECT_EQ(lightKeyHash(q->lights), 0x811c9dc5u);
  EXPECT_EQ(sourceKeyHash(*q), 0x811c9dc5u);
  EXPECT_EQ(cutterKeyHash(*q), 0x811c9dc5u);
  EXPECT_EQ(buildPreRenderKey(*q, 0.0f).densityRampHash, 0x811c9dc5u);
  q->sourceCount = 40;  // a damaged count reads at most 16
  q->cutterCount = 40;
  q->lights.count = 40;
  // The slots are all still zero, so a result other than the starting value shows that entries
  // were hashed because of the count and not because of their contents.
  EXPECT_NE(sourceKeyHash(*q), 0x811c9dc5u);
  EXPECT_NE(cutterKeyHash(*q), 0x811c9dc5u);
  EXPECT_NE(lightKeyHash(q->lights), 0x811c9dc5u);
}

// Points are row vectors here: each matrix row is the image of one layer axis, and row 3 is the
// translation. The anchor (10, 5, 0) therefore lands at x = 10 * 2 + 100 = 120 and y = 5 * 4 + 50
// = 70.
TEST(SourcePlacement, FromALayerMatrix) {
  A_Matrix4 m{};
  m.mat[0][0] = 2.0;
  m.mat[1][1] = 4.0;
  m.mat[2][2] = 0.0;  // flattened along z
  m.mat[3][0] = 100.0;
  m.mat[3][1] = 50.0;
  m.mat[3][3] = 1.0;
  const double anchor[3] = {10.0, 5.0, 0.0};
  // The last argument marks a Link Layer. It decides what becomes of a row too short to normalise:
  // the flattened z row is replaced by a unit axis for a link and is kept for a source.
  const VolumePlacement link = placementFromMatrix(m, anchor, true);
  EXPECT_FLOAT_EQ(link.origin[0], 120.0f);
  EXPECT_FLOAT_EQ(link.origin[1], 70.0f);
  EXPECT_FLOAT_EQ(link.scale, 2.0f);
  // Axes come out at unit length: row 1 is (0, 4, 0) in the matrix and (0, 1, 0) here, with the
  // size carried by the scale alone.
  EXPECT_FLOAT_EQ(link.axis1[1], 1.0f);
  EXPECT_FLOAT_EQ(link.axis2[0], 1.0f) << "a Link Layer scaled to 0 on an axis gives (1, 0, 0)";
  const VolumePlacement source = placementFromMatrix(m, anchor, false);
  EXPECT_FLOAT_EQ(source.axis2[0], 0.0f) << "a source keeps the short row";
  // With each row zero there is no length to take a scale from, and 1 is expected in its place.
  A_Matrix4 zero{};
  EXPECT_FLOAT_EQ(placementFromMatrix(zero, anchor, true).scale, 1.0f);

  // Turned a quarter about z, scaled 3 and moved on every axis: the anchor
  // (10, 5, 2) through each row, each row its own axis.
  A_Matrix4 turned{};
  // Row 0 points along +y and row 1 along -x, so reading columns for rows would flip signs. The
  // origin works out as x = 5 * -3 + 100 = 85, y = 10 * 3 + 50 = 80 and z = 2 * 3 - 20 = -14.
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
  // The matrix rows divided by their length of 3, listed by axis first and component second.
  const float axes[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
  const float* got[3] = {p.axis0, p.axis1, p.axis2};
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(p.origin[c], origin[c]) << c;
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(got[k][c], axes[k][c]) << k << " " << c;
  }
  EXPECT_FLOAT_EQ(p.scale, 3.0f);
}

// A volume without a layer sits at the centre of a plane wider than tall,
// at depth 0, unturned: the same place as a layer at the comp's centre. A
// turned reference maps onto itself through every one of its rows.
TEST(SourcePlacement, DefaultAndTurnedPlacementsMapOntoTheirMatch) {
  const VolumePlacement p = defaultPlacement(1920.0f, 1080.0f);
  EXPECT_FLOAT_EQ(p.origin[0], 960.0f);
  EXPECT_FLOAT_EQ(p.origin[1], 540.0f);
  EXPECT_FLOAT_EQ(p.origin[2], 0.0f);
  EXPECT_FLOAT_EQ(p.scale, 1.0f);
  A_Matrix4 m{};
  m.mat[0][0] = m.mat[1][1] = m.mat[2][2] = m.mat[3][3] = 1.0;
  m.mat[3][0] = 960.0;
  m.mat[3][1] = 540.0;
  const double none[3] = {0.0, 0.0, 0.0};
  VolumePlacement layer = placementFromMatrix(m, none, false);
  // The matrix gives no voxel resolution, so the caller has to set it before projecting. Equal
  // values on both sides keep the map's scale at 1.
  layer.resolution = 96;
  VolumePlacement loose = p;
  loose.resolution = 96;
  // The volume comes first and the reference second. The map takes reference voxels to volume
  // voxels.
  const SourceProjection onto = projectSourcePlacement(loose, layer, 1920.0f, 1080.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(onto.offset[i], 0.0f, 1e-4f) << i;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(onto.matrix[3 * i + j], i == j ? 1.0f : 0.0f, 1e-6f) << i << " " << j;
  }
  // A layer turned about two axes (no row along an axis), scaled 2 and moved
  // on every axis, as both the reference and the source: each of its rows
  // meets its own row, so the map is the identity.
  const double a = 0.7, b = 0.4;  // radians about z, then about x
  // The three rows are of unit length and at right angles to each other. Row i against row j thus
  // gives 1 when they are the same and 0 otherwise, so pairing the wrong rows would leave visible
  // entries off the diagonal.
  const double rows[3][3] = {{std::cos(a), std::sin(a), 0.0},
                             {-std::sin(a) * std::cos(b), std::cos(a) * std::cos(b), std::sin(b)},
                             {std::sin(a) * std::sin(b), -std::cos(a) * std::sin(b), std::cos(b)}};
  A_Matrix4 turned{};
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) turned.mat[k][c] = 2.0 * rows[k][c];
  turned.mat[3][0] = 700.0;
  turned.mat[3][1] = 310.0;
  turned.mat[3][2] = -45.0;
  turned.mat[3][3] = 1.0;
  // The anchor is zero, so the origin is simply the translation row (700, 310, -45).
  VolumePlacement same = placementFromMatrix(turned, none, false);
  same.resolution = 96;
  const SourceProjection self = projectSourcePlacement(same, same, 1920.0f, 1080.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(self.offset[i], 0.0f, 1e-3f) << i;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(self.matrix[3 * i + j], i == j ? 1.0f : 0.0f, 1e-5f) << i << " " << j;
  }
}

// Where the reference grid's voxels land in one volume: the same placement
// maps onto itself; an origin moved in the comp moves the centre (y flipped);
// a finer volume scales; a volume turned a quarter about z turns the map.
TEST(SourcePlacement, ProjectionOfTheReferenceGrid) {
  // A plane 64 wide with 64 voxels makes one voxel one comp pixel, so the expected positions can
  // be worked out by hand.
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
  // Moving the volume by +10 in x puts the reference centre at voxel 32 - 10 = 22; +10 down gives
  // 42, because voxel y runs upwards. At 128 voxels the results double: (22, 28, 26) becomes (44,
  // 56, 52). With the quarter turn, the centre lies (-10, 4, -6) from the volume's origin: 4 along
  // axis 0 gives 36, and 10 along axis 1, flipped, gives 22.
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
    // Replaces only the first two axes, as a turn about z leaves the third where it was.
    if (c.quarterTurn) {
      const float x[3] = {0, 1, 0}, y[3] = {-1, 0, 0};
      std::memcpy(s.axis0, x, sizeof x);
      std::memcpy(s.axis1, y, sizeof y);
    }
    const SourceProjection p = projectSourcePlacement(s, ref, W, H);
    float at[3];
    apply(p, centre, at);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(at[i], c.expected[i], 1e-4f) << c.what << " axis " << i;
    // The centre of an unmoved volume lands on (32, 32, 32) with or without the turn, so that
    // point cannot show it. A second point one voxel away reveals which way the map runs.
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
