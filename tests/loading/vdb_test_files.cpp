/*
 * Builds small OpenVDB grids in memory, writes them out as OpenVDB or NanoVDB files, and produces
 * variants with changed bytes, dates or claimed sizes for loaders to be tried on. The grid makers
 * return shared pointers that the writers take in a vector, and writeFuzzSeeds runs that whole
 * chain for one folder. A value of 0 means "no voxel" on the way from smokeValue through
 * makeFloatGrid. FileSizeLimit changes settings of the whole process, so it must not outlive the
 * writes it is meant for. The Blosc switch has to be defined before NanoVDB's IO header, which
 * compiles that codec in only when it sees it.
 */
#define NANOVDB_USE_BLOSC
#include "tests/loading/vdb_test_files.h"

#include "volume_io/file_version.h"

#include <openvdb/io/File.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <nanovdb/util/IO.h>
#include <nanovdb/util/OpenToNanoVDB.h>

#include <zlib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vdbtest {

// mkdtemp replaces the trailing XXXXXX in place, so it gets a writable, null-terminated copy of
// the pattern. On failure the result is an empty string, which removeDir ignores.
std::string makeTempDir(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string("vortan_") + tag + "_XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* dir = mkdtemp(buf.data());
  return dir ? std::string(dir) : std::string();
}

void removeDir(const std::string& dir) {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a test's teardown.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

openvdb::FloatGrid::Ptr makeFloatGrid(const std::string& name, double voxelSize, int32_t lo, int32_t hi,
                                      const std::function<float(int32_t, int32_t, int32_t)>& value) {
  openvdb::initialize();
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName(name);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
  auto acc = grid->getAccessor();
  for (int32_t z = lo; z <= hi; ++z)
    for (int32_t y = lo; y <= hi; ++y)
      for (int32_t x = lo; x <= hi; ++x) {
        const float v = value(x, y, z);
        // Zeros are skipped, not stored, so those points stay inactive at the background of 0.
        // With lo = 0 and hi = 9, value is called 1000 times.
        if (v != 0.0f) acc.setValue(openvdb::Coord(x, y, z), v);
      }
  return grid;
}

openvdb::FloatGrid::Ptr makeVoxelGrid(const std::string& name, double voxelSize, int32_t x, int32_t y, int32_t z,
                                      float v) {
  openvdb::initialize();
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName(name);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
  // Unlike makeFloatGrid this activates the voxel even when v is 0.
  grid->tree().setValue(openvdb::Coord(x, y, z), v);
  return grid;
}

// Coordinates are scaled so that the cube's faces lie at -1 and 1, and the field is 0 outside the
// unit ball. With n = 12, c is 5.5: voxel 0 maps to -1, while (5, 5, 5) has r2 of about 0.025 and
// a density of about 2.0. n must be at least 2, since c is a divisor and is 0 at n = 1.
float smokeValue(const std::string& field, int32_t x, int32_t y, int32_t z, int32_t n) {
  const float c = 0.5f * static_cast<float>(n - 1);
  const float dx = (x - c) / c, dy = (y - c) / c, dz = (z - c) / c;
  const float r2 = dx * dx + dy * dy + dz * dz;
  if (r2 > 1.0f) return 0.0f;
  const float d = 1.0f - r2;  // 0..1, densest in the middle
  // The 0.05 keeps density above 0 even where d is 0, so each voxel in the ball stays active.
  if (field == "density") return 0.05f + 2.0f * d;
  if (field == "temperature") return 300.0f + 1200.0f * d * d;
  if (field == "flame") return d > 0.5f ? d - 0.5f : 0.0f;
  // This is 0 where y equals c, so an odd n leaves the middle plane inactive; with an even n, c
  // falls between two voxels.
  if (field == "velocity.x") return 3.0f * dy;
  if (field == "velocity.y") return 5.0f + 2.0f * dx;
  if (field == "velocity.z") return -1.5f * dz;
  if (field == "Cd.x") return 0.2f + 0.6f * d;
  if (field == "Cd.y") return 0.4f;
  if (field == "Cd.z") return 0.9f - 0.5f * d;
  return 0.0f;
}

openvdb::GridPtrVec makeSmokeFrame(int32_t n, double voxelSize) {
  openvdb::GridPtrVec grids;
  // The order matters: writeFuzzSeeds picks grids from the frame by index, with density at 0 and
  // velocity.z at 5.
  for (const char* f : {"density", "temperature", "flame", "velocity.x", "velocity.y", "velocity.z", "Cd.x", "Cd.y",
                        "Cd.z"}) {
    const std::string field(f);
    grids.push_back(makeFloatGrid(field, voxelSize, 0, n - 1,
                                  [&](int32_t x, int32_t y, int32_t z) { return smokeValue(field, x, y, z, n); }));
  }
  return grids;
}

void writeVdb(const std::string& path, const openvdb::GridPtrVec& grids) {
  openvdb::io::File file(path);
  file.write(grids);
  file.close();
}

void writeNvdb(const std::string& path, const openvdb::GridPtrVec& grids, bool fp16, bool blosc) {
  std::vector<nanovdb::GridHandle<nanovdb::HostBuffer>> handles;
  for (const auto& base : grids) {
    auto g = openvdb::gridPtrCast<openvdb::FloatGrid>(base);
    // The cast gives null for a grid that is not a FloatGrid; it is left out, so the file can hold
    // fewer grids than were passed.
    if (!g) continue;
    if (fp16) {
      handles.push_back(nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::FloatTree, nanovdb::Fp16>(
          *g, nanovdb::StatsMode::All, nanovdb::ChecksumMode::Partial));
    } else {
      handles.push_back(nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::FloatTree>(
          *g, nanovdb::StatsMode::All, nanovdb::ChecksumMode::Partial));
    }
  }
  nanovdb::io::writeGrids(path, handles, blosc ? nanovdb::io::Codec::BLOSC : nanovdb::io::Codec::NONE);
}

void writeDoubleNvdb(const std::string& path, const openvdb::DoubleGrid& grid) {
  std::vector<nanovdb::GridHandle<nanovdb::HostBuffer>> handles;
  handles.push_back(nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::DoubleTree>(grid));
  nanovdb::io::writeGrids(path, handles);
}

openvdb::FloatGrid::Ptr makeLevelSetSphere(float radius, float voxelSize, float halfWidth) {
  return openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(radius, openvdb::Vec3f(0.0f), voxelSize, halfWidth);
}

openvdb::GridBase::Ptr makePointsGrid(const std::vector<openvdb::Vec3R>& positions, double voxelSize) {
  auto transform = openvdb::math::Transform::createLinearTransform(voxelSize);
  return openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
      positions, *transform);
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool dateFile(const std::string& path, int64_t secondsFromNow) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  // UTIME_OMIT leaves the access time alone. The nanoseconds are dropped: at 100.7 s with an
  // offset of 5 the file is stamped 105.0.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now.tv_sec + secondsFromNow), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool waitUntilSettled(const std::string& path) {
  // The deadline uses the steady clock, so a change of the wall clock can't shorten or stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!volumeFileVersionBeforeRead(path.c_str()).known) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string nanoGridBytes(const openvdb::FloatGrid& grid) {
  auto handle = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::FloatTree>(grid);
  // Copies the grid's buffer alone, without the header and record a file puts before it, because
  // the handle frees that buffer on return.
  return std::string(reinterpret_cast<const char*>(handle.data()), handle.size());
}

