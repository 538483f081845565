/*
 * Resamples a premultiplied float image to the output world row by row and finishes each pixel in
 * one pass. A pixel is sampled by sampleBilinear or sampleBox, laid over the input if wanted, then
 * divided by its alpha and encoded. Mixing happens in the renderer's linear colour, so the input
 * is decoded before it and the result encoded after it. Only the requested output rows are
 * written.
 */
#include "render_effect/frame/composite_float.h"

#include "effect_kit/display/colour_blits.h"
#include "effect_kit/display/colour_convert.h"

#include <algorithm>
#include <cmath>

namespace {

// Row-major 3x3 matrix applied in place; the copies are needed because c is overwritten while
// later rows still read it.
void multiply(const float m[9], float c[3]) {
  const float x = c[0], y = c[1], z = c[2];
  c[0] = m[0] * x + m[1] * y + m[2] * z;
  c[1] = m[3] * x + m[4] * y + m[5] * z;
  c[2] = m[6] * x + m[7] * y + m[8] * z;
}

// Rows are packed, four floats to a pixel with no padding. There is no range check, so callers
// clamp first.
const float* pixelAt(const float* image, int32_t width, int32_t x, int32_t y) {
  return image + (size_t(y) * size_t(width) + size_t(x)) * 4;
}

// Bilinear sample at pixel-centre position (u, v) of the image, taps clamped.
void sampleBilinear(const float* image, int32_t w, int32_t h, float u, float v, float out[4]) {
  const float fu = std::floor(u), fv = std::floor(v);
  // The weights come from the unclamped floor. At u = -0.25 the floor is -1 and tx 0.75, but both
  // taps clamp to column 0, so the edge pixel is returned unchanged.
  const float tx = u - fu, ty = v - fv;
  const int32_t x0 = std::clamp(int32_t(fu), 0, w - 1), x1 = std::clamp(int32_t(fu) + 1, 0, w - 1);
  const int32_t y0 = std::clamp(int32_t(fv), 0, h - 1), y1 = std::clamp(int32_t(fv) + 1, 0, h - 1);
  const float* a = pixelAt(image, w, x0, y0);
  const float* b = pixelAt(image, w, x1, y0);
  const float* c = pixelAt(image, w, x0, y1);
  const float* d = pixelAt(image, w, x1, y1);
  for (int i = 0; i < 4; ++i) {
    const float top = a[i] + (b[i] - a[i]) * tx;
    const float bottom = c[i] + (d[i] - c[i]) * tx;
    out[i] = top + (bottom - top) * ty;
  }
}

// Mean of the image pixels in [x0, x1) x [y0, y1) clamped to the image; 0
// when none falls inside.
void sampleBox(const float* image, int32_t w, int32_t h, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
               float out[4]) {
  x0 = std::clamp(x0, 0, w);
  x1 = std::clamp(x1, 0, w);
  y0 = std::clamp(y0, 0, h);
  y1 = std::clamp(y1, 0, h);
  // Sums are kept in double so that large boxes do not lose precision.
  double sum[4] = {0, 0, 0, 0};
  int64_t n = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      const float* p = pixelAt(image, w, x, y);
      for (int i = 0; i < 4; ++i) sum[i] += p[i];
      ++n;
    }
  for (int i = 0; i < 4; ++i) out[i] = n ? float(sum[i] / double(n)) : 0.0f;
}

}  // namespace

void compositeRenderFloat(const float* image, int32_t imageWidth, int32_t imageHeight, const PF_EffectWorld* input,
                          PF_EffectWorld* output, bool noComposite, const ColourSettings* converter, int32_t firstRow,
                          int32_t rowLimit) {
  if (!image || imageWidth < 1 || imageHeight < 1 || !output || !output->data) return;
  int32_t W = output->width, H = output->height;
  const bool haveInput = input && input->data;
  if (haveInput) {
    W = std::min(W, int32_t(input->width));
    H = std::min(H, int32_t(input->height));
  }
  // The scale uses the full output size, not the reduced W and H, so a smaller input crops the
  // picture instead of shrinking it.
  const float gx = output->width >= 1 ? float(imageWidth) / float(output->width) : 1.0f;
  const float gy = output->height >= 1 ? float(imageHeight) / float(output->height) : 1.0f;
  // One short side is enough to choose bilinear sampling for both directions.
  const bool upsample = imageWidth < output->width || imageHeight < output->height;
  const bool active = colourConversionActive(converter);
  const bool matrix = active && !converter->samePrimaries;

  for (int32_t y = std::max(firstRow, 0); y < rowLimit && y < H; ++y) {
    // rowbytes is a stride in bytes, hence the step through char before the cast to float.
    float* out = reinterpret_cast<float*>(static_cast<char*>(output->data) + size_t(y) * output->rowbytes);
    const float* in = haveInput ? reinterpret_cast<const float*>(static_cast<const char*>(input->data) +
                                                                 size_t(y) * input->rowbytes)
                                : nullptr;
    for (int32_t x = 0; x < W; ++x) {
      float s[4];
      if (upsample) {
        // The half-pixel shifts line up pixel centres: with an image 2 wide and an output 4 wide,
        // x = 0 samples at -0.25 and x = 1 at 0.25.
        sampleBilinear(image, imageWidth, imageHeight, (float(x) + 0.5f) * gx - 0.5f, (float(y) + 0.5f) * gy - 0.5f,
                       s);
      } else {
        const int32_t x0 = int32_t(float(x) * gx), y0 = int32_t(float(y) * gy);
        // With 5 image columns on 4 output columns the boxes are [0,1), [1,2), [2,3) and [3,5), so
        // none is skipped or counted twice. The x0 + 1 minimum keeps a box from being empty when
        // rounding makes both ends equal.
        sampleBox(image, imageWidth, imageHeight, x0, std::max(int32_t(float(x + 1) * gx), x0 + 1), y0,
                  std::max(int32_t(float(y + 1) * gy), y0 + 1), s);
      }
      float a = s[0];
      float c[3] = {s[1], s[2], s[3]};
      if (!noComposite && in) {
        const float* p = in + 4 * size_t(x);
        float ic[3] = {p[1], p[2], p[3]};
        if (active) {
          for (float& v : ic) v = decodeTransfer(*converter, v);
          if (matrix) multiply(converter->toRender, ic);
        }
        // The input colour is not premultiplied, so it is weighted by its own alpha as well: a =
        // 0.25 over an input alpha of 0.8 gives k = 0.6 and a final alpha of 0.85.
        const float k = (1.0f - a) * p[0];
        a += k;
        for (int i = 0; i < 3; ++i) c[i] += k * ic[i];
      }
      float* o = out + 4 * size_t(x);
      if (a > 1e-6f) {
        // The division comes before the matrix and transfer curve, because the curve is not linear
        // and must act on the plain colour, not on one scaled by alpha.
        for (float& v : c) v /= a;
        if (active) {
          if (matrix) multiply(converter->toWorking, c);
          for (float& v : c) v = encodeTransfer(*converter, v);
        }
        o[0] = a;
        o[1] = c[0];
        o[2] = c[1];
        o[3] = c[2];
      } else {
        o[0] = o[1] = o[2] = o[3] = 0.0f;
      }
    }
  }
}

bool hostAbortRequested(const PF_InData* in) {
  return in && in->inter.abort && in->inter.abort(in->effect_ref) != 0;
}

int32_t hostAbortPoll(void* inData) { return hostAbortRequested(static_cast<const PF_InData*>(inData)) ? 1 : 0; }
