// The raw words of the point records and half grids the splat tests write and
// read back.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <cstring>

// Stores an integer into a float word of a point record, bit for bit.
inline void storeWord(float* w, int32_t v) { std::memcpy(w, &v, sizeof(v)); }

// The value of a half grid voxel from its bits.
inline float halfValue(uint16_t bits) { return __half2float(__ushort_as_half(bits)); }
