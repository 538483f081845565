#include "render_effect/frame/meta_resolution_cache.h"

#include "render_effect/loading/nvdb_state.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct CachedResolution {
  int32_t resolution = 0;
  VolumeFileVersion version;
};

// Paths are kept until this many are known; then one goes for each new one
// (a session that loads many long sequences stays small).
constexpr size_t kMaxCachedPaths = 4096;

std::mutex g_metaCacheMutex;

std::unordered_map<std::string, CachedResolution>& metaCache() {
  static std::unordered_map<std::string, CachedResolution> cache;
  return cache;
}

}  // namespace

int32_t metaResolutionCached(const char* path) {
  if (!path || !path[0]) return 0;
  // Looked at before the read: a file replaced meanwhile is kept under the
  // version it replaced, which no later look finds. A file too new for its
  // version to tell a rewrite apart is read and not kept.
  const VolumeFileVersion version = volumeFileVersionBeforeRead(path);
  if (!version.known) return readNimbraMetaResolution(path);
  {
    std::lock_guard<std::mutex> lock(g_metaCacheMutex);
    const auto it = metaCache().find(path);
    if (it != metaCache().end() && it->second.version == version) return it->second.resolution;
  }
  const int32_t value = readNimbraMetaResolution(path);
  rememberMetaResolution(path, version, value);
  return value;
}

void rememberMetaResolution(const char* path, const VolumeFileVersion& version, int32_t resolution) {
  if (!path || !path[0] || !version.known) return;
  std::lock_guard<std::mutex> lock(g_metaCacheMutex);
  auto& cache = metaCache();
  if (cache.size() >= kMaxCachedPaths && cache.find(path) == cache.end()) cache.erase(cache.begin());
  cache[path] = CachedResolution{resolution, version};
}

bool readNimbraMetaRemembering(const char* path, NimbraMetaRanges* ranges, uint32_t* finiteMask) {
  const VolumeFileVersion version = volumeFileVersionBeforeRead(path);
  int32_t resolution = 0;
  const bool read = readNimbraMeta(path, ranges, finiteMask, &resolution);
  if (ranges) rememberMetaResolution(path, version, resolution);
  return read;
}

void rememberLoadedMetaResolution(const NvdbState& state) {
  if (!state.loadedPath.empty()) rememberMetaResolution(state.loadedPath.c_str(), state.loadedVersion, state.metaResolution);
}
