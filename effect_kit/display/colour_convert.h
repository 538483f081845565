// Applying a ColourSettings record: decoding picked colours into linear
// Rec.709 (convertColour), the sRGB curve, 3 x 3 inversion, and IntTables:
// the decode of every code value of an 8- or 16-bit working-space world, so
// the integer blits and the layer-pixel reader need no transfer per pixel.
#pragma once

#include "effect_kit/display/colour_settings.h"

#include <memory>
#include <vector>

// The sRGB decode, sign-preserving.
float srgbToLinear(float v);
void srgbToLinear3(float rgb[3]);
// Decode of one working-space value by the settings' transfer mode (linear,
// sRGB, power gamma, ACEScct, ACEScc), sign-preserving where it uses |v|.
float decodeTransfer(const ColourSettings& s, float v);
// A picked colour (or a light's colour) into the renderer's linear Rec.709,
// in place; nothing when the settings are off.
void convertColour(const ColourSettings& s, float rgb[3]);

// False (out untouched) when |det| < 1e-12, computed in double.
bool invert3x3(const float m[9], float out[9]);
// out = a x b, row-major.
void multiply3x3(const float a[9], const float b[9], float out[9]);

struct IntTables {
  int32_t scale = 0;          // N: 255 or 32768
  uint32_t colourHash = 0;    // hash of the settings the tables were made from
  std::vector<float> decode;  // N + 1 values: decode[i] = D(i / N)
  std::vector<float> thresholds;  // N values: D((k + 0.5) / N), ascending
};

void fillIntTables(const ColourSettings& s, int32_t scale, IntTables& tables);
// The shared tables for a scale: one slot below 256, one from 256; rebuilt
// only when the settings' hash or the scale changed. Tables a caller holds
// stay valid after the slot is replaced.
std::shared_ptr<const IntTables> getIntTables(const ColourSettings& s, int32_t scale);
