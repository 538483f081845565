/*
 * Turns a file's status into a comparable version and decides whether that version can stand for
 * bytes read after it. A look takes the clock, then the status; settling weighs one against the
 * other and passes the version on or gives a default one. A failed look also ends as that default,
 * so callers test a single flag.
 */
#include "volume_io/file_version.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kWholeSecondsStep = 2 * kNsPerSecond;
constexpr int64_t kLeastStep = 1000000;

// The kernel's tick, which the coarse clock (and so every file time) moves by.
int64_t kernelTickNs() {
  // Queried once, on first use; a failed query counts as 10 ms.
  static const int64_t tick = [] {
    struct timespec res {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t{10000000};
    return std::max<int64_t>(int64_t{res.tv_sec} * kNsPerSecond + res.tv_nsec, kLeastStep);
  }();
  return tick;
}

}  // namespace

VolumeFileVersion volumeFileVersion(const char* path) {
  struct stat status {};
  if (!path || ::stat(path, &status) != 0) return {};
  return volumeFileVersionOf(status);
}

VolumeFileVersion volumeFileVersionOf(const struct stat& status) {
  VolumeFileVersion v;
  v.size = static_cast<uint64_t>(status.st_size);
  v.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * kNsPerSecond + static_cast<int64_t>(status.st_mtim.tv_nsec);
  v.changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * kNsPerSecond + static_cast<int64_t>(status.st_ctim.tv_nsec);
  v.inode = static_cast<uint64_t>(status.st_ino);
  v.device = static_cast<uint64_t>(status.st_dev);
  v.known = true;
  return v;
}

int64_t fileClockNowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

int64_t fileTimeStepNs(const VolumeFileVersion& version) {
  // Both times must be whole: a modification time set to 5.0 s beside a status change at 5.25 s
  // still gets the tick.
  const bool wholeSeconds = version.modifiedNs % kNsPerSecond == 0 && version.changedNs % kNsPerSecond == 0;
  return wholeSeconds ? kWholeSecondsStep : kernelTickNs();
}

VolumeFileVersion settledVersion(const VolumeFileVersion& version, int64_t readStartNs) {
  if (!version.known) return {};
  const int64_t newest = std::max(version.modifiedNs, version.changedNs);
  // With a 4 ms tick, a change at 100.500 s is refused for a read at 100.504 s and accepted at
  // 100.505 s. A time ahead of the clock gives a negative age, also refused.
  if (readStartNs - newest <= fileTimeStepNs(version)) return {};
  return version;
}

int64_t VolumeFileLook::aheadNs() const {
  if (!seen.known) return 0;
  return std::max<int64_t>(0, std::max(seen.modifiedNs, seen.changedNs) - clockNs);
}

VolumeFileLook lookBeforeRead(const char* path) {
  VolumeFileLook look;
  // The clock comes first so that a write between the two calls looks too young to settle.
  look.clockNs = fileClockNowNs();
  look.seen = volumeFileVersion(path);
  return look;
}

VolumeFileVersion volumeFileVersionBeforeRead(const char* path) { return lookBeforeRead(path).settled(); }

bool volumeFileStillAt(const char* path, const VolumeFileVersion& version) {
  // Two unknown versions compare equal, so known is tested first.
  return version.known && volumeFileVersion(path) == version;
}
