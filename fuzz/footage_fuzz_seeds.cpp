// Seeds of the footage reader's fuzz target, written into the folder given:
// a 5 x 3 image whose every channel differs, as an 8-bit PNG, a 16-bit PNG
// and an EXR, each led by the byte that names its kind to the target.
#include "image_io.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: footage_fuzz_seeds <folder>\n");
    return 2;
  }
  vhost::ImageRGBA img;
  img.width = 5;
  img.height = 3;
  for (int i = 0; i < 15; ++i) img.pixels.insert(img.pixels.end(), {i / 15.0f, 1 - i / 15.0f, (i % 4) / 3.0f, 0.3f});
  struct Seed {
    const char* name;
    char kind;
    int bits;  // 32: EXR
  };
  for (const Seed s : {Seed{"png8", 'P', 8}, Seed{"png16", 'P', 16}, Seed{"exr", 'E', 32}}) {
    const std::string file = std::string(argv[1]) + "/" + s.name + ".image";
    std::string error;
    if (!(s.bits == 32 ? vhost::writeExr(file, img, error) : vhost::writePng(file, img, s.bits, error))) {
      std::fprintf(stderr, "footage_fuzz_seeds: %s\n", error.c_str());
      return 1;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream(std::string(argv[1]) + "/" + s.name, std::ios::binary) << s.kind << bytes;
    std::remove(file.c_str());
  }
  return 0;
}
