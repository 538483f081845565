// Layout of the records shared between the effect frame, the core and the
// kernels, and the defaults of freshly made records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "core/sim_params.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sim_entry.h"

// Sizes stated for the records; kernels and project files depend on them.
static_assert(sizeof(SimParams) == 16272);
static_assert(sizeof(NmbCtrlSpec) == 144);
static_assert(sizeof(NMB_Collider) == 136);
static_assert(sizeof(CameraCullData) == 280);
static_assert(offsetof(NmbCtrlSpec, graph) == 16);
static_assert(offsetof(NMB_Collider, distGrid) == 72);
static_assert(offsetof(NMB_Collider, prevCentre) == 88);
// Embedded records keep their kernel-visible alignment inside SimParams.
static_assert(offsetof(SimParams, stacked) % 8 == 0);
static_assert(offsetof(SimParams, colliderRecords) % 8 == 0);
static_assert(offsetof(SimParams, curves) % 8 == 0);
static_assert(offsetof(SimParams, dissipationControl) % 4 == 0);
// The control-field record and the frame record's remap record are the same bytes.
static_assert(sizeof(FieldRemap) == sizeof(NmbCtrlSpec));

namespace {

// Every byte of the record outside the listed fields must be zero.
struct FieldSpan {
  size_t offset;
  size_t size;
};

bool outsideSpans(size_t byte, const std::vector<FieldSpan>& spans) {
  for (const FieldSpan& s : spans)
    if (byte >= s.offset && byte < s.offset + s.size) return false;
  return true;
}

#define SPAN(f) FieldSpan{offsetof(SimParams, f), sizeof(SimParams::f)}

}  // namespace

