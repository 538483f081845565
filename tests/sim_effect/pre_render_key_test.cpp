// Smart pre-render through the headless host: the Pass Through key and what
// moves it, the key block's layout, the record of a still request, the
// layers announced as inputs, and the captures skipped for the frame the
// solver stepped last. Also the hashes of the key on their own.
#include "sim_host.h"

#include "effect_kit/controls/curve.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/emitter_layer.h"
#include "sim_effect/simulation/cache_key_hashes.h"
#include "sim_effect/controls/control_list.h"
#include "sim_effect/controls/control_readers.h"
#include "core/fnv_hash.h"
#include "sim_effect/simulation/render_cache_key.h"
#include "tests/common/control_nudge.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace {

using sim_host::SimHost;
using sim_host::simComp;

uint32_t keyWord(const std::vector<uint8_t>& key, size_t at) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= uint32_t(key.at(at + size_t(i))) << (8 * i);
  return w;
}
float keyFloat(const std::vector<uint8_t>& key, size_t at) {
  const uint32_t w = keyWord(key, at);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

std::vector<uint8_t> preRenderKey(SimHost& sim, int frame) {
  EXPECT_EQ(sim.host->preRenderFrame(frame).err, PF_Err_NONE);
  std::vector<uint8_t> key = sim.host->lastCacheKey();
  vhost::ImageRGBA img;
  EXPECT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);  // smart render disposes of the record
  return key;
}

TEST(PassThroughKey, TwelveBytesTagVersionSettingsAndNoSimulation) {
  SimHost sim(simComp({{"Pass Through", 1}}));
  ASSERT_EQ(sim.host->preRenderFrame(2).err, PF_Err_NONE);
  const std::vector<uint8_t> key = sim.host->lastCacheKey();
  ASSERT_EQ(key.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 4), (std::vector<uint8_t>{'B', 'B', 'M', 'N'}));
  EXPECT_EQ(keyWord(key, 4), 1u);
  PF_InData in = sim.host->makeInData(sim.inst(), sim.host->layerTimeOfFrame(sim.inst(), 2));
  EXPECT_EQ(keyWord(key, 8), hashSimSettings(&in, in.current_time));
  EXPECT_EQ(sim.host->preparedRenderData(), nullptr) << "no record";
  EXPECT_TRUE(snapshotSimIds(simRegistry()).empty()) << "no simulation";
  ASSERT_EQ(sim.host->preRenderCheckouts().size(), 1u);
  EXPECT_EQ(sim.host->preRenderCheckouts()[0].index, 0);
  vhost::ImageRGBA img;
  EXPECT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);
  EXPECT_TRUE(snapshotSimIds(simRegistry()).empty());
}

// Every one of the 101 simulation controls moves the Pass Through key.
TEST(PassThroughKey, FollowsEachSimulationControl) {
  SimHost sim(simComp({{"Pass Through", 1}}));
  const uint32_t base = keyWord(preRenderKey(sim, 0), 8);
  std::set<uint32_t> seen{base};
  for (int16_t index : kSimSettingsControls) {
    vhost::EffectInstance::Slot& slot = sim.inst().params[size_t(index)];
    const vhost::Animated saved = slot.value;
    std::vector<uint8_t> savedArb;
    PF_InData in = sim.host->makeInData(sim.inst(), 0);
    switch (slot.def.param_type) {
      case PF_Param_FLOAT_SLIDER: {
        const float now = readFloatParamAt(&in, index, 0, 0.0f);
        slot.value.constant = double(now) + 0.75;
        break;
      }
      case PF_Param_POPUP: slot.value.constant = readIntParamAt(&in, index, 0, 1) == 1 ? 2 : 1; break;
      case PF_Param_CHECKBOX: slot.value.constant = readCheckboxParamAt(&in, index, 0, 0) ? 0 : 1; break;
      case PF_Param_ARBITRARY_DATA: {
        const vhost::HostHandle* h = vhost::hostHandleOf(slot.arbValue);
        ASSERT_NE(h, nullptr) << index;
        savedArb.assign(static_cast<const uint8_t*>(h->ptr), static_cast<const uint8_t*>(h->ptr) + h->size);
        const Curve bent{1, 3, {0.0f, 0.4f, 1.0f}, {0.2f, 0.9f, 0.1f}};
        const auto* b = reinterpret_cast<const uint8_t*>(&bent);
        ASSERT_EQ(sim.host->loadArbitraryBytes("#" + std::to_string(index), {b, b + sizeof bent}).err,
                  PF_Err_NONE);
        break;
      }
      default: FAIL() << "control " << index << " has an unexpected kind";
    }
    const uint32_t moved = keyWord(preRenderKey(sim, 0), 8);
    EXPECT_NE(moved, base) << "control " << index;
    EXPECT_TRUE(seen.insert(moved).second) << "control " << index << " gave an earlier key";
    slot.value = saved;
    if (!savedArb.empty())
      ASSERT_EQ(sim.host->loadArbitraryBytes("#" + std::to_string(index), savedArb).err, PF_Err_NONE);
  }
  EXPECT_EQ(keyWord(preRenderKey(sim, 0), 8), base) << "every control restored";
}

