// The base resolution that files exported by the simulation effect carry in
// their metadata grid, cached per path while the file's size and last-write
// time stay the same.
#pragma once

#include <cstdint>

// Base resolution of the file's metadata grid, 0 when it has none or cannot
// be read. A file whose attributes cannot be read is read every time; the
// cache lock is never held while a file is read.
int32_t metaResolutionCached(const char* path);
