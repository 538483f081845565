// The renderer's frame input as the simulation effect fills it: resolutions
// by quality, the shadow bake size, the reference ranges with their
// fallbacks, the percent mappings, the fire gate and the output fields.
#include "sim_effect/record/frame_record.h"
#include "sim_effect/entry/render_input_fill.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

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

TEST(RenderInput, ShadowBakeSize) {
  const int32_t res[] = {128, 256, 384, 512, 640, 1024, 2048};
  const int32_t bake[] = {48, 48, 72, 96, 120, 192, 192};
  for (size_t i = 0; i < std::size(res); ++i) EXPECT_EQ(shadowBakeSizeFor(res[i]), bake[i]) << res[i];
}

TEST(RenderInput, SparseVolume) {
  const int32_t box[6] = {0, 0, 0, 63, 63, 31};  // 2 x 2 x 1 tiles of 32
  EXPECT_EQ(sparseVolumeFor(box, 2, 32), 1);
  EXPECT_EQ(sparseVolumeFor(box, 3, 32), 0);
  EXPECT_EQ(sparseVolumeFor(box, 0, 32), 0);
  EXPECT_EQ(sparseVolumeFor(box, 2, 0), 0);
}

TEST(RenderInput, ReferenceRangesAndFallbacks) {
  auto r = std::make_unique<FrameRecord>();
  ReferenceRanges rr = referenceRanges(*r, false);
  EXPECT_EQ(rr.densityMax, 10.0f);
  EXPECT_EQ(rr.densityMin, 0.0f);
  EXPECT_EQ(rr.temperatureMax, 100.0f);
  EXPECT_EQ(rr.flameMax, 1.0f);
  r->referenceDensityMin = 12.0f;  // above the fallback maximum
  r->flameHeat = 40.0f;
  rr = referenceRanges(*r, false);
  EXPECT_EQ(rr.densityMin, 0.0f);
  EXPECT_EQ(rr.temperatureMax, 100.0f) << "flame heat counts only once fire was seen";
  rr = referenceRanges(*r, true);
  EXPECT_EQ(rr.temperatureMax, 40.0f);
  r->referenceDensityMax = 20.0f;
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
  RenderHostFrame host;
  host.outputWidth = 64;
  host.outputHeight = 36;
  host.layerWidth = 128.0f;
  host.layerHeight = 36.0f;
  host.requestLeft = 16;
  host.requestTop = 4;
  auto in = std::make_unique<RenderFrameInput>();
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->flame, nullptr);
  EXPECT_EQ(in->hasFlame, 0);
  EXPECT_EQ(in->renderFire, 0);
  EXPECT_EQ(in->scatterOn, 0);
  EXPECT_EQ(in->renderSmoke, 1);
  EXPECT_FLOAT_EQ(in->smokeValues.opacityMin, 4.0f);  // 10 % of 2..22
  EXPECT_FLOAT_EQ(in->smokeValues.opacityMax, 12.0f);
  EXPECT_FLOAT_EQ(in->smokeValues.colourRangeMin, 2.0f);
  EXPECT_FLOAT_EQ(in->smokeValues.colourRangeMax, 22.0f);
  EXPECT_FLOAT_EQ(in->fireRangeMin, 70.0f);  // 20 % of 30..230
  EXPECT_FLOAT_EQ(in->fireRangeMax, 190.0f);
  EXPECT_FLOAT_EQ(in->fireRefMin, 30.0f);
  EXPECT_FLOAT_EQ(in->fireRefMax, 230.0f);
  EXPECT_FLOAT_EQ(in->flameRangeMin, 0.2f);  // 20 % of 0.1..0.6
  EXPECT_FLOAT_EQ(in->flameRangeMax, 0.5f);
  EXPECT_FLOAT_EQ(in->scatterSourceMin, 50.0f);  // 10 % of 30..230
  EXPECT_FLOAT_EQ(in->scatterSourceMax, 150.0f);
  EXPECT_FLOAT_EQ(in->scatterMask.centre, 0.5f);
  EXPECT_FLOAT_EQ(in->scatterMask.valueScale, 1.0f / 230.0f);  // the temperature's maximum
  EXPECT_FLOAT_EQ(in->fireMask.centre, 0.3f);
  EXPECT_FLOAT_EQ(in->fireMask.width, 0.4f);
  EXPECT_FLOAT_EQ(in->fireMask.valueScale, 1.0f / 0.6f);  // the flame's maximum
  EXPECT_FLOAT_EQ(in->densityControl.rangeMin, 0.15f);
  EXPECT_FLOAT_EQ(in->densityControl.rangeMax, 0.65f);
  EXPECT_FLOAT_EQ(in->densityControl.valueScale, 1.0f / 22.0f);  // the density's maximum
  EXPECT_FLOAT_EQ(in->smokeValues.absorption, 2.0f);
  EXPECT_EQ(in->scatterBlurSteps, 3);
  EXPECT_EQ(in->windowX, 16) << "the layer is wider than the output";
  EXPECT_EQ(in->windowY, 0);
  EXPECT_EQ(in->width, 64);
  EXPECT_EQ(in->shadowStepScale, 1.5f);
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
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->cardShadowSmoke, 1.0f);
  EXPECT_FLOAT_EQ(in->cardShadowSoftness, 0.0625f);
}

// Direct output: a float output, no data pass, no colour conversion, and an
// input at least the output's size.
TEST(RenderInput, DirectOutputConditions) {
  auto r = std::make_unique<FrameRecord>();
  initColourSettings(r->colourSettings);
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
  r->outputPass = 5;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
  EXPECT_EQ(in->inputPixels, nullptr);
  r->outputPass = 0;
  host.outputFloat = false;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
  host.outputFloat = true;
  input.width = 32;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
  input.width = 64;
  r->colourSettings.on = 1;
  r->colourSettings.transferMode = 1;
  fillRenderFrameInput(*in, *r, nullptr, host);
  EXPECT_EQ(in->composite, 0);
}

}  // namespace
