// libFuzzer target of the volume readers and the frame load: every input is
// written to a file (".vdb" when it begins with OpenVDB's magic number, else
// ".nvdb") and read through readVolumeFile, the bounds and metadata readers
// and loadNvdbFrame with up-res and reduction settings taken from its size.
// A ".vdb" input is also walked from memory, as the readers walk its file.
//
// Every input goes through every reader: the loader's walk of a ".vdb" file
// follows each grid's tree to its end before the OpenVDB library reads it,
// so a damaged file stops at the walk with a message, and one the walk
// passes is one the library reads within its buffers.
//
// A file that passed the walk is not walked again while its version (size,
// modification and status change times, inode) stays the same, and
// rewriting one name in place faster than the file system's clock ticks
// keeps all of them: each input is written under a name of its own, so that
// every one is walked.
#include "render_effect/loading/load_frame.h"
#include "volume_io/load_limits.h"
#include "volume_io/vdb_adapter.h"
#include "volume_io/volume_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

std::string g_dir;
uint64_t g_inputs = 0;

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
  if (vdb) {
    std::string why;
    vdbCheckBytes(data, size, &why);
  }
  const std::string path = g_dir + "/input" + std::to_string(++g_inputs) + (vdb ? ".0001.vdb" : ".0001.nvdb");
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
  // One state for the whole run, as the effect keeps one across frames; its
  // arrays are given back after every input so each input starts empty. (A
  // destroyed stream's record is kept by the device layer on purpose, so the
  // state is not destroyed per input.)
  static NvdbState state;
  resetNvdbState(&state);
  state.wantVelocity = (size & 4) != 0;
  state.upresRequested = setting[0];
  state.reductionRequested = setting[1];
  char message[1024];
  loadNvdbFrame(&state, path.c_str(), message, sizeof(message));
  freeNvdbStateFieldPools(&state);
  std::remove(path.c_str());
  return 0;
}
