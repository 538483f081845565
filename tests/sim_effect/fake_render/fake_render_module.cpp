// A stand-in for the render effect's module in the release tests: it exports
// the idle-memory release under its real name and answers what the test
// tells it, recording each call.
#include <cstdint>

namespace {
uint64_t g_answer = 0;
int g_calls = 0;
uint64_t g_lastWanted = 0, g_lastIdleMs = 0;
int32_t g_lastDevice = -1;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint64_t VortanRender_ReleaseIdleVram(uint64_t bytesWanted,
                                                                            uint64_t minimumIdleMilliseconds,
                                                                            int32_t cudaDevice) {
  ++g_calls;
  g_lastWanted = bytesWanted;
  g_lastIdleMs = minimumIdleMilliseconds;
  g_lastDevice = cudaDevice;
  return g_answer;
}

// Test controls: the bytes the next calls report released, and the calls so far.
__attribute__((visibility("default"))) void fakeRenderSetAnswer(uint64_t bytes) {
  g_answer = bytes;
  g_calls = 0;
}
__attribute__((visibility("default"))) int fakeRenderCalls(uint64_t* wanted, uint64_t* idleMs, int32_t* device) {
  if (wanted) *wanted = g_lastWanted;
  if (idleMs) *idleMs = g_lastIdleMs;
  if (device) *device = g_lastDevice;
  return g_calls;
}
}