// The settings word is the FNV fold of the 101 controls, then
// (combine(pin transform, pin outline) xor h) x prime; it moves with the
// pinned layer's transform and with its mask's outline.
TEST(PassThroughKey, FollowsThePinnedLayersTransformAndOutline) {
  const nlohmann::json pin = nlohmann::json::array(
      {{{"id", 2}, {"name", "Pin"}, {"type", "solid"}, {"width", 30}, {"height", 14},
        {"transform", {{"position", {20, 10, 0}}}}, {"masks", {{{"vertices", {{2, 1}, {27, 3}, {19, 12}}}}}}}});
  SimHost sim(simComp({{"Pass Through", 1}, {"Layer / Pin", 2}}, pin));
  const uint32_t before = keyWord(preRenderKey(sim, 0), 8);
  PF_InData in = sim.host->makeInData(sim.inst(), 0);
  uint32_t h = kFnvBasis;
  for (int16_t index : kSimSettingsControls) h = hashParamAt(&in, index, 0, h);
  const uint32_t transform = layerTransformHash(&in, kLayerPinIndex, 0, nullptr);
  const uint32_t outline = emitterOutlineHash(&in, 0, nullptr);
  ASSERT_NE(transform, 0u);
  ASSERT_NE(outline, 0u);
  EXPECT_EQ(before, (hashCombine(transform, outline) ^ h) * kFnvPrime);
  // A control of another kind (the layer picker) only multiplies h.
  EXPECT_EQ(hashParamAt(&in, kLayerPinIndex, 0, 0x2468ace1u), 0x2468ace1u * kFnvPrime);

  sim.host->scene().layerById(2)->position.constant = nlohmann::json::array({24, 10, 0});
  const uint32_t moved = keyWord(preRenderKey(sim, 0), 8);
  EXPECT_NE(moved, before);
  sim.host->scene().layerById(2)->masks[0].vertices[1].y = 4;
  EXPECT_NE(keyWord(preRenderKey(sim, 0), 8), moved);
}

// Controls that reach the frame record but lie outside the key block's
// fixed layout: the host's own cache follows every control's value, so the
// block need not carry them (hidden fields retired from the look, the
// dissipation, heat, soot, shred and field-remap settings the block leaves
// out, collisions of the smoke with the floor, reference flame range, and
// switches whose captured results the block carries instead: comp lights,
// occluders).
const std::set<std::string>& controlsOutsideTheKeyBlock() {
  static const std::set<std::string> names = {
      "Vorticity Scale", "Dissipation Field", "Dissipation Range Min", "Dissipation Range Max", "Control Graph",
      "Dissipation Remap (old)", "Heat From Flame", "Heat Strength", "Heat Flame Range Min", "Heat Flame Range Max",
      "Heat Operation", "Remap Heat Flame Range", "Heat Flame Ramp", "Soot Operation", "Soot Flame Range Min",
      "Soot Flame Range Max", "Soot Flame Graph", "Remap Soot Flame Range", "Ignite at Emission", "Turb Remap (old)",
      "Turb Graph", "Heat Turb Field (old)", "Heat Turb Range Min (old)", "Heat Turb Range Max (old)",
      "Heat Turb Remap (old)", "Heat Turb Ramp (old)", "Disturbance Size", "Acts On", "Disturbance Graph",
      "Disturbance Remap (old)", "Shred Field (old)", "Shred Range Min (old)", "Shred Range Max (old)",
      "Shred Remap (old)", "Shred Ramp (old)", "Bounce", "Friction", "Reference Flame Min", "Reference Flame Max",
      "Collider 1 Shape", "Collider 2 Shape", "Collider 3 Shape", "Use Comp Lights", "Occlude From Layer",
      "Occlusion Opacity", "Shadow the Smoke"};
  return names;
}

