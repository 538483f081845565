/*
 * Turns working-space values into linear Rec.709 light, one colour at a time or through tables for
 * integer pixels. convertColour undoes the transfer first and applies toRender second, since the
 * matrix holds only for linear values. getIntTables caches what fillIntTables builds with
 * decodeTransfer, keyed by the settings' hash and the scale, so the hash must be current before
 * the call. A mutex guards that cache.
 */
#include "effect_kit/display/colour_convert.h"

#include <cmath>
#include <mutex>

float srgbToLinear(float v) {
  const float a = std::fabs(v);
  const float d = a <= 0.04045f ? a * 0.07739938f : std::pow((a + 0.055f) * 0.94786733f, 2.4f);
  return std::copysign(d, v);
}

void srgbToLinear3(float rgb[3]) {
  for (int i = 0; i < 3; ++i) rgb[i] = srgbToLinear(rgb[i]);
}

namespace {
// The power is taken of |v| because std::pow gives NaN for a negative base with a fractional
// exponent; the sign is put back afterwards.
float signedPow(float v, float e) { return std::copysign(std::pow(std::fabs(v), e), v); }
}  // namespace

float decodeTransfer(const ColourSettings& s, float v) {
  switch (s.transferMode) {
    case kTransferSrgb: return srgbToLinear(v);
    case kTransferGamma: return signedPow(v, s.transferGamma);
    case kTransferAcesCct:  // Academy S-2016-001
      // The two pieces meet at the limit: 0.15525115 gives 0.0078125 here, and exp2(2.72 - 9.72) =
      // 2^-7 is the same value.
      if (v <= 0.15525115f) return (v - 0.07290553f) * 0.09487452f;
      if (v < 1.4679964f) return std::exp2(17.52f * v - 9.72f);
      return 65504.0f;
    case kTransferAcesCc:  // Academy S-2014-003
      if (v < -0.30136988f) return (std::exp2(17.52f * v - 9.72f) - std::exp2(-16.0f)) * 2.0f;
      if (v < 1.4679964f) return std::exp2(17.52f * v - 9.72f);
      return 65504.0f;
    default: return v;
  }
}

void convertColour(const ColourSettings& s, float rgb[3]) {
  if (!s.on) return;
  if (s.transferMode == kTransferSrgb) {
    srgbToLinear3(rgb);
  } else if (s.transferMode == kTransferGamma) {
    for (int i = 0; i < 3; ++i) rgb[i] = signedPow(rgb[i], s.transferGamma);
  } else if (s.pickedGamma > 0.0f) {
    // Linear and ACES modes arrive here: a picked colour is decoded by pickedGamma, or by the sRGB
    // curve when that is 0, not by the working transfer.
    for (int i = 0; i < 3; ++i) rgb[i] = signedPow(rgb[i], s.pickedGamma);
  } else {
    srgbToLinear3(rgb);
  }
  if (!s.samePrimaries) {
    const float* m = s.toRender;
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    rgb[0] = m[0] * r + m[1] * g + m[2] * b;
    rgb[1] = m[3] * r + m[4] * g + m[5] * b;
    rgb[2] = m[6] * r + m[7] * g + m[8] * b;
  }
}

bool invert3x3(const float m[9], float out[9]) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  // Written as a negated >= so that a NaN determinant is refused too.
  if (!(std::fabs(det) >= 1e-12)) return false;
  const double r = 1.0 / det;
  out[0] = float(c00 * r);
  out[1] = float((c * h - b * i) * r);
  out[2] = float((b * f - c * e) * r);
  out[3] = float(c01 * r);
  out[4] = float((a * i - c * g) * r);
  out[5] = float((c * d - a * f) * r);
  out[6] = float(c02 * r);
  out[7] = float((b * g - a * h) * r);
  out[8] = float((a * e - b * d) * r);
  return true;
}

void multiply3x3(const float a[9], const float b[9], float out[9]) {
  // Built in a local so that out may be the same array as a or b.
  float r[9];
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      r[row * 3 + col] = a[row * 3] * b[col] + a[row * 3 + 1] * b[3 + col] + a[row * 3 + 2] * b[6 + col];
  for (int k = 0; k < 9; ++k) out[k] = r[k];
}

void fillIntTables(const ColourSettings& s, int32_t scale, IntTables& t) {
  t.scale = scale;
  t.colourHash = s.hash;
  const float step = 1.0f / float(scale);
  t.decode.resize(size_t(scale) + 1);
  t.thresholds.resize(size_t(scale));
  for (int32_t i = 0; i <= scale; ++i) t.decode[size_t(i)] = decodeTransfer(s, float(i) * step);
  // Decode of the midpoint between codes k and k + 1: with scale 255, entry 0 is D(0.5 / 255), the
  // border between codes 0 and 1.
  for (int32_t k = 0; k < scale; ++k) t.thresholds[size_t(k)] = decodeTransfer(s, (float(k) + 0.5f) * step);
}

std::shared_ptr<const IntTables> getIntTables(const ColourSettings& s, int32_t scale) {
  static std::mutex mutex;
  static std::shared_ptr<const IntTables> slots[2];
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<const IntTables>& slot = slots[scale < 256 ? 0 : 1];
  if (!slot || slot->colourHash != s.hash || slot->scale != scale) {
    auto fresh = std::make_shared<IntTables>();
    fillIntTables(s, scale, *fresh);
    slot = std::move(fresh);
  }
  return slot;
}
