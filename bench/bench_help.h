// A bench program answers --help (or -h) with what it measures and its
// arguments, and ends there instead of starting a run of minutes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline void answerBenchHelp(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("%s\n", usage);
      std::exit(0);
    }
}
