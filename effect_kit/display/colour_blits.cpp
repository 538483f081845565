/*
 * Writes a rendered float image into a host world of 8, 16 or 32 bits per channel. Pixels are
 * alpha, red, green, blue; the render is premultiplied, the worlds are treated as straight. Each
 * pixel is laid over the input, unless there is none or a transparent background is asked for,
 * then divided by its alpha and stored. With colour conversion, the input is brought to the
 * render's linear space before blending and the result is encoded afterwards: by lookup tables for
 * integer worlds, by the transfer functions for float ones.
 */
#include "effect_kit/display/colour_blits.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// False also for linear transfer with equal primaries, where conversion would change nothing. True
// implies that s is not null, which the blits rely on when they read colour.
bool colourConversionActive(const ColourSettings* s) {
  return s && s->on && (s->transferMode != kTransferLinear || !s->samePrimaries);
}

float encodeTransfer(const ColourSettings& s, float v) {
  switch (s.transferMode) {
    case kTransferSrgb: {
      const float a = std::fabs(v);
      // The curve works on the magnitude and the sign is put back, since pow of a negative base
      // would give NaN: 0.5 encodes to about 0.735 and -0.5 to about -0.735.
      return std::copysign(a <= 0.0031308f ? 12.92f * a : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f, v);
    }
    case kTransferGamma:
      return std::copysign(std::pow(std::fabs(v), 1.0f / s.transferGamma), v);
    case kTransferAcesCct:
      // The straight segment also takes zero and negative values, for which log2 has no finite
      // result.
      if (v <= 0.0078125f) return 10.5402374f * v + 0.072905533f;
      return (std::log2(v) + 9.72f) / 17.52f;
    case kTransferAcesCc:
      // The floor equals (-16 + 9.72) / 17.52, the value the next branch approaches as v falls to
      // 0, so the curve has no jump there.
      if (v <= 0.0f) return -0.358447492f;
      if (v < std::exp2(-15.0f)) return (std::log2(std::exp2(-16.0f) + v * 0.5f) + 9.72f) / 17.52f;
      return (std::log2(v) + 9.72f) / 17.52f;
    default: return v;
  }
}

