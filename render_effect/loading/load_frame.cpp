#include "nmb_cuda.h"

#include "render_effect/loading/load_frame.h"

#include "volume_io/file_version.h"
#include "volume_io/load_limits.h"
#include "volume_io/loader_threads.h"
#include "render_effect/loading/tile_writers.h"
#include "volume_io/volume_reader.h"

#include "core/debug_log.h"
#include "core/tile_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

int32_t nvdbTileCapacity(int32_t n) {
  int64_t want = std::max<int64_t>(int64_t{n} + n / 4 + 8, 64);
  if (want <= 1024) {
    int64_t p = 1;
    while (p < want) p *= 2;
    return static_cast<int32_t>(p);
  }
  want = (want + 1023) / 1024 * 1024;
  return static_cast<int32_t>(std::min<int64_t>(want, kMaxNvdbTileCapacity));
}

int32_t nvdbHashCapacity(int32_t n) {
  const int64_t want = std::clamp<int64_t>(5 * int64_t{n} + 8, 64, kMaxNvdbTileCapacity);
  int64_t p = 1;
  while (p < want) p *= 2;
  return static_cast<int32_t>(p);
}

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Host bytes one listed 8^3 block costs a walk (the list entry and its share
// of the tile table): bounds the block lists by the load memory limit.
constexpr uint64_t kBytesPerBlock = 256;

struct PickedGrids {
  const VolumeGridHandle* density = nullptr;
  const VolumeGridHandle* temperature = nullptr;
  const VolumeGridHandle* flame = nullptr;
  const VolumeGridHandle* meta = nullptr;
  VectorSource colour;
  VectorSource velocity;
};

// Level sets are surfaces, not fog: no field of the volume is read from one.
bool usable(const VolumeGridHandle& h) { return h.valid() && !h.isLevelSet(); }

const VolumeGridHandle* findGrid(const VolumeGridList& list, const char* name, VolumeValueType type) {
  for (const VolumeGridHandle& h : list) {
    if (usable(h) && h.type() == type && h.name() == name) return &h;
  }
  return nullptr;
}

const VolumeGridHandle* findScalar(const VolumeGridList& list, const char* name) {
  const VolumeGridHandle* g = findGrid(list, name, VolumeValueType::Float);
  return g ? g : findGrid(list, name, VolumeValueType::Fp16);
}

VectorSource findVector(const VolumeGridList& list, const char* stem) {
  VectorSource v;
  const std::string s(stem);
  for (VolumeValueType type : {VolumeValueType::Fp16, VolumeValueType::Float}) {
    const VolumeGridHandle* c[3] = {findGrid(list, (s + ".x").c_str(), type), findGrid(list, (s + ".y").c_str(), type),
                                    findGrid(list, (s + ".z").c_str(), type)};
    if (c[0] && c[1] && c[2]) {
      for (int a = 0; a < 3; ++a) v.component[a] = c[a];
      return v;
    }
  }
  v.vector = findGrid(list, stem, VolumeValueType::Vec3f);
  return v;
}

PickedGrids pickGrids(const VolumeGridList& list, bool wantVelocity) {
  PickedGrids p;
  p.density = findScalar(list, "density");
  if (!p.density) {
    for (const VolumeGridHandle& h : list) {
      if (usable(h) && (h.type() == VolumeValueType::Float || h.type() == VolumeValueType::Fp16)) {
        p.density = &h;
        break;
      }
    }
  }
  p.temperature = findScalar(list, "temperature");
  p.flame = findScalar(list, "flame");
  p.colour = findVector(list, "Cd");
  if (wantVelocity) p.velocity = findVector(list, "velocity");
  p.meta = findGrid(list, "_nimbra_meta", VolumeValueType::Float);
  return p;
}

// A warning for the user, once per file: a sequence that keeps the same
// trait says it once per frame file at most, and never again for a file.
void warnOncePerFile(const char* path, const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!warned.insert(std::string(path) + '\n' + text).second) return;
  }
  logWarning("NimbraRender: %s", text.c_str());
}

