// Stacked instances: which instances above the own one stack onto its
// simulation (a simulating instance drops what came before it, at most seven
// are read, the hash covers them all, instances below are ignored), how each
// turns into an emitter (kind, unpinned and pinned placement, the y sign,
// noise detail), its point settings, and the over-life curves it reads.
#include "effect_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "capture_scenes.h"
#include "core/sim_solver.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/stacked_instances.h"
#include "effect_kit/controls/curve.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sim_entry.h"

namespace {

using capture_test::null;

// A 64 x 36 comp whose effect layer carries the given instances, top first.
nlohmann::json stackComp(const nlohmann::json& instances, const nlohmann::json& moreLayers = nlohmann::json::array()) {
  nlohmann::json scene = {{"comp", {{"width", 64}, {"height", 36}, {"fps", 24}, {"duration", 2}}}};
  nlohmann::json layers = moreLayers;
  nlohmann::json effects = nlohmann::json::array();
  for (const auto& controls : instances) effects.push_back({{"controls", controls}});
  layers.push_back({{"id", 1}, {"name", "Smoke"}, {"type", "solid"}, {"color", {0, 0, 0, 1}}, {"effects", effects}});
  scene["layers"] = layers;
  return scene;
}

nlohmann::json passThrough(double density, nlohmann::json more = nlohmann::json::object()) {
  more["Pass Through"] = 1;
  more["Emit Density"] = density;
  return more;
}

struct Stack {
  int32_t count;
  std::unique_ptr<SimEntry> entry;
  uint32_t hash;
};

// Reads the stack as instance `own` sees it.
Stack readAs(EffectHost& h, size_t own) {
  PF_InData in = h.host->makeInData(*h.host->instances()[own], 0);
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  captureCompCamera(&in, *r, in.current_time);
  Stack s{0, std::make_unique<SimEntry>(), 0};
  s.count = readStackedInstanceEmitters(&in, *r, *s.entry, in.current_time);
  s.hash = stackedInstancesHash(&in, in.current_time);
  EXPECT_EQ(s.entry->stackedCount, s.count);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
  return s;
}

TEST(StackedInstances, OwnIndexIsThePlaceOnTheLayer) {
  EffectHost h(stackComp(nlohmann::json::array({passThrough(1), passThrough(2), nlohmann::json::object()})));
  for (size_t k = 0; k < 3; ++k) {
    PF_InData in = h.host->makeInData(*h.host->instances()[k], 0);
    EXPECT_EQ(thisEffectIndexOnLayer(&in), int32_t(k));
  }
}

TEST(StackedInstances, WhichInstancesStack) {
  {
    SCOPED_TRACE("a lone instance");
    EffectHost h(stackComp(nlohmann::json::array({nlohmann::json::object()})));
    const Stack s = readAs(h, 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.hash, 0x811c9dc5u);
  }
  {
    SCOPED_TRACE("A pass-through, B simulating, C pass-through, D own: only C");
    EffectHost h(stackComp(nlohmann::json::array(
        {passThrough(1), nlohmann::json::object(), passThrough(3), nlohmann::json::object()})));
    const Stack s = readAs(h, 3);
    ASSERT_EQ(s.count, 1);
    EXPECT_FLOAT_EQ(s.entry->stackedEmitters[0].density, 3.0f);
    EXPECT_EQ(s.entry->stackedEmitters[0].stackIdx, 2);
    EXPECT_NE(s.hash, 0x811c9dc5u);
    // A's controls never reach the hash; a stack that takes A too hashes otherwise.
    EffectHost changedA(stackComp(nlohmann::json::array(
        {passThrough(9), nlohmann::json::object(), passThrough(3), nlohmann::json::object()})));
    EXPECT_EQ(readAs(changedA, 3).hash, s.hash);
    EffectHost withA(stackComp(nlohmann::json::array(
        {nlohmann::json::object(), passThrough(1), passThrough(3), nlohmann::json::object()})));
    const Stack both = readAs(withA, 3);
    EXPECT_EQ(both.count, 2);
    EXPECT_NE(both.hash, s.hash);
  }
  {
    SCOPED_TRACE("eight above: seven read, all eight hashed; one below ignored");
    nlohmann::json instances = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) instances.push_back(passThrough(i + 1));
    instances.push_back(nlohmann::json::object());
    instances.push_back(passThrough(50));
    EffectHost h(stackComp(instances));
    const Stack s = readAs(h, 8);
    ASSERT_EQ(s.count, 7);
    for (int k = 0; k < 7; ++k) EXPECT_FLOAT_EQ(s.entry->stackedEmitters[size_t(k)].density, float(k + 1));
    nlohmann::json seven = instances;
    seven[7]["Emit Density"] = 99;  // the eighth differs: the hash sees it
    EffectHost other(stackComp(seven));
    const Stack t = readAs(other, 8);
    EXPECT_EQ(t.count, 7);
    EXPECT_NE(t.hash, s.hash);
    nlohmann::json below = instances;
    below[9]["Emit Density"] = 77;  // the one below the own instance is never read
    EffectHost third(stackComp(below));
    EXPECT_EQ(readAs(third, 8).hash, s.hash);
  }
}