// Every control of the effect, one at a time, from two starting states (the
// defaults, and one with collider slots, occluders, comp lights and colour
// from the layer switched on): a change that reaches the frame record moves
// the key block too, unless the control is one the block leaves out. The
// comp has a null for the layer controls to name and a point light.
TEST(KeyBlock, FollowsEveryControlThatReachesTheRecord) {
  const nlohmann::json layers = nlohmann::json::array(
      {{{"id", 2}, {"name", "Pin"}, {"type", "null"}, {"transform", {{"position", {20, 11, 7}}}}},
       {{"id", 3}, {"name", "Key"}, {"type", "light"}, {"light", {{"type", "point"}, {"intensity", 80}}},
        {"transform", {{"position", {10, 5, -30}}}}}});
  const nlohmann::json modes = {{"Collider 1 Shape", 2}, {"Collider 1 Null", 2}, {"Collider 2 Shape", 3},
                                {"Collider 2 Null", 2},  {"Collider 3 Shape", 6}, {"Collider 3 Null", 2},
                                {"Occlude From Layer", 1}, {"Occlusion Layer", 2}, {"Use Comp Lights", 1},
                                {"Color From Layer", 1}, {"Cast Shadows", 1}};
  for (const nlohmann::json& start : {nlohmann::json::object(), modes}) {
    SimHost sim(simComp(sim_host::quietControls(start), layers));
    auto prepare = [&](std::vector<uint8_t>& record) {
      EXPECT_EQ(sim.host->preRenderFrame(0).err, PF_Err_NONE);
      const auto* h = static_cast<PF_Handle>(sim.host->preparedRenderData());
      record.assign(sizeof(FrameRecord), 0);
      if (h) std::memcpy(record.data(), *h, record.size());
      std::vector<uint8_t> key = sim.host->lastCacheKey();
      sim.host->dropPrepared();
      return key;
    };
    std::vector<uint8_t> baseRecord, record;
    const std::vector<uint8_t> baseKey = prepare(baseRecord);
    ASSERT_EQ(baseKey.size(), kKeyBlockBytes);
    ASSERT_EQ(prepare(record), baseKey);
    ASSERT_EQ(record, baseRecord) << "the record of an unchanged frame repeats";
    int reached = 0;
    for (int32_t index = 1; index < kControlCount; ++index) {
      control_nudge::Saved saved;
      if (!control_nudge::nudge(*sim.host, sim.inst(), index, 2, saved)) continue;
      const std::vector<uint8_t> key = prepare(record);
      control_nudge::restore(*sim.host, sim.inst(), saved);
      if (record == baseRecord) continue;
      ++reached;
      if (!controlsOutsideTheKeyBlock().count(controlRow(index)->name))
        EXPECT_NE(key, baseKey) << controlRow(index)->name << " (" << index << ") from " << start.dump();
    }
    EXPECT_GT(reached, 280) << "the walk reaches the record";
    EXPECT_EQ(prepare(record), baseKey) << "every control restored";
  }
}

