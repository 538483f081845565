// Private to the VDB adapter's .cpp files: what a VolumeGridHandle holds.
// Includes the NanoVDB headers, so nothing outside the adapter includes it.
#pragma once

#include "volume_io/file_version.h"
#include "volume_io/vdb_adapter.h"

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>

#include <string>

using NanoHandle = nanovdb::GridHandle<nanovdb::HostBuffer>;

// The node types of a NanoVDB grid of one value type, from the grid to its
// leaves, and the bytes of a leaf, lower and upper node (in that order).
template <class BuildT>
struct NanoNodeTypes {
  using GridT = nanovdb::NanoGrid<BuildT>;
  using TreeT = typename GridT::TreeType;
  using RootT = typename TreeT::RootType;
  using UpperT = typename RootT::ChildNodeType;
  using LowerT = typename UpperT::ChildNodeType;
  using LeafT = typename LowerT::ChildNodeType;
  static constexpr uint64_t kNodeBytes[3] = {sizeof(LeafT), sizeof(LowerT), sizeof(UpperT)};
};

struct VolumeGridHandle::Impl {
  NanoHandle handle;
  VolumeValueType type = VolumeValueType::Other;
  std::string name;
};

// Counts one walk of a ".vdb" file or of its bytes (vdbFileCounts).
void countVdbWalk();
// Files read whole into a private copy so far (vdbFileCounts).
uint64_t vdbFileCopies();

// A grid type and class read from a file index the library's tables of
// names: each is looked at only after it is known to lie inside them.
bool knownNanoGridType(nanovdb::GridType type);
bool knownNanoGridClass(nanovdb::GridClass gridClass);
// The library's name of a known type, its number otherwise.
std::string nanoGridTypeText(nanovdb::GridType type);

// "major.minor.patch" of a NanoVDB version, for messages.
std::string versionText(const nanovdb::Version& v);
// Wraps a grid buffer after checking it (its type, name and layout); an
// invalid handle with the reason in `why` when the buffer is refused.
VolumeGridHandle wrapHandle(NanoHandle&& h, std::string* why);
// Sets *error to text when error is non-null.
void setError(std::string* error, const char* text);
