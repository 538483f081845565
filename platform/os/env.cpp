#include "nmb_os/env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace nmbos {

namespace {
// Reads and writes through these calls are serialised: the C library's
// environment is not safe to change while another thread reads it.
std::mutex g_envMutex;
}  // namespace

size_t getEnvVar(const char* name, char* out, size_t size) {
  if (out && size > 0) out[0] = '\0';
  if (!name || !out || size == 0) return 0;
  std::lock_guard<std::mutex> lock(g_envMutex);
  const char* value = std::getenv(name);
  if (!value) return 0;
  size_t len = std::strlen(value);
  if (len + 1 > size) return 0;  // does not fit: nothing is returned
  std::memcpy(out, value, len + 1);
  return len;
}

bool envVarIsSet(const char* name) {
  if (!name || !*name) return false;
  std::lock_guard<std::mutex> lock(g_envMutex);
  return std::getenv(name) != nullptr;
}

bool setEnvVar(const char* name, const char* value) {
  if (!name || !*name) return false;
  std::lock_guard<std::mutex> lock(g_envMutex);
  if (value) return ::setenv(name, value, 1) == 0;
  return ::unsetenv(name) == 0;
}

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace nmbos
