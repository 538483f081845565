// libFuzzer target of the volume readers and the frame load: every input is
// written to a file (".vdb" when it begins with OpenVDB's magic number, else
// ".nvdb") and read through readVolumeFile, the bounds and metadata readers
// and loadNvdbFrame with up-res and reduction settings taken from its size.
//
// Every ".vdb" input goes through the loader's own walk of the file's header,
// descriptors and metadata, which runs before the OpenVDB library sees a
// file; one it refuses goes through every reader too, as it stops there. One
// it passes reaches the library, whose 10.0 reader writes past its buffer on
// a damaged uncompressed-chunk length inside a grid's data (bloscFromStream
// reads the length from the file before checking it), which the walk does
// not reach. That is not ours to fix, so by default such an input stops after
// the walk; VORTAN_FUZZ_VDB=1 sends it through the readers too.
//
// A file that passed the walk is not walked again while its size,
// modification time and inode stay the same, and rewriting one name in place
// faster than the file system's clock ticks keeps all three: each input is
// written under a name of its own, so that every one is walked.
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
bool g_fuzzVdb = false;
uint64_t g_inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Small enough that a hostile size is refused long before it costs time.
  setLoadMemoryLimit(32ull << 20);
  const char* vdb = std::getenv("VORTAN_FUZZ_VDB");
  g_fuzzVdb = vdb && std::strcmp(vdb, "1") == 0;
  char pattern[] = "/tmp/vortan_fuzz_XXXXXX";
  if (const char* d = mkdtemp(pattern)) g_dir = d;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kVdbMagic[4] = {0x20, 0x42, 0x44, 0x56};
  const bool vdb = size >= 4 && std::memcmp(data, kVdbMagic, 4) == 0;
  if (vdb) {
    std::string why;
    if (vdbCheckBytes(data, size, &why) && !g_fuzzVdb) return 0;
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
