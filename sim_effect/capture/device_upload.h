// One host-to-device copy on a stream of its own, waited for before it
// returns, so the data is complete before any later work reads it. Scene
// capture uploads its distance grids and mattes this way.
#pragma once

#include <cstdint>

// Copies `bytes` from host memory to device memory on a fresh stream and
// waits for it; false when a pointer is missing or the copy fails.
bool uploadOnOwnStream(void* device, const void* host, uint64_t bytes);