// What the loader cannot honour of a file, said as warnings: level-set grids
// it skipped, and a density grid whose map rotates, shears or stretches the
// voxels (the volume is placed axis-aligned with cubic voxels of the size
// along x whatever the file says). True when the density grid's voxels are
// rotated or sheared.
bool warnAboutUnusedTraits(const VolumeGridList& list, const VolumeGridHandle* density, const char* path) {
  for (const VolumeGridHandle& h : list)
    if (h.valid() && h.isLevelSet())
      warnOncePerFile(path, "skipped the level set \"" + printableName(h.name()) + "\" in " + printableName(path) +
                                ": a level set holds distances to a surface, not smoke (convert it to a fog volume)");
  if (!density) return false;
  double o[3], axis[3][3];
  density->indexToWorld(0, 0, 0, o);
  for (int a = 0; a < 3; ++a) {
    density->indexToWorld(a == 0, a == 1, a == 2, axis[a]);
    for (int c = 0; c < 3; ++c) axis[a][c] -= o[c];
  }
  const double size[3] = {std::sqrt(axis[0][0] * axis[0][0] + axis[0][1] * axis[0][1] + axis[0][2] * axis[0][2]),
                          std::sqrt(axis[1][0] * axis[1][0] + axis[1][1] * axis[1][1] + axis[1][2] * axis[1][2]),
                          std::sqrt(axis[2][0] * axis[2][0] + axis[2][1] * axis[2][1] + axis[2][2] * axis[2][2])};
  const double largest = std::max({size[0], size[1], size[2]});
  if (!(largest > 1e-12)) return false;
  const double tolerance = largest * 1e-4;
  bool turned = false;
  for (int a = 0; a < 3; ++a)
    for (int c = 0; c < 3; ++c)
      if (a != c && std::fabs(axis[a][c]) > tolerance) turned = true;
  const bool cubic = std::fabs(size[1] - size[0]) <= tolerance && std::fabs(size[2] - size[0]) <= tolerance;
  if (!turned && cubic) return false;
  char text[512];
  const std::string name = density->name().empty() ? std::string("(unnamed)") : printableName(density->name());
  const std::string shown = printableName(path);
  if (turned)
    std::snprintf(text, sizeof text,
                  "the grid \"%s\" of %s is rotated or sheared in its file: it is drawn axis-aligned, with cubic "
                  "voxels of %.6g (its voxel size along x)",
                  name.c_str(), shown.c_str(), axis[0][0]);
  else
    std::snprintf(text, sizeof text,
                  "the grid \"%s\" of %s has voxels of %.6g x %.6g x %.6g: they are drawn as cubes of %.6g (the "
                  "size along x), so the volume's proportions change",
                  name.c_str(), shown.c_str(), size[0], size[1], size[2], axis[0][0]);
  warnOncePerFile(path, text);
  return turned;
}

// The grid a staged field was read from, for a message.
std::string stagedGridName(const LoadContext& ctx, int field) {
  auto named = [](const VolumeGridHandle* g) { return g ? printableName(g->name()) : std::string(); };
  switch (field) {
    case kFieldDensity: return named(ctx.density);
    case kFieldTemperature: return named(ctx.temperature);
    case kFieldFlame: return named(ctx.flame);
    default: break;
  }
  const bool colour = field < kFieldVelocityX;
  const VectorSource& v = colour ? ctx.colour : ctx.velocity;
  const int axis = field - (colour ? kFieldColourX : kFieldVelocityX);
  if (v.vector) return named(v.vector) + " (" + "xyz"[axis] + ")";
  return named(v.component[axis]);
}

