#include "volume_io/frame_temp_files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <signal.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempEnd = ".partial";

// Takes a run of decimal digits off the front of s; false when there is none.
bool takeDigits(std::string_view* s, std::string_view* digits) {
  size_t n = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') ++n;
  if (n == 0) return false;
  *digits = s->substr(0, n);
  s->remove_prefix(n);
  return true;
}

bool takeText(std::string_view* s, std::string_view text) {
  if (s->substr(0, text.size()) != text) return false;
  s->remove_prefix(text.size());
  return true;
}

// The writing process of a temporary file of a frame of the sequence
// "." + base + ".<digits>." + ext, or 0 when the name is not one.
pid_t tempWriter(std::string_view name, const std::string& base, const std::string& ext) {
  std::string_view frame, pid, serial;
  if (!takeText(&name, ".") || !takeText(&name, base) || !takeText(&name, ".") || !takeDigits(&name, &frame) ||
      !takeText(&name, ".") || !takeText(&name, ext) || !takeText(&name, ".") || !takeDigits(&name, &pid) ||
      !takeText(&name, "-") || !takeDigits(&name, &serial) || name != kTempEnd || pid.size() > 9) {
    return 0;
  }
  return static_cast<pid_t>(std::strtol(std::string(pid).c_str(), nullptr, 10));
}

// True unless the process is known to be gone: one of another user
// (EPERM) still runs.
bool processRuns(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::string frameTempName(const std::string& finalPath, uint32_t serial) {
  const fs::path final(finalPath);
  const std::string name = "." + final.filename().string() + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(serial) + std::string(kTempEnd);
  return (final.parent_path() / name).string();
}

int removeStaleFrameTemps(const std::string& stem, const std::string& ext) {
  const fs::path stemPath(stem);
  const std::string base = stemPath.filename().string();
  fs::path dir = stemPath.parent_path();
  if (dir.empty()) dir = ".";
  if (base.empty() || ext.empty()) return 0;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t writer = tempWriter(it->path().filename().string(), base, ext);
    if (writer <= 0 || processRuns(writer)) continue;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc) || it->is_symlink(typeEc)) continue;
    std::error_code removeEc;
    if (fs::remove(it->path(), removeEc)) ++removed;
  }
  return removed;
}
