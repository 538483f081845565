// The one place that talks to OpenVDB and NanoVDB (10.0.1). Everything the
// loader needs of the library goes through these types and functions, so a
// library upgrade changes this header's .cpp and nothing else; no library
// header leaks out of it.
//
// A VolumeGridHandle owns one NanoVDB grid in host memory (its first grid is
// the one used). Handles read from a NanoVDB file have passed a structural
// check: every node a walk or an accessor can reach lies inside the buffer,
// so damaged files fail with a message instead of reading stray memory.
#pragma once

#include "volume_io/file_version.h"

#include <nmb_os/printable.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class VolumeValueType : int32_t { Other = 0, Float, Fp16, Vec3f, Double, Int32 };

class VolumeGridHandle {
 public:
  VolumeGridHandle();
  ~VolumeGridHandle();
  VolumeGridHandle(VolumeGridHandle&&) noexcept;
  VolumeGridHandle& operator=(VolumeGridHandle&&) noexcept;

  bool valid() const;  // holds a grid
  VolumeValueType type() const;
  const std::string& name() const;
  // Index box of the grid's active values (inclusive); false when empty.
  bool indexBounds(int32_t min[3], int32_t max[3]) const;
  // World position of an index-space position under the grid's map.
  void indexToWorld(double i, double j, double k, double out[3]) const;
  // The grid's class says it is a level set: signed distances to a surface
  // (a narrow band around it), not a fog volume's densities.
  bool isLevelSet() const;
  uint64_t byteSize() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// An 8^3 block of voxels of a scalar grid: a leaf node, or a piece of an
// active tile of an internal or root node (the whole block active at one
// value). Origins are multiples of 8.
struct VolumeBlock {
  int32_t origin[3];
  int64_t leafIndex;  // -1 for a tile block
  float tileValue;
};

// The blocks of a Float or Fp16 grid that overlap [clipMin, clipMax]: leaves
// first in memory order, then tile blocks. False (and out cleared) when the
// grid is not scalar or there would be more than maxBlocks.
bool collectVolumeBlocks(const VolumeGridHandle& grid, const int32_t clipMin[3], const int32_t clipMax[3],
                         int64_t maxBlocks, std::vector<VolumeBlock>* out);
// Active mask (bit n of word n / 64 for voxel n = x*64 + y*8 + z) and the
// values of a block (decoded from 16-bit codes for Fp16).
void readVolumeBlock(const VolumeGridHandle& grid, const VolumeBlock& block, uint64_t mask[8], float values[512]);

// Random access to one grid; one per thread (not shareable). A sampler of a
// null or invalid handle reads inactive zeros. It keeps the 8^3 block of the
// last voxel read (a leaf, or the value of a tile or the background), so
// neighbouring reads cost an index instead of a tree walk.
class VolumeSampler {
 public:
  explicit VolumeSampler(const VolumeGridHandle* grid);
  ~VolumeSampler();
  VolumeSampler(VolumeSampler&&) noexcept;
  VolumeSampler& operator=(VolumeSampler&&) noexcept;
  bool present() const { return impl_ != nullptr; }
  bool isActive(int32_t x, int32_t y, int32_t z) {
    const uint32_t n = cachedIndex(x, y, z);
    return (mask_[n >> 6] >> (n & 63)) & 1u;
  }
  // Scalar grids (0 for others).
  float value(int32_t x, int32_t y, int32_t z) { return values_[cachedIndex(x, y, z)]; }
  // Vec3f grids (zeros for others).
  void vector(int32_t x, int32_t y, int32_t z, float out[3]) {
    const uint32_t n = cachedIndex(x, y, z);
    out[0] = values_[n];
    out[1] = values_[512 + n];
    out[2] = values_[1024 + n];
  }

  struct Impl;

 private:
  uint32_t cachedIndex(int32_t x, int32_t y, int32_t z) {
    if (!cached_ || ((x & ~7) != block_[0]) || ((y & ~7) != block_[1]) || ((z & ~7) != block_[2])) fill(x, y, z);
    return static_cast<uint32_t>(((x & 7) << 6) | ((y & 7) << 3) | (z & 7));
  }
  void fill(int32_t x, int32_t y, int32_t z);

