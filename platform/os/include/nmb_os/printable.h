// A name or a path as a line of a log or a terminal shows it: the one escape
// every message that names a file or a grid goes through (the plug-ins' and
// the host program's alike), so that no name read from a file and no folder
// a user made can split or rewrite the line it stands in.
#pragma once

#include <string>

namespace nmbos {

// Control characters, a backslash and bytes past ASCII as escapes (\x1e,
// \r, \n, \t, \\); printable ASCII as itself. Text without those bytes
// comes back unchanged.
std::string printableName(const std::string& name);
// One byte as printableName shows it, into `out` with a terminating zero (at
// most four characters). Safe in a signal handler.
void printableByte(char c, char out[5]);

}  // namespace nmbos
