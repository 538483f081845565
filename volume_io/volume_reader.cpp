#include "volume_io/volume_reader.h"

#include "volume_io/loader_threads.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

void writeMessage(char* buffer, int32_t size, const char* format, ...) {
  if (!buffer || size < 1) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
  va_end(args);
}

bool isOpenVdbPath(const char* path) {
  if (!path) return false;
  const size_t n = std::strlen(path);
  if (n < 4) return false;
  const char* tail = path + n - 4;
  return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'v' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'd' &&
         std::tolower(static_cast<unsigned char>(tail[3])) == 'b';
}

const VolumeGridFilter& frameLoadGridFilter() {
  static const VolumeGridFilter filter{{"density", "temperature", "flame", "Cd.x", "Cd.y", "Cd.z", "Cd",
                                        "velocity.x", "velocity.y", "velocity.z", "velocity", "_nimbra_meta"},
                                       true};
  return filter;
}

int32_t vdbConversionThreadLimit() { return std::max<int32_t>(1, std::min<int32_t>(loaderThreadCount(), 16)); }

namespace {

// Indices of the grids a filter keeps, in file order.
std::vector<size_t> filteredGrids(const std::vector<VdbGridInfo>& grids, const VolumeGridFilter* filter) {
  std::vector<size_t> keep;
  if (!filter || filter->names.empty()) {
    for (size_t i = 0; i < grids.size(); ++i) keep.push_back(i);
    return keep;
  }
  bool hasDensity = false;
  for (const VdbGridInfo& g : grids) hasDensity = hasDensity || (g.name == "density" && !g.levelSet);
  bool firstFloatTaken = hasDensity || !filter->firstFloatWithoutDensity;
  for (size_t i = 0; i < grids.size(); ++i) {
    const bool named = std::find(filter->names.begin(), filter->names.end(), grids[i].name) != filter->names.end();
    bool take = named;
    if (!firstFloatTaken && grids[i].valueType == "float") {
      // A level set is read only for the loader to say it skipped it; the
      // first float grid that is not one stands in for the density.
      take = true;
      firstFloatTaken = !grids[i].levelSet;
    }
    if (take) keep.push_back(i);
  }
  return keep;
}

// The kinds of the grids a file holds but the load does not read ("points",
// "bool", ...), each once, for the message of a file with nothing to read.
std::string unreadKinds(const std::vector<VdbGridInfo>& grids, const VolumeGridList& read) {
  std::set<std::string> readNames;
  for (const VolumeGridHandle& h : read) readNames.insert(h.name());
  std::string kinds;
  std::set<std::string> seen;
  for (const VdbGridInfo& g : grids) {
    if (readNames.count(g.name)) continue;
    const std::string kind = g.valueType.rfind("ptdataidx", 0) == 0 ? "points" : g.valueType;
    if (kind.empty() || !seen.insert(kind).second) continue;
    kinds += (kinds.empty() ? "" : ", ") + kind;
  }
  return kinds;
}

}  // namespace

