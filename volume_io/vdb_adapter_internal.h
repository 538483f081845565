// Private to the VDB adapter's .cpp files: what a VolumeGridHandle holds.
// Includes the NanoVDB headers, so nothing outside the adapter includes it.
#pragma once

#include "volume_io/vdb_adapter.h"

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>

#include <string>

using NanoHandle = nanovdb::GridHandle<nanovdb::HostBuffer>;

struct VolumeGridHandle::Impl {
  NanoHandle handle;
  VolumeValueType type = VolumeValueType::Other;
  std::string name;
};

// Counts one walk of a ".vdb" file or of its bytes (vdbFileCounts).
void countVdbWalk();

// "major.minor.patch" of a NanoVDB version, for messages.
std::string versionText(const nanovdb::Version& v);
// Wraps a grid buffer after checking it (its type, name and layout); an
// invalid handle with the reason in `why` when the buffer is refused.
VolumeGridHandle wrapHandle(NanoHandle&& h, std::string* why);
// Sets *error to text when error is non-null.
void setError(std::string* error, const char* text);
