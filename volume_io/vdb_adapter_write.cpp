#define NANOVDB_USE_BLOSC
#include "volume_io/vdb_adapter_write.h"

#include "volume_io/frame_temp_files.h"
#include "volume_io/vdb_adapter_internal.h"
#include "volume_io/vdb_build_grid_internal.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridHandle.h>
#include <nanovdb/util/HostBuffer.h>
#include <nanovdb/util/IO.h>
#include <nanovdb/util/NanoToOpenVDB.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace {

openvdb::GridClass openClassOf(VolumeGridClass c) {
  switch (c) {
    case VolumeGridClass::FogVolume: return openvdb::GRID_FOG_VOLUME;
    case VolumeGridClass::Staggered: return openvdb::GRID_STAGGERED;
    default: return openvdb::GRID_UNKNOWN;
  }
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// True when the closed file at path holds exactly `bytes` bytes. Messages
// name the file as `shown` (the frame's name, not its temporary one).
bool fileHoldsBytes(const char* path, const char* shown, uint64_t bytes, std::string* error) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    setError(error, "cannot check " + printableName(shown) + ": " + ec.message());
    return false;
  }
  if (size != bytes) {
    setError(error, "short write of " + printableName(shown) + " (" + std::to_string(size) + " of " +
                        std::to_string(bytes) + " bytes on disk)");
    return false;
  }
  return true;
}

// Closes the stream and checks that the file on disk holds every byte the
// stream wrote and, with sync, that those bytes reached the disk.
bool finishFile(std::ofstream& os, const char* path, const char* shown, bool sync, std::string* error) {
  const std::streamoff end = os.tellp();
  // A stream that failed (a full disk) writes its buffer again as it
  // closes, and fails again: the system's reason is what that left.
  errno = 0;
  os.close();
  if (!os || end < 0) {
    const int why = errno;
    setError(error, "could not finish writing " + printableName(shown) + (why ? std::string(": ") + std::strerror(why) : ""));
    return false;
  }
  if (!fileHoldsBytes(path, shown, static_cast<uint64_t>(end), error)) return false;
  if (!sync) return true;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) {
    setError(error, "could not finish writing " + printableName(shown) + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// The name a frame's file replaces: a link's target (a link is followed, as
// writing through it would), else the name itself. Empty when nothing is
// renamed over it: a dangling link and a name that is not a regular file (a
// device, a pipe) are written in place, and a name not there is made new.
struct ReplacedName {
  std::string path;
  bool inPlace = false;  // written through the name, never renamed over
  struct stat st {};     // of the replaced file, when there is one
};
ReplacedName replacedName(const std::string& path) {
  ReplacedName r{path};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) {
      r.inPlace = true;  // a dangling link: written through, as before
      return r;
    }
    r.path = target.string();
  }
  if (::stat(r.path.c_str(), &r.st) == 0) {
    r.inPlace = !S_ISREG(r.st.st_mode);
    return r;
  }
  r.st = {};
  return r;
}

// This process may replace files it does not own in a sticky folder (root,
// or CAP_FOWNER).
bool overridesOwnership() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// The attribute flags (chattr) of a file or folder; 0 when they cannot be read.
int attributeFlags(const std::string& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return 0;
  int flags = 0;  // the call reads and writes an int, whatever its name says
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  ::close(fd);
  return flags;
}