// NaN, infinity and values beyond the half range that the passes replaced
// (stageableValue), said once per file for each field that read them.
void warnAboutReplacedValues(const LoadContext& ctx, const char* path) {
  for (int f = 0; f < kLoadFieldCount; ++f) {
    const long long nan = ctx.replacedNaN[f].load(std::memory_order_relaxed);
    const long long clamped = ctx.replacedClamped[f].load(std::memory_order_relaxed);
    if (nan == 0 && clamped == 0) continue;
    auto voxels = [](long long n) { return std::to_string(n) + (n == 1 ? " voxel" : " voxels"); };
    std::string counts;
    if (nan > 0) counts = voxels(nan) + " held NaN (rendered as 0)";
    if (clamped > 0) {
      counts += counts.empty() ? voxels(clamped) : " and " + std::to_string(clamped);
      counts += " held an infinity or a value beyond +/-65504, the largest the renderer holds (rendered as "
                "+/-65504)";
    }
    warnOncePerFile(path, "replaced values of the grid \"" + stagedGridName(ctx, f) + "\" in " + printableName(path) + ": " + counts);
  }
}

// The grids of a file the load reads by name, whatever the settings.
bool nameTheLoadReads(const std::string& name) {
  const std::vector<std::string>& names = frameLoadGridFilter().names;
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Grids the load left alone because of their names (a "heat" beside the
// density, say), said once per file: the volume renders without them. A
// grid of a name the load reads is left alone only when the reader cannot
// check its kind of tree.
void warnAboutUnreadGrids(const VolumeGridList& list, const std::vector<std::string>& unread,
                          const VolumeGridHandle* density, const char* path) {
  std::vector<std::string> names;
  for (const std::string& n : unread) {
    if (!nameTheLoadReads(n)) {
      names.push_back(n);
    } else {
      warnOncePerFile(path, "did not read the grid \"" + printableName(n) + "\" in " + printableName(path) +
                                ": the reader cannot check a grid of its kind (a tree of other than float, double, "
                                "integer or vector values)");
    }
  }
  for (const VolumeGridHandle& h : list)
    if (h.valid() && !h.isLevelSet() && &h != density && !nameTheLoadReads(h.name())) names.push_back(h.name());
  for (const std::string& n : names)
    warnOncePerFile(path, "skipped the grid \"" + printableName(n) + "\" in " + printableName(path) +
                              ": only grids named density, temperature, flame, Cd and velocity are read (rename it "
                              "to use it)");
}

// A grid of doubles that would have been the density: named so, or the
// first scalar grid of a file without one.
const VolumeGridHandle* doubleDensity(const VolumeGridList& list) {
  const VolumeGridHandle* first = nullptr;
  for (const VolumeGridHandle& h : list) {
    if (!usable(h) || h.type() != VolumeValueType::Double) continue;
    if (h.name() == "density") return &h;
    if (!first) first = &h;
  }
  return first;
}

void readMetaValues(const VolumeGridHandle* meta, NvdbState* s) {
  float v[11] = {};
  if (meta) {
    VolumeSampler sampler(meta);
    for (int i = 0; i <= 10; ++i) v[i] = sampler.value(i, 0, 0);
  }
  auto positive = [](float x) { return x > 0.0f && x < 1e9f ? x : 0.0f; };
  auto nonNegative = [](float x) { return x >= 0.0f && x < 1e9f ? x : 0.0f; };
  s->metaResolution = v[0] > 0.0f && v[0] < 4096.0f ? static_cast<int32_t>(v[0] + 0.5f) : 0;
  s->fileDensityFitMax = positive(v[1]);
  s->fileTemperatureFitMax = positive(v[2]);
  s->refDensityMax = positive(v[7]);
  s->refTemperatureMax = positive(v[8]);
  s->refDensityMin = nonNegative(v[9]);
  s->refTemperatureMin = nonNegative(v[10]);
}

struct Box {
  int64_t lo[3] = {0, 0, 0};
  int64_t hi[3] = {-1, -1, -1};
  bool empty() const { return hi[0] < lo[0] || hi[1] < lo[1] || hi[2] < lo[2]; }
  void grow(const Box& b) {
    if (b.empty()) return;
    if (empty()) {
      *this = b;
      return;
    }
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], b.lo[a]);
      hi[a] = std::max(hi[a], b.hi[a]);
    }
  }
  bool tooLarge() const {
    int64_t voxels = 1;
    for (int a = 0; a < 3; ++a) {
      const int64_t n = hi[a] - lo[a] + 1;
      if (n <= 0 || n > kMaxLoadExtent) return true;
      voxels *= n;
    }
    return voxels > kMaxLoadVoxels;
  }
};

