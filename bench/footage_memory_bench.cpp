// The memory the largest footage takes: a side x side plate (16,384 by
// default, as large as a layer may be) is written as an 8-bit PNG, a 16-bit
// PNG or an EXR (row by row, a smooth ramp), then read as the host reads a
// footage layer and handed over as a render hands it to the plug-in: one
// world of the project's depth filled from the held pixels. Printed: the
// file's size, the bytes the layer holds, and the peak resident memory of the
// process (getrusage's ru_maxrss) before the read, after it, and after the
// world.
//
//   footage_memory_bench [png8|png16|exr] [side] [world bits 8|16|32]
//   (defaults: png8 16384 8)
#include "bench_help.h"

#include "host.h"
#include "image_io.h"

#include <ImfRgbaFile.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

double peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A channel's value at (x, y) of the ramp, 0..1.
float ramp(int x, int y, int c, int side) { return float((x + y * (c + 1)) % side) / float(side); }

void writePngPlate(const std::string& path, int side, int bits) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, side, side, bits, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int bytes = bits / 8;
  std::vector<unsigned char> row(size_t(side) * 4 * bytes);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x)
      for (int c = 0; c < 4; ++c) {
        const unsigned v = unsigned(ramp(x, y, c, side) * (bits == 8 ? 255.0f : 65535.0f));
        if (bytes == 1) row[size_t(x) * 4 + c] = static_cast<unsigned char>(v);
        else {
          row[(size_t(x) * 4 + c) * 2] = static_cast<unsigned char>(v >> 8);
          row[(size_t(x) * 4 + c) * 2 + 1] = static_cast<unsigned char>(v);
        }
      }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void writeExrPlate(const std::string& path, int side) {
  Imf::RgbaOutputFile out(path.c_str(), side, side, Imf::WRITE_RGBA);
  constexpr int kRows = 16;
  std::vector<Imf::Rgba> band(size_t(side) * kRows);
  for (int y0 = 0; y0 < side; y0 += kRows) {
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < side; ++x)
        band[size_t(y) * side + x] = Imf::Rgba(ramp(x, y0 + y, 0, side), ramp(x, y0 + y, 1, side),
                                               ramp(x, y0 + y, 2, side), 1.0f);
    out.setFrameBuffer(band.data() - size_t(y0) * side, 1, size_t(side));
    out.writePixels(kRows);
  }
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv,
                  "footage_memory_bench [png8|png16|exr] [side] [world bits 8|16|32]: the peak resident memory of "
                  "reading a side x side footage and filling one world of its pixels (defaults: png8 16384 8)");
  const std::string kind = argc > 1 ? argv[1] : "png8";
  const int side = argc > 2 ? std::atoi(argv[2]) : 16384;
  const int worldBits = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("footage_memory_bench_" + std::to_string(::getpid()) + (kind == "exr" ? ".exr" : ".png")))
                               .string();
  if (kind == "exr") writeExrPlate(path, side);
  else writePngPlate(path, side, kind == "png16" ? 16 : 8);
  const double before = peakMiB();

  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const std::shared_ptr<const vhost::Footage> footage = vhost::readFootage(path, error);
  const double readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double afterRead = peakMiB();
  if (!footage) {
    std::fprintf(stderr, "footage_memory_bench: %s\n", error.c_str());
    return 1;
  }

  const int bytesPerPixel = worldBits == 32 ? 16 : worldBits == 16 ? 8 : 4;
  std::vector<uint8_t> pixels(size_t(side) * side * bytesPerPixel);
  PF_EffectWorld world{};
  world.width = side;
  world.height = side;
  world.rowbytes = A_long(size_t(side) * bytesPerPixel);
  world.data = pixels.data();
  world.pix_format = worldBits == 32 ? PF_PixelFormat_ARGB128 : worldBits == 16 ? PF_PixelFormat_ARGB64
                                                                                 : PF_PixelFormat_ARGB32;
  vhost::pixelsToWorld(vhost::LayerPixels::held(footage), 1, 1, world);
  const double afterWorld = peakMiB();

  std::printf("%s %d x %d: file %.1f MiB, held %.1f MiB (read in %.1f s)\n", kind.c_str(), side, side,
              double(std::filesystem::file_size(path)) / 1048576.0, double(footage->heldBytes()) / 1048576.0,
              readSeconds);
  std::printf("peak resident: %.0f MiB before the read, %.0f MiB after it, %.0f MiB with a %d-bit world\n", before,
              afterRead, afterWorld, worldBits);
  std::filesystem::remove(path);
  return 0;
}