// Lays out the file header, the grid's record, the name with its null, an 8-byte packed length and
// the packed data, in that order. claimedBytes goes into the record unchecked against payload, so
// the two can disagree on purpose.
std::string zipNvdbSegment(const std::string& name, uint64_t claimedBytes, const std::string& payload) {
  uLongf packedSize = compressBound(static_cast<uLong>(payload.size()));
  std::vector<Bytef> packed(packedSize);
  // packedSize goes in as the buffer's capacity and comes out as the bytes used. The vector keeps
  // its larger size, so later steps must count with packedSize.
  compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()));
  nanovdb::io::Header header(nanovdb::io::Codec::ZIP);
  header.gridCount = 1;
  nanovdb::io::MetaData meta;
  // Clears padding as well as fields, so what isn't set below is written as zeros, not stray
  // memory.
  std::memset(static_cast<void*>(&meta), 0, sizeof(meta));
  meta.gridSize = claimedBytes;
  // The length prefix counts too: 100 packed bytes give a fileSize of 108.
  meta.fileSize = sizeof(uint64_t) + packedSize;
  meta.gridType = nanovdb::GridType::Float;
  meta.gridClass = nanovdb::GridClass::FogVolume;
  meta.voxelSize = nanovdb::Vec3R(1.0);
  // The terminating null is included, so "density" gives 8, matching the bytes appended for the
  // name.
  meta.nameSize = static_cast<uint32_t>(name.size() + 1);
  meta.codec = nanovdb::io::Codec::ZIP;
  meta.version = nanovdb::Version();
  std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
  out.append(reinterpret_cast<const char*>(&meta), sizeof(meta));
  out.append(name.c_str(), name.size() + 1);
  const uint64_t n = packedSize;
  out.append(reinterpret_cast<const char*>(&n), sizeof(n));
  out.append(reinterpret_cast<const char*>(packed.data()), packedSize);
  return out;
}

