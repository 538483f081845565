// A readable sink for debugger output (OutputDebugString): every line is kept
// for tests and echoed to stderr when NMB_DEBUG_OUTPUT is set.
#pragma once

#include <string>
#include <vector>

namespace nmbos {

void outputDebugString(const char* text);
std::vector<std::string> debugOutput();
void clearDebugOutput();

}  // namespace nmbos
