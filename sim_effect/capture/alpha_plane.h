// The alpha channel of a host world as a row-major float plane, read row by
// row through the world's row stride: 8 bits / 255, 16 bits x 2^-15, 32-bit
// float unchanged.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <vector>

// Fills `alpha` (width x height) from the world's pixels of `bits` bits a
// channel (8, 16 or 32; any other reads as 8). Returns the number of pixels
// whose alpha is above `above`. Nothing is read (and 0 returned) without
// pixels or without a positive size.
int64_t readAlphaPlane(const PF_EffectWorld& world, int32_t bits, std::vector<float>& alpha, float above = 0.5f);