  std::unique_ptr<Impl> impl_;
  bool cached_ = false;
  int32_t block_[3] = {0, 0, 0};
  uint64_t mask_[8] = {};
  std::vector<float> values_;  // 512 scalars, or 3 x 512 vector components
};

// A name read from a file, or a file's path, as a message shows it: the
// escape lives in the OS layer, which the host program shares (nmb_os/printable.h).
using nmbos::printableName;

// ---- OpenVDB files ----------------------------------------------------------
// The library's idempotent global initialisation.
void vdbInitialize();

struct VdbGridInfo {
  std::string name;
  std::string valueType;  // the library's value type name ("float", "vec3s", ...)
  bool levelSet = false;  // the grid's class is level set
  // The name the library is asked for: the descriptor's, with "[n]" for the
  // n-th repeat of a name.
  std::string fileName;
  // The walk followed its tree; one it could not is never handed to the library.
  bool checked = true;
  // Its descriptor's place among the file's (0 first): the library reads the
  // grid there, never by a name it might take for another grid's.
  int32_t position = -1;
};
// One grid descriptor as the walk found it, in file order.
struct VdbWalkedDescriptor {
  uint64_t at = 0;      // where the descriptor starts
  uint64_t gridAt = 0;  // where its grid (compression flags, metadata, ...) starts
  std::string uniqueName;  // the descriptor's name, a repeat's suffix after a record separator
  // The grid's tree was followed (or, for an instance, its parent's was and
  // is of the same type); only such a grid is read.
  bool checked = false;
  int32_t parent = -1;  // an instance's parent, by position
};
// The grids a walk of a ".vdb" file saw, as the library lists them
// (vdbListGrids): in its order (by name, grids of one name in file order),
// each with the name its own metadata holds, its value type and whether its
// class says level set. Not listed (and empty) where only the library can
// say what its listing would do: a file without grid offsets, a grid type or
// map the library does not know, metadata names it would refuse or take
// differently, a format older than the library still lists.
struct VdbWalkedGrids {
  bool listed = false;
  std::vector<VdbGridInfo> grids;
  // Names (in the file's grid descriptors) of the grids whose trees the walk
  // cannot follow (types other than the library's 5-4-3 trees of float,
  // double, int32, int64, vec3s, vec3d and vec3i values), listed or not.
  std::vector<std::string> unchecked;
  // Every descriptor, in file order, listed or not.
  std::vector<VdbWalkedDescriptor> descriptors;
};

// The library trusts the lengths and offsets a ".vdb" file holds. Before it
// reads a file, this walks the file's header, metadata and grid descriptors
// and each grid's metadata, transform and tree as the library writes them:
// names and type names of at most 4,096 bytes, every grid's offsets inside
// the file and in order, every count and chunk length against the bytes
// left, every Zip chunk inflated to its length with its own check intact,
// and every instance's parent a grid whose tree was followed, of its type.
// False with the reason (a damaged file, or not a regular file: a pipe is
// never waited on). With walked, what the walk saw of the grids.
//
// The file is read whole into private memory (VdbCheckedFile) and those
// bytes are walked, or found walked before: the last few hundred passed
// walks are kept, for all threads, each with the size and a keyed digest
// of the bytes it walked, and a kept walk stands only for bytes of that
// size and digest. No file time is trusted for it: a rewrite in place that
// leaves size and times as they were (a file system of whole-second times)
// is walked afresh. A refusal is never kept: a damaged file is walked, and
// refused with its reason, every time.
bool vdbCheckFile(const char* path, std::string* error, VdbWalkedGrids* walked = nullptr);
// For tests: called with the path each time a file passed the walk (or was
// found passed before), before the library reads it; null for none.
using VdbCheckedHook = void (*)(const char* path);
void setVdbCheckedHook(VdbCheckedHook hook);
// The same walk over bytes in memory (never kept).
bool vdbCheckBytes(const uint8_t* data, uint64_t size, std::string* error, VdbWalkedGrids* walked = nullptr);
// False with a message when path exists and is not a regular file (a folder,
// a pipe or a device); a missing file is left for the opening to report.
bool volumeFileIsRegular(const char* path, std::string* error);

// A ".vdb" file opened once and read whole into private memory, whose bytes
// passed the walk (then, or before at the same size and digest). The library reads these
// bytes and nothing else: a writer who rewrites the file in place (a copy
// over it, a simulation exporting again) cannot change them under it, and a
// rewrite while they are copied (by size, modification and status change
// time, inode) fails with "changed while it was read". Each grid is read at
// the descriptor the walk followed, never by a name the library might take
// for another grid's. Readers on several threads may share one.
class VdbCheckedFile {
 public:
  VdbCheckedFile() = default;
  VdbCheckedFile(const VdbCheckedFile&) = delete;
  VdbCheckedFile& operator=(const VdbCheckedFile&) = delete;
  // False with the reason: unreadable, damaged, or changed while it was read.
  bool open(const char* path, std::string* error);
  bool isOpen() const { return bytes_ != nullptr; }
  const std::string& path() const { return path_; }
  const VdbWalkedGrids& walked() const { return walked_; }
  const char* bytes() const { return bytes_.get(); }
  uint64_t size() const { return size_; }
  // The grids as the library lists them (by name, grids of one name in file
  // order): the walk's listing, or where only the library can say, its own
  // reading of each descriptor's metadata. Each carries its position.
  bool listGrids(std::vector<VdbGridInfo>* out, std::string* error) const;
  // The library's own listing, from each descriptor's metadata, whatever
  // the walk could list.
  bool libraryListGrids(std::vector<VdbGridInfo>* out, std::string* error) const;
  // The position of the grid a name asks for: the first of that name in
  // file order, or the n-th repeat for "name[n]". -1 for none; -2 (with the
  // reason) for a name that is both a grid's own and a repeat's.
  int32_t find(const std::string& name, std::string* error) const;

