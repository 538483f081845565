// The renderer has no preferred axis in the volume: a scene whose volume,
// camera, lights (directional with the baked shadow, point, spot), cutters,
// occluder card and origin offset are all carried one axis on (x -> y -> z
// -> x) renders the same image. The volume is two tiles long with an
// off-centre blob of three different half-sizes and a gradient, so a swapped
// axis or component shows.
#include "nmb_cuda.h"

#include "renderer_fixture.h"
#include "test_volume.h"
#include "tests/common/axis_cycle.h"

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Vec = std::array<float, 3>;

Vec normalised(Vec v) {
  const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A vector of the volume as the comp orientation holds it (y flipped), and back.
Vec flipY(Vec v) { return {v[0], -v[1], v[2]}; }

// The scene in volume coordinates, everything a vector or a point.
struct Scene {
  std::vector<TestTile> tiles;
  TestField field;
  Vec eye, right, up, forward;
  Vec sunDir, pointPos, spotPos, spotDir;
  Vec cutterCentre, cutterRows[3];
  Vec cardCentre, cardU, cardV, cardNormal;
  Vec origin;
  std::array<int32_t, 3> boundsMin, boundsMax;
};

Scene baseScene() {
  Scene s;
  s.tiles = {{0, 0, 0, 0.0f}, {1, 0, 0, 0.0f}};
  // A blob centred off-centre with half-sizes 22, 11 and 7, denser towards +x and -y.
  s.field = [](int32_t x, int32_t y, int32_t z) {
    const float dx = (x - 35.0f) / 22.0f, dy = (y - 14.0f) / 11.0f, dz = (z - 17.0f) / 7.0f;
    const float r2 = dx * dx + dy * dy + dz * dz;
    return r2 < 1.0f ? (1.0f - r2) * (0.4f + x / 64.0f - y / 80.0f) : 0.0f;
  };
  s.eye = {-30.0f, -45.0f, -70.0f};
  s.forward = normalised({35.0f - s.eye[0], 14.0f - s.eye[1], 17.0f - s.eye[2]});
  s.right = normalised(cross(s.forward, {0.2f, 1.0f, 0.1f}));
  s.up = cross(s.right, s.forward);
  s.sunDir = normalised({0.5f, -0.8f, 0.3f});
  s.pointPos = {70.0f, 5.0f, -12.0f};
  s.spotPos = {-20.0f, 40.0f, 30.0f};
  s.spotDir = normalised({50.0f, -30.0f, -15.0f});
  // A box cutter turned about a skew axis, cutting into the blob's +x end.
  s.cutterCentre = {52.0f, 10.0f, 20.0f};
  const Vec a = normalised({1.0f, 2.0f, 3.0f});
  const float c = std::cos(0.6f), sn = std::sin(0.6f);
  for (int i = 0; i < 3; ++i) {
    Vec e{};
    e[size_t(i)] = 1.0f;
    const float d = a[0] * e[0] + a[1] * e[1] + a[2] * e[2];
    const Vec k = cross(a, e);
    for (int j = 0; j < 3; ++j) s.cutterRows[i][size_t(j)] = e[size_t(j)] * c + k[size_t(j)] * sn + a[size_t(j)] * d * (1 - c);
  }
  // A card in front of the blob's right part as the camera sees it, turned
  // a little off the view.
  for (int k = 0; k < 3; ++k) {
    const float centre = 35.0f * (k == 0) + 14.0f * (k == 1) + 17.0f * (k == 2);
    s.cardCentre[size_t(k)] = centre - 30.0f * s.forward[size_t(k)] + 9.0f * s.right[size_t(k)];
    s.cardU[size_t(k)] = 6.0f * s.right[size_t(k)] + 2.0f * s.forward[size_t(k)];
    s.cardV[size_t(k)] = 5.0f * s.up[size_t(k)];
  }
  s.cardNormal = normalised(cross(s.cardU, s.cardV));
  s.origin = {3.0f, -2.0f, 5.0f};
  s.boundsMin = {0, 0, 0};
  s.boundsMax = {63, 31, 31};
  return s;
}

// The scene carried one axis on.
Scene cycled(const Scene& s) {
  using axis_cycle::cycle;
  Scene o = s;
  for (TestTile& t : o.tiles) {
    const std::array<int32_t, 3> c = cycle(std::array<int32_t, 3>{t.x, t.y, t.z});
    t.x = c[0];
    t.y = c[1];
    t.z = c[2];
  }
  const TestField f = s.field;
  o.field = [f](int32_t x, int32_t y, int32_t z) { return f(y, z, x); };  // the point that moved to (x, y, z)
  for (Vec* v : {&o.eye, &o.right, &o.up, &o.forward, &o.sunDir, &o.pointPos, &o.spotPos, &o.spotDir,
                 &o.cutterCentre, &o.cutterRows[0], &o.cutterRows[1], &o.cutterRows[2], &o.cardCentre, &o.cardU,
                 &o.cardV, &o.cardNormal, &o.origin})
    *v = cycle(*v);
  o.boundsMin = cycle(s.boundsMin);
  o.boundsMax = cycle(s.boundsMax);
  return o;
}

void setLight(NMB_LightsGpu& l, int i, SceneLightKind kind, const Vec& pos, const Vec& dir, const Vec& colour) {
  l.kind[i] = kind;
  l.posX[i] = pos[0];
  l.posY[i] = pos[1];
  l.posZ[i] = pos[2];
  l.dirX[i] = dir[0];
  l.dirY[i] = dir[1];
  l.dirZ[i] = dir[2];
  l.colR[i] = colour[0];
  l.colG[i] = colour[1];
  l.colB[i] = colour[2];
  l.spotCosHalfAngle[i] = 0.8f;
  l.spotFeather[i] = 0.3f;
  l.falloffKind[i] = kind == kLightDirectional ? 0 : 2;
  l.falloffStart[i] = 10.0f;
  l.falloffLength[i] = 120.0f;
  l.castsShadows[i] = 1;
  l.shadowStrength[i] = 1.0f;
}

// The frame input of a scene on its volume.
RenderFrameInput frameOf(const Scene& s, const TestVolume& v, int32_t w, int32_t h) {
  RenderFrameInput f = v.frame(w, h);
  f.smokeDensity = 3.0f;
  f.smokeValues.shadowDensity = 1.0f;
  f.smokeValues.opacityMax = 1.0f;
  f.smokeValues.colourSource = 1;
  f.smokeColour[0] = 0.9f;
  f.smokeColour[1] = 0.7f;
  f.smokeColour[2] = 0.5f;
  f.transparentBackground = 1;
  f.shadowsOn = 1;
  for (int k = 0; k < 3; ++k) {
    f.boundsMin[k] = s.boundsMin[size_t(k)];
    f.boundsMax[k] = s.boundsMax[size_t(k)];
    f.origin[k] = s.origin[size_t(k)];
    f.lightDir[k] = -s.sunDir[size_t(k)];
    f.ambientColour[k] = 0.05f;
  }
  f.lightColour[0] = 1.0f;
  f.lightColour[1] = 0.9f;
  f.lightColour[2] = 0.8f;
  f.camera.valid = 1;
  for (int k = 0; k < 3; ++k) {
    f.camera.position[k] = s.eye[size_t(k)];
    f.camera.rotation[0][k] = flipY(s.right)[size_t(k)];
    f.camera.rotation[1][k] = flipY(s.up)[size_t(k)];
    f.camera.rotation[2][k] = flipY(s.forward)[size_t(k)];
  }
  f.camera.imagePlaneDistance = 1.0f;
  f.camera.compWidth = 0.9f;
  f.camera.compHeight = 0.6f;
  NMB_LightsGpu& l = f.lights;
  l.count = 3;
  setLight(l, 0, kLightDirectional, {0, 0, 0}, s.sunDir, {1.0f, 0.9f, 0.8f});
  l.ownLight[0] = 1;
  setLight(l, 1, kLightPoint, s.pointPos, {0, 0, 0}, {40.0f, 10.0f, 5.0f});
  setLight(l, 2, kLightSpot, s.spotPos, s.spotDir, {3.0f, 6.0f, 12.0f});
  NMB_CuttersGpu& c = f.cutters;
  c.count = 1;
  c.shape[0] = 1;
  c.softness[0] = 1.5f;
  c.centreX[0] = s.cutterCentre[0];
  c.centreY[0] = s.cutterCentre[1];
  c.centreZ[0] = s.cutterCentre[2];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) c.rotation[r][k][0] = s.cutterRows[r][size_t(k)];
  c.halfSizeX[0] = 9.0f;
  c.halfSizeY[0] = 5.0f;
  c.halfSizeZ[0] = 3.0f;
  f.cardShadowSmoke = 1.0f;
  f.cardShadowSoftness = 0.1f;
  NMB_CardGpu& card = f.firstCard;
  card.on = 1;
  card.occluderOpacity = 0.8f;
  card.shadowOpacity = 0.7f;
  for (int k = 0; k < 3; ++k) {
    card.centre[k] = s.cardCentre[size_t(k)];
    card.halfU[k] = s.cardU[size_t(k)];
    card.halfV[k] = s.cardV[size_t(k)];
    card.normal[k] = s.cardNormal[size_t(k)];
  }
  return f;
}

class AxisCycleRender : public RendererTest {};

TEST_F(AxisCycleRender, CycledSceneRendersTheSameImage) {
  const int32_t w = 48, h = 32;
  const Scene a = baseScene();
  const Scene b = cycled(a);
  TestVolume va(a.tiles, {}, 0, a.field);
  TestVolume vb(b.tiles, {}, 0, b.field);
  const std::vector<float> ia = render(frameOf(a, va, w, h));
  const std::vector<float> ib = render(frameOf(b, vb, w, h));
  ASSERT_EQ(ia.size(), ib.size());
  ASSERT_FALSE(ia.empty());
  savePng(ia, w, h, "axis_cycle_a");
  savePng(ib, w, h, "axis_cycle_b");
  double covered = 0.0, worst = 0.0;
  for (size_t i = 0; i < ia.size(); ++i) {
    worst = std::max(worst, double(std::fabs(ia[i] - ib[i])));
    if (i % 4 == 0) covered += ia[i];
  }
  EXPECT_GT(covered, 0.05 * w * h) << "the blob fills part of the frame";
  EXPECT_LT(worst, 2e-3) << "largest difference of a channel";
}

}  // namespace