// Byte 32 carries the emitter thickness, one million above it with Surface Only.
TEST(KeyBlock, SurfaceOnlyRaisesTheThicknessWord) {
  struct Case {
    int surfaceOnly;
    float word32;
  } cases[] = {{0, 4.0f}, {1, 1000004.0f}};
  for (const Case& c : cases) {
    SimHost sim(simComp({{"Surface Only", c.surfaceOnly}, {"Thickness", 4}}));
    const std::vector<uint8_t> key = preRenderKey(sim, 0);
    ASSERT_EQ(key.size(), kKeyBlockBytes);
    EXPECT_EQ(keyFloat(key, 32), c.word32);
    // The collider-grid signature of the instance's own entry.
    ASSERT_NE(sim.entry(), nullptr);
    const uint64_t grids = colliderSdfKeysHash(sim.entry()->colliderSdfs);
    EXPECT_EQ(keyWord(key, 96), uint32_t(grids));
    EXPECT_EQ(keyWord(key, 100), uint32_t(grids >> 32));
  }
}

// A request with time step 0: the record runs no simulation, binds none, and
// the key block is still mixed (its collider-grid signature 0).
TEST(KeyBlock, StillRequestMakesANoSimulationRecordAndNoEntry) {
  vhost::HostOptions opt;
  opt.still = true;
  SimHost sim(simComp({}), opt);
  ASSERT_EQ(sim.host->preRenderFrame(3).err, PF_Err_NONE);
  const auto* h = static_cast<PF_Handle>(sim.host->preparedRenderData());
  ASSERT_NE(h, nullptr);
  const auto* record = static_cast<const FrameRecord*>(*h);
  EXPECT_EQ(record->noSimulation, 1);
  EXPECT_EQ(record->simId, 0u);
  const std::vector<uint8_t> key = sim.host->lastCacheKey();
  ASSERT_EQ(key.size(), kKeyBlockBytes);
  EXPECT_EQ(keyWord(key, 96), 0u);
  EXPECT_EQ(keyWord(key, 100), 0u);
  EXPECT_TRUE(snapshotSimIds(simRegistry()).empty());
  vhost::ImageRGBA img;
  EXPECT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);
  EXPECT_TRUE(snapshotSimIds(simRegistry()).empty());
  EXPECT_TRUE(sim.stepped().empty());
}

// Pre-rendering the frame the solver stepped last captures no layers: the
// capture list stays empty; any other frame fills it for that frame. The
// rule is about frames, not smoke: the quiet emitter steps.
TEST(PreRender, FrameSteppedLastCapturesNothing) {
  SimHost sim(simComp(sim_host::quietControls()));
  ASSERT_EQ(sim.render(3).err, PF_Err_NONE);
  ASSERT_EQ(sim.host->preRenderFrame(3).err, PF_Err_NONE);
  {
    const auto* record = static_cast<const FrameRecord*>(*static_cast<PF_Handle>(sim.host->preparedRenderData()));
    const FrameRecord zero{};
    EXPECT_EQ(std::memcmp(&record->imagePlacement, &zero.imagePlacement, sizeof zero.imagePlacement), 0);
    EXPECT_EQ(std::memcmp(&record->emitterLayer, &zero.emitterLayer, sizeof zero.emitterLayer), 0);
    EXPECT_EQ(std::memcmp(&record->floor, &zero.floor, sizeof zero.floor), 0);
    EXPECT_EQ(record->colliderCount, 0);
    EXPECT_EQ(record->noSimulation, 0);
    EXPECT_EQ(record->simId, sim.simId());
  }
  EXPECT_EQ(sim.entry()->captureList.frame, -1);
  vhost::ImageRGBA img;
  ASSERT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);
  ASSERT_EQ(sim.host->preRenderFrame(4).err, PF_Err_NONE);
  EXPECT_EQ(sim.entry()->captureList.frame, 4);
  EXPECT_NEAR(sim.entry()->captureList.frameSeconds, 1.0f / 24.0f, 1e-6f);
  ASSERT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);
  EXPECT_EQ(sim.lastFrame(), 4);
}