namespace {

void applyMatrix(const float m[9], float& r, float& g, float& b) {
  // The inputs are copied first because the results overwrite them.
  const float x = r, y = g, z = b;
  r = m[0] * x + m[1] * y + m[2] * z;
  g = m[3] * x + m[4] * y + m[5] * z;
  b = m[6] * x + m[7] * y + m[8] * z;
}

// Region of a blit: the output clipped to the input world when there is one.
void blitRegion(const PF_EffectWorld* input, const PF_EffectWorld* output, int32_t& w, int32_t& h) {
  w = output->width;
  h = output->height;
  if (input && input->data) {
    w = std::min<int32_t>(w, input->width);
    h = std::min<int32_t>(h, input->height);
  }
}

int32_t intCode(float v, float white) {
  // Rounds to the nearest code: 0.5 with white 255 gives 128. Clamping comes before the cast, so
  // huge values cannot overflow the integer, and a NaN becomes 0 through the order of the
  // arguments to max.
  return int32_t(std::min(white, std::max(0.0f, v * white + 0.5f)));
}

// Code of a linear value through the tables: 0 at or below decode[0], else
// the count of thresholds at or below it.
int32_t tableCode(const IntTables& t, float v) {
  // Written as a negation so that a NaN gives 0 too.
  if (!(v > t.decode[0])) return 0;
  return int32_t(std::upper_bound(t.thresholds.begin(), t.thresholds.end(), v) - t.thresholds.begin());
}

template <typename T>
void blitInteger(const float* image, int32_t width, int32_t height, const PF_EffectWorld* input,
                 PF_EffectWorld* output, float white, bool transparentBackground, const ColourSettings* colour,
                 const IntTables* tables) {
  if (!image || !output || !output->data) return;
  int32_t rw = 0, rh = 0;
  blitRegion(input, output, rw, rh);
  rw = std::min(rw, width);
  rh = std::min(rh, height);
  const bool convert = colourConversionActive(colour);
  // The tables serve only if built for this white and of full size, which keeps every index below
  // within bounds. Otherwise the pixels are blended and stored without conversion.
  const bool useTables = tables && convert && tables->scale == int32_t(white) &&
                         tables->decode.size() == size_t(tables->scale) + 1 &&
                         tables->thresholds.size() == size_t(tables->scale);
  const bool matrix = useTables && !colour->samePrimaries;
  const bool haveInput = input && input->data;
  const float inv = 1.0f / white;
  for (int32_t y = 0; y < rh; ++y) {
    // Image rows are packed at the full image width, even when fewer columns are written; world
    // rows step by their own rowbytes.
    const float* src = image + size_t(y) * size_t(width) * 4;
    const T* in = haveInput ? reinterpret_cast<const T*>(static_cast<const char*>(input->data) + size_t(y) * input->rowbytes)
                            : nullptr;
    T* out = reinterpret_cast<T*>(static_cast<char*>(output->data) + size_t(y) * output->rowbytes);
    for (int32_t x = 0; x < rw; ++x) {
      float a = src[4 * x], r = src[4 * x + 1], g = src[4 * x + 2], b = src[4 * x + 3];
      if (in && !transparentBackground) {
        const T* p = in + 4 * x;
        const float A = float(p[0]) * inv;
        float R, G, B;
        if (useTables) {
          const size_t n = size_t(tables->scale);
          // A 16-bit sample can exceed a white of 32768, so the index is held to the last entry.
          R = tables->decode[std::min<size_t>(p[1], n)];
          G = tables->decode[std::min<size_t>(p[2], n)];
          B = tables->decode[std::min<size_t>(p[3], n)];
          if (matrix) applyMatrix(colour->toRender, R, G, B);
        } else {
          R = float(p[1]) * inv;
          G = float(p[2]) * inv;
          B = float(p[3]) * inv;
        }
        // The input shows through what the render leaves uncovered. With a = 0.25, r = 0.1 over an
        // opaque input of 0.4, k is 0.75 and r becomes 0.1 + 0.3 = 0.4.
        const float k = (1.0f - a) * A;
        a += k;
        r += k * R;
        g += k * G;
        b += k * B;
      }
      // Light brighter than its coverage raises alpha, as integer codes cannot hold a straight
      // colour above 1. With a = 0.2 and r = 0.6, alpha becomes 0.6 and r divides to 1 instead of
      // 3.
      const float m = std::max(r, std::max(g, b));
      if (m > a) a = std::min(m, 1.0f);
      // Avoids dividing by an alpha at or near zero; such pixels get black.
      if (a > 0.000001f) {
        const float s = 1.0f / a;
        r *= s;
        g *= s;
        b *= s;
      } else {
        r = g = b = 0.0f;
      }
      T* o = out + 4 * x;
      o[0] = T(intCode(a, white));
      if (useTables) {
        // Runs on straight colour, after the division, since the encoding that follows is not
        // linear and would not undo a premultiplied alpha.
        if (matrix) applyMatrix(colour->toWorking, r, g, b);
        o[1] = T(tableCode(*tables, r));
        o[2] = T(tableCode(*tables, g));
        o[3] = T(tableCode(*tables, b));
      } else {
        o[1] = T(intCode(r, white));
        o[2] = T(intCode(g, white));
        o[3] = T(intCode(b, white));
      }
    }
  }
}

}  // namespace

void blitRender8(const float* image, int32_t width, int32_t height, const PF_EffectWorld* input,
                 PF_EffectWorld* output, float white, bool transparentBackground, const ColourSettings* colour,
                 const IntTables* tables) {
  blitInteger<uint8_t>(image, width, height, input, output, white, transparentBackground, colour, tables);
}