TEST(StackedInstances, EmittersFromTheControls) {
  const nlohmann::json instances = nlohmann::json::array({
      passThrough(2, {{"Emit From", 4}, {"Emitter Noise Detail", 12}}),          // torus
      passThrough(2, {{"Y", 5}, {"Size", 10}, {"Emitter Noise Detail", 0.4}}),   // unpinned sphere
      passThrough(2, {{"Y", 5}, {"Size", 10}, {"Layer / Pin", 2}}),               // pinned sphere
      passThrough(2, {{"Emit From", 5}}),                                         // a layer emitter without a layer: dropped
      passThrough(2, {{"Emit as Points", 1}, {"Point Rate", 123}, {"Burst Type", 3}}),
      nlohmann::json::object(),
  });
  const nlohmann::json pin = nlohmann::json::array({null(2, {{"position", {32, 18, 0}}, {"scale", {200, 300, 100}}})});
  EffectHost h(stackComp(instances, pin));
  const Stack s = readAs(h, 5);
  ASSERT_EQ(s.count, 4);
  const auto& e = s.entry->stackedEmitters;
  EXPECT_EQ(e[0].shape, 6);
  EXPECT_EQ(e[0].breakupOctaves, 8);
  EXPECT_EQ(e[1].shape, 1);
  EXPECT_EQ(e[1].breakupOctaves, 1);
  // Unpinned: the grid centre, identity axes, y as entered, half size Size x f
  // with f = 1 (no solver).
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(e[1].pos[c], 128.0f);
  EXPECT_FLOAT_EQ(e[1].vel[1], 5.0f);
  EXPECT_FLOAT_EQ(e[1].half[0], 10.0f);
  EXPECT_FLOAT_EQ(e[1].axisY[1], 1.0f);
  EXPECT_EQ(s.entry->pointSettings[1].field(203).i, 0);
  // Pinned: y negated, the half size times the layer's scale.
  EXPECT_FLOAT_EQ(e[2].vel[1], -5.0f);
  EXPECT_NEAR(e[2].half[0], 20.0f, 1e-4f);
  EXPECT_NEAR(e[2].half[1], 30.0f, 1e-4f);
  EXPECT_EQ(e[2].pathCount, 8);
  EXPECT_EQ(s.entry->pointSettings[2].field(203).i, 1);
  EXPECT_EQ(e[2].stackIdx, 2);
  EXPECT_EQ(e[3].stackIdx, 4);  // the dropped instance's slot went to the next
  const PointEmitterSettings& w = s.entry->pointSettings[3];
  EXPECT_EQ(w.field(1).i, 1);
  EXPECT_FLOAT_EQ(w.field(2).f, 123.0f);
  EXPECT_EQ(w.field(192).i, 3);
  EXPECT_FLOAT_EQ(w.field(220).f, 1.0f);  // the falling taper curve
  EXPECT_FLOAT_EQ(w.field(251).f, 0.0f);
  EXPECT_EQ(s.entry->stackedSlots[3].temperatureOperation, 3);
}

