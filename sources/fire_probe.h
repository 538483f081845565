// Fire probe: the largest fuel, flame and temperature over the cores of all
// active tiles, read by the step's end-of-frame fire check.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

// One 32 x 32 block per active tile; thread (x, y) walks its core column.
// cells[0], [1], [2] receive the atomic maxima of fuel, flame and temperature
// as the bit patterns of non-negative floats (the caller zeroes them first).
// A null channel contributes nothing; negative values, NaNs and infinities
// never raise a maximum.
__global__ void fireProbeTileKernel(const int32_t* activeList, const __half* fuel, const __half* flame,
                                    const __half* temperature, uint32_t* cells);

// Launches the probe over `activeCount` tiles on the holder's stream (nothing
// for a count of 0 or less).
void launchFireProbe(int32_t activeCount, const int32_t* activeList, const __half* fuel, const __half* flame,
                     const __half* temperature, uint32_t* cells, void* holder);
