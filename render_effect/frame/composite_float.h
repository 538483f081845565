// The render effect's float output: the renderer's image (alpha, red, green,
// blue, premultiplied) resampled to the 32-bit output world, optionally put
// over the input, un-premultiplied and encoded for the working colour space;
// and the abort poll smart render hands to the renderer.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

#include "effect_kit/display/colour_settings.h"

// Writes output rows firstRow up to (not including) rowLimit of a 32-bit
// float world. The region is the output world, reduced to the input world's
// size when an input is given and smaller. An image narrower or shorter than
// the output is sampled bilinearly (pixel centres, taps clamped to the
// image); otherwise each output pixel is the mean of the image pixels it
// covers. With noComposite 0 and an input, the sample goes over the input
// pixel (decoded to linear when the converter is active). Alpha above 1e-6
// un-premultiplies and encodes (output matrix and transfer when active);
// anything else writes four zeros. Rows are disjoint, so callers may split
// one output between calls.
void compositeRenderFloat(const float* image, int32_t imageWidth, int32_t imageHeight, const PF_EffectWorld* input,
                          PF_EffectWorld* output, bool noComposite, const ColourSettings* converter, int32_t firstRow,
                          int32_t rowLimit);

// True when the in-data holds an abort callback and it answers non-zero for
// the effect; false without in-data or callback.
bool hostAbortRequested(const PF_InData* in);
// The same poll in the renderer's callback shape (the context is the in-data).
int32_t hostAbortPoll(void* inData);
