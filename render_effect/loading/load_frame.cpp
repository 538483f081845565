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
#include <ctime>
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

// A warning for the user, said the first time its key comes.
void warnOnceFor(const std::string& key, const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!warned.insert(key).second) return;
  }
  logWarning("NimbraRender: %s", text.c_str());
}

// A warning for the user, once per file: a sequence that keeps the same
// trait says it once per frame file at most, and never again for a file.
void warnOncePerFile(const char* path, const std::string& text) { warnOnceFor(path + ('\n' + text), text); }

// "2 h 5 min", "3 min 20 s", "45 s": a span of whole seconds as a user reads it.
std::string spanText(int64_t seconds) {
  const int64_t h = seconds / 3600, min = seconds / 60 % 60, sec = seconds % 60;
  if (h > 0) return std::to_string(h) + " h " + std::to_string(min) + " min";
  if (min > 0) return std::to_string(min) + " min " + std::to_string(sec) + " s";
  return std::to_string(sec) + " s";
}

// A file dated ahead of this computer's clock (the clock of the file server
// or of the computer that wrote it runs ahead) is never settled, so each
// frame that shows it reads it again: said once per version of the file,
// with its time (UTC) and how far ahead it lies.
void warnWhenDatedAhead(const char* path, const VolumeFileLook& look) {
  const int64_t ahead = look.aheadNs();
  if (ahead <= 0) return;
  const VolumeFileVersion& v = look.seen;
  const time_t dated = static_cast<time_t>(std::max(v.modifiedNs, v.changedNs) / 1000000000);
  struct tm utc {};
  char when[40] = "?";
  if (gmtime_r(&dated, &utc)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  const std::string key = "ahead\n" + std::string(path) + '\n' + std::to_string(v.size) + ' ' + std::to_string(v.modifiedNs) +
                          ' ' + std::to_string(v.changedNs) + ' ' + std::to_string(v.inode) + ' ' +
                          std::to_string(v.device);
  warnOnceFor(key, "the file " + printableName(path) + " is dated " + when + ", " +
                       spanText((ahead + 999999999) / 1000000000) +
                       " ahead of this computer's clock: it is read again for every frame that shows it until the "
                       "clock passes that time");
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
  const VolumeFileLook look = lookBeforeRead(path);
  *version = look.settled();
  warnWhenDatedAhead(path, look);
  return readVolumeFile(path, grids, error, errorLength, &frameLoadGridFilter(), unread);
}

// The fields in the order they are staged and uploaded.
constexpr int kStagedFieldOrder[kLoadFieldCount] = {kFieldDensity, kFieldTemperature, kFieldFlame,
                                                    kFieldColourX, kFieldColourY,     kFieldColourZ,
                                                    kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ};

// One frame load under way, shared by the steps of loadNvdbFrame: the
// request, the grids read, and what each step measured of them in turn.
struct FrameLoad {
  FrameLoad(NvdbState* s, const char* p, char* m, int32_t length)
      : state(s), path(p), message(m), messageLength(length), shownPath(printableName(p)) {}
  FrameLoad(const FrameLoad&) = delete;
  FrameLoad& operator=(const FrameLoad&) = delete;

  NvdbState* state;
  const char* path;
  char* message;
  int32_t messageLength;
  std::string shownPath;  // the path as messages show it
  VolumeFileVersion version;
  VolumeGridList grids;
  PickedGrids picked;
  bool voxelsTurned = false;
  Box densityBox;                 // the density's active source voxels
  Box unionBox;                   // with those of the aligned temperature and flame
  double sourceOrigin[3] = {};    // world position of the density's voxel (0,0,0)
  double sourceVoxel = 0.0;       // the density's voxel size along x
  bool temperatureAligned = false;
  bool flameAligned = false;
  int32_t upres = 1;              // 1..4, 1 whenever reducing
  int32_t reduction = 1;          // 1, 2 or 4
  int64_t halo = 0;               // source voxels around the box the up-res reads
  int64_t outMin[3] = {};         // output voxel bounds
  int64_t outMax[3] = {};
  uint64_t limit = 0;             // the load memory limit, bytes
  int64_t tiles = 0;              // tiles found
  uint64_t staging = 0;           // host staging bytes
  int32_t tileCount = 0;
  int32_t tileCapacity = 0;
  int32_t hashCapacity = 0;

  const char* shown() const { return shownPath.c_str(); }

  // Writes the reason to the message and leaves the state holding no frame;
  // always false.
  template <typename... Args>
  bool fail(const char* format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    writeMessage(message, messageLength, format, args...);
#pragma GCC diagnostic pop
    state->tileCount = 0;
    state->boundsValid = 0;
    state->loadedPath.clear();
    return false;
  }

  // fail, for a file read whole that holds no active voxel.
  template <typename... Args>
  bool failEmpty(const char* format, Args... args) {
    if (emptyVolume) *emptyVolume = true;
    return fail(format, args...);
  }

  bool* emptyVolume = nullptr;  // set when the file holds no active voxel
};

// Reads the frame file and picks its grids, warning of what the load leaves
// out; refuses a file the reader refuses, one without grids, and one without
// a density grid of floats or halves.
bool readAndPickGrids(FrameLoad& load) {
  std::vector<std::string> unread;
  char readError[600] = {0};
  if (!readFrameGrids(load.path, &load.grids, &unread, &load.version, readError, sizeof(readError))) {
    return load.fail("load: %s", readError);
  }
  if (load.grids.empty()) return load.fail("load: no grids in %s", load.shown());
  load.picked = pickGrids(load.grids, load.state->wantVelocity);
  load.voxelsTurned = warnAboutUnusedTraits(load.grids, load.picked.density, load.path);
  warnAboutUnreadGrids(load.grids, unread, load.picked.density, load.path);
  if (load.picked.density) return true;
  if (const VolumeGridHandle* d = doubleDensity(load.grids)) {
    return load.fail("load: no density grid in %s: the grid \"%s\" holds doubles, which are not read (store it as "
                     "float or half)",
                     load.shown(), printableName(d->name()).c_str());
  }
  return load.fail("load: no density grid in %s", load.shown());
}

// A scalar grid named temperature or flame in the file, which may hold
// voxels where the density holds none.
bool holdsExtraScalarGrid(const VolumeGridList& grids) {
  bool extra = false;
  for (const VolumeGridHandle& h : grids) {
    const bool scalar = h.type() == VolumeValueType::Float || h.type() == VolumeValueType::Fp16;
    extra = extra || (scalar && (h.name() == "temperature" || h.name() == "flame"));
  }
  return extra;
}

// The density's active box; refuses one too large, or an empty one with no
// temperature or flame grid beside it.
bool measureDensityBox(FrameLoad& load) {
  load.densityBox = gridBox(load.picked.density);
  const Box& box = load.densityBox;
  if (box.empty()) {
    if (!holdsExtraScalarGrid(load.grids)) return load.failEmpty("load: empty bbox in %s", load.shown());
  } else if (box.tooLarge()) {
    // The same rule refuses both formats; the message names the file's own.
    return load.fail("load: %s active bbox too large/invalid (%lldx%lldx%lld) in %s",
                     isOpenVdbPath(load.path) ? ".vdb" : ".nvdb", static_cast<long long>(box.hi[0] - box.lo[0] + 1),
                     static_cast<long long>(box.hi[1] - box.lo[1] + 1),
                     static_cast<long long>(box.hi[2] - box.lo[2] + 1), load.shown());
  }
  return true;
}

// The temperature and flame grids that sit on the density's voxels (given
// by the world positions of its voxels (0,0,0) and (1,1,1)) join its box,
// unless together they make one too large; refuses an empty box.
bool uniteAlignedBoxes(FrameLoad& load, const double density111[3]) {
  const double tolerance = std::fabs(load.sourceVoxel) * 0.0001;
  load.temperatureAligned = alignedWith(load.picked.temperature, load.sourceOrigin, density111, tolerance);
  load.flameAligned = alignedWith(load.picked.flame, load.sourceOrigin, density111, tolerance);
  load.unionBox = load.densityBox;
  if (load.temperatureAligned) load.unionBox.grow(gridBox(load.picked.temperature));
  if (load.flameAligned) load.unionBox.grow(gridBox(load.picked.flame));
  if (!load.unionBox.empty() && load.unionBox.tooLarge()) {
    load.unionBox = load.densityBox;
    load.temperatureAligned = false;
    load.flameAligned = false;
  }
  if (load.unionBox.empty()) return load.failEmpty("load: empty bbox in %s", load.shown());
  return true;
}

// Where the density sits in the world and its voxel size along x, then the
// box of source voxels to load; refuses a voxel size that is not positive
// and finite.
bool placeSource(FrameLoad& load) {
  const VolumeGridHandle* density = load.picked.density;
  double x100[3], density111[3];
  density->indexToWorld(0, 0, 0, load.sourceOrigin);
  density->indexToWorld(1, 0, 0, x100);
  density->indexToWorld(1, 1, 1, density111);
  load.sourceVoxel = x100[0] - load.sourceOrigin[0];
  if (!(load.sourceVoxel > 0.0) || !std::isfinite(load.sourceVoxel)) {
    return load.fail("load: the grid \"%s\" of %s has a voxel size of %g along x: a volume needs a positive one",
                     printableName(density->name()).c_str(), load.shown(), load.sourceVoxel);
  }
  return uniteAlignedBoxes(load, density111);
}

// The factors of the load from the request (up-res 1..4, reduction 2 or 4
// or none, never both) and the output voxel bounds of the source box;
// refuses bounds beyond the tile key range.
bool chooseOutputBounds(FrameLoad& load) {
  int32_t u = std::clamp(load.state->upresRequested, 1, 4);
  const int32_t requested = load.state->reductionRequested;
  const int32_t r = requested == 2 || requested == 4 ? requested : 1;
  if (r > 1) u = 1;
  load.upres = u;
  load.reduction = r;
  load.halo = u > 1 ? 2 : 0;
  for (int a = 0; a < 3; ++a) {
    if (r > 1) {
      load.outMin[a] = floorDiv64(load.unionBox.lo[a], r);
      load.outMax[a] = floorDiv64(load.unionBox.hi[a], r);
    } else {
      load.outMin[a] = (load.unionBox.lo[a] - load.halo) * u;
      load.outMax[a] = u * (load.unionBox.hi[a] + load.halo + 1) - 1;
    }
  }
  // Tile coordinates beyond the 21-bit key range would wrap onto other tiles.
  for (int a = 0; a < 3; ++a) {
    if (load.outMin[a] < -kMaxLoadVoxelCoord - 1 || load.outMax[a] > kMaxLoadVoxelCoord) {
      return load.fail("load: volume lies outside the tile key range ([%lld,%lld,%lld]-[%lld,%lld,%lld]) in %s",
                       static_cast<long long>(load.outMin[0]), static_cast<long long>(load.outMin[1]),
                       static_cast<long long>(load.outMin[2]), static_cast<long long>(load.outMax[0]),
                       static_cast<long long>(load.outMax[1]), static_cast<long long>(load.outMax[2]), load.shown());
    }
  }
  return true;
}

// The context of the tile passes from the load: factors, bounds, grids, the
// fields present, and the block limit from the load memory limit.
void prepareContext(FrameLoad& load, LoadContext* ctx, HostTileTable* table) {
  ctx->reduction = load.reduction;
  ctx->upres = load.upres;
  ctx->inverse = 1.0f / static_cast<float>(load.upres);
  ctx->table = table;
  for (int a = 0; a < 3; ++a) {
    ctx->sourceMin[a] = static_cast<int32_t>(load.unionBox.lo[a]);
    ctx->sourceMax[a] = static_cast<int32_t>(load.unionBox.hi[a]);
    ctx->outputMin[a] = static_cast<int32_t>(load.outMin[a]);
    ctx->outputMax[a] = static_cast<int32_t>(load.outMax[a]);
  }
  ctx->density = load.picked.density;
  ctx->temperature = load.picked.temperature;
  ctx->flame = load.picked.flame;
  ctx->temperatureAligned = load.temperatureAligned;
  ctx->flameAligned = load.flameAligned;
  ctx->colour = load.picked.colour;
  ctx->velocity = load.picked.velocity;
  markPresentFields(ctx);
  load.limit = loadMemoryLimit();
  ctx->maxBlocks = static_cast<int64_t>(std::max<uint64_t>(load.limit / kBytesPerBlock, 1));
}

// Tile discovery into the context's table: from the sparse occupancy when
// up-resing, else from the blocks of the density and the aligned grids.
// Refuses more blocks than the limit allows and an occupancy beyond the load
// memory limit; may throw std::bad_alloc.
bool discoverTiles(FrameLoad& load, LoadContext* ctx) {
  if (load.upres > 1) {
    // The occupancy follows the active voxels (bricks of bits), so a few
    // voxels far apart cost what they hold, not their box.
    if (!buildOccupancy(ctx, load.limit)) {
      if (ctx->occupancy.bytes() > load.limit) {
        return load.fail("load: up-res occupancy of %llu MiB exceeds the load memory limit (%llu MiB) in %s",
                         static_cast<unsigned long long>(ctx->occupancy.bytes() / kMiB),
                         static_cast<unsigned long long>(load.limit / kMiB), load.shown());
      }
      return load.fail("load: more than %lld voxel blocks in %s", static_cast<long long>(ctx->maxBlocks), load.shown());
    }
    discoverUpresTiles(ctx);
    return true;
  }
  const bool ok = discoverLeafTiles(ctx, ctx->density, GridRole::Density) &&
                  (!load.temperatureAligned || discoverLeafTiles(ctx, ctx->temperature, GridRole::Temperature)) &&
                  (!load.flameAligned || discoverLeafTiles(ctx, ctx->flame, GridRole::Flame));
  if (!ok) return load.fail("load: more than %lld voxel blocks in %s", static_cast<long long>(ctx->maxBlocks), load.shown());
  return true;
}

// Reserves the table for the tiles the source box may hold and finds them;
// refuses as discoverTiles does, and when host memory runs out.
bool findTiles(FrameLoad& load, LoadContext* ctx) {
  int64_t estimate = 1;
  for (int a = 0; a < 3; ++a) estimate *= (load.unionBox.hi[a] - load.unionBox.lo[a] + 32) / 32;
  estimate = std::max<int64_t>(estimate, 64);
  try {
    ctx->table->reserve(static_cast<size_t>(std::min<int64_t>(estimate, 1048576)),
                        static_cast<size_t>(std::min<int64_t>(2 * estimate, 1048576)));
    return discoverTiles(load, ctx);
  } catch (const std::bad_alloc&) {
    return load.fail("load: out of host memory finding the tiles of %s", load.shown());
  }
}

// The tile count, the host staging it costs, and the slot and hash
// capacities for it; refuses no tiles, and staging (or tiles) beyond what
// the load may hold.
bool sizeTiles(FrameLoad& load, const LoadContext& ctx) {
  load.tiles = static_cast<int64_t>(ctx.table->keys.size());
  if (load.tiles == 0) return load.failEmpty("load: no active voxels in %s", load.shown());
  load.staging = stagingBytes(ctx, load.tiles) + ctx.occupancy.bytes();
  if (load.tiles > kMaxNvdbTileCapacity * int64_t{4} / 5 - 8 || load.staging > load.limit) {
    return load.fail("load: host staging of %llu MiB exceeds the load memory limit (%llu MiB) in %s",
                     static_cast<unsigned long long>(load.staging / kMiB),
                     static_cast<unsigned long long>(load.limit / kMiB), load.shown());
  }
  load.tileCount = static_cast<int32_t>(load.tiles);
  load.tileCapacity = nvdbTileCapacity(load.tileCount);
  load.hashCapacity = nvdbHashCapacity(load.tileCount);
  return true;
}

// Grows the state's device pools of the fields present to the tile capacity
// (grow-only); refuses when one cannot be allocated.
bool growFieldPools(FrameLoad& load, const LoadContext& ctx) {
  NvdbState* state = load.state;
  const uint64_t poolElements = static_cast<uint64_t>(load.tileCapacity) * kNvdbTileValues;
  if (!growNvdbArray(&state->density, poolElements, 2)) {
    return load.fail("load: density pool alloc failed (tileCap=%d)", load.tileCapacity);
  }
  if (ctx.flame && !growNvdbArray(&state->flame, poolElements, 2)) return load.fail("load: flame pool alloc failed");
  if (ctx.temperature && !growNvdbArray(&state->temperature, poolElements, 2)) {
    return load.fail("load: temperature pool alloc failed");
  }
  if (ctx.colour.present() &&
      !(growNvdbArray(&state->colourX, poolElements, 2) && growNvdbArray(&state->colourY, poolElements, 2) &&
        growNvdbArray(&state->colourZ, poolElements, 2))) {
    return load.fail("load: Cd pool alloc failed");
  }
  if (ctx.velocity.present() &&
      !(growNvdbArray(&state->velocityX, poolElements, 2) && growNvdbArray(&state->velocityY, poolElements, 2) &&
        growNvdbArray(&state->velocityZ, poolElements, 2))) {
    return load.fail("load: velocity pool alloc failed");
  }
  return true;
}

// Fits the state's device arrays to the tiles: the three-strike shrink, then
// the field pools, the hash table, the active list and the slot keys grown
// to them; refuses when one cannot be allocated.
bool fitDeviceArrays(FrameLoad& load, const LoadContext& ctx) {
  NvdbState* state = load.state;
  shrinkNvdbState(state, load.tileCapacity);
  if (!growFieldPools(load, ctx)) return false;
  const uint64_t hashCapacity = static_cast<uint64_t>(load.hashCapacity);
  if (state->hashKeys.count < hashCapacity || !state->hashSlots.data) {
    if (!allocDeviceArray64(&state->hashKeys, hashCapacity) || !allocDeviceArray32(&state->hashSlots, hashCapacity)) {
      freeDeviceArray(&state->hashKeys);
      freeDeviceArray(&state->hashSlots);
      return load.fail("load: hash table alloc failed (hashCap=%d)", load.hashCapacity);
    }
  }
  const uint64_t tileCapacity = static_cast<uint64_t>(load.tileCapacity);
  if (!growNvdbArray(&state->activeList, tileCapacity, 4)) return load.fail("load: active list alloc failed");
  // The device hash is built from the slot keys, so they are required.
  if (!growNvdbArray(&state->slotToKey, tileCapacity, 8)) return load.fail("load: slot key list alloc failed");
  return true;
}

// Fills the host staging tiles on the loader threads: the voxels, the
// averages of a reduction, then the aprons of every field present; warns of
// the values replaced. Refuses when the staging cannot be allocated.
bool fillStaging(FrameLoad& load, LoadContext* ctx) {
  ctx->loadStamp = nextLoadStamp();
  if (!allocateStaging(ctx, load.tiles)) {
    return load.fail("load: host staging alloc failed (%d tiles, %llu MiB) in %s", load.tileCount,
                     static_cast<unsigned long long>(load.staging / kMiB), load.shown());
  }
  if (load.upres > 1) {
    writeUpresVoxels(ctx);
  } else {
    writeDensityLeaves(ctx);
    if (load.temperatureAligned) writeExtraVoxels(ctx, GridRole::Temperature);
    if (load.flameAligned) writeExtraVoxels(ctx, GridRole::Flame);
  }
  if (load.reduction > 1) {
    parallelForTiles(load.tiles, 16, [ctx](int64_t b, int64_t e) { averageReducedVoxels(ctx, b, e); });
  }
  warnAboutReplacedValues(*ctx, load.path);
  const HostTileTable& table = *ctx->table;
  for (int f : kStagedFieldOrder) {
    if (!ctx->present[f]) continue;
    uint16_t* stage = ctx->staging[f].data();
    parallelForTiles(load.tiles, 64, [&](int64_t b, int64_t e) { fillTileApron(stage, table, b, e); });
  }
  return true;
}

// Uploads the staging tiles, the active list and the slot keys on the
// state's stream, builds the device tile hash there and waits for it;
// refuses when a copy or the device reports an error.
bool uploadTiles(FrameLoad& load, const LoadContext& ctx) {
  NvdbState* state = load.state;
  std::vector<int32_t> activeList(static_cast<size_t>(load.tileCapacity), -1);
  for (int32_t i = 0; i < load.tileCount; ++i) activeList[static_cast<size_t>(i)] = i;
  std::vector<uint64_t> slotKeys(ctx.table->keys);
  slotKeys.resize(static_cast<size_t>(load.tileCapacity), 0);
  DeviceArray* pools[kLoadFieldCount] = {&state->density,   &state->temperature, &state->flame,
                                         &state->colourX,   &state->colourY,     &state->colourZ,
                                         &state->velocityX, &state->velocityY,   &state->velocityZ};
  void* stream = &state->stream;
  cudaError_t status = cudaSuccess;
  auto queue = [&status](cudaError_t e) {
    if (status == cudaSuccess) status = e;
  };
  const uint64_t tileBytes = static_cast<uint64_t>(load.tiles) * kNvdbTileValues * 2;
  for (int f : kStagedFieldOrder) {
    if (ctx.present[f]) queue(copyHostToDeviceAsync(pools[f]->data, ctx.staging[f].data(), tileBytes, stream));
  }
  const uint64_t hashCapacity = static_cast<uint64_t>(load.hashCapacity);
  queue(copyHostToDeviceAsync(state->activeList.data, activeList.data(), activeList.size() * 4, stream));
  queue(copyHostToDeviceAsync(state->slotToKey.data, slotKeys.data(), slotKeys.size() * 8, stream));
  queue(memsetDeviceAsync(state->hashKeys.data, 0xFF, hashCapacity * 8, stream));
  queue(memsetDeviceAsync(state->hashSlots.data, 0xFF, hashCapacity * 4, stream));
  launchHashInsertActive(load.tileCount, state->activeList.as<int32_t>(), state->slotToKey.as<uint64_t>(),
                         state->hashKeys.as<uint64_t>(), state->hashSlots.as<int32_t>(), load.hashCapacity - 1, stream);
  if (state->stream.stream) {
    syncCudaStream(stream);
  } else {
    cudaDeviceSynchronize();  // the default stream: the host buffers must outlive the copies
  }
  std::string cudaText;
  if (status != cudaSuccess || !checkCudaError(&cudaText)) {
    return load.fail("load: upload failed (%s)", status != cudaSuccess ? cudaGetErrorString(status) : cudaText.c_str());
  }
  return true;
}

// The state's placement of the loaded volume: its longest side in output
// voxels, the output voxel size and the world origin of the output voxels.
void recordPlacement(const FrameLoad& load) {
  NvdbState* state = load.state;
  const int32_t u = load.upres;
  const int32_t r = load.reduction;
  const Box& extentBox = load.densityBox.empty() ? load.unionBox : load.densityBox;
  int64_t longest = 0;
  for (int a = 0; a < 3; ++a) {
    const int64_t d = extentBox.hi[a] - extentBox.lo[a] + 2 * load.halo;
    longest = std::max(longest, r > 1 ? (d + r) / r : (d + 1) * u);
  }
  state->longestExtent = static_cast<int32_t>(longest);
  const double s = load.sourceVoxel > 1e-9 ? load.sourceVoxel : 1.0;
  const double factor = r > 1 ? 1.0 / r : static_cast<double>(u);
  state->voxelSize = s / factor;
  for (int a = 0; a < 3; ++a) {
    state->origin[a] = load.sourceOrigin[a] - (1.0 - 1.0 / factor) * s / 2.0;
    state->originInVoxels[a] = load.sourceOrigin[a] / state->voxelSize;
  }
}

// The state now holds the frame: its sizes, fields, factors, bounds,
// placement, the file's meta values, path and version.
void recordLoadedFrame(const FrameLoad& load, const LoadContext& ctx) {
  NvdbState* state = load.state;
  state->tileCapacity = load.tileCapacity;
  state->tileCount = load.tileCount;
  state->hashCapacity = load.hashCapacity;
  state->hashMask = load.hashCapacity - 1;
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
  state->voxelsTurned = load.voxelsTurned ? 1 : 0;
  recordPlacement(load);
  readMetaValues(load.picked.meta, state);
  state->loadedPath = load.path;
  state->loadedVersion = load.version;
}

// The one-line summary of a load into the message: the tiles, bounds,
// placement and grids, the up-res, and a note when the file has no fitted
// field range.
void writeLoadSummary(const FrameLoad& load) {
  const NvdbState* state = load.state;
  char* message = load.message;
  const int32_t messageLength = load.messageLength;
  writeMessage(message, messageLength,
               "loaded %s | tiles=%d cap=%d (hash %d) | aabb [%d,%d,%d]-[%d,%d,%d] | voxelSize %.4f origin "
               "(%.3f,%.3f,%.3f) | grids: density%s%s%s",
               load.shown(), load.tileCount, load.tileCapacity, load.hashCapacity, state->boundsMin[0],
               state->boundsMin[1], state->boundsMin[2], state->boundsMax[0], state->boundsMax[1],
               state->boundsMax[2], state->voxelSize, state->origin[0], state->origin[1], state->origin[2],
               state->hasTemperature ? "+temperature" : "", state->hasColour ? "+Cd" : "",
               state->hasFlame ? "+flame" : "");
  const int32_t u = load.upres;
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
}

}  // namespace

bool loadNvdbFrame(NvdbState* state, const char* path, char* message, int32_t messageLength, bool* emptyVolume) {
  if (emptyVolume) *emptyVolume = false;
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
  FrameLoad load(state, path, message, messageLength);
  load.emptyVolume = emptyVolume;
  // A load holds nothing of the file before it: a load that fails leaves
  // the metadata values of a file without the grid, so that whatever
  // renders in place of the frame (its Combine sources) is the same after
  // any earlier frame.
  state->loadedPath.clear();
  readMetaValues(nullptr, state);
  if (!readAndPickGrids(load) || !measureDensityBox(load) || !placeSource(load) || !chooseOutputBounds(load)) {
    return false;
  }
  LoadContext ctx;
  HostTileTable table;
  prepareContext(load, &ctx, &table);
  if (!findTiles(load, &ctx) || !sizeTiles(load, ctx) || !fitDeviceArrays(load, ctx) || !fillStaging(load, &ctx) ||
      !uploadTiles(load, ctx)) {
    return false;
  }
  recordLoadedFrame(load, ctx);
  writeLoadSummary(load);
  return true;
}
