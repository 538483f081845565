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

// A ".vdb" file open on a descriptor whose bytes passed the walk (now, or
// at this version before). The library opens it through the descriptor
// (libraryPath), so it reads the bytes the walk checked whatever becomes of
// the name meanwhile; unchanged() tells whether they were rewritten in place
// since (by size and modification time: a writer who sets the time back
// while the library reads is not seen). Closed when it goes.
class WalkedVdbFile {
 public:
  WalkedVdbFile() = default;
  ~WalkedVdbFile();
  WalkedVdbFile(const WalkedVdbFile&) = delete;
  WalkedVdbFile& operator=(const WalkedVdbFile&) = delete;
  // Opens and checks path (vdbCheckFile); false with the reason.
  bool open(const char* path, std::string* error, VdbWalkedGrids* walked = nullptr);
  const std::string& path() const { return path_; }
  // The name under which a second opening reads this descriptor's file.
  const std::string& libraryPath() const { return libraryPath_; }
  bool unchanged() const;
  // The library's message with the descriptor's name put back to the file's.
  std::string libraryError(const std::string& text) const;

 private:
  int fd_ = -1;
  std::string path_, libraryPath_;
  VolumeFileVersion version_;
};

// "major.minor.patch" of a NanoVDB version, for messages.
std::string versionText(const nanovdb::Version& v);
// Wraps a grid buffer after checking it (its type, name and layout); an
// invalid handle with the reason in `why` when the buffer is refused.
VolumeGridHandle wrapHandle(NanoHandle&& h, std::string* why);
// Sets *error to text when error is non-null.
void setError(std::string* error, const char* text);
