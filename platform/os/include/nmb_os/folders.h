// Per-user data folder and folder creation.
#pragma once

#include <cstddef>

namespace nmbos {

// The per-user application data folder, like %APPDATA% on Windows: the APPDATA
// variable when it is set and non-empty; otherwise $XDG_DATA_HOME when it is
// an absolute path, else $HOME/.local/share. Written into out (size bytes,
// terminated); returns the length, or 0 when no folder is known or it does not
// fit (out then holds an empty string when size > 0).
size_t userDataFolder(char* out, size_t size);
// Creates one folder (not its parents), like CreateDirectoryA. True when it
// was created; false when it exists already or cannot be created.
bool createFolder(const char* path);
// Creates path and every missing parent folder, like mkdir -p. True when the
// folder exists afterwards.
bool createFolderTree(const char* path);
// The separator the plug-ins put between path components.
constexpr char kPathSeparator = '/';

}  // namespace nmbos
