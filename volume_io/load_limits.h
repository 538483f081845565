// Host memory limit of one volume read or frame load: the grid buffers read
// from a NanoVDB file, the host staging tiles, the up-res occupancy grid and
// the voxel block lists are checked against it before they are allocated, so
// a damaged or hostile file cannot make the loader allocate without bound.
#pragma once

#include <cstdint>

// Half the machine's physical memory, at least 1 GiB, unless set.
uint64_t loadMemoryLimit();
// Sets the limit (0 restores the default). Tools that feed the loader
// untrusted bytes in a small address space lower it.
void setLoadMemoryLimit(uint64_t bytes);