// With a simulation and a camera the sizes follow the simulation's
// resolution R: Size x R / 1920, at the centre of its grid.
TEST(StackedInstances, SizesFollowTheSimulationsResolution) {
  const nlohmann::json instances = nlohmann::json::array({
      passThrough(2, {{"Size", 10}}),                      // unpinned sphere
      passThrough(2, {{"Size", 10}, {"Layer / Pin", 2}}),  // pinned sphere
      nlohmann::json::object(),
  });
  const nlohmann::json pin = nlohmann::json::array({null(2, {{"position", {32, 18, 0}}, {"scale", {200, 300, 50}}})});
  EffectHost h(stackComp(instances, pin));
  PF_InData in = h.host->makeInData(*h.host->instances()[2], 0);
  auto r = std::make_unique<FrameRecord>();
  r->voxelScale = 1;
  captureCompCamera(&in, *r, in.current_time);
  auto entry = std::make_unique<SimEntry>();
  auto solver = std::make_unique<SimSolver>();  // only its resolution is read
  solver->resolution = 384;
  entry->solver = solver.get();
  const int32_t count = readStackedInstanceEmitters(&in, *r, *entry, in.current_time);
  entry->solver = nullptr;
  ASSERT_EQ(count, 2);
  const auto& e = entry->stackedEmitters;
  const float f = 384.0f / 1920.0f;
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(e[0].pos[c], 192.0f) << c;
    EXPECT_FLOAT_EQ(e[0].half[c], 10.0f * f) << c;
  }
  EXPECT_NEAR(e[1].half[0], 10.0f * f * 2.0f, 1e-4f);
  EXPECT_NEAR(e[1].half[1], 10.0f * f * 3.0f, 1e-4f);
  EXPECT_NEAR(e[1].half[2], 10.0f * f * 0.5f, 1e-4f);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

TEST(StackedInstances, LifeCurvesReadOnlyWholeCurves) {
  EffectHost h(stackComp(nlohmann::json::array({passThrough(1), nlohmann::json::object()})));
  PF_InData in = h.host->makeInData(*h.host->instances()[1], 0);
  AEGP_EffectRefH effect = nullptr;
  // The pass-through instance's handle, as the visit gets it.
  const SPBasicSuite* basic = in.pica_basicP;
  const void* suite = nullptr;
  ASSERT_EQ(basic->AcquireSuite(kAEGPEffectSuite, kAEGPEffectSuiteVersion4, &suite), kSPNoError);
  const auto* effects = static_cast<const AEGP_EffectSuite4*>(suite);
  AEGP_LayerH layer = nullptr;
  const void* pfSuite = nullptr;
  ASSERT_EQ(basic->AcquireSuite(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, &pfSuite), kSPNoError);
  static_cast<const AEGP_PFInterfaceSuite1*>(pfSuite)->AEGP_GetEffectLayer(in.effect_ref, &layer);
  ASSERT_EQ(effects->AEGP_GetLayerEffectByIndex(1, layer, 0, &effect), 0);

  Curve half{};
  half.version = 1;
  half.count = 2;
  half.x[1] = 1.0f;
  half.y[0] = half.y[1] = 0.5f;
  auto& slot = h.host->instances()[0]->params[171];
  vhost::disposeHostHandle(slot.arbValue);
  slot.arbValue = vhost::newHostHandle(sizeof(Curve));
  std::memcpy(*slot.arbValue, &half, sizeof(Curve));
  // A damaged, short value of the heat curve is never read past its end.
  auto& heat = h.host->instances()[0]->params[172];
  vhost::disposeHostHandle(heat.arbValue);
  heat.arbValue = vhost::newHostHandle(8);
  std::memcpy(*heat.arbValue, &half, 8);

  float curves[5][32];
  readInstanceLifeCurves(&in, effect, 0, curves);
  EXPECT_FLOAT_EQ(curves[0][0], 0.5f);
  EXPECT_FLOAT_EQ(curves[0][31], 0.5f);
  for (int c = 1; c < 5; ++c) EXPECT_FLOAT_EQ(curves[c][10], 1.0f) << c;
  effects->AEGP_DisposeEffect(effect);
  basic->ReleaseSuite(kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
  basic->ReleaseSuite(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  EXPECT_TRUE(h.host->outstandingReferences().empty());
}

}  // namespace
