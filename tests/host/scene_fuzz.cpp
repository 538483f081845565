// Fuzz entry for the JSON comp reader: any bytes either load as a scene or
// are refused with an exception. Built as a libFuzzer target with clang;
// with another compiler it is a program that replays the files it is given.
#include "scene.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vhost::Scene::fromText(std::string(reinterpret_cast<const char*>(data), size), "fuzz input", ".");
  } catch (const std::exception&) {
  }
  return 0;
}

#ifndef NMB_LIBFUZZER
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return 0;
}
#endif
