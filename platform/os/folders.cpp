/*
 * Picks the per-user data folder from environment variables and creates folders, one at a time or
 * a whole path.
 */
#include "nmb_os/folders.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace nmbos {
namespace {

size_t copyOut(const std::string& s, char* out, size_t size) {
  // Nothing is written on failure, so out keeps the empty string userDataFolder put there first.
  if (s.empty() || s.size() + 1 > size) return 0;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return s.size();
}

}  // namespace

size_t userDataFolder(char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  // The first usable variable decides: a value too long for out returns 0 and does not fall
  // through to the next.
  if (const char* appData = std::getenv("APPDATA"); appData && *appData) {
    return copyOut(appData, out, size);
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return copyOut(xdg, out, size);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return copyOut(std::string(home) + "/.local/share", out, size);
  }
  return 0;
}

bool createFolder(const char* path) {
  if (!path || !*path) return false;
  return ::mkdir(path, 0755) == 0;
}

bool createFolderTree(const char* path) {
  if (!path || !*path) return false;
  std::string p(path);
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      ::mkdir(part.c_str(), 0755);  // existing parts fail harmlessly
    }
  }
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace nmbos
