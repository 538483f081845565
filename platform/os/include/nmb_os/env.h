// Environment variables and the process id, with the buffer semantics of the
// Windows calls the plug-ins were written against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nmbos {

// Copies the value of `name` into out (size bytes, terminated) like
// GetEnvironmentVariableA: returns the value's length when it fits, 0 when the
// variable is unset or out is null/too small (then out holds an empty string
// when size > 0). An empty value also returns 0, as on Windows.
size_t getEnvVar(const char* name, char* out, size_t size);
// Whether `name` is set in this process's environment (an empty value counts).
bool envVarIsSet(const char* name);
// Sets (value non-null) or removes (value null) a variable of this process.
bool setEnvVar(const char* name, const char* value);
// The id of the calling process.
unsigned long currentProcessId();

}  // namespace nmbos
