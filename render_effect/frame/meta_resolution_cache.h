// The base resolution that files exported by the simulation effect carry in
// their metadata grid, cached per path while the file's version (size,
// modification time, inode: volume_io/file_version.h) stays the same. Every
// reader of that grid puts what it read here (choosing a file, a frame
// load), so that one version of a file has its metadata grid read once.
#pragma once

#include "volume_io/file_version.h"
#include "volume_io/volume_reader.h"

#include <cstdint>

struct NvdbState;

// Base resolution of the file's metadata grid, 0 when it has none or cannot
// be read. A file whose attributes cannot be read, or whose times are too
// new to tell a rewrite apart (volumeFileVersionBeforeRead), is read every
// time; the cache lock is never held while a file is read.
int32_t metaResolutionCached(const char* path);
// Keeps a resolution read from the version of the file at path that was
// looked at before the read (nothing for an unknown version).
void rememberMetaResolution(const char* path, const VolumeFileVersion& version, int32_t resolution);
// readNimbraMeta for a file being chosen, the resolution of the same read remembered.
bool readNimbraMetaRemembering(const char* path, NimbraMetaRanges* ranges, uint32_t* finiteMask);
// Remembers the resolution of the file a frame load read into state.
void rememberLoadedMetaResolution(const NvdbState& state);