// Requests in other time bases: the frame is the time over the time step,
// and the capture list keeps that frame's duration in seconds.
TEST(PreRender, FrameAndDurationFollowTheRequestsTimeBase) {
  struct Case {
    A_u_long timeScale;
    A_long frameDuration;
  } cases[] = {{30000, 1001}, {24, 1}, {2400, 100}};
  for (const Case& c : cases) {
    vhost::HostOptions opt;
    opt.timeScale = c.timeScale;
    opt.frameDuration = c.frameDuration;
    SimHost sim(simComp(sim_host::quietControls()), opt);
    ASSERT_EQ(sim.host->preRenderFrame(3).err, PF_Err_NONE);
    ASSERT_NE(sim.entry(), nullptr);
    EXPECT_EQ(sim.entry()->captureList.frame, 3) << c.timeScale;
    EXPECT_FLOAT_EQ(sim.entry()->captureList.frameSeconds, float(c.frameDuration) / float(c.timeScale));
    vhost::ImageRGBA img;
    ASSERT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);
    EXPECT_EQ(sim.stepped(), (std::vector<int32_t>{0, 1, 2, 3}));
  }
}

// The layers the frame depends on are announced to the host, each under its
// control index; the input is checked out keeping the colour of clear pixels.
TEST(PreRender, AnnouncesTheLayersTheFrameDependsOn) {
  const nlohmann::json nulls = nlohmann::json::array({{{"id", 2}, {"name", "Floor"}, {"type", "null"}},
                                                      {{"id", 3}, {"name", "Ball"}, {"type", "null"}}});
  SimHost sim(simComp({{"Floor Null", 2}, {"Collider 2 Null", 3}}, nulls));
  ASSERT_EQ(sim.host->preRenderFrame(0).err, PF_Err_NONE);
  std::set<std::pair<int, long>> seen;
  for (const auto& c : sim.host->preRenderCheckouts()) seen.insert({c.index, long(c.checkoutId)});
  const std::set<std::pair<int, long>> expected = {{0, 0}, {337, 337}, {344, 344}};
  EXPECT_EQ(seen, expected);
  vhost::ImageRGBA img;
  EXPECT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);
}

// Each of the four occlusion layers, of four different sizes, keeps its own
// matte in its own occluder record.
TEST(PreRender, EachOcclusionLayerKeepsItsOwnMatte) {
  const char* controls[4] = {"Occlusion Layer", "Occlusion Layer 2", "Occlusion Layer 3", "Occlusion Layer 4"};
  const int widths[4] = {10, 12, 14, 16}, heights[4] = {6, 7, 8, 9};
  nlohmann::json settings = {{"Occlude From Layer", 1}};
  nlohmann::json walls = nlohmann::json::array();
  for (int k = 0; k < 4; ++k) {
    walls.push_back({{"id", 2 + k}, {"name", "Wall " + std::to_string(k)}, {"type", "solid"}, {"width", widths[k]},
                     {"height", heights[k]}, {"color", {1, 1, 1, 1}}});
    settings[controls[k]] = 2 + k;
  }
  SimHost sim(simComp(sim_host::quietControls(settings), walls));
  ASSERT_EQ(sim.host->preRenderFrame(0).err, PF_Err_NONE);
  {
    const auto* r = static_cast<const FrameRecord*>(*static_cast<PF_Handle>(sim.host->preparedRenderData()));
    const OccluderGeometry* records[4] = {&r->occluder, &r->otherOccluders[0], &r->otherOccluders[1],
                                          &r->otherOccluders[2]};
    const uint32_t hashes[4] = {r->occluderMatteHash, r->otherOccluderMatteHashes[0], r->otherOccluderMatteHashes[1],
                                r->otherOccluderMatteHashes[2]};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(controls[k]);
      EXPECT_EQ(records[k]->on, 1);
      EXPECT_NE(records[k]->matte, 0u);
      EXPECT_EQ(records[k]->matteWidth, widths[k]);
      EXPECT_EQ(records[k]->matteHeight, heights[k]);
      EXPECT_NE(hashes[k], 0u);
      for (int j = 0; j < k; ++j) EXPECT_NE(hashes[k], hashes[j]) << j;
    }
  }
  vhost::ImageRGBA img;
  EXPECT_EQ(sim.host->renderPrepared(img).err, PF_Err_NONE);
}