  // Keeps an opened file for the next open of its path, which takes it
  // instead of reading the file again when it comes within a second and the
  // file's version (file_version.h) is still the one the bytes were read at,
  // settled when they were read: a render's resolution read before its frame
  // load, and the load, read the file once. Any other open drops it; one
  // file is kept at most.
  static void handOff(std::unique_ptr<VdbCheckedFile> file);

 private:
  bool takeHandedOff(const std::string& path);
  // The copy: anonymous pages of its own (large pages where the system
  // gives them, which a frame of hundreds of MB faults in far faster),
  // read-only once filled.
  struct BytesFree {
    uint64_t size;
    void operator()(char* bytes) const;
  };
  std::string path_;
  VolumeFileVersion version_;  // the file's when its bytes were read (not known when too new to tell)
  std::unique_ptr<char[], BytesFree> bytes_;
  uint64_t size_ = 0;
  VdbWalkedGrids walked_;
};

// The digest a kept walk is tied to: SipHash-2-4 under a key the process
// draws at random once, of each megabyte of the bytes (on the loader's
// threads), then of those digests and the size.
uint64_t vdbBytesDigest(const uint8_t* data, uint64_t size);
// SipHash-2-4 of the bytes under a 128-bit key (two little-endian words).
uint64_t sipHash24(const uint64_t key[2], const uint8_t* data, uint64_t size);

// Names and value types of every grid of a ".vdb" file as the library lists
// them (metadata only): for files the walk could not list.
bool vdbListGrids(const char* path, std::vector<VdbGridInfo>* out, std::string* error);

// What the adapter has paid for ".vdb" files since the process started, on
// all threads: walks (of files and of bytes in memory) and library readers
// made (one per VdbFileReader that reads).
struct VdbFileCounts {
  uint64_t walks = 0;
  uint64_t libraryOpens = 0;
  uint64_t copies = 0;  // files read whole into a private copy
};
VdbFileCounts vdbFileCounts();

enum class VdbReadStatus { Ok, Missing, Unsupported, Error };
// One library reader over a checked file, made at its first read: the grids
// one thread reads one after another share it. One per thread (not
// shareable); the file may be shared.
class VdbFileReader {
 public:
  // Over a file of its own, opened and checked at its first read and handed
  // off (VdbCheckedFile::handOff) when the reader goes.
  explicit VdbFileReader(const char* path);
  // Over a file opened already, which outlives the reader.
  explicit VdbFileReader(const VdbCheckedFile& file);
  ~VdbFileReader();
  VdbFileReader(const VdbFileReader&) = delete;
  VdbFileReader& operator=(const VdbFileReader&) = delete;
  // Reads the named grid (VdbCheckedFile::find) and converts it (float,
  // vec3s, double and int32 grids; with floatOnly only float grids) with
  // full statistics and a partial checksum. A grid whose tree the walk could
  // not check is an Error with a message, never read.
  VdbReadStatus readGridAsNano(const std::string& name, bool floatOnly, VolumeGridHandle* out, std::string* error);
  // The same for the grid at a descriptor's position.
  VdbReadStatus readGridAt(int32_t position, bool floatOnly, VolumeGridHandle* out, std::string* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
// The same through a reader of its own.
VdbReadStatus vdbReadGridAsNano(const char* path, const std::string& name, bool floatOnly, VolumeGridHandle* out,
                                std::string* error);
// World box of a named grid from its stored bounding-box metadata, or from
// its active voxels when that metadata is missing or inverted. Missing: no
// such grid; Unsupported: no active voxels.
VdbReadStatus vdbReadGridWorldBounds(const char* path, const char* name, double worldMin[3], double worldMax[3],
                                     double* voxelSize, std::string* error);

// ---- NanoVDB files ----------------------------------------------------------
// Reads every grid of a NanoVDB file (uncompressed, zip or blosc segments).
// Sizes, names and compressed chunks are checked against the file and
// loadMemoryLimit() before anything is allocated, each grid's own header
// (magic, version, size) is checked against its record before the rest is
// read or inflated, and each grid is checked structurally. Files of a newer NanoVDB format are refused by name.
bool nanoReadAllGrids(const char* path, std::vector<VolumeGridHandle>* out, std::string* error);
// The first grid of that name, read alone: the other grids are stepped over
// unread. False when there is none (error untouched) or the file is damaged
// up to that grid.
bool nanoReadNamedGrid(const char* path, const std::string& name, VolumeGridHandle* out, std::string* error);
// Host bytes the last NanoVDB grid read of the calling thread allocated for
// grid data and compressed chunks: what a file cost the reader.
uint64_t nanoLastReadBytes();

struct NanoGridInfo {
  std::string name;
  double worldMin[3];
  double worldMax[3];
  double voxelSize;  // along x
};
// The per-grid records of a NanoVDB file without reading grid data.
bool nanoReadGridInfo(const char* path, std::vector<NanoGridInfo>* out, std::string* error);
