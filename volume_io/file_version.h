// One version of a file's contents as the caches of what was read from a
// file tell versions apart: its size, its last modification and its last
// status change in nanoseconds, its inode and its device. An export replaces
// a frame by a rename, which gives the name a new inode even when size and
// time agree; a rewrite in place whose modification time is set back still
// moves the status change time, which no writer can set. The one change this
// cannot see is a rewrite in place at the same size within one tick of the
// file system's clock; whoever writes that way (a fuzzer) writes each input
// under a new name.
#pragma once

#include <cstdint>

struct stat;

struct VolumeFileVersion {
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // since the epoch
  int64_t changedNs = 0;   // status change, since the epoch
  uint64_t inode = 0;
  uint64_t device = 0;
  bool known = false;  // false when the file could not be looked at
  bool operator==(const VolumeFileVersion&) const = default;
};

// The version of the file at path now (not known when it cannot be looked at).
VolumeFileVersion volumeFileVersion(const char* path);
// The version an open file's status gives.
VolumeFileVersion volumeFileVersionOf(const struct stat& status);
