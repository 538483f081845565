#include "frame_file.h"

#include <nmb_os/printable.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace vhost {
namespace {

// The temporary being written, for a signal handler: a fixed buffer, set
// before the file exists and cleared after it is renamed or removed.
char g_partial[4096];
volatile std::sig_atomic_t g_partialSet = 0;

bool writeAs(const std::string& path, const ImageRGBA& image, FrameFormat format, std::string& error) {
  if (format == FrameFormat::Exr) return writeExr(path, image, error);
  return writePng(path, image, format == FrameFormat::Png8 ? 8 : 16, error);
}

bool isOtherThanRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

std::string partialPathOf(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".partial")).string();
}

bool writeFrameFile(const std::string& path, const ImageRGBA& image, FrameFormat format, std::string& error) {
  if (isOtherThanRegularFile(path)) return writeAs(path, image, format, error);
  const std::string partial = partialPathOf(path);
  if (partial.size() >= sizeof g_partial) {
    error = "the output path is too long: " + nmbos::printableName(path);
    return false;
  }
  std::memcpy(g_partial, partial.c_str(), partial.size() + 1);
  g_partialSet = 1;
  ::unlink(partial.c_str());  // a stale one of this frame, left by a run that died
  bool ok = writeAs(partial, image, format, error);
  if (ok && ::rename(partial.c_str(), path.c_str()) != 0) {
    error = "cannot put " + nmbos::printableName(partial) + " in place of " + nmbos::printableName(path) + ": " +
            std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(partial.c_str());
  g_partialSet = 0;
  return ok;
}

void removePartialInProgress() {
  if (g_partialSet) ::unlink(g_partial);
}

}  // namespace vhost