Box gridBox(const VolumeGridHandle* g) {
  Box b;
  int32_t mn[3], mx[3];
  if (g && g->indexBounds(mn, mx)) {
    for (int a = 0; a < 3; ++a) {
      b.lo[a] = mn[a];
      b.hi[a] = mx[a];
    }
  }
  return b;
}

bool alignedWith(const VolumeGridHandle* g, const double origin[3], const double density111[3], double tolerance) {
  if (!g) return false;
  double o[3], p[3];
  g->indexToWorld(0, 0, 0, o);
  g->indexToWorld(1, 1, 1, p);
  for (int a = 0; a < 3; ++a) {
    if (!(std::fabs(o[a] - origin[a]) <= tolerance) || !(std::fabs(p[a] - density111[a]) <= tolerance)) return false;
  }
  return true;
}

int64_t floorDiv64(int64_t v, int64_t r) { return v >= 0 ? v / r : -((-v + r - 1) / r); }

void appendWhileRoom(char* message, int32_t length, const char* text) {
  if (!message || length <= 0) return;
  const size_t used = std::strlen(message);
  if (used >= static_cast<size_t>(length - 1)) return;
  std::snprintf(message + used, static_cast<size_t>(length) - used, "%s", text);
}

// The state holds the frame asked for: the same path, read with the same
// factors and velocity (or velocity no longer wanted), and the file still at
// the version that was read. One status call.
bool holdsRequestedFrame(const NvdbState& state, const char* path) {
  return !state.loadedPath.empty() && state.loadedPath == path && (state.velocityWantedAtLoad || !state.wantVelocity) &&
         state.upresRequested == state.upresLoaded && state.reductionRequested == state.reductionLoaded &&
         volumeFileStillAt(path, state.loadedVersion);
}

// Reads the grids of the frame file the load uses, and the file's version
// from before the read (not known when the file is too new for a version to
// stand for the bytes read): false with the reader's text.
bool readFrameGrids(const char* path, VolumeGridList* grids, std::vector<std::string>* unread,
                    VolumeFileVersion* version, char* error, int32_t errorLength) {
  *version = volumeFileVersionBeforeRead(path);
  return readVolumeFile(path, grids, error, errorLength, &frameLoadGridFilter(), unread);
}

}  // namespace

