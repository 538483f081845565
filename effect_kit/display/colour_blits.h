// Output blits: the renderer's float image (alpha, red, green, blue,
// premultiplied, rows packed) into the host's output world at its depth,
// optionally composited over the input world, un-premultiplied into the
// straight colour the host's worlds hold and converted from linear Rec.709
// into the working colour space. Shared by both plug-ins.
//
// The region written is the smaller of the output world and the input world
// (the whole output world when there is no input world); pixels outside it
// keep what the output world held. No blit allocates or reports an error.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

#include "effect_kit/display/colour_convert.h"

// Conversion applies only when the settings are on and either the transfer
// is not linear or the primaries differ from Rec.709.
bool colourConversionActive(const ColourSettings* s);

// Encode of one linear value into the working space by the settings'
// transfer mode (the inverse of decodeTransfer), sign-preserving where the
// decode is.
float encodeTransfer(const ColourSettings& s, float v);

// 8 bits (white 255) and 16 bits (white 32768). `tables` are used when given,
// conversion is active and their scale equals the white.
void blitRender8(const float* image, int32_t width, int32_t height, const PF_EffectWorld* input,
                 PF_EffectWorld* output, float white, bool transparentBackground, const ColourSettings* colour,
                 const IntTables* tables);
void blitRender16(const float* image, int32_t width, int32_t height, const PF_EffectWorld* input,
                  PF_EffectWorld* output, float white, bool transparentBackground, const ColourSettings* colour,
                  const IntTables* tables);
// 32-bit float: output rows firstRow up to min(endRow, region height), end
// exclusive; nothing clamped or rounded.
void blitRenderFloat(const float* image, int32_t width, int32_t height, const PF_EffectWorld* input,
                     PF_EffectWorld* output, bool transparentBackground, const ColourSettings* colour,
                     int32_t firstRow, int32_t endRow);

// Every pixel opaque black: alpha white (255, 32768 or 1.0 by depth 8, 16,
// anything else), colour 0.
void fillOutputWorld(PF_EffectWorld* world, int32_t depth);
