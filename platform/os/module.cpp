#include "nmb_os/module.h"

#include <dlfcn.h>
#include <link.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace nmbos {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The forms of a wanted name that count as the same module: as given, with
// the platform extension in place of a Windows one, and with a "lib" prefix.
bool nameMatches(const std::string& wanted, const std::string& file) {
  const std::string f = lower(baseName(file));
  std::string w = lower(baseName(wanted));
  if (f == w) return true;
  for (const char* ext : {".dll", ".aex", ".so"}) {
    const std::string e(ext);
    if (w.size() > e.size() && w.compare(w.size() - e.size(), e.size(), e) == 0) {
      w.resize(w.size() - e.size());
      break;
    }
  }
  return f == w + ".so" || f == "lib" + w + ".so";
}

struct Search {
  std::string wanted;
  std::string found;
};

int visit(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Search*>(data);
  if (info->dlpi_name && info->dlpi_name[0] && nameMatches(s->wanted, info->dlpi_name)) {
    s->found = info->dlpi_name;
    return 1;
  }
  return 0;
}

}  // namespace

void* getModuleHandle(const std::string& name) {
  if (name.empty()) return nullptr;
  Search s{name, {}};
  dl_iterate_phdr(visit, &s);
  if (s.found.empty()) return nullptr;
  // Already loaded: RTLD_NOLOAD returns a reference without loading anything.
  void* h = dlopen(s.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // the module stays loaded by whoever loaded it
  return h;
}

void* getProcAddress(void* module, const std::string& exportName) {
  if (!module || exportName.empty()) return nullptr;
  dlerror();
  return dlsym(module, exportName.c_str());
}

std::string getModuleFileName(const void* address) {
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

namespace {
std::mutex g_exeMutex;
std::string g_exeOverride;
}  // namespace

std::string executableFileName() {
  {
    std::lock_guard<std::mutex> lock(g_exeMutex);
    if (!g_exeOverride.empty()) return g_exeOverride;
  }
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void setExecutableFileNameOverride(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_exeMutex);
  g_exeOverride = path;
}

}  // namespace nmbos