// A frame file is written under a temporary name beside the file it
// replaces and renamed over it only once it is whole, so a full disk or an
// interrupted export never leaves a short file under a frame's name, and a
// frame that fails leaves the file it would have replaced as it was. The
// temporary name is hidden and ends in ".partial", so no sequence listing
// takes it for a frame (frame_temp_files.h: one an export killed part way
// left is removed when the next export of its sequence starts). A link is
// followed (its target is replaced, as writing through it would), and a
// name that is not a regular file (a device, a pipe) is written in place:
// it cannot be replaced by renaming.
class ReplacingFile {
 public:
  explicit ReplacingFile(const char* path) {
    const ReplacedName replaced = replacedName(path ? path : "");
    path_ = replaced.path;
    if (replaced.inPlace) {
      temp_ = path_;
      inPlace_ = true;
      return;
    }
    const bool keepMode = S_ISREG(replaced.st.st_mode);
    const mode_t mode = keepMode ? replaced.st.st_mode & 07777 : 0666;
    static std::atomic<uint32_t> serial{0};
    // Created here, empty and exclusively, so that no other writer shares the name.
    for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
      const std::string name = frameTempName(path_, serial++);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        if (keepMode) ::fchmod(fd, mode);  // the replaced file's permissions
        ::close(fd);
        temp_ = name;
      } else if (errno != EEXIST) {
        openErrno_ = errno;
        break;
      }
    }
  }
  ~ReplacingFile() {
    if (!inPlace_ && !temp_.empty()) ::unlink(temp_.c_str());
  }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Opens `os` on the name to write: false when no temporary file could be
  // made or the name cannot be opened, with the system's reason in `reason`.
  bool open(std::ofstream& os, std::string& reason) {
    if (!temp_.empty()) {
      errno = 0;
      os.open(temp_, std::ios::out | std::ios::binary | std::ios::trunc);
      if (os.is_open()) return true;
      openErrno_ = errno;
    }
    reason = openErrno_ ? std::strerror(openErrno_) : "no temporary name was free beside it";
    return false;
  }
  // Checks what was written to the name opened (see finishFile) and puts it in place
  // of the final name.
  bool finish(std::ofstream& os, const char* shown, std::string* error) {
    if (inPlace_) return finishFile(os, temp_.c_str(), shown, false, error);
    if (!finishFile(os, temp_.c_str(), shown, true, error)) return false;
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      setError(error, "could not put " + printableName(temp_) + " in place of " + printableName(path_) + ": " + std::strerror(errno));
      return false;
    }
    temp_.clear();
    return true;
  }

 private:
  std::string path_;
  std::string temp_;
  bool inPlace_ = false;
  int openErrno_ = 0;  // why the name to write could not be made or opened
};

// The library's own file writer, aimed at a stream this adapter owns so
// that the final flush and the file's size can be checked.
class CheckedVdbFile : public openvdb::io::File {
 public:
  using openvdb::io::File::File;
  void writeTo(std::ostream& os, const openvdb::GridCPtrVec& grids) const {
    openvdb::io::Archive::write(os, grids, /*seekable=*/true, openvdb::MetaMap());
  }
};

// The grid as an OpenVDB float grid. Only the two value types the build grids
// convert into are handled: the library's own handle-level conversion would
// instantiate its converter for every grid type it knows.
openvdb::GridBase::Ptr toOpenVdb(const VolumeGridHandle& g) {
  const NanoHandle& h = g.impl->handle;
  if (const auto* grid = h.grid<float>()) return nanovdb::nanoToOpenVDB(*grid, 0);
  if (const auto* grid = h.grid<nanovdb::Fp16>()) return nanovdb::nanoToOpenVDB(*grid, 0);
  return nullptr;
}

}  // namespace

