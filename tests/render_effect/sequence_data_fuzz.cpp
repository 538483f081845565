// Fuzz entry of the reader of stored sequence data (a project's bytes of any
// size, read at sequence resetup): the bytes end at an inaccessible page, and
// the restored record must be the current layout with its counts in range
// and every path terminated. A libFuzzer target under clang; elsewhere a
// program that runs damaged and truncated forms of valid records of every
// stored size (and replays files given as arguments).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "render_effect/frame/render_sequence_data.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "restored record broken: %s\n", what);
  std::abort();
}

void runOne(const uint8_t* data, size_t size) {
  GuardedBuffer stored(data, size);
  RenderSequenceData d;
  std::memset(&d, 0xAB, sizeof d);
  restoreRenderSequenceData(size ? stored.data() : nullptr, size, d);
  check(d.magic == kRenderSequenceMagic && d.version == kRenderSequenceVersion, "magic and version");
  check(d.combineCount >= 0 && d.combineCount <= kMaxCombineEntries, "combine count");
  check(d.cutterCount >= 0 && d.cutterCount <= kMaxCutterEntries, "cutter count");
  check(storedPathView(d.path).size() < kStoredPathBytes, "path");
  for (const CombineEntry& e : d.combine) check(storedPathView(e.path).size() < kStoredPathBytes, "combine path");
}

}  // namespace

#ifdef NMB_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runOne(data, size);
  return 0;
}
#else
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    runOne(bytes.data(), bytes.size());
  }
  if (argc > 1) return 0;
  RenderSequenceData valid;
  initRenderSequenceData(valid);
  std::memset(valid.path, 'p', sizeof valid.path);  // no terminator anywhere
  valid.combineCount = 3;
  valid.cutterCount = 2;
  std::vector<uint8_t> bytes(sizeof valid + 64, 0x5A);
  std::memcpy(bytes.data(), &valid, sizeof valid);
  std::mt19937 random(20261214);
  const size_t sizes[] = {0, 3, 4, 1047, 1048, 1063, 1064, 2103, 2104, 2200, 17775, 17776, 18695, 18696, 18760};
  for (size_t size : sizes) {
    for (int round = 0; round < 40; ++round) {
      std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + long(size));
      for (int k = 0; k < 24 && size > 4; ++k) damaged[4 + random() % (size - 4)] = uint8_t(random());
      // The count words take extreme values now and then.
      if (size >= 1068 && round % 3 == 0) std::memset(damaged.data() + 1064, round % 2 ? 0x80 : 0x7F, 4);
      if (size >= 17780 && round % 4 == 1) std::memset(damaged.data() + 17776, 0xFF, 4);
      runOne(damaged.data(), damaged.size());
    }
  }
  std::puts("sequence data fuzz: every damaged record restored in shape");
  return 0;
}
#endif