// An arbitrary-data value shorter than a Curve is never read as one.
TEST(CacheKeyHashes, ParamAtReadsOnlyWholeCurves) {
  SimHost sim(simComp({}));
  PF_InData in = sim.host->makeInData(sim.inst(), 0);
  auto& slot = sim.inst().params[171];
  const uint32_t h0 = 0x12345678u;
  const Curve* stored = static_cast<const Curve*>(*slot.arbValue);
  uint32_t expected = fnvFloat(h0, float(stored->count));
  for (int i = 0; i < kCurveMaxPoints; ++i) expected = fnvFloat(fnvFloat(expected, stored->x[i]), stored->y[i]);
  EXPECT_EQ(hashParamAt(&in, 171, 0, h0), expected);

  vhost::disposeHostHandle(slot.arbValue);
  slot.arbValue = vhost::newHostHandle(8);
  const int32_t head[2] = {1, 8};  // looks like a curve's header, holds no points
  std::memcpy(*slot.arbValue, head, sizeof head);
  EXPECT_EQ(hashParamAt(&in, 171, 0, h0), h0 * kFnvPrime);
  EXPECT_EQ(hashParamAt(&in, 9999, 0, h0), h0 * kFnvPrime) << "a control the host refuses";
}

TEST(CacheKeyHashes, TaggedVectorMixesOnlyWhatIsPresent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const uint32_t h = 77u;
  struct Case {
    float v[3];
    float pair[2];
    uint32_t expected;
  } cases[] = {
      {{0, 0, 0}, {0, 5}, h},
      {{0, 0, 2}, {0, 0}, fnvFloat(fnvFloat(fnvFloat(fnvWord(h, 0xb0c5u), 0.0f), 0.0f), 2.0f)},
      {{0, 0, 0}, {3, 0.5f}, fnvFloat(fnvFloat(fnvWord(h, 0x3e54u), 3.0f), 0.5f)},
      {{nan, 0, 0}, {0, 0}, fnvFloat(fnvFloat(fnvFloat(fnvWord(h, 0xb0c5u), nan), 0.0f), 0.0f)},
  };
  for (const Case& c : cases) EXPECT_EQ(hashTaggedVec3(c.v, c.pair, h), c.expected);
}

TEST(CacheKeyHashes, RampSlotHashCoversFlagAndStopsInUse) {
  RampSlot a{};
  RampSlot b{};
  b.ramp.count = 5;
  b.ramp.red[3] = 1.0f;
  EXPECT_EQ(hashRampData(a), hashRampData(b)) << "an invalid slot hashes its flag only";
  EXPECT_EQ(hashRampData(a), fnv1aBytes(&a.valid, 4));
  a.valid = b.valid = 1;
  a.ramp.count = 5;
  EXPECT_NE(hashRampData(a), hashRampData(b));
  b.ramp.red[3] = 0.0f;
  b.ramp.red[7] = 1.0f;  // beyond the stops in use
  EXPECT_EQ(hashRampData(a), hashRampData(b));
  a.ramp.count = b.ramp.count = 1000;  // a damaged count reads the 32 stops, never past them
  EXPECT_NE(hashRampData(a), hashRampData(b)) << "stop 7 now counts";
  // Each field of a stop in use moves the hash on its own.
  RampSlot base{};
  base.valid = 1;
  base.ramp.count = 5;
  for (int field = 0; field < 5; ++field) {
    RampSlot c = base;
    switch (field) {
      case 0: c.ramp.position[3] = 0.6f; break;
      case 1: c.ramp.red[3] = 0.7f; break;
      case 2: c.ramp.green[3] = 0.8f; break;
      case 3: c.ramp.blue[3] = 0.9f; break;
      default: c.ramp.blend[3] = 2; break;
    }
    EXPECT_NE(hashRampData(c), hashRampData(base)) << "field " << field;
  }
}

TEST(CacheKeyHashes, SubRecordsFollowTheStackedEmittersInUse) {
  EXPECT_EQ(hashSimSubRecords(nullptr), 0u);
  auto e = std::make_unique<SimEntry>();
  const uint32_t empty = hashSimSubRecords(e.get());
  e->stackedEmitters[0].density = 3.0f;  // not counted yet
  EXPECT_EQ(hashSimSubRecords(e.get()), empty);
  e->stackedCount = 1;
  const uint32_t one = hashSimSubRecords(e.get());
  EXPECT_NE(one, empty);
  e->stackedSlots[0].spin = 2.0f;
  EXPECT_NE(hashSimSubRecords(e.get()), one);
  const uint32_t withSpin = hashSimSubRecords(e.get());
  e->pointSettings[0].field(20).f = 0.5f;  // a sampled over-life curve
  EXPECT_NE(hashSimSubRecords(e.get()), withSpin);
}

