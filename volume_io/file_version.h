// One version of a file's contents as the caches of what was read from a
// file tell versions apart: its size, its last modification and its last
// status change in nanoseconds, its inode and its device. An export replaces
// a frame by a rename, which gives the name a new inode even when size and
// time agree; a rewrite in place whose modification time is set back still
// moves the status change time, which no writer can set.
//
// The one change a version cannot see is a rewrite in place at the same size
// within one step of the clock the file system stamps times with (the
// kernel's tick; a whole second, or two, where a file system keeps no finer
// times). So a version looked at just before a read stands for the bytes
// read only when its times were already older than the read by more than
// that step; a younger one is "racily clean": volumeFileVersionBeforeRead
// gives a settled version, or one not known, which no cache keeps or
// matches. A file read again a step later is trusted then; a file dated
// ahead of the clock is trusted only once the clock has passed its time.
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

// The wall clock file times are stamped from, now, in nanoseconds since the epoch.
int64_t fileClockNowNs();
// The step the file system stamped a version's times in: two seconds when
// both times are whole seconds (FAT keeps modification times in steps of
// two, other file systems in whole seconds), else the kernel's tick (file
// times come from its coarse clock), at least a millisecond.
int64_t fileTimeStepNs(const VolumeFileVersion& version);
// The version, when both its times are older than readStartNs by more than
// the file system's time step; else a version not known.
VolumeFileVersion settledVersion(const VolumeFileVersion& version, int64_t readStartNs);

// A look at a file before a read: its version as it is (settled or not) and
// the file clock read just before the look.
struct VolumeFileLook {
  VolumeFileVersion seen;
  int64_t clockNs = 0;
  VolumeFileVersion settled() const { return settledVersion(seen, clockNs); }
  // How far the newer of the file's times lies ahead of the clock (a file
  // server's clock ahead of this computer's), in nanoseconds; 0 when not.
  int64_t aheadNs() const;
};
VolumeFileLook lookBeforeRead(const char* path);
// The version of the file at path for a read about to start: settledVersion
// of a look at it, against the clock read before the look.
VolumeFileVersion volumeFileVersionBeforeRead(const char* path);
// True when the file at path is still at a version a read was known to stand
// for: a known one, equal to the file's now. One status call.
bool volumeFileStillAt(const char* path, const VolumeFileVersion& version);
