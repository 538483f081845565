// Linked into a test binary, this makes every file status the process asks
// for carry whole-second times, as FAT, exFAT and some network shares keep
// them: the status calls of the program (and of the libraries it links) come
// here instead of the C library's, ask the kernel and drop the nanoseconds.
// Such a file system keeps no status change time of its own either: the
// status shows the modification time for it, so a writer that sets the
// modification time back leaves no trace of its write, however long after
// the first write it comes.
#include "tests/loading/whole_second_times.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int coarse(int result, struct stat* st) {
  if (result == 0 && st) {
    st->st_atim.tv_nsec = 0;
    st->st_mtim.tv_nsec = 0;
    st->st_ctim = st->st_mtim;
  }
  return result;
}

}  // namespace

extern "C" {

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return coarse(static_cast<int>(::syscall(SYS_newfstatat, dirfd, path, st, flags)), st);
}
int stat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, 0); }
int lstat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
int fstat(int fd, struct stat* st) { return coarse(static_cast<int>(::syscall(SYS_fstat, fd, st)), st); }
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}
int stat64(const char* path, struct stat64* st) { return stat(path, reinterpret_cast<struct stat*>(st)); }
int lstat64(const char* path, struct stat64* st) { return lstat(path, reinterpret_cast<struct stat*>(st)); }
int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }
// The file system call the C++ library may use instead: no times reported
// finer than the others.
int statx(int, const char*, int, unsigned int, struct statx*) {
  errno = ENOSYS;
  return -1;
}

}  // extern "C"

bool fileTimesAreWholeSeconds(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
}