TEST(SimParamsRecord, ClearedRecordHoldsOnlyTheBuiltInDefaults) {
  auto p = std::make_unique<SimParams>();
  std::memset(p.get(), 0xCD, sizeof(SimParams));
  clearSimParams(*p);

  EXPECT_EQ(p->solverMode, 2);
  EXPECT_EQ(p->fusedHalo, 1);
  EXPECT_EQ(p->solver, 2);
  EXPECT_EQ(p->mgCycles, 2);
  EXPECT_EQ(p->dissipModel, 1);
  EXPECT_EQ(p->useStaggered, 1);
  EXPECT_EQ(p->kolm, 1);
  EXPECT_EQ(p->turb4D, 1);
  EXPECT_FLOAT_EQ(p->ignitionTemp, 1.0f);
  EXPECT_FLOAT_EQ(p->burnRate, 0.4f);
  EXPECT_EQ(p->emitVelMode, 1);
  EXPECT_EQ(p->maxSubsteps, 512);
  EXPECT_EQ(p->dilateSeed, 1);
  EXPECT_EQ(p->autoSubstep, 1);
  EXPECT_EQ(p->pyroModel, 1);
  EXPECT_EQ(p->burnLifespan, -1.0f);
  EXPECT_EQ(p->sootTiming, -1.0f);
  EXPECT_EQ(p->burnExpansion, -1.0f);
  EXPECT_EQ(p->expansionRangeMin, -1.0f);
  EXPECT_EQ(p->expansionRangeMax, -1.0f);
  for (const NmbCtrlSpec* c : {&p->heatTurbControl, &p->shredControl}) {
    EXPECT_EQ(c->source, -1);
    EXPECT_EQ(c->rangeMin, 0.0f);
    EXPECT_EQ(c->rangeMax, 1.0f);
    EXPECT_EQ(c->useGraph, 0);
  }
  EXPECT_EQ(p->sootCurveMode, 1);
  EXPECT_EQ(p->heatCurveMode, 0);
  EXPECT_EQ(p->mgLevels, 3);
  EXPECT_EQ(p->mgBottom, 20);
  EXPECT_EQ(p->ctrlAutoFit, 1);
  EXPECT_EQ(p->kickIgnoresBreakup, 1);
  EXPECT_FLOAT_EQ(p->dissipationControlMix, 1.0f);
  EXPECT_FLOAT_EQ(p->pointSpawnHeader[3], 0.5f);
  EXPECT_FLOAT_EQ(p->farFieldAlpha, 0.99f);
  for (float g : p->inflateGas) EXPECT_EQ(g, 1.0f);
  EXPECT_EQ(p->cullMargin, 32.0f);
  EXPECT_EQ(p->clampEmitFlame, 1);
  EXPECT_EQ(p->emitOpFlag, 1);
  EXPECT_EQ(p->emitOpSwitch, 1);
  for (int32_t s : p->stackedOpSwitch) EXPECT_EQ(s, 1);

  const std::vector<FieldSpan> defaults = {
      SPAN(solverMode), SPAN(fusedHalo), SPAN(solver), SPAN(mgCycles), SPAN(dissipModel), SPAN(useStaggered),
      SPAN(kolm), SPAN(turb4D), SPAN(ignitionTemp), SPAN(burnRate), SPAN(emitVelMode), SPAN(maxSubsteps),
      SPAN(dilateSeed), SPAN(autoSubstep), SPAN(pyroModel), SPAN(burnLifespan), SPAN(sootTiming),
      SPAN(burnExpansion), SPAN(expansionRangeMin), SPAN(expansionRangeMax),
      FieldSpan{offsetof(SimParams, heatTurbControl), 12}, FieldSpan{offsetof(SimParams, shredControl), 12},
      SPAN(sootCurveMode), SPAN(mgLevels), SPAN(mgBottom), SPAN(ctrlAutoFit), SPAN(kickIgnoresBreakup),
      SPAN(dissipationControlMix), SPAN(pointSpawnHeader), SPAN(farFieldAlpha), SPAN(inflateGas),
      SPAN(cullMargin), SPAN(clampEmitFlame), SPAN(emitOpFlag), SPAN(emitOpSwitch), SPAN(stackedOpSwitch)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(p.get());
  size_t stray = 0;
  for (size_t b = 0; b < sizeof(SimParams); ++b)
    if (outsideSpans(b, defaults) && bytes[b] != 0) ++stray;
  EXPECT_EQ(stray, 0u) << "bytes left over from before the clear (padding included)";
}

TEST(FrameRecordDefaults, ValueInitialisedRecordTakesTheMemberDefaults) {
  auto r = std::make_unique<FrameRecord>();
  EXPECT_EQ(r->velocityOperation, 1);
  EXPECT_EQ(r->pullStrength, 10.0f);
  EXPECT_EQ(r->temperatureOperation, 3);
  EXPECT_EQ(r->flameOperation, 2);
  EXPECT_FLOAT_EQ(r->ignitionSpeed, 0.4f);
  EXPECT_FLOAT_EQ(r->disturbanceSize, 0.665f);
  EXPECT_EQ(r->dissipationRemap.selector, -1);
  EXPECT_EQ(r->shreddingRemap.rangeMax, 1.0f);
  EXPECT_EQ(r->sootFlameRemap.selector, 2);
  EXPECT_FLOAT_EQ(r->sootFlameRemap.rangeMin, 0.2f);
  EXPECT_FLOAT_EQ(r->sootFlameRemap.rangeMax, 0.5f);
  EXPECT_EQ(r->heatFlameRemap.selector, 1);
  EXPECT_EQ(r->heatFlameRemap.heatStrength, 1.0f);
  EXPECT_EQ(r->heatFlameRemap.rangeMin, 0.0f);
  EXPECT_EQ(r->heatFlameRemap.rangeMax, 1.0f);
  // Everything without a default is zero.
  EXPECT_EQ(r->emitDensity, 0.0f);
  EXPECT_EQ(r->colliderCount, 0);
  EXPECT_EQ(r->simId, 0u);
  EXPECT_EQ(r->cameraCullData.planeCount, 0);
}

TEST(SimEntryDefaults, NewEntryHasNoPoseAndDefaultSlots) {
  auto e = std::make_unique<SimEntry>();
  EXPECT_EQ(e->solver, nullptr);
  EXPECT_EQ(e->failedFrame, -1);
  EXPECT_EQ(e->faultKind, kSimFaultNone);
  EXPECT_EQ(e->captureList.frame, -1);
  EXPECT_EQ(e->previousEmitterImagePose.frame, kNoPoseFrame);
  EXPECT_EQ(e->previousEmitterLayerFrame.frame, kNoPoseFrame);
  EXPECT_EQ(e->previousEmitterLayerFrame.axisZ[2], 1.0f);
  EXPECT_EQ(e->previousEmitterLayerFrame.sizes[0], 1.0f);
  for (const StackedEmitterSlot& s : e->stackedSlots) {
    EXPECT_EQ(s.pullStrength, 10.0f);
    EXPECT_EQ(s.fuelOperation, 1);
    EXPECT_EQ(s.shellThickness, 4.0f);
    EXPECT_EQ(s.densityOperation, 0);
  }
  for (const StackedEmitter& s : e->stackedEmitters) {
    EXPECT_EQ(s.layerPixels, nullptr);
    EXPECT_EQ(s.pathCount, 0);
  }
}

TEST(PointSettingsDefaults, EmitterAndShapeRecordsMatchTheirTables) {
  const PointEmitterSettings s;
  EXPECT_EQ(s.field(1).i, 0);
  EXPECT_EQ(s.field(2).f, 30000.0f);
  EXPECT_EQ(s.field(9).f, 0.5f);
  EXPECT_EQ(s.field(10).i, 0);
  EXPECT_EQ(s.field(14).f, 1.0f);
  EXPECT_EQ(s.field(173).f, 1.0f);
  EXPECT_EQ(s.field(174).i, 0);
  EXPECT_EQ(s.field(192).i, 1);
  EXPECT_EQ(s.field(203).i, 1);
  EXPECT_EQ(s.field(213).f, 4.0f);
  EXPECT_EQ(s.field(217).f, 100.0f);
  EXPECT_EQ(s.field(220).i, 0);
  EXPECT_EQ(s.field(251).i, 0);

  PointShapeSettings shape;
  std::memset(&shape, 0x7F, sizeof(shape));
  initPointShapeSettings(shape);
  EXPECT_EQ(shape.field(4).f, 90.0f);
  EXPECT_EQ(shape.field(6).f, 360.0f);
  EXPECT_EQ(shape.field(10).f, 250.0f);
  EXPECT_EQ(shape.field(20).i, 1);
  EXPECT_EQ(shape.field(25).f, 2.0f);
  EXPECT_EQ(shape.field(35).f, 0.5f);
  EXPECT_EQ(shape.field(1).i, 0);
  EXPECT_EQ(shape.field(34).i, 0);
}
