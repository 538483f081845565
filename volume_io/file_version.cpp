#include "volume_io/file_version.h"

#include <sys/stat.h>

VolumeFileVersion volumeFileVersion(const char* path) {
  struct stat status {};
  if (!path || ::stat(path, &status) != 0) return {};
  return volumeFileVersionOf(status);
}

VolumeFileVersion volumeFileVersionOf(const struct stat& status) {
  VolumeFileVersion v;
  v.size = static_cast<uint64_t>(status.st_size);
  v.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(status.st_mtim.tv_nsec);
  v.changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + static_cast<int64_t>(status.st_ctim.tv_nsec);
  v.inode = static_cast<uint64_t>(status.st_ino);
  v.device = static_cast<uint64_t>(status.st_dev);
  v.known = true;
  return v;
}
