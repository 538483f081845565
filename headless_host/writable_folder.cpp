/*
 * Answers by a permission check first, then by creating and removing an empty probe file.
 */
#include "writable_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vhost {

bool takesNewFiles(const std::filesystem::path& folder) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
  const std::filesystem::path probe = folder / (".vortan_host_probe_" + std::to_string(::getpid()));
  // O_EXCL fails on a name already present, so an existing file is never opened or unlinked and
  // the answer is false.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace vhost