void blitRender16(const float* image, int32_t width, int32_t height, const PF_EffectWorld* input,
                  PF_EffectWorld* output, float white, bool transparentBackground, const ColourSettings* colour,
                  const IntTables* tables) {
  blitInteger<uint16_t>(image, width, height, input, output, white, transparentBackground, colour, tables);
}

// Writes just the rows from firstRow up to but not including endRow, clipped to the image and
// worlds, so an image can be done in separate row ranges.
void blitRenderFloat(const float* image, int32_t width, int32_t height, const PF_EffectWorld* input,
                     PF_EffectWorld* output, bool transparentBackground, const ColourSettings* colour,
                     int32_t firstRow, int32_t endRow) {
  if (!image || !output || !output->data) return;
  int32_t rw = 0, rh = 0;
  blitRegion(input, output, rw, rh);
  rw = std::min(rw, width);
  rh = std::min(rh, height);
  const bool convert = colourConversionActive(colour);
  const bool matrix = convert && !colour->samePrimaries;
  const bool haveInput = input && input->data;
  const int32_t end = std::min(endRow, rh);
  for (int32_t y = std::max(firstRow, 0); y < end; ++y) {
    const float* src = image + size_t(y) * size_t(width) * 4;
    const float* in =
        haveInput ? reinterpret_cast<const float*>(static_cast<const char*>(input->data) + size_t(y) * input->rowbytes)
                  : nullptr;
    float* out = reinterpret_cast<float*>(static_cast<char*>(output->data) + size_t(y) * output->rowbytes);
    for (int32_t x = 0; x < rw; ++x) {
      float a = src[4 * x], r = src[4 * x + 1], g = src[4 * x + 2], b = src[4 * x + 3];
      if (in && !transparentBackground) {
        const float* p = in + 4 * x;
        float R = p[1], G = p[2], B = p[3];
        if (convert) {
          R = decodeTransfer(*colour, R);
          G = decodeTransfer(*colour, G);
          B = decodeTransfer(*colour, B);
          if (matrix) applyMatrix(colour->toRender, R, G, B);
        }
        const float k = (1.0f - a) * p[0];
        a += k;
        r += k * R;
        g += k * G;
        b += k * B;
      }
      // Alpha is not raised to the brightest channel as in the integer blit: floats can store
      // straight colours above 1.
      if (a > 0.000001f) {
        const float s = 1.0f / a;
        r *= s;
        g *= s;
        b *= s;
      } else {
        r = g = b = 0.0f;
      }
      if (convert) {
        if (matrix) applyMatrix(colour->toWorking, r, g, b);
        r = encodeTransfer(*colour, r);
        g = encodeTransfer(*colour, g);
        b = encodeTransfer(*colour, b);
      }
      float* o = out + 4 * x;
      o[0] = a;
      o[1] = r;
      o[2] = g;
      o[3] = b;
    }
  }
}

// Fills the world with opaque black. Full alpha is 32768, not 65535, at 16 bits; any depth other
// than 8 or 16 is written as float.
void fillOutputWorld(PF_EffectWorld* world, int32_t depth) {
  if (!world || !world->data) return;
  for (int32_t y = 0; y < world->height; ++y) {
    char* row = static_cast<char*>(world->data) + size_t(y) * world->rowbytes;
    for (int32_t x = 0; x < world->width; ++x) {
      if (depth == 8) {
        uint8_t* p = reinterpret_cast<uint8_t*>(row) + 4 * x;
        p[0] = 255;
        p[1] = p[2] = p[3] = 0;
      } else if (depth == 16) {
        uint16_t* p = reinterpret_cast<uint16_t*>(row) + 4 * x;
        p[0] = 32768;
        p[1] = p[2] = p[3] = 0;
      } else {
        float* p = reinterpret_cast<float*>(row) + 4 * x;
        p[0] = 1.0f;
        p[1] = p[2] = p[3] = 0.0f;
      }
    }
  }
}