bool loadAllVdbGridsAsNano(const char* path, VolumeGridList* handles, char* error, int32_t errorSize,
                           const VolumeGridFilter* filter, std::vector<std::string>* unread) {
  handles->clear();
  if (unread) unread->clear();
  if (!path || !*path) {
    writeMessage(error, errorSize, "no path");
    return false;
  }
  vdbInitialize();
  std::string text;
  // Opened and read once: every thread below reads grids from these bytes.
  VdbCheckedFile file;
  if (!file.open(path, &text)) {
    writeMessage(error, errorSize, "%s", text.c_str());
    return false;
  }
  // The walk's list, or the library's where only the library can list them.
  std::vector<VdbGridInfo> grids;
  if (!file.listGrids(&grids, &text)) {
    writeMessage(error, errorSize, "%s", text.c_str());
    return false;
  }
  // A grid whose tree the walk could not follow is never handed to the
  // library (none of them is of a kind the loader converts).
  std::vector<size_t> wanted;
  for (size_t i : filteredGrids(grids, filter))
    if (grids[i].checked) wanted.push_back(i);
  std::vector<char> read(grids.size(), 0);
  int32_t skipped = static_cast<int32_t>(grids.size() - wanted.size());

  // By position, on at most vdbConversionThreadLimit() threads, each
  // reading the grids it takes through one library reader of its own.
  std::vector<VolumeGridHandle> converted(wanted.size());
  std::vector<VdbReadStatus> status(wanted.size(), VdbReadStatus::Missing);
  std::vector<std::string> why(wanted.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    VdbFileReader reader(file);
    for (size_t k = next.fetch_add(1); k < wanted.size(); k = next.fetch_add(1)) {
      status[k] = reader.readGridAt(grids[wanted[k]].position, false, &converted[k], &why[k]);
    }
  };
  const size_t threads = std::min<size_t>(wanted.size(), static_cast<size_t>(vdbConversionThreadLimit()));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the calling thread takes the rest
    }
  }
  worker();
  for (std::thread& t : pool) t.join();
  for (size_t k = 0; k < wanted.size(); ++k) {
    // A grid the load meant to read and the library could not: no other
    // grid stands in for it.
    if (status[k] == VdbReadStatus::Error) {
      writeMessage(error, errorSize, "the grid \"%s\" could not be read: %s",
                   printableName(grids[wanted[k]].name).c_str(), why[k].c_str());
      handles->clear();
      return false;
    }
    if (status[k] == VdbReadStatus::Ok) {
      handles->push_back(std::move(converted[k]));
      read[wanted[k]] = 1;
    } else {
      ++skipped;
    }
  }
  // Every grid not converted is named: left out by the filter, of a kind
  // the reader cannot check, or of a value type it does not convert.
  if (unread) {
    for (size_t i = 0; i < grids.size(); ++i)
      if (!read[i]) unread->push_back(grids[i].name);
  }
  if (handles->empty()) {
    const std::string kinds = unreadKinds(grids, *handles);
    writeMessage(error, errorSize,
                 "no grid it can read (%d skipped%s%s): a volume is drawn from a float (or half) grid, the one "
                 "named density or else the first; point, bool and mask grids are not read",
                 skipped, kinds.empty() ? "" : ": ", kinds.c_str());
    return false;
  }
  return true;
}

bool readVolumeFile(const char* path, VolumeGridList* handles, char* error, int32_t errorSize,
                    const VolumeGridFilter* filter, std::vector<std::string>* unread) {
  if (unread) unread->clear();
  if (isOpenVdbPath(path)) {
    char own[512] = {0};
    if (loadAllVdbGridsAsNano(path, handles, own, sizeof(own), filter, unread)) return true;
    writeMessage(error, errorSize, "read failed (.vdb): %s", own[0] ? own : "(no msg)");
    return false;
  }
  std::string text;
  VolumeGridList read;
  if (!nanoReadAllGrids(path ? path : "", &read, &text)) {
    writeMessage(error, errorSize, "read failed: %s", text.c_str());
    return false;
  }
  *handles = std::move(read);
  return true;
}

bool loadVdbFloatGridAsNano(const char* path, const char* name, VolumeGridHandle* handle, char* error,
                            int32_t errorSize) {
  if (!path || !*path || !name || !*name) {
    writeMessage(error, errorSize, "no path/name");
    return false;
  }
  vdbInitialize();
  std::string text;
  switch (vdbReadGridAsNano(path, name, true, handle, &text)) {
    case VdbReadStatus::Ok: return true;
    case VdbReadStatus::Missing:
      writeMessage(error, errorSize, "grid '%s' not present", printableName(name).c_str());
      return false;
    case VdbReadStatus::Unsupported:
      writeMessage(error, errorSize, "grid '%s' is not a FloatGrid", printableName(name).c_str());
      return false;
    case VdbReadStatus::Error: break;
  }
  writeMessage(error, errorSize, "%s", text.c_str());
  return false;
}

bool readNamedNanoGrid(const char* path, const char* name, VolumeGridHandle* handle) {
  if (!path || !name) return false;
  if (isOpenVdbPath(path)) return loadVdbFloatGridAsNano(path, name, handle, nullptr, 0);
  std::string text;
  return nanoReadNamedGrid(path, name, handle, &text);
}