std::string frameReplaceProblem(const char* path) {
  const ReplacedName replaced = replacedName(path ? path : "");
  if (replaced.inPlace || !S_ISREG(replaced.st.st_mode)) return "";
  const std::filesystem::path file = replaced.path;
  const std::string folder = file.parent_path().empty() ? "." : file.parent_path().string();
  const std::string it = file.string() == path ? "it" : "the file " + printableName(file.string()) + " it links to";
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0 || ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "the folder " + printableName(folder) + " cannot be written: " + std::strerror(errno);
  const int own = attributeFlags(file.string(), false), folderFlags = attributeFlags(folder, true);
  if (own & (FS_IMMUTABLE_FL | FS_APPEND_FL))
    return it + " is marked " + (own & FS_IMMUTABLE_FL ? "immutable" : "append-only") +
           " (chattr), so no one may replace it";
  if (folderFlags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
    return "the folder " + printableName(folder) + " is marked " +
           (folderFlags & FS_IMMUTABLE_FL ? "immutable" : "append-only") + " (chattr), so no file in it may be replaced";
  const uid_t me = ::geteuid();
  if ((dir.st_mode & S_ISVTX) && replaced.st.st_uid != me && dir.st_uid != me && !overridesOwnership())
    return it + " belongs to another user (uid " + std::to_string(replaced.st.st_uid) + "), and the folder " +
           printableName(folder) + " is sticky: only a file's owner, the folder's owner or root may replace a file "
           "in it";
  return "";
}

VolumeBuildGrid::VolumeBuildGrid(const char* name, VolumeGridClass gridClass) {
  openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create(0.0f);
  g->setName(name ? name : "");
  g->setGridClass(openClassOf(gridClass));
  impl = std::make_unique<Impl>(std::move(g));
  impl->name = name ? name : "";
}
VolumeBuildGrid::~VolumeBuildGrid() = default;
VolumeBuildGrid::VolumeBuildGrid(VolumeBuildGrid&&) noexcept = default;
VolumeBuildGrid& VolumeBuildGrid::operator=(VolumeBuildGrid&&) noexcept = default;

void VolumeBuildGrid::setTransform(double scale, double tx, double ty, double tz) {
  openvdb::math::Transform::Ptr t = openvdb::math::Transform::createLinearTransform(scale);
  t->postTranslate(openvdb::Vec3d(tx, ty, tz));
  impl->grid->setTransform(t);
}

void VolumeBuildGrid::setValue(int32_t x, int32_t y, int32_t z, float value) {
  impl->accessor.setValue(openvdb::Coord(x, y, z), value);
}

int64_t VolumeBuildGrid::activeVoxelCount() const { return static_cast<int64_t>(impl->grid->activeVoxelCount()); }

const std::string& VolumeBuildGrid::name() const { return impl->name; }

bool writeNanoVdbFile(const char* path, std::vector<VolumeGridHandle>& grids, std::string* error) {
  for (const VolumeGridHandle& g : grids) {
    if (!g.valid()) {
      setError(error, "invalid grid handle");
      return false;
    }
  }
  // The library writes a list of its own handles: lend them and take them back.
  std::vector<NanoHandle> handles;
  handles.reserve(grids.size());
  for (VolumeGridHandle& g : grids) handles.push_back(std::move(g.impl->handle));
  auto giveBack = [&] {
    for (size_t i = 0; i < handles.size(); ++i) grids[i].impl->handle = std::move(handles[i]);
  };
  try {
    ReplacingFile file(path);
    std::ofstream os;
    if (std::string reason; !file.open(os, reason)) {
      giveBack();
      setError(error, "Unable to open file named \"" + printableName(path) + "\" for output: " + reason);
      return false;
    }
    try {
      nanovdb::io::writeGrids<nanovdb::HostBuffer, std::vector>(os, handles, nanovdb::io::Codec::BLOSC);
    } catch (const std::exception&) {
      if (os) throw;  // not the stream's failure
      // The stream failed (a full disk): closing it says the system's reason.
    }
    giveBack();
    return file.finish(os, path, error);
  } catch (const std::exception& e) {
    giveBack();
    setError(error, e.what());
    return false;
  }
}

bool writeOpenVdbGrids(const char* path, const std::vector<VolumeGridHandle>& grids, std::string* error) {
  try {
    openvdb::GridCPtrVec list;
    list.reserve(grids.size());
    for (const VolumeGridHandle& g : grids) {
      if (!g.valid()) {
        setError(error, "invalid grid handle");
        return false;
      }
      openvdb::GridBase::Ptr open = toOpenVdb(g);
      if (!open) {
        setError(error, "grid \"" + printableName(g.impl->name) + "\" is neither float nor Fp16");
        return false;
      }
      list.push_back(std::move(open));
    }
    ReplacingFile target(path);
    CheckedVdbFile file(path);
    std::ofstream os;
    if (std::string reason; !target.open(os, reason)) {
      setError(error, "could not open " + printableName(path) + " for writing: " + reason);
      return false;
    }
    file.writeTo(os, list);
    return target.finish(os, path, error);
  } catch (const std::exception& e) {
    setError(error, e.what());
    return false;
  }
}
