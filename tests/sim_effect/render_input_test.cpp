// The renderer's frame input as the simulation effect fills it: resolutions
// by quality, the shadow bake size, the reference ranges with their
// fallbacks, the percent mappings, the fire gate, every look value in its
// own field, the automatic fire hue and the output fields.
#include "sim_effect/record/frame_record.h"
#include "sim_effect/entry/render_input_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "core/sim_solver.h"

namespace {

// Fast quality halves the render resolution (256 to 128) while the march keeps the full one. Final
// keeps the render resolution and lengthens the march by half (512 to 768), and standard leaves
// both at 512. The odd size 255 has to give 128, so a plain integer halving to 127 would fail
// here.
TEST(RenderInput, ResolutionsByQuality) {
  struct Case {
    int32_t res, quality, render, march;
  } cases[] = {{256, kQualityFast, 128, 256},     {512, kQualityFinal, 512, 768},  {512, kQualityStandard, 512, 512},
               {384, kQualityFast, 192, 384},     {1024, kQualityFinal, 1024, 1536}, {255, kQualityFast, 128, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(renderResolutionFor(c.res, c.quality), c.render) << c.res << " q" << c.quality;
    EXPECT_EQ(marchResolutionFor(c.res, c.quality), c.march) << c.res << " q" << c.quality;
  }
}

// The expected sizes are three sixteenths of the resolution, held between 48 and 192. 384 gives 72
// and 640 gives 120, while 128 would give 24 and is raised to 48, and 2048 would give 384 and is
// cut to 192. 256 and 1024 land exactly on the two limits.
TEST(RenderInput, ShadowBakeSize) {
  const int32_t res[] = {128, 256, 384, 512, 640, 1024, 2048};
  const int32_t bake[] = {48, 48, 72, 96, 120, 192, 192};
  for (size_t i = 0; i < std::size(res); ++i) EXPECT_EQ(shadowBakeSizeFor(res[i]), bake[i]) << res[i];
}

TEST(RenderInput, SparseVolume) {
  const int32_t box[6] = {0, 0, 0, 63, 63, 31};  // 2 x 2 x 1 tiles of 32
  // Two of the four tiles are 50 %, which is sparse, and three are 75 %, which is dense. No active
  // tile and a tile edge of 0 must both answer 0, the second without dividing by the edge.
  EXPECT_EQ(sparseVolumeFor(box, 2, 32), 1);
  EXPECT_EQ(sparseVolumeFor(box, 3, 32), 0);
  EXPECT_EQ(sparseVolumeFor(box, 0, 32), 0);
  EXPECT_EQ(sparseVolumeFor(box, 2, 0), 0);
}

// The tile box is counted along each axis from its own lower corner: a box
// whose corners differ on every axis, 3 x 2 x 1 tiles of 32 (6 tiles), holds
// a sparse volume below 60 % (3 tiles) and a dense one at 4; 3 of a 5-tile
// box is exactly 60 %, dense. One active tile and a tile edge of 1 count.
TEST(RenderInput, SparseVolumeCountsEachAxisOfItsOwnBox) {
  // The upper corners are inclusive, so x runs from 32 to 127, which is 96 voxels or 3 tiles. If x
  // were counted from y's lower corner 64 it would come to 2 tiles and the box to 4. Three active
  // tiles would then be 75 % and read as dense, against the first case below.
  const int32_t box6[6] = {32, 64, 96, 32 + 95, 64 + 63, 96 + 31};
  // 40 to 199 is 160 voxels, 5 tiles of 32, and the other two axes are one tile long. The corners
  // 40, 72 and 104 are no multiples of 32, so the count has to come from the length of the box and
  // not from a tile grid through the origin.
  const int32_t box5[6] = {40, 72, 104, 40 + 159, 72 + 31, 104 + 31};
  // With an edge of 1 the box holds 10 * 11 * 12 = 1320 tiles. Two active ones are sparse and all
  // 1320 are dense.
  const int32_t voxels[6] = {3, 5, 7, 3 + 9, 5 + 10, 7 + 11};  // 10 x 11 x 12 tiles of 1
  const struct {
    const int32_t* box;
    int32_t active, edge, want;
  } cases[] = {{box6, 3, 32, 1}, {box6, 4, 32, 0}, {box6, 1, 32, 1},   {box5, 2, 32, 1}, {box5, 3, 32, 0},
               {box6, 0, 32, 0}, {voxels, 2, 1, 1}, {voxels, 1320, 1, 0}, {voxels, 2, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(sparseVolumeFor(c.box, c.active, c.edge), c.want)
        << c.active << " active of the box from " << c.box[0] << ", edge " << c.edge;
}

// Each field's reference range on its own, the other two set to ranges of
// their own: a maximum at the threshold of 0.0001 falls back, just above it
// is kept; a minimum at 0, below 0 or at the maximum falls back to 0, just
// inside the range it is kept.
TEST(RenderInput, EachReferenceRangeFallsBackAtItsOwnEnds) {
  // One row ties a pair of record fields to the three results computed from it through member
  // pointers, so that the same loop can test density, temperature and flame.
  struct Field {
    const char* name;
    float FrameRecord::*min;
    float FrameRecord::*max;
    float ReferenceRanges::*rrMin;
    float ReferenceRanges::*rrMax;
    float ReferenceRanges::*rrSpan;
    float fallbackMax;
    float setMin, setMax;  // the field's range when another is under test
  };
  const Field fields[] = {
      {"density", &FrameRecord::referenceDensityMin, &FrameRecord::referenceDensityMax, &ReferenceRanges::densityMin,
       &ReferenceRanges::densityMax, &ReferenceRanges::densitySpan, 10.0f, 2.0f, 22.0f},
      {"temperature", &FrameRecord::referenceTemperatureMin, &FrameRecord::referenceTemperatureMax,
       &ReferenceRanges::temperatureMin, &ReferenceRanges::temperatureMax, &ReferenceRanges::temperatureSpan, 100.0f,
       30.0f, 230.0f},
      {"flame", &FrameRecord::referenceFlameMin, &FrameRecord::referenceFlameMax, &ReferenceRanges::flameMin,
       &ReferenceRanges::flameMax, &ReferenceRanges::flameSpan, 1.0f, 0.1f, 0.6f},
  };
  // The three fields have different fallback maxima (10, 100 and 1), so a shared table cannot hold
  // the number itself. NaN marks those rows, and the loop puts in the maximum of the field under
  // test.
  const struct {
    float min, max;
    float wantMin, wantMax;  // NaN: the field's fallback maximum
  } cases[] = {
      {0.0f, 0.0001f, 0.0f, NAN},   {0.0f, 0.0002f, 0.0f, 0.0002f}, {0.0f, -5.0f, 0.0f, NAN},
      {3.0f, 3.0f, 0.0f, 3.0f},     {2.5f, 3.0f, 2.5f, 3.0f},       {0.0f, 3.0f, 0.0f, 3.0f},
      {-1.0f, 3.0f, 0.0f, 3.0f},    {1e-6f, 3.0f, 1e-6f, 3.0f},     {3.5f, 3.0f, 0.0f, 3.0f},
  };
  for (size_t f = 0; f < std::size(fields); ++f) {
    for (const auto& c : cases) {
      // A new record for each case keeps the flame heat and all other fields at their initial
      // state, so nothing from an earlier case can reach this one.
      auto r = std::make_unique<FrameRecord>();
      for (size_t g = 0; g < std::size(fields); ++g) {
        // The field under test takes the case's range and the other two take their own valid
        // ranges. A fallback that leaks into a neighbour, or a minimum checked against another
        // field's maximum, then shows in the inner loop below.
        r.get()->*fields[g].min = g == f ? c.min : fields[g].setMin;
        r.get()->*fields[g].max = g == f ? c.max : fields[g].setMax;
      }
      const ReferenceRanges rr = referenceRanges(*r, false);
      for (size_t g = 0; g < std::size(fields); ++g) {
        const Field& d = fields[g];
        // Fields not under test must come back exactly as they were set. The NaN marker has to be
        // found with isnan, because NaN compares unequal to everything, itself included.
        const float wantMax = g != f ? d.setMax : std::isnan(c.wantMax) ? d.fallbackMax : c.wantMax;
        const float wantMin = g != f ? d.setMin : c.wantMin;
        SCOPED_TRACE(std::string(fields[f].name) + " " + std::to_string(c.min) + " .. " + std::to_string(c.max) +
                     ", reading " + d.name);
        EXPECT_EQ(rr.*d.rrMax, wantMax);
        EXPECT_EQ(rr.*d.rrMin, wantMin);
        // The span is the value of one percent of the range: density set to 2..22 gives (22 - 2) *
        // 0.01 = 0.2. It is computed, so it is compared with a rounding tolerance, while the two
        // ends are passed on or replaced whole and must match exactly.
        EXPECT_FLOAT_EQ(rr.*d.rrSpan, (wantMax - wantMin) * 0.01f);
      }
    }
  }
  // Once fire was seen, the flame heat stands in for a missing temperature
  // maximum from just above the same threshold.
  auto r = std::make_unique<FrameRecord>();
  // The record's temperature maximum is left unset here, so the result depends on the flame heat
  // alone. At exactly 0.0001 it still counts as missing and the fixed 100 is used.
  r->flameHeat = 0.0001f;
  EXPECT_EQ(referenceRanges(*r, true).temperatureMax, 100.0f);
  r->flameHeat = 0.0002f;
  EXPECT_EQ(referenceRanges(*r, true).temperatureMax, 0.0002f);
}

// One record is built up step by step here, and the later checks rely on the values set earlier.
// The order of the assignments therefore matters.
TEST(RenderInput, ReferenceRangesAndFallbacks) {
  auto r = std::make_unique<FrameRecord>();
  ReferenceRanges rr = referenceRanges(*r, false);
  EXPECT_EQ(rr.densityMax, 10.0f);
  EXPECT_EQ(rr.densityMin, 0.0f);
  EXPECT_EQ(rr.temperatureMax, 100.0f);
  EXPECT_EQ(rr.flameMax, 1.0f);
  // The minimum is judged against the maximum after its fallback: 12 is not below 10, so it
  // becomes 0. The record keeps the 12, and it comes into force further down once the maximum is
  // 20.
  r->referenceDensityMin = 12.0f;  // above the fallback maximum
  r->flameHeat = 40.0f;
  rr = referenceRanges(*r, false);
  EXPECT_EQ(rr.densityMin, 0.0f);
  EXPECT_EQ(rr.temperatureMax, 100.0f) << "flame heat counts only once fire was seen";
  // The same record gives 100 or 40 depending on the flag alone, so whether fire was seen is the
  // caller's knowledge and is not worked out from the flame heat.
  rr = referenceRanges(*r, true);
  EXPECT_EQ(rr.temperatureMax, 40.0f);
  r->referenceDensityMax = 20.0f;
  // A temperature maximum of the record's own goes before the flame heat: the result is 50
  // although the heat of 40 is still set and fire was seen. The span is then (50 - 10) * 0.01 =
  // 0.4.
  r->referenceTemperatureMax = 50.0f;
  r->referenceTemperatureMin = 10.0f;
  rr = referenceRanges(*r, true);
  EXPECT_EQ(rr.densityMin, 12.0f);
  EXPECT_FLOAT_EQ(rr.densitySpan, 0.08f);
  EXPECT_EQ(rr.temperatureMax, 50.0f);
  EXPECT_FLOAT_EQ(rr.temperatureSpan, 0.4f);
}

// A Flame fire source with no live flame channel (no solver here) renders
// neither fire nor scatter; the other fields follow the record.
TEST(RenderInput, FillFromTheRecord) {
  auto r = std::make_unique<FrameRecord>();
  r->fireSource = 0;
  r->renderFire = 1;
  r->renderScatter = 1;
  r->renderSmoke = 1;
  // The ranges in the record are percents of a reference range. They are mapped as minimum plus
  // percent times span, so with minima other than 0 a mapping that leaves out the minimum gives a
  // wrong number below.
  r->opacityRangeMin = 10.0f;
  r->opacityRangeMax = 50.0f;
  r->emissionRangeMin = 20.0f;
  r->emissionRangeMax = 80.0f;
  r->scatterMaskOn = 1;
  r->scatterMaskField = 2;
  r->scatterMaskCentre = 50.0f;
  r->absorption = 0.5f;
  r->blurSteps = 2.6f;
  r->transparentBackground = 1;
  r->occludeFromLayer = 1;
  r->shadowTheSmoke = 0;
  r->shadowSoftness = 0.5f;
  // Reference ranges whose minima differ from each other and from 0.
  r->referenceDensityMin = 2.0f;  // span 0.2 a percent
  r->referenceDensityMax = 22.0f;
  r->referenceTemperatureMin = 30.0f;  // span 2
  r->referenceTemperatureMax = 230.0f;
  r->referenceFlameMin = 0.1f;  // span 0.005
  r->referenceFlameMax = 0.6f;
  r->fireMaskOn = 1;
  r->fireMaskField = 1;  // the flame
  r->fireMaskCentre = 30.0f;
  r->fireMaskWidth = 40.0f;
  r->densityControlField = 0;  // the density
  r->densityControlRangeMin = 15.0f;
  r->densityControlRangeMax = 65.0f;
  r->useFiresRange = 0;
  r->scatterSource = 2;
  r->scatterSourceRangeMin = 10.0f;
  r->scatterSourceRangeMax = 60.0f;
  // The layer is twice as wide as the output but equally high, so the request's left edge should
  // become the window's offset while its top edge of 4 is ignored.
  RenderHostFrame host;
  host.outputWidth = 64;
  host.outputHeight = 36;
  host.layerWidth = 128.0f;
  host.layerHeight = 36.0f;
  host.requestLeft = 16;
  host.requestTop = 4;
  auto in = std::make_unique<RenderFrameInput>();
  // Without a solver there are no channels to point at. The fill must still complete and derive
  // the remaining values from the record and the host.
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->flame, nullptr);
  EXPECT_EQ(in->hasFlame, 0);
  // The record asks for both fire and scatter, so these zeros show that the missing flame
  // overrides the switches. The smoke does not depend on it and stays on.
  EXPECT_EQ(in->renderFire, 0);
  EXPECT_EQ(in->scatterOn, 0);
  EXPECT_EQ(in->renderSmoke, 1);
  EXPECT_FLOAT_EQ(in->smokeValues.opacityMin, 4.0f);  // 10 % of 2..22
  EXPECT_FLOAT_EQ(in->smokeValues.opacityMax, 12.0f);
  // No colour range is set in this test, and the result is the whole density reference, 2..22.
  EXPECT_FLOAT_EQ(in->smokeValues.colourRangeMin, 2.0f);
  EXPECT_FLOAT_EQ(in->smokeValues.colourRangeMax, 22.0f);
  // The emission percents 20 and 80 are mapped twice, onto the temperature here (30 + 20 * 2 = 70)
  // and onto the flame below (0.1 + 20 * 0.005 = 0.2). Both pairs are filled although the fire
  // source is the flame.
  EXPECT_FLOAT_EQ(in->fireRangeMin, 70.0f);  // 20 % of 30..230
  EXPECT_FLOAT_EQ(in->fireRangeMax, 190.0f);
  EXPECT_FLOAT_EQ(in->fireRefMin, 30.0f);
  EXPECT_FLOAT_EQ(in->fireRefMax, 230.0f);
  EXPECT_FLOAT_EQ(in->flameRangeMin, 0.2f);  // 20 % of 0.1..0.6
  EXPECT_FLOAT_EQ(in->flameRangeMax, 0.5f);
  EXPECT_FLOAT_EQ(in->scatterSourceMin, 50.0f);  // 10 % of 30..230
  EXPECT_FLOAT_EQ(in->scatterSourceMax, 150.0f);
  // Mask centres and widths are turned from percents into plain fractions and do not take in the
  // reference minimum. The value scale is one over the maximum of the chosen field, so a value at
  // that maximum becomes 1.
  EXPECT_FLOAT_EQ(in->scatterMask.centre, 0.5f);
  EXPECT_FLOAT_EQ(in->scatterMask.valueScale, 1.0f / 230.0f);  // the temperature's maximum
  EXPECT_FLOAT_EQ(in->fireMask.centre, 0.3f);
  EXPECT_FLOAT_EQ(in->fireMask.width, 0.4f);
  EXPECT_FLOAT_EQ(in->fireMask.valueScale, 1.0f / 0.6f);  // the flame's maximum
  EXPECT_FLOAT_EQ(in->densityControl.rangeMin, 0.15f);
  EXPECT_FLOAT_EQ(in->densityControl.rangeMax, 0.65f);
  EXPECT_FLOAT_EQ(in->densityControl.valueScale, 1.0f / 22.0f);  // the density's maximum
  EXPECT_FLOAT_EQ(in->smokeValues.absorption, 2.0f);
  // The record's 2.6 steps are rounded to the nearest whole number; cutting off the fraction would
  // give 2.
  EXPECT_EQ(in->scatterBlurSteps, 3);
  EXPECT_EQ(in->windowX, 16) << "the layer is wider than the output";
  EXPECT_EQ(in->windowY, 0);
  EXPECT_EQ(in->width, 64);
  // This test does not set the shadow step size, so 1.5 is what a newly made record leads to. The
  // same holds for the filter, the tone map switch and the hue checked below.
  EXPECT_EQ(in->shadowStepScale, 1.5f);
  // With the smoke shadow off, the softness must be 0 too, although the record still holds 0.5.
  EXPECT_EQ(in->cardShadowSmoke, 0.0f);
  EXPECT_EQ(in->cardShadowSoftness, 0.0f);
  EXPECT_EQ(in->inputPixels, nullptr);
  EXPECT_EQ(in->transparentBackground, 1);
  EXPECT_EQ(in->composite, 0);
  EXPECT_EQ(in->velFrames, nullptr);
  EXPECT_EQ(in->velFrameCount, 0);
  EXPECT_EQ(in->cubicFilter, 1);
  EXPECT_EQ(in->fireToneMapOff, 1);
  EXPECT_FLOAT_EQ(in->fireHue[0], 3.45f);

  r->shadowTheSmoke = 1;
  // The same frame input is filled again, so the fill has to overwrite the earlier zeros. The
  // softness becomes 0.5 * 0.5 / 4 = 0.0625.
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->cardShadowSmoke, 1.0f);
  EXPECT_FLOAT_EQ(in->cardShadowSoftness, 0.0625f);
}

// Direct output: a float output, no data pass, no colour conversion, and an
// input at least the output's size.
TEST(RenderInput, DirectOutputConditions) {
  auto r = std::make_unique<FrameRecord>();
  initColourSettings(r->colourSettings);
  // Four floats a pixel make 16 bytes, which gives the row length of 64 * 16 used below. The frame
  // input points straight into this buffer, so the buffer must live as long as the pointer is
  // read.
  std::vector<float> pixels(64 * 36 * 4);
  PF_EffectWorld input{};
  input.data = pixels.data();
  input.width = 64;
  input.height = 36;
  input.rowbytes = 64 * 16;
  RenderHostFrame host;
  host.outputWidth = 64;
  host.outputHeight = 36;
  host.outputFloat = true;
  host.input = &input;
  auto in = std::make_unique<RenderFrameInput>();
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 1);
  EXPECT_EQ(in->inputPixels, pixels.data()) << "the record composites over its input";
  EXPECT_EQ(in->inputRowBytes, 64 * 16);
  // From here one condition at a time is broken and then restored before the next, so each zero
  // can be put down to a single cause. Skipping a restore would let the following check pass for
  // the wrong reason.
  r->outputPass = 5;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
  EXPECT_EQ(in->inputPixels, nullptr);
  r->outputPass = 0;
  host.outputFloat = false;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
  host.outputFloat = true;
  // An input of 32 is narrower than the output of 64 and could not cover each output row.
  input.width = 32;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
  input.width = 64;
  // The conversion is switched on together with a transfer mode of 1, so this case does not tell
  // which of the two alone would stop the direct output.
  r->colourSettings.on = 1;
  r->colourSettings.transferMode = 1;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
}

// Every look value of the record reaches its own field of the frame input:
// each source holds a value no other holds, so a field read from its
// neighbour, a dropped percent or voxel-scale factor or a flipped sign
// shows. The solver at R = 384 makes the voxel-scale factor k = 0.75.
struct FloatCopy {
  const char* field;
  // The source gives a writable reference, since the test first stores its marker value through
  // it. The target merely reads the filled input, and the expected result is the stored value
  // times the factor.
  float& (*source)(FrameRecord&);
  float (*target)(const RenderFrameInput&);
  float factor;
};
struct IntCopy {
  const char* field;
  int32_t& (*source)(FrameRecord&);
  int32_t (*target)(const RenderFrameInput&);
};
// A ramp arrives as two separate fields, the switch and the data. The data accessor returns a
// reference so that the bytes compared are those of the frame input itself.
struct RampCopy {
  const char* field;
  RampSlot& (*source)(FrameRecord&);
  int32_t (*on)(const RenderFrameInput&);
  const NMB_RampGpu& (*ramp)(const RenderFrameInput&);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// the struct. The destination is also turned into text, so a failing row names the field it was
// checking.
#define FLOAT_COPY(src, dst, factor)                                                                  \
  FloatCopy {                                                                                         \
    #dst, [](FrameRecord& r) -> float& { return r.src; }, [](const RenderFrameInput& in) { return in.dst; }, \
        factor                                                                                        \
  }
#define INT_COPY(src, dst)                                                                            \
  IntCopy {                                                                                           \
    #dst, [](FrameRecord& r) -> int32_t& { return r.src; }, [](const RenderFrameInput& in) { return in.dst; } \
  }
#define RAMP_COPY(src, on, dst)                                                                       \
  RampCopy {                                                                                          \
    #dst, [](FrameRecord& r) -> RampSlot& { return r.src; }, [](const RenderFrameInput& in) { return in.on; }, \
        [](const RenderFrameInput& in) -> const NMB_RampGpu& { return in.dst; }                     \
  }

constexpr float kK = 0.75f;  // 384 / 512

// A source may appear in one row only: a second row would overwrite its marker and the first would
// then fail. Density and the scatter and fire intensities are divided by k, while the breakup
// scale and the occlusion radius are multiplied by it. For example, smokeDensity is row 23 with
// the marker 3.125, and 3.125 * 0.4 / 0.75 gives about 1.667.
const FloatCopy kFloatCopies[] = {
    FLOAT_COPY(scatterMaskCentre, scatterMask.centre, 0.01f),
    FLOAT_COPY(scatterMaskWidth, scatterMask.width, 0.01f),
    FLOAT_COPY(scatterMaskFalloff, scatterMask.falloff, 1.0f),
    FLOAT_COPY(fireMaskCentre, fireMask.centre, 0.01f),
    FLOAT_COPY(fireMaskWidth, fireMask.width, 0.01f),
    FLOAT_COPY(fireMaskFalloff, fireMask.falloff, 1.0f),
    FLOAT_COPY(hotCoreScale, scatterTone[0], 1.0f),
    FLOAT_COPY(tintWithSmoke, scatterTone[1], 1.0f),
    FLOAT_COPY(scatterGamma, scatterTone[2], 1.0f),
    FLOAT_COPY(scatterGain, scatterTone[3], 1.0f),
    FLOAT_COPY(scatterPhysicality, scatterColourSet[0], 1.0f),
    FLOAT_COPY(scatterKelvinMin, scatterColourSet[1], 1.0f),
    FLOAT_COPY(scatterKelvinMax, scatterColourSet[2], 1.0f),
    FLOAT_COPY(scatterBlackbodyTint[0], scatterColourSet[3], 1.0f),
    FLOAT_COPY(scatterBlackbodyTint[1], scatterColourSet[4], 1.0f),
    FLOAT_COPY(scatterBlackbodyTint[2], scatterColourSet[5], 1.0f),
    FLOAT_COPY(densityControlRangeMin, densityControl.rangeMin, 0.01f),
    FLOAT_COPY(densityControlRangeMax, densityControl.rangeMax, 0.01f),
    FLOAT_COPY(densityControlScaleMin, densityControl.scaleMin, 1.0f),
    FLOAT_COPY(densityControlScaleMax, densityControl.scaleMax, 1.0f),
    FLOAT_COPY(smoothSmoke, smoothDensityRadius, 1.0f),
    FLOAT_COPY(smoothTemperature, smoothTemperatureRadius, 1.0f),
    FLOAT_COPY(smoothFire, smoothFireRadius, 1.0f),
    FLOAT_COPY(smokeDensity, smokeDensity, 0.4f / kK),
    FLOAT_COPY(smokeColour[0], smokeColour[0], 1.0f),
    FLOAT_COPY(smokeColour[1], smokeColour[1], 1.0f),
    FLOAT_COPY(smokeColour[2], smokeColour[2], 1.0f),
    FLOAT_COPY(scatterIntensity, scatterScale, 0.25f / kK),
    FLOAT_COPY(scatterRadius, scatterRadius, 1.0f),
    FLOAT_COPY(fireScatterCrunch, fireScatterCrunch, 1.0f),
    FLOAT_COPY(stepFalloff, scatterFalloff, 1.0f),
    FLOAT_COPY(smokeFireInteraction, smokeFireInteraction, 1.0f),
    FLOAT_COPY(densityGamma, densityGamma, 1.0f),
    FLOAT_COPY(smokeFixedB, fireSkipGate, 1.0f),
    FLOAT_COPY(firePhysicality, fireValues[kFirePhysicality], 1.0f),
    FLOAT_COPY(blackbodyTint[0], fireValues[kFireColourR], 1.0f),
    FLOAT_COPY(blackbodyTint[1], fireValues[kFireColourG], 1.0f),
    FLOAT_COPY(blackbodyTint[2], fireValues[kFireColourB], 1.0f),
    FLOAT_COPY(fireKelvinMin, fireValues[kFireKelvinLow], 1.0f),
    FLOAT_COPY(fireKelvinMax, fireValues[kFireKelvinHigh], 1.0f),
    FLOAT_COPY(fireIntensity, fireIntensity, 0.12f / kK),
    FLOAT_COPY(fireFalloff, fireFalloff, 1.0f),
    FLOAT_COPY(densityWeight, fireDensityCoupling, 1.0f),
    FLOAT_COPY(densityReference, fireDensityScale, 1.0f),
    FLOAT_COPY(reaction, fuelGateAmount, 1.0f),
    FLOAT_COPY(ignitionTemp, fuelGateCentre, 1.0f),
    FLOAT_COPY(fireSolidity, fireOpacity, 1.0f),
    FLOAT_COPY(exposure, fireExposure, 1.0f),
    FLOAT_COPY(softClip, fireSoftClip, 1.0f),
    FLOAT_COPY(shadowDensity, smokeValues.shadowDensity, 1.0f),
    FLOAT_COPY(absorption, smokeValues.absorption, 4.0f),
    FLOAT_COPY(absorptionColour[0], smokeValues.absorptionColour[0], 1.0f),
    FLOAT_COPY(absorptionColour[1], smokeValues.absorptionColour[1], 1.0f),
    FLOAT_COPY(absorptionColour[2], smokeValues.absorptionColour[2], 1.0f),
    FLOAT_COPY(reveal, breakupReveal, 1.0f),
    FLOAT_COPY(smokeBreakup, smokeBreakup, 1.0f),
    FLOAT_COPY(breakupScale, breakupScale, kK),
    FLOAT_COPY(morphPhase, breakupPhase, 1.0f),
    FLOAT_COPY(fireBreakup, fireBreakup, 1.0f),
    FLOAT_COPY(ownLightDirection[0], lightDir[0], 1.0f),
    FLOAT_COPY(ownLightDirection[1], lightDir[1], 1.0f),
    FLOAT_COPY(ownLightDirection[2], lightDir[2], 1.0f),
    FLOAT_COPY(ownLightColour[0], lightColour[0], 1.0f),
    FLOAT_COPY(ownLightColour[1], lightColour[1], 1.0f),
    FLOAT_COPY(ownLightColour[2], lightColour[2], 1.0f),
    FLOAT_COPY(ambientColour[0], ambientColour[0], 1.0f),
    FLOAT_COPY(ambientColour[1], ambientColour[1], 1.0f),
    FLOAT_COPY(ambientColour[2], ambientColour[2], 1.0f),
    FLOAT_COPY(shadowStepSize, shadowStepScale, 1.0f),
    FLOAT_COPY(scatterAnisotropy, scatterAnisotropy, 1.0f),
    FLOAT_COPY(backScatter, backScatter, 1.0f),
    FLOAT_COPY(scatterFill, scatterFill, 1.0f),
    FLOAT_COPY(scatterSpread, scatterSpread, 1.0f),
    FLOAT_COPY(lightPenetration, lightPenetration, 1.0f),
    FLOAT_COPY(internalGlow, internalGlow, 1.0f),
    FLOAT_COPY(aoIntensity, aoIntensity, 1.0f),
    FLOAT_COPY(aoRadius, aoRadius, kK),
    FLOAT_COPY(renderSharpness, renderSharpness, 1.0f),
    FLOAT_COPY(depthNear, depthNear, 1.0f),
    FLOAT_COPY(depthFar, depthFar, 1.0f),
    FLOAT_COPY(fireContrast, fireContrast, 1.0f),
};

// These are compared exactly and without a factor. Switches are among them, and they too must pass
// through unchanged: renderFire is row 9, is set to 12 and has to arrive as 12, not as 1.
const IntCopy kIntCopies[] = {
    INT_COPY(outputPass, outputPass),
    INT_COPY(scatterMaskOn, scatterMask.enable),
    INT_COPY(fireMaskOn, fireMask.enable),
    INT_COPY(scatterFixedA, scatterOwnColour),
    INT_COPY(densityControlOn, densityControl.enable),
    INT_COPY(renderScatter, scatterOn),
    INT_COPY(scatterSource, scatterSource),
    INT_COPY(smokeFixedA, flatLighting),
    INT_COPY(renderSmoke, renderSmoke),
    INT_COPY(renderFire, renderFire),
    INT_COPY(smokeColourSource, smokeValues.colourSource),
    INT_COPY(breakupDetail, breakupOctaves),
    INT_COPY(breakupPattern, breakupPattern),
    INT_COPY(smokeFixedC, smokeReserved),
    INT_COPY(pixelSamples, pixelSamples),
    INT_COPY(scatterSamples, scatterSamples),
    INT_COPY(renderQuality, quality),
    INT_COPY(pathTrace, pathTrace),
    INT_COPY(aoDirections, aoSamples),
};

const RampCopy kRampCopies[] = {
    RAMP_COPY(fireMaskRamp, fireMaskRampOn, fireMaskRamp),
    RAMP_COPY(scatterColourRamp, scatterRampOn, scatterRamp),
    RAMP_COPY(densityRamp, densityRampOn, densityRamp),
    RAMP_COPY(fireColourRamp, fireRampOn, fireRamp),
    RAMP_COPY(smokeColourRamp, smokeRampOn, smokeRamp),
    RAMP_COPY(sourceRangeRamp, colourRangeRampOn, colourRangeRamp),
    RAMP_COPY(intensityRamp, fireIntensityRampOn, fireIntensityRamp),
    RAMP_COPY(shadowTintRamp, shadowRampOn, shadowRamp),
    RAMP_COPY(scatterMaskRamp, scatterMaskRampOn, scatterMaskRamp),
};

// A failed ASSERT returns from the test at once, so the solver is released by a destructor instead
// of a call at the end.
struct SolverGuard {
  SimSolver* sim = nullptr;
  ~SolverGuard() { destroySimSolver(sim); }
};

TEST(RenderInput, EveryRecordValueReachesItsOwnField) {
  // Declared first and so destroyed last: the frame input made further down holds pointers into
  // the solver and is gone before the solver is.
  SolverGuard solver;
  ASSERT_TRUE(createSimSolver(&solver.sim, 384, 64, false, false));
  auto r = std::make_unique<FrameRecord>();
  // The defaults have to come before the markers, since a reset afterwards would wipe them out.
  resetFrameRecordDefaults(*r);
  r->fireSource = 1;  // the temperature: fire renders without a flame channel
  // Markers run 0.25, 0.375, 0.5 and so on. Steps of an eighth are exact in a float, so no two
  // rows share a value and any rounding comes from the factor alone.
  for (size_t i = 0; i < std::size(kFloatCopies); ++i) kFloatCopies[i].source(*r) = 0.25f + 0.125f * float(i);
  // Starting at 3 keeps the markers away from 0 and 1, the values a default or a switch reduced to
  // yes or no would have.
  for (size_t i = 0; i < std::size(kIntCopies); ++i) kIntCopies[i].source(*r) = 3 + int32_t(i);
  for (size_t i = 0; i < std::size(kRampCopies); ++i) {
    RampSlot& slot = kRampCopies[i].source(*r);
    // The switch alternates between 0 and 1, so one taken from the neighbouring row shows. The
    // count and one red value differ in each row and identify the ramp data, which must be copied
    // even where the switch is 0.
    slot.valid = int32_t(i % 2);
    slot.ramp.count = 2 + int32_t(i);
    slot.ramp.red[1] = 0.05f * float(i + 1);
  }
  for (int c = 0; c < kRenderCards; ++c) {
    // Extrusions count up from 1 (1, 2, 3, then 11, 12, 13) and shapes count down from -1, so a
    // mix-up of card, axis or array changes the number or its sign.
    for (int a = 0; a < 3; ++a) r->occluderExtrusion[c][a] = float(10 * c + a + 1);
    for (int a = 0; a < 2; ++a) r->occluderShape[c][a] = float(-10 * c - a - 1);
  }
  r->occluder.on = 1;
  r->occluder.centre[0] = 5.0f;
  // The first card has its centre at 5 and the others at 6, 7 and so on, so a shift by one between
  // the first card and the array would be seen.
  for (int c = 0; c < kOccluderCount - 1; ++c) {
    r->otherOccluders[c].on = 1;
    r->otherOccluders[c].centre[0] = 6.0f + float(c);
  }
  r->lights.count = 2;
  r->lights.posX[1] = 7.0f;
  r->camera.valid = 1;
  r->camera.position[2] = -300.0f;
  // At a resolution of 384 this width makes 640 / 384, about 1.667, composition pixels a voxel,
  // which is checked near the end.
  r->camera.compWidth = 640.0f;
  r->camera.compHeight = 360.0f;
  r->occludeFromLayer = 1;
  r->shadowTheSmoke = 1;
  r->shadowSoftness = 0.6f;
  // Fields read from different references: the temperature, the density
  // and the flame.
  r->scatterMaskField = 2;
  // The fire mask and the density control use other fields here than in the test from the record,
  // so a reference tied to the consumer instead of the chosen field would fail in one of the two.
  r->fireMaskField = 0;
  r->densityControlField = 1;
  r->referenceDensityMax = 20.0f;
  r->referenceTemperatureMax = 400.0f;
  r->referenceFlameMax = 0.8f;

  RenderHostFrame host;
  host.outputWidth = 48;
  host.outputHeight = 30;
  host.layerWidth = 48.0f;
  host.layerHeight = 30.0f;
  auto in = std::make_unique<RenderFrameInput>();
  fillRenderFrameInput(*in, *r, solver.sim, host);

  for (size_t i = 0; i < std::size(kFloatCopies); ++i) {
    const float want = (0.25f + 0.125f * float(i)) * kFloatCopies[i].factor;
    // The tolerance is relative because the markers grow with the row and the fill may multiply
    // its factors in another order. No expected value is 0, where this tolerance would shrink to
    // nothing.
    EXPECT_NEAR(kFloatCopies[i].target(*in), want, std::fabs(want) * 1e-6f) << kFloatCopies[i].field;
  }
  for (size_t i = 0; i < std::size(kIntCopies); ++i)
    EXPECT_EQ(kIntCopies[i].target(*in), 3 + int32_t(i)) << kIntCopies[i].field;
  for (size_t i = 0; i < std::size(kRampCopies); ++i) {
    const RampSlot& slot = kRampCopies[i].source(*r);
    EXPECT_EQ(kRampCopies[i].on(*in), slot.valid) << kRampCopies[i].field;
    // Comparing the raw bytes covers the whole ramp, including entries this test never set, so
    // copying the count and the colours singly but missing a member would show.
    EXPECT_EQ(std::memcmp(&kRampCopies[i].ramp(*in), &slot.ramp, sizeof slot.ramp), 0) << kRampCopies[i].field;
  }
  for (int c = 0; c < kRenderCards; ++c) {
    for (int a = 0; a < 3; ++a) EXPECT_EQ(in->cardBoxDepth[c][a], float(10 * c + a + 1)) << c << " " << a;
    for (int a = 0; a < 2; ++a) EXPECT_EQ(in->cardMeshShape[c][a], float(-10 * c - a - 1)) << c << " " << a;
  }
  EXPECT_EQ(std::memcmp(&in->firstCard, &r->occluder, sizeof in->firstCard), 0);
  for (int c = 0; c < kOccluderCount - 1; ++c)
    EXPECT_EQ(std::memcmp(&in->otherCards[c], &r->otherOccluders[c], sizeof in->otherCards[c]), 0) << c;
  EXPECT_EQ(std::memcmp(&in->lights, &r->lights, sizeof in->lights), 0);
  EXPECT_EQ(std::memcmp(&in->camera, &r->camera, sizeof in->camera), 0);
  EXPECT_FLOAT_EQ(in->cardShadowSmoke, 1.0f);
  EXPECT_FLOAT_EQ(in->cardShadowSoftness, 0.09f);  // the softness squared, a quarter
  EXPECT_FLOAT_EQ(in->scatterMask.valueScale, 1.0f / 400.0f);
  EXPECT_FLOAT_EQ(in->fireMask.valueScale, 1.0f / 20.0f);
  EXPECT_FLOAT_EQ(in->densityControl.valueScale, 1.0f / 0.8f);

  // What the solver gives: its channels, tile tables and sizes.
  SimSolver* s = solver.sim;
  // These are comparisons of addresses: the frame input borrows the solver's channels and tables
  // and copies none of them, so it must not be used once the solver is destroyed.
  EXPECT_EQ(in->density, getSimDensity(s));
  EXPECT_EQ(in->temperature, getSimTemperature(s));
  EXPECT_EQ(in->fuel, getSimFuel(s));
  EXPECT_EQ(in->hashKeys, getSimHashKeys(s));
  EXPECT_EQ(in->hashSlots, getSimHashSlots(s));
  EXPECT_EQ(in->hashMask, getSimHashMask(s));
  EXPECT_EQ(in->activeList, getSimActiveList(s));
  EXPECT_EQ(in->slotKeys, getSimSlotKeys(s));
  EXPECT_EQ(in->tileCapacity, getSimTileCapacity(s));
  // The quality marker in the record is 19, and the march length is then the plain resolution, not
  // the 576 that final quality would give. The 72 shadow steps are three sixteenths of 384, the
  // same as the shadow bake size.
  EXPECT_EQ(in->marchLength, 384);
  EXPECT_EQ(in->shadowSteps, 72);
  EXPECT_FLOAT_EQ(in->voxelScaleFactor, kK);
  EXPECT_FLOAT_EQ(in->sizeScale, kK);
  EXPECT_FLOAT_EQ(in->compPixelsPerVoxel, 640.0f / 384.0f);
  EXPECT_EQ(in->width, 48);
  EXPECT_EQ(in->height, 30);
  EXPECT_FLOAT_EQ(in->frameWidth, 48.0f);
  EXPECT_FLOAT_EQ(in->frameHeight, 30.0f);
}

// The output is a window into the layer along each axis on its own: only
// where the layer is more than 2 pixels longer than the output on that axis
// does the request's corner on that axis place it (2 longer is the whole
// layer still). Output 64 x 36, request corner (16, 4).
TEST(RenderInput, EachAxisOfTheOutputWindowFollowsItsOwnLayerSide) {
  // The cases at 66 and 38 sit exactly on the limit of 2 and must give 0, and 67 and 39 are the
  // first to give an offset. In the turned layer of 36 x 64 the width is shorter than the output
  // and gives 0, while the height alone places the window.
  const struct {
    float layerWidth, layerHeight;
    int32_t windowX, windowY;
  } cases[] = {{64, 36, 0, 0},   {66, 38, 0, 0},  {67, 36, 16, 0}, {64, 39, 0, 4},
               {67, 39, 16, 4}, {128, 38, 16, 0}, {66, 90, 0, 4}, {36, 64, 0, 4}};
  auto r = std::make_unique<FrameRecord>();
  auto in = std::make_unique<RenderFrameInput>();
  for (const auto& c : cases) {
    // The host is new for each case but the frame input is reused, so an offset left over from the
    // case before would show where 0 is expected.
    RenderHostFrame host;
    host.outputWidth = 64;
    host.outputHeight = 36;
    host.layerWidth = c.layerWidth;
    host.layerHeight = c.layerHeight;
    host.requestLeft = 16;
    host.requestTop = 4;
    fillRenderFrameInput(*in, *r, nullptr, host);
    SCOPED_TRACE(std::to_string(c.layerWidth) + " x " + std::to_string(c.layerHeight));
    EXPECT_EQ(in->windowX, c.windowX);
    EXPECT_EQ(in->windowY, c.windowY);
    EXPECT_EQ(in->width, 64);
    EXPECT_EQ(in->height, 36);
    // The frame size follows the layer while the width and height stay those of the output, even
    // where the layer is the smaller of the two.
    EXPECT_EQ(in->frameWidth, c.layerWidth);
    EXPECT_EQ(in->frameHeight, c.layerHeight);
  }
}

// The automatic hue of the fire: full below a physicality of 0, a smooth
// step down to none at 0.5.
TEST(RenderInput, FireHueFadesWithPhysicality) {
  // With t = physicality / 0.5 held to 0..1, the hue is 1 - t * t * (3 - 2 * t). At 0.2, t is 0.4
  // and the step 0.16 * 2.2 = 0.352, which leaves 0.648. A straight fade would give 0.6 there, so
  // the middle cases tell the two apart.
  const struct {
    float physicality, hue;
  } cases[] = {{-0.5f, 1.0f}, {0.0f, 1.0f}, {0.2f, 0.648f}, {0.4f, 0.104f}, {0.5f, 0.0f}, {0.9f, 0.0f}};
  auto r = std::make_unique<FrameRecord>();
  auto in = std::make_unique<RenderFrameInput>();
  for (const auto& c : cases) {
    r->firePhysicality = c.physicality;
    // A default host and no solver are enough here, because the hue amount follows from the
    // record's physicality. It is the fourth element of the hue; the first was checked in the test
    // from the record.
    fillRenderFrameInput(*in, *r, nullptr, RenderHostFrame{});
    EXPECT_NEAR(in->fireHue[3], c.hue, 1e-5f) << c.physicality;
  }
}

}  // namespace