bool readVdbGridWorldBounds(const char* path, const char* name, double worldMin[3], double worldMax[3],
                            double* voxelSize, char* error, int32_t errorSize) {
  if (!path || !*path || !name || !worldMin || !worldMax) return false;
  vdbInitialize();
  std::string text;
  switch (vdbReadGridWorldBounds(path, name, worldMin, worldMax, voxelSize, &text)) {
    case VdbReadStatus::Ok: return true;
    case VdbReadStatus::Missing:
      writeMessage(error, errorSize, "grid '%s' not present", printableName(name).c_str());
      return false;
    case VdbReadStatus::Unsupported: return false;
    case VdbReadStatus::Error: break;
  }
  writeMessage(error, errorSize, "%s", text.c_str());
  return false;
}

bool readDensityWorldBounds(const char* path, VolumeWorldBounds* bounds) {
  if (!path || !*path || !bounds) return false;
  if (isOpenVdbPath(path)) {
    double voxel = 1.0;
    double mn[3], mx[3];
    if (!readVdbGridWorldBounds(path, "density", mn, mx, &voxel, nullptr, 0)) return false;
    for (int a = 0; a < 3; ++a) {
      bounds->worldMin[a] = mn[a];
      bounds->worldMax[a] = mx[a];
    }
    bounds->voxelSize = voxel > 1e-9 ? voxel : 1.0;
    return true;
  }
  std::vector<NanoGridInfo> infos;
  std::string text;
  if (!nanoReadGridInfo(path, &infos, &text)) return false;
  for (const NanoGridInfo& g : infos) {
    if (g.name != "density") continue;
    for (int a = 0; a < 3; ++a) {
      bounds->worldMin[a] = g.worldMin[a];
      bounds->worldMax[a] = g.worldMax[a];
    }
    bounds->voxelSize = g.voxelSize > 1e-9 ? g.voxelSize : 1.0;
    for (int a = 0; a < 3; ++a) {
      if (!(g.worldMin[a] <= g.worldMax[a])) return false;
    }
    return true;
  }
  return false;
}

namespace {

// The metadata grid as a float grid, or nothing.
bool readMetaGrid(const char* path, VolumeGridHandle* grid) {
  if (!readNamedNanoGrid(path, "_nimbra_meta", grid)) return false;
  return grid->valid() && grid->type() == VolumeValueType::Float;
}

float positiveBelow1e9(float v) { return v > 0.0f && v < 1e9f ? v : 0.0f; }
float nonNegativeBelow1e9(float v) { return v >= 0.0f && v < 1e9f ? v : 0.0f; }

// Voxel 0 of the metadata grid: the base resolution, 0 outside 1..4095.
int32_t metaResolution(VolumeSampler& meta) {
  const float v = meta.value(0, 0, 0);
  return v > 0.0f && v < 4096.0f ? static_cast<int32_t>(v + 0.5f) : 0;
}

}  // namespace

bool readNimbraMeta(const char* path, NimbraMetaRanges* ranges, uint32_t* finiteMask, int32_t* resolution) {
  if (resolution) *resolution = 0;
  if (!path || !*path || !ranges) return false;
  VolumeGridHandle grid;
  if (!readMetaGrid(path, &grid)) return false;
  VolumeSampler s(&grid);
  if (resolution) *resolution = metaResolution(s);
  float v[13];
  for (int i = 7; i <= 12; ++i) v[i] = s.value(i, 0, 0);
  // Comparisons are false for NaN, so NaN values become 0 here.
  const float densityMax = positiveBelow1e9(v[7]);
  const float temperatureMax = positiveBelow1e9(v[8]);
  const float densityMin = nonNegativeBelow1e9(v[9]);
  const float temperatureMin = nonNegativeBelow1e9(v[10]);
  const float flameMax = positiveBelow1e9(v[11]);
  const float flameMin = v[12] >= 0.0f && v[12] < flameMax ? v[12] : 0.0f;
  if (densityMax == 0.0f && temperatureMax == 0.0f) return false;
  *ranges = {densityMax, temperatureMax, densityMin, temperatureMin, flameMax, flameMin};
  if (finiteMask) {
    *finiteMask = 0;
    for (int i = 7; i <= 12; ++i)
      if (std::isfinite(v[i])) *finiteMask |= 1u << (i - 7);
  }
  return true;
}

int32_t readNimbraMetaResolution(const char* path) {
  if (!path || !*path) return 0;
  VolumeGridHandle grid;
  if (!readMetaGrid(path, &grid)) return 0;
  VolumeSampler s(&grid);
  return metaResolution(s);
}
