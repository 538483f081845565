#include "frame_file.h"

#include <nmb_os/printable.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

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

// The tests of a stop during a frame's write set this variable to a frame
// file's name: that frame, written whole under its temporary name, is held
// there for a minute before it is renamed, so a signal sent meanwhile is
// known to come while the write is under way, however fast the machine. Set
// by nothing else.
constexpr const char* kHoldWriteVariable = "VORTAN_HOST_TEST_HOLD_WRITE";

void holdWhenTestAsks(const std::string& path) {
  const char* held = std::getenv(kHoldWriteVariable);
  if (!held || !*held || std::filesystem::path(path).filename() != held) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  if (ok) holdWhenTestAsks(path);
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