bool loadNvdbFrame(NvdbState* state, const char* path, char* message, int32_t messageLength) {
  if (!state) {
    writeMessage(message, messageLength, "load: null state");
    return false;
  }
  if (!path) {
    writeMessage(message, messageLength, "load: null path");
    return false;
  }
  if (!state->stream.stream) state->stream.stream = createCudaStream();
  if (holdsRequestedFrame(*state, path)) return true;
  const std::string shownPath = printableName(path);  // the path as messages show it
  const char* shown = shownPath.c_str();
  state->loadedPath.clear();
  auto fail = [&](const char* format, auto... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    writeMessage(message, messageLength, format, args...);
#pragma GCC diagnostic pop
    state->tileCount = 0;
    state->boundsValid = 0;
    state->loadedPath.clear();
    return false;
  };

  // Read and pick the grids.
  VolumeFileVersion version;
  VolumeGridList grids;
  std::vector<std::string> unread;
  char readError[600] = {0};
  if (!readFrameGrids(path, &grids, &unread, &version, readError, sizeof(readError))) return fail("load: %s", readError);
  if (grids.empty()) return fail("load: no grids in %s", shown);
  const PickedGrids picked = pickGrids(grids, state->wantVelocity);
  const bool voxelsTurned = warnAboutUnusedTraits(grids, picked.density, path);
  warnAboutUnreadGrids(grids, unread, picked.density, path);
  if (!picked.density) {
    if (const VolumeGridHandle* d = doubleDensity(grids)) {
      return fail("load: no density grid in %s: the grid \"%s\" holds doubles, which are not read (store it as "
                  "float or half)",
                  shown, printableName(d->name()).c_str());
    }
    return fail("load: no density grid in %s", shown);
  }

  // Bounds.
  const Box densityBox = gridBox(picked.density);
  if (densityBox.empty()) {
    bool extra = false;
    for (const VolumeGridHandle& h : grids) {
      const bool scalar = h.type() == VolumeValueType::Float || h.type() == VolumeValueType::Fp16;
      extra = extra || (scalar && (h.name() == "temperature" || h.name() == "flame"));
    }
    if (!extra) return fail("load: empty bbox in %s", shown);
  } else if (densityBox.tooLarge()) {
    // The same rule refuses both formats; the message names the file's own.
    return fail("load: %s active bbox too large/invalid (%lldx%lldx%lld) in %s", isOpenVdbPath(path) ? ".vdb" : ".nvdb",
                static_cast<long long>(densityBox.hi[0] - densityBox.lo[0] + 1),
                static_cast<long long>(densityBox.hi[1] - densityBox.lo[1] + 1),
                static_cast<long long>(densityBox.hi[2] - densityBox.lo[2] + 1), shown);
  }
  double sourceOrigin[3], x100[3], density111[3];
  picked.density->indexToWorld(0, 0, 0, sourceOrigin);
  picked.density->indexToWorld(1, 0, 0, x100);
  picked.density->indexToWorld(1, 1, 1, density111);
  const double sourceVoxel = x100[0] - sourceOrigin[0];
  if (!(sourceVoxel > 0.0) || !std::isfinite(sourceVoxel)) {
    return fail("load: the grid \"%s\" of %s has a voxel size of %g along x: a volume needs a positive one",
                printableName(picked.density->name()).c_str(), shown, sourceVoxel);
  }
  const double tolerance = std::fabs(sourceVoxel) * 0.0001;
  bool temperatureAligned = alignedWith(picked.temperature, sourceOrigin, density111, tolerance);
  bool flameAligned = alignedWith(picked.flame, sourceOrigin, density111, tolerance);
  Box unionBox = densityBox;
  if (temperatureAligned) unionBox.grow(gridBox(picked.temperature));
  if (flameAligned) unionBox.grow(gridBox(picked.flame));
  if (!unionBox.empty() && unionBox.tooLarge()) {
    unionBox = densityBox;
    temperatureAligned = false;
    flameAligned = false;
  }
  if (unionBox.empty()) return fail("load: empty bbox in %s", shown);

  // Factors and output bounds.
  int32_t u = std::clamp(state->upresRequested, 1, 4);
  const int32_t r = state->reductionRequested == 2 || state->reductionRequested == 4 ? state->reductionRequested : 1;
  if (r > 1) u = 1;
  const int64_t halo = u > 1 ? 2 : 0;
  int64_t outMin[3], outMax[3];
  for (int a = 0; a < 3; ++a) {
    if (r > 1) {
      outMin[a] = floorDiv64(unionBox.lo[a], r);
      outMax[a] = floorDiv64(unionBox.hi[a], r);
    } else {
      outMin[a] = (unionBox.lo[a] - halo) * u;
      outMax[a] = u * (unionBox.hi[a] + halo + 1) - 1;
    }
  }
  // Tile coordinates beyond the 21-bit key range would wrap onto other tiles.
  for (int a = 0; a < 3; ++a) {
    if (outMin[a] < -kMaxLoadVoxelCoord - 1 || outMax[a] > kMaxLoadVoxelCoord) {
      return fail("load: volume lies outside the tile key range ([%lld,%lld,%lld]-[%lld,%lld,%lld]) in %s",
                  static_cast<long long>(outMin[0]), static_cast<long long>(outMin[1]),
                  static_cast<long long>(outMin[2]), static_cast<long long>(outMax[0]),
                  static_cast<long long>(outMax[1]), static_cast<long long>(outMax[2]), shown);
    }
  }

  LoadContext ctx;
  HostTileTable table;
  ctx.reduction = r;
  ctx.upres = u;
  ctx.inverse = 1.0f / static_cast<float>(u);
  ctx.table = &table;
  for (int a = 0; a < 3; ++a) {
    ctx.sourceMin[a] = static_cast<int32_t>(unionBox.lo[a]);
    ctx.sourceMax[a] = static_cast<int32_t>(unionBox.hi[a]);
    ctx.outputMin[a] = static_cast<int32_t>(outMin[a]);
    ctx.outputMax[a] = static_cast<int32_t>(outMax[a]);
  }
  ctx.density = picked.density;
  ctx.temperature = picked.temperature;
  ctx.flame = picked.flame;
  ctx.temperatureAligned = temperatureAligned;
  ctx.flameAligned = flameAligned;
  ctx.colour = picked.colour;
  ctx.velocity = picked.velocity;
  markPresentFields(&ctx);
  const uint64_t limit = loadMemoryLimit();
  ctx.maxBlocks = static_cast<int64_t>(std::max<uint64_t>(limit / kBytesPerBlock, 1));

  // Tile discovery.
  int64_t estimate = 1;
  for (int a = 0; a < 3; ++a) estimate *= (unionBox.hi[a] - unionBox.lo[a] + 32) / 32;
  estimate = std::max<int64_t>(estimate, 64);
  try {
    table.reserve(static_cast<size_t>(std::min<int64_t>(estimate, 1048576)),
                  static_cast<size_t>(std::min<int64_t>(2 * estimate, 1048576)));
    if (u > 1) {
      // The occupancy follows the active voxels (bricks of bits), so a few
      // voxels far apart cost what they hold, not their box.
      if (!buildOccupancy(&ctx, limit)) {
        if (ctx.occupancy.bytes() > limit) {
          return fail("load: up-res occupancy of %llu MiB exceeds the load memory limit (%llu MiB) in %s",
                      static_cast<unsigned long long>(ctx.occupancy.bytes() / kMiB),
                      static_cast<unsigned long long>(limit / kMiB), shown);
        }
        return fail("load: more than %lld voxel blocks in %s", static_cast<long long>(ctx.maxBlocks), shown);
      }
      discoverUpresTiles(&ctx);
    } else {
      const bool ok = discoverLeafTiles(&ctx, ctx.density, GridRole::Density) &&
                      (!temperatureAligned || discoverLeafTiles(&ctx, ctx.temperature, GridRole::Temperature)) &&
                      (!flameAligned || discoverLeafTiles(&ctx, ctx.flame, GridRole::Flame));
      if (!ok) return fail("load: more than %lld voxel blocks in %s", static_cast<long long>(ctx.maxBlocks), shown);
    }
  } catch (const std::bad_alloc&) {
    return fail("load: out of host memory finding the tiles of %s", shown);
  }
  const int64_t tiles = static_cast<int64_t>(table.keys.size());
  if (tiles == 0) return fail("load: no active voxels in %s", shown);
  const uint64_t staging = stagingBytes(ctx, tiles) + ctx.occupancy.bytes();
  if (tiles > kMaxNvdbTileCapacity * int64_t{4} / 5 - 8 || staging > limit) {
    return fail("load: host staging of %llu MiB exceeds the load memory limit (%llu MiB) in %s",
                static_cast<unsigned long long>(staging / kMiB), static_cast<unsigned long long>(limit / kMiB), shown);
  }
  const int32_t tileCount = static_cast<int32_t>(tiles);
  const int32_t tileCapacity = nvdbTileCapacity(tileCount);
  const int32_t hashCapacity = nvdbHashCapacity(tileCount);

  // Device arrays (grow-only).
  shrinkNvdbState(state, tileCapacity);
  const uint64_t poolElements = static_cast<uint64_t>(tileCapacity) * kNvdbTileValues;
  if (!growNvdbArray(&state->density, poolElements, 2)) return fail("load: density pool alloc failed (tileCap=%d)", tileCapacity);
  if (ctx.flame && !growNvdbArray(&state->flame, poolElements, 2)) return fail("load: flame pool alloc failed");
  if (ctx.temperature && !growNvdbArray(&state->temperature, poolElements, 2)) {
    return fail("load: temperature pool alloc failed");
  }
  if (ctx.colour.present() &&
      !(growNvdbArray(&state->colourX, poolElements, 2) && growNvdbArray(&state->colourY, poolElements, 2) &&
        growNvdbArray(&state->colourZ, poolElements, 2))) {
    return fail("load: Cd pool alloc failed");
  }
  if (ctx.velocity.present() &&
      !(growNvdbArray(&state->velocityX, poolElements, 2) && growNvdbArray(&state->velocityY, poolElements, 2) &&
        growNvdbArray(&state->velocityZ, poolElements, 2))) {
    return fail("load: velocity pool alloc failed");
  }
  if (state->hashKeys.count < static_cast<uint64_t>(hashCapacity) || !state->hashSlots.data) {
    if (!allocDeviceArray64(&state->hashKeys, static_cast<uint64_t>(hashCapacity)) ||
        !allocDeviceArray32(&state->hashSlots, static_cast<uint64_t>(hashCapacity))) {
      freeDeviceArray(&state->hashKeys);
      freeDeviceArray(&state->hashSlots);
      return fail("load: hash table alloc failed (hashCap=%d)", hashCapacity);
    }
  }
  if (!growNvdbArray(&state->activeList, static_cast<uint64_t>(tileCapacity), 4)) return fail("load: active list alloc failed");
  // The device hash is built from the slot keys, so they are required.
  if (!growNvdbArray(&state->slotToKey, static_cast<uint64_t>(tileCapacity), 8)) return fail("load: slot key list alloc failed");

  // Fill the staging tiles.
  ctx.loadStamp = nextLoadStamp();
  if (!allocateStaging(&ctx, tiles)) {
    return fail("load: host staging alloc failed (%d tiles, %llu MiB) in %s", tileCount,
                static_cast<unsigned long long>(staging / kMiB), shown);
  }
  if (u > 1) {
    writeUpresVoxels(&ctx);
  } else {
    writeDensityLeaves(&ctx);
    if (temperatureAligned) writeExtraVoxels(&ctx, GridRole::Temperature);
    if (flameAligned) writeExtraVoxels(&ctx, GridRole::Flame);
  }
  if (r > 1) {
    parallelForTiles(tiles, 16, [&](int64_t b, int64_t e) { averageReducedVoxels(&ctx, b, e); });
  }
  warnAboutReplacedValues(ctx, path);
  const int order[kLoadFieldCount] = {kFieldDensity, kFieldTemperature, kFieldFlame, kFieldColourX, kFieldColourY,
                                      kFieldColourZ, kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ};
  for (int f : order) {
    if (!ctx.present[f]) continue;
    uint16_t* stage = ctx.staging[f].data();
    parallelForTiles(tiles, 64, [&](int64_t b, int64_t e) { fillTileApron(stage, table, b, e); });
  }

  // Host tables and the upload, all on the state's stream.
  std::vector<int32_t> activeList(static_cast<size_t>(tileCapacity), -1);
  for (int32_t i = 0; i < tileCount; ++i) activeList[static_cast<size_t>(i)] = i;
  std::vector<uint64_t> slotKeys(table.keys);
  slotKeys.resize(static_cast<size_t>(tileCapacity), 0);
  DeviceArray* pools[kLoadFieldCount] = {&state->density,   &state->temperature, &state->flame,
                                         &state->colourX,   &state->colourY,     &state->colourZ,
                                         &state->velocityX, &state->velocityY,   &state->velocityZ};
  void* stream = &state->stream;
  cudaError_t status = cudaSuccess;
  auto queue = [&status](cudaError_t e) {
    if (status == cudaSuccess) status = e;
  };
  const uint64_t tileBytes = static_cast<uint64_t>(tiles) * kNvdbTileValues * 2;
  for (int f : order) {
    if (ctx.present[f]) queue(copyHostToDeviceAsync(pools[f]->data, ctx.staging[f].data(), tileBytes, stream));
  }
  queue(copyHostToDeviceAsync(state->activeList.data, activeList.data(), activeList.size() * 4, stream));
  queue(copyHostToDeviceAsync(state->slotToKey.data, slotKeys.data(), slotKeys.size() * 8, stream));
  queue(memsetDeviceAsync(state->hashKeys.data, 0xFF, static_cast<uint64_t>(hashCapacity) * 8, stream));
  queue(memsetDeviceAsync(state->hashSlots.data, 0xFF, static_cast<uint64_t>(hashCapacity) * 4, stream));
  launchHashInsertActive(tileCount, state->activeList.as<int32_t>(), state->slotToKey.as<uint64_t>(),
                         state->hashKeys.as<uint64_t>(), state->hashSlots.as<int32_t>(), hashCapacity - 1, stream);
  if (state->stream.stream) {
    syncCudaStream(stream);
  } else {
    cudaDeviceSynchronize();  // the default stream: the host buffers must outlive the copies
  }
  std::string cudaText;
  if (status != cudaSuccess || !checkCudaError(&cudaText)) {
    return fail("load: upload failed (%s)", status != cudaSuccess ? cudaGetErrorString(status) : cudaText.c_str());
  }

  // The state now holds the frame.
  state->tileCapacity = tileCapacity;
  state->tileCount = tileCount;
  state->hashCapacity = hashCapacity;
  state->hashMask = hashCapacity - 1;
  state->hasTemperature = ctx.temperature != nullptr;
  state->hasFlame = ctx.flame != nullptr;
  state->hasColour = ctx.colour.present();
  state->hasVelocity = ctx.velocity.present();
  state->velocityWantedAtLoad = state->wantVelocity;
  state->upresLoaded = state->upresRequested;
  state->reductionLoaded = state->reductionRequested;
  for (int a = 0; a < 3; ++a) {
    state->boundsMin[a] = ctx.outputMin[a];
    state->boundsMax[a] = ctx.outputMax[a];
  }
  state->boundsValid = 1;
  state->voxelsTurned = voxelsTurned ? 1 : 0;
  const Box& extentBox = densityBox.empty() ? unionBox : densityBox;
  int64_t longest = 0;
  for (int a = 0; a < 3; ++a) {
    const int64_t d = extentBox.hi[a] - extentBox.lo[a] + 2 * halo;
    longest = std::max(longest, r > 1 ? (d + r) / r : (d + 1) * u);
  }
  state->longestExtent = static_cast<int32_t>(longest);
  const double s = sourceVoxel > 1e-9 ? sourceVoxel : 1.0;
  const double factor = r > 1 ? 1.0 / r : static_cast<double>(u);
  state->voxelSize = s / factor;
  for (int a = 0; a < 3; ++a) {
    state->origin[a] = sourceOrigin[a] - (1.0 - 1.0 / factor) * s / 2.0;
    state->originInVoxels[a] = sourceOrigin[a] / state->voxelSize;
  }
  readMetaValues(picked.meta, state);
  state->loadedPath = path;
  state->loadedVersion = version;

  writeMessage(message, messageLength,
               "loaded %s | tiles=%d cap=%d (hash %d) | aabb [%d,%d,%d]-[%d,%d,%d] | voxelSize %.4f origin "
               "(%.3f,%.3f,%.3f) | grids: density%s%s%s",
               shown, tileCount, tileCapacity, hashCapacity, state->boundsMin[0], state->boundsMin[1],
               state->boundsMin[2], state->boundsMax[0], state->boundsMax[1], state->boundsMax[2], state->voxelSize,
               state->origin[0], state->origin[1], state->origin[2], state->hasTemperature ? "+temperature" : "",
               state->hasColour ? "+Cd" : "", state->hasFlame ? "+flame" : "");
  if (u > 1) {
    char note[96];
    std::snprintf(note, sizeof(note), " | UPRES x%d on import (%dx the voxels, %s)", u, u * u * u, "bspline");
    appendWhileRoom(message, messageLength, note);
  }
  if (state->hasVelocity) appendWhileRoom(message, messageLength, "+velocity");
  if (state->refTemperatureMax <= 0.0001f && state->refDensityMax <= 0.0001f) {
    appendWhileRoom(message, messageLength,
                    " | NO fitted Field Range in this file (DCC-authored?) \xE2\x80\x94 reference falls back to 10/100; "
                    "press Fit Density + Fit Temperature");
  }
  return true;
}
