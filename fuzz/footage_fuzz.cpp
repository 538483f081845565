// libFuzzer target of the footage reader: every input is written to a file
// (".exr" when its first byte is 'E', else ".png", the byte left out) and
// read through readFootage as the host reads a footage layer: any bytes
// either read as an image within the bound or are refused with a message.
#include "image_io.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool exr = size > 0 && data[0] == 'E';
  if (size > 0) {
    ++data;
    --size;
  }
  const std::string path = "/tmp/footage_fuzz_" + std::to_string(::getpid()) + (exr ? ".exr" : ".png");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string error;
  const auto footage = vhost::readFootage(path, error);
  if (footage && (footage->width() <= 0 || footage->height() <= 0 || footage->width() > 16384 ||
                  footage->height() > 16384 || footage->rowsHeld() != footage->height()))
    __builtin_trap();
  std::remove(path.c_str());
  return 0;
}
