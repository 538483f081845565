// Files named from outside (a frame of a volume sequence, a preset chosen in
// a dialog or handed over by an export, a project's stored sequence data)
// opened for reading without ever waiting on them: a pipe with no writer, a
// folder or a device is refused as not a regular file instead of blocking or
// feeding the reader for ever, and a whole read is bounded, so an endless or
// huge file never fills memory. The one implementation the volume readers,
// the render preset reader and the host program share; each words the
// refusal after the file's name as the reason below says it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace nmbos {

// Why a file was not read; kind None when it was.
struct FileRefusal {
  enum class Kind { None, CannotOpen, NotRegular, TooLarge, ReadFailed };
  Kind kind = Kind::None;
  int systemError = 0;  // errno of a failed open or read
  uint64_t most = 0;    // the bound a file too large is over

  explicit operator bool() const { return kind != Kind::None; }
  // The reason as words that follow the file's name: "cannot be opened (No
  // such file or directory)", "is not a regular file (a folder, pipe or
  // device)", "is larger than 4 MiB", "could not be read (...)".
  std::string reason() const;
};

// Opens path for reading without waiting on it (a pipe, a device) and looks
// at what it is: the descriptor of a regular file, close-on-exec and
// blocking again, with its status in *st; or -1 with the refusal
// (CannotOpen or NotRegular) in *refusal and nothing left open.
int openRegularFile(const std::string& path, struct stat* st, FileRefusal* refusal);

// The whole of a regular file of at most `most` bytes into *bytes; else the
// refusal, *bytes left empty. A file that grows past the bound while it is
// read is refused as too large: no more than most + 1 bytes are ever read.
FileRefusal readRegularFile(const std::string& path, uint64_t most, std::string* bytes);

}  // namespace nmbos
