// Writes the seed corpus of loading_fuzz: the small frame files the loading
// tests use (OpenVDB and NanoVDB, float and Fp16, tiles, a level set, metadata)
// and ".vdb" files of two grids in each compression the library writes, with
// and without half floats.
#include "tests/loading/vdb_test_files.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  vdbtest::writeFuzzSeeds(argv[1]);
  return 0;
}
