/*
 * Opens and reads regular files by path, and reports a refusal as a FileRefusal value instead of
 * throwing one. readRegularFile opens through openRegularFile, compares the size from fstat with
 * the bound, then counts again while reading, since a file can grow in between.
 */
#include "nmb_os/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nmbos {

namespace {

// A bound in the largest whole unit it is: "4 MiB", "18696 bytes".
std::string sizeWords(uint64_t bytes) {
  // 4194304 gives "4 MiB", but 18696 leaves 264 over a multiple of 1024 and so stays in bytes.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string FileRefusal::reason() const {
  switch (kind) {
    case Kind::None: return "";
    case Kind::CannotOpen: return std::string("cannot be opened (") + std::strerror(systemError) + ")";
    case Kind::NotRegular: return "is not a regular file (a folder, pipe or device)";
    case Kind::TooLarge: return "is larger than " + sizeWords(most);
    case Kind::ReadFailed: return std::string("could not be read (") + std::strerror(systemError) + ")";
  }
  return "";
}

int openRegularFile(const std::string& path, struct stat* st, FileRefusal* refusal) {
  // The file type is known only after opening, and O_NONBLOCK keeps the open of a pipe without a
  // writer from hanging.
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int openError = path.empty() ? ENOENT : errno;
  if (fd < 0 || ::fstat(fd, st) != 0) {
    *refusal = {FileRefusal::Kind::CannotOpen, fd < 0 ? openError : errno, 0};
    // The close comes after errno has been stored, because it may overwrite it.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    *refusal = {FileRefusal::Kind::NotRegular, 0, 0};
    return -1;
  }
  // Reads of a regular file never wait for a writer; they go on as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *refusal = {};
  return fd;
}

FileRefusal readRegularFile(const std::string& path, uint64_t most, std::string* bytes) {
  bytes->clear();
  struct stat st {};
  FileRefusal refusal;
  const int fd = openRegularFile(path, &st, &refusal);
  if (fd < 0) return refusal;
  const FileRefusal tooLarge{FileRefusal::Kind::TooLarge, 0, most};
  if (static_cast<uint64_t>(st.st_size) > most) {
    ::close(fd);
    return tooLarge;
  }
  bytes->reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    // One byte past the bound tells a file over it from one that ends there.
    const uint64_t left = most - bytes->size();
    // With most = 10 and 10 bytes held, left is 0 and one byte is asked for. The + 1 applies only
    // when left is below the chunk size, so the request always fits the buffer.
    const ssize_t got = ::read(fd, chunk, left < sizeof chunk ? static_cast<size_t>(left) + 1 : sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refusal = {FileRefusal::Kind::ReadFailed, errno, 0};
    if (got <= 0) break;
    bytes->append(chunk, static_cast<size_t>(got));
    if (bytes->size() > most) {
      refusal = tooLarge;
      break;
    }
  }
  ::close(fd);
  if (refusal) bytes->clear();
  return refusal;
}

}  // namespace nmbos