// Record fields land in the key block where the layout puts them.
TEST(KeyBlock, FieldsLandAtTheirBytes) {
  auto r = std::make_unique<FrameRecord>();
  std::memset(static_cast<void*>(r.get()), 0, sizeof(FrameRecord));
  r->voxelScale = 3;
  r->emitTemperature = 7.5f;
  r->emitVelocity[2] = -2.0f;
  r->guideDisplay = 3;
  r->pointTurbulence = 0.25f;
  r->emitShape = 5;
  r->emitterPath.emitterPathHash = 0xabcdef01u;
  r->dissipationHoldTemp = 9.0f;
  r->disturbanceRangeMax = 11.0f;
  r->fireIntensity = 2.0f;
  r->fireExposure = 1.5f;
  r->colourSettings.hash = 0x5eed5eedu;
  r->occluder.halfV[2] = 6.0f;
  r->occluderMatteHash = 0x600du;
  r->renderSharpness = 0.5f;
  r->cameraCull = 1;
  r->preRoll = 12;
  r->camera.compHeight = 36.0f;
  KeyBlockHostHashes host;
  host.pinLayer = 1;
  host.floorLayer = 2;
  host.colliderLayers = 3;
  host.colliderGrids = 0x0102030405060708ull;
  host.stackedInstances = 5;
  const auto block = buildKeyBlock(*r, host);
  const std::vector<uint8_t> key(block.begin(), block.end());
  struct Word {
    size_t at;
    uint32_t bits;
  } words[] = {
      {0, 3u},
      {16, floatBits(7.5f)},
      {48, floatBits(-2.0f)},
      {80, 1u},
      {84, 2u},
      {88, 3u},
      {92, 0u},
      {96, 0x05060708u},
      {100, 0x01020304u},
      {104, 5u},
      {192, 3u},
      {224, floatBits(0.25f)},
      {320, 0xabcdef01u},
      {464, floatBits(9.0f)},
      {588, floatBits(11.0f)},
      {788, floatBits(2.0f * std::exp2(1.5f))},
      {840, 0x5eed5eedu},
      {1184, floatBits(36.0f)},
      {1232, floatBits(6.0f)},
      {1236, 0x600du},
      {1332, floatBits(0.5f)},
      {1336, 1u},
      {1344, 12u},
      {1348, 0u},
  };
  for (const Word& w : words) EXPECT_EQ(keyWord(key, w.at), w.bits) << "byte " << w.at;
  r->emitShape = 1;
  const auto other = buildKeyBlock(*r, host);
  EXPECT_EQ(keyWord(std::vector<uint8_t>(other.begin(), other.end()), 320), 0u)
      << "the path hash counts only for a path emitter";
}

TEST(KeyBlock, OccluderHashFollowsValidOccludersAndTheShadowTag) {
  auto r = std::make_unique<FrameRecord>();
  std::memset(static_cast<void*>(r.get()), 0, sizeof(FrameRecord));
  const uint32_t none = occluderKeyHash(*r);
  r->otherOccluders[1].centre[0] = 5.0f;  // an invalid occluder's geometry is not read
  EXPECT_EQ(occluderKeyHash(*r), none);
  r->otherOccluders[1].on = 1;
  const uint32_t valid = occluderKeyHash(*r);
  EXPECT_NE(valid, none);
  r->otherOccluderMatteHashes[1] = 9;
  EXPECT_NE(occluderKeyHash(*r), valid);
  const uint32_t withMatte = occluderKeyHash(*r);
  r->occludeFromLayer = 1;
  EXPECT_EQ(occluderKeyHash(*r), withMatte);
  r->shadowTheSmoke = 1;
  EXPECT_EQ(occluderKeyHash(*r), fnvWord(withMatte, 0x5a0eu));
}

}  // namespace
