#include "render_effect/frame/meta_resolution_cache.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "volume_io/volume_reader.h"

namespace {

struct CachedResolution {
  int32_t resolution = 0;
  uint64_t size = 0;
  int64_t writeTime = 0;
};

std::mutex g_metaCacheMutex;

std::unordered_map<std::string, CachedResolution>& metaCache() {
  static std::unordered_map<std::string, CachedResolution> cache;
  return cache;
}

bool fileAttributes(const char* path, uint64_t& size, int64_t& writeTime) {
  namespace fs = std::filesystem;
  std::error_code ec;
  size = fs::file_size(path, ec);
  if (ec) return false;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return false;
  writeTime = int64_t(t.time_since_epoch().count());
  return true;
}

}  // namespace

int32_t metaResolutionCached(const char* path) {
  if (!path || !path[0]) return 0;
  uint64_t size = 0;
  int64_t writeTime = 0;
  if (!fileAttributes(path, size, writeTime)) return readNimbraMetaResolution(path);
  {
    std::lock_guard<std::mutex> lock(g_metaCacheMutex);
    const auto it = metaCache().find(path);
    if (it != metaCache().end() && it->second.size == size && it->second.writeTime == writeTime)
      return it->second.resolution;
  }
  const int32_t value = readNimbraMetaResolution(path);
  std::lock_guard<std::mutex> lock(g_metaCacheMutex);
  metaCache()[path] = CachedResolution{value, size, writeTime};
  return value;
}
