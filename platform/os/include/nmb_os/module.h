// Module and export look-up among the modules loaded into the process, by
// module file name (as GetModuleHandle/GetProcAddress do).
#pragma once

#include <string>

namespace nmbos {

// The loaded module whose file name (without folder) equals name; the
// comparison ignores case, and a name without extension also matches the
// file with the platform's shared-library extension (and a "lib" prefix).
// Null when no such module is loaded; this never loads a module.
void* getModuleHandle(const std::string& name);

// The address of an export of a module from getModuleHandle; null when absent.
void* getProcAddress(void* module, const std::string& exportName);

// The full path of the module that contains an address; empty when unknown.
std::string getModuleFileName(const void* address);

// The full path of the process's executable (GetModuleFileName of no module):
// the override when one is set, else the running program's.
std::string executableFileName();
// Makes executableFileName answer path (e.g. "C:\\Program Files\\Host\\Host.exe"); "" clears.
void setExecutableFileNameOverride(const std::string& path);

}  // namespace nmbos