void writeNvdbWithVoxelSize(const std::string& path, const openvdb::FloatGrid& grid, double voxelSize) {
  auto handle = nanovdb::openToNanoVDB<nanovdb::HostBuffer, openvdb::FloatTree>(grid);
  auto* data = reinterpret_cast<nanovdb::GridData*>(handle.data());
  nanovdb::Map& map = data->mMap;
  for (int i = 0; i < 9; ++i) {
    // Entries 0, 4 and 8 are the diagonal of the 3x3 matrix. A voxelSize of 0.5 puts 0.5 there and
    // 2 in the inverse; 0 makes the inverse infinite. The map's translation is left as converted.
    const bool diagonal = i % 4 == 0;
    map.mMatD[i] = diagonal ? voxelSize : 0.0;
    map.mMatF[i] = diagonal ? static_cast<float>(voxelSize) : 0.0f;
    map.mInvMatD[i] = diagonal ? 1.0 / voxelSize : 0.0;
    map.mInvMatF[i] = diagonal ? static_cast<float>(1.0 / voxelSize) : 0.0f;
  }
  data->mVoxelSize = nanovdb::Vec3R(voxelSize);
  // Has to follow the last edit of the map, because the checksum covers the grid header that holds
  // it.
  nanovdb::updateChecksum(*handle.grid<float>(), nanovdb::ChecksumMode::Partial);  // as a writer would
  std::vector<nanovdb::GridHandle<nanovdb::HostBuffer>> handles;
  handles.push_back(std::move(handle));
  nanovdb::io::writeGrids(path, handles);
}

// The signal is ignored before the limit drops, so that an oversized write returns an error and
// doesn't end the process.
FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  oldSoft_ = limit.rlim_cur;
  // Only the soft limit is lowered. The hard one stays, which lets the destructor raise the soft
  // limit again without privileges; a value above the hard limit makes setrlimit fail and ok()
  // false.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = static_cast<rlim_t>(oldSoft_);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restored after the limit is lifted, so no write meets the low limit with the old handler back
  // in place.
  std::signal(SIGXFSZ, oldSignal_);
}

void writeFuzzSeeds(const std::string& dir) {
  const auto frame = makeSmokeFrame(12, 0.5);
  openvdb::GridPtrVec small{frame[0], frame[1], frame[2], frame[3], frame[4], frame[5]};
  writeVdb(dir + "/smoke.vdb", small);
  // Cut where a full disk would leave it: the loader's walk of the file refuses it.
  const std::string whole = readBytes(dir + "/smoke.vdb");
  // Multiplying before dividing keeps the cut at two thirds: 900 bytes leave 600.
  writeBytes(dir + "/smoke_cut.vdb", whole.substr(0, whole.size() * 2 / 3));
  writeNvdb(dir + "/smoke_fp16.nvdb", small, true, false);
  writeNvdb(dir + "/smoke_float_blosc.nvdb", {frame[0], frame[1]}, false, true);
  auto fog = openvdb::FloatGrid::create(0.0f);
  fog->setName("density");
  // The box is inclusive, 16 voxels a side and aligned to the 8-voxel leaves, so it is stored as
  // eight active tiles and no leaves.
  fog->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(15)), 1.0f, true);
  writeVdb(dir + "/tiles.vdb", {fog});
  writeNvdb(dir + "/tiles.nvdb", {fog}, false, false);
  auto ls = makeLevelSetSphere(4.0f, 1.0f, 2.0f);
  writeVdb(dir + "/levelset.vdb", {ls});
  // Each compression the library writes, half floats and internal-node
  // tiles, two grids a file (small enough for the fuzzer's input size).
  struct Layout {
    const char* name;
    uint32_t compression;
    bool half;
  };
  const Layout layouts[] = {
      {"zip", openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK, false},
      {"blosc", openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK, false},
      {"mask", openvdb::io::COMPRESS_ACTIVE_MASK, false},
      {"none", openvdb::io::COMPRESS_NONE, false},
      {"zip_half", openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK, true},
      {"blosc_half", openvdb::io::COMPRESS_BLOSC, true},
  };
  for (const Layout& l : layouts) {
    // Deep copies, because the name and half-float setting below would otherwise change grids that
    // later layouts and meta.nvdb use.
    openvdb::GridBase::Ptr density = frame[0]->deepCopyGrid();
    openvdb::GridBase::Ptr tiles = fog->deepCopyGrid();
    tiles->setName("temperature");
    density->setSaveFloatAsHalf(l.half);
    tiles->setSaveFloatAsHalf(l.half);
    openvdb::io::File file(dir + "/layout_" + l.name + ".vdb");
    // Must be set before write, which encodes the grids with it.
    file.setCompression(l.compression);
    file.write(openvdb::GridPtrVec{density, tiles});
    file.close();
  }
  // One row of 13 active voxels along x: 64 at x = 0, then 1 + x, so x = 7 holds 8. The reader
  // tests keep a resolution at x = 0 and value ranges at x = 7 to 12, and the row covers both.
  auto meta = makeFloatGrid("_nimbra_meta", 1.0, 0, 12, [](int32_t x, int32_t y, int32_t z) {
    return (y == 0 && z == 0) ? (x == 0 ? 64.0f : 1.0f + static_cast<float>(x)) : 0.0f;
  });
  writeNvdb(dir + "/meta.nvdb", {frame[0], meta}, false, false);
}

}  // namespace vdbtest
