// libFuzzer target of the volume readers and the frame load: every input is
// written to a file (".vdb" when it begins with OpenVDB's magic number, else
// ".nvdb") and read through readVolumeFile, the bounds and metadata readers
// and loadNvdbFrame with up-res and reduction settings taken from its size.
#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/load_limits.h"
#include "render_effect/loading/volume_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Small enough that a hostile size is refused long before it costs time.
  setLoadMemoryLimit(32ull << 20);
  char pattern[] = "/tmp/vortan_fuzz_XXXXXX";
  if (const char* d = mkdtemp(pattern)) g_dir = d;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kVdbMagic[4] = {0x20, 0x42, 0x44, 0x56};
  const bool vdb = size >= 4 && std::memcmp(data, kVdbMagic, 4) == 0;
  const std::string path = g_dir + (vdb ? "/frame.0001.vdb" : "/frame.0001.nvdb");
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  char error[600];
  VolumeGridList grids;
  readVolumeFile(path.c_str(), &grids, error, sizeof(error));
  grids.clear();
  VolumeWorldBounds bounds;
  readDensityWorldBounds(path.c_str(), &bounds);
  NimbraMetaRanges ranges;
  readNimbraMeta(path.c_str(), &ranges);
  readNimbraMetaResolution(path.c_str());

  static const int32_t kSettings[][2] = {{1, 1}, {2, 1}, {1, 2}, {1, 4}};
  const auto& setting = kSettings[size % 4];
  NvdbState state;
  resetNvdbState(&state);
  state.wantVelocity = (size & 4) != 0;
  state.upresRequested = setting[0];
  state.reductionRequested = setting[1];
  char message[1024];
  loadNvdbFrame(&state, path.c_str(), message, sizeof(message));
  freeNvdbState(&state);
  return 0;
}
