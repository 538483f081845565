// Footage within memory: a header that claims more pixels than the file's
// bytes can hold is refused before its pixels are given memory (the test
// program's operator new is capped and sums its requests); the
// file is opened once, by the name the scene gives, and read from that
// descriptor; a layer's pixels are held once, at the file's own depth, and a
// render asks for no block larger than the world it hands the plug-in.
#include "capped_new.h"
#include "host_fixture.h"
#include "image_io.h"

#include <ImfRgbaFile.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vhost {
namespace {

namespace fs = std::filesystem;

// A PNG chunk as stored: its length, type, data and CRC.
std::string chunk(const char* type, const std::string& data) {
  auto bigEndian = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const std::string typed = type + data;
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size())));
  return bigEndian(uint32_t(data.size())) + typed + bigEndian(crc);
}

// A PNG whose header gives the size and layout, followed by the data chunks
// as they are (their bytes need not unpack to anything).
std::string pngBytes(uint32_t width, uint32_t height, int depth, int colourType, const std::vector<std::string>& data) {
  std::string ihdr;
  for (uint32_t v : {width, height}) ihdr += std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  ihdr += std::string{char(depth), char(colourType), 0, 0, 0};
  std::string out = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  for (const std::string& d : data) out += chunk("IDAT", d);
  return out + chunk("IEND", "");
}

class FootageMemory : public HostFixture {
 protected:
  fs::path dir = fs::temp_directory_path() / ("vhost_footage_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    host.reset();
    fs::remove_all(dir);
  }
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A width x height image whose every channel differs from the others and
  // across the image, alpha below 1.
  static ImageRGBA plate(int width, int height) {
    ImageRGBA img;
    img.width = width;
    img.height = height;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        img.pixels.insert(img.pixels.end(), {float(x) / float(width), float(y) / float(height),
                                             float((x + 2 * y) % 7) / 6.0f, 0.25f + 0.5f * float(x % 2)});
    return img;
  }
};

TEST_F(FootageMemory, AHeaderThatClaimsMorePixelsThanItsDataCanHoldIsRefusedBeforeThePixelsAreGivenMemory) {
  const std::string one(1, '\x78'), few(20, '\x01');
  std::string longChunk = pngBytes(16384, 16384, 8, 6, {}).substr(0, 33);  // signature and IHDR
  longChunk += std::string{0, 0x0F, 0x42, 0x40} + "IDAT" + "abc";          // says 1,000,000 bytes, holds 3
  struct Case {
    const char* name;
    std::string bytes;
    std::string said;  // what the error holds
  };
  // Deflate unpacks a byte to at most 1,032: two bytes of data hold 2,064
  // bytes of pixels, 129 x 2 at 16-bit RGBA (8 bytes a pixel) or 1,032 x 2 at
  // 8-bit grey; one pixel more is refused. Both data chunks count.
  const Case cases[] = {
      {"16384 x 16384 with 20 bytes of data", pngBytes(16384, 16384, 8, 6, {few}),
       "claims 16384 x 16384 pixels, more than its 20 bytes of image data can hold"},
      {"a data chunk longer than the file", longChunk,
       "claims 16384 x 16384 pixels, more than its 3 bytes of image data can hold"},
      {"16-bit RGBA at the bound", pngBytes(129, 2, 16, 6, {one, one}), "cannot read PNG"},
      {"16-bit RGBA one pixel past", pngBytes(130, 2, 16, 6, {one, one}),
       "claims 130 x 2 pixels, more than its 2 bytes of image data can hold"},
      {"8-bit grey at the bound", pngBytes(1032, 2, 8, 0, {one, one}), "cannot read PNG"},
      {"8-bit grey one pixel past", pngBytes(1033, 2, 8, 0, {one, one}),
       "claims 1033 x 2 pixels, more than its 2 bytes of image data can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("lies.png", c.bytes);
    std::string error;
    cappednew::reset();
    EXPECT_EQ(readFootage(path, error), nullptr);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_LT(cappednew::totalRequested(), size_t(1) << 20);
  }
  // An EXR header of 16,384 x 16,384 with none of its pixel data: no more
  // than a band of 16 rows (2 MiB) and the library's buffers for a chunk
  // (under 10 MiB) are given memory before the first is found missing, not
  // the image's 2 GiB.
  const std::string exr = (dir / "lies.exr").string();
  { Imf::RgbaOutputFile header(exr.c_str(), 16384, 16384, Imf::WRITE_RGBA); }
  std::string error;
  cappednew::reset();
  EXPECT_EQ(readFootage(exr, error), nullptr);
  EXPECT_EQ(error.rfind("cannot read EXR " + exr + ": ", 0), 0u) << error;
  EXPECT_EQ(error.find("bad_alloc"), std::string::npos) << error;
  EXPECT_LT(cappednew::totalRequested(), size_t(16) << 20);
}

// Each kind of footage is opened once: the library reads what the reader
// looked at, never the name again (a pipe put in its place would block).
// The file's opens and closes are watched: a second open shows after the
// first close, or as a second close (the queue folds only events that
// follow each other alike).
TEST_F(FootageMemory, FootageIsOpenedOnceAndReadFromThatDescriptor) {
  const ImageRGBA img = plate(5, 3);
  for (const char* name : {"plate.png", "plate.exr"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    std::string error;
    ASSERT_TRUE(name[6] == 'p' ? writePng(path, img, 16, error) : writeExr(path, img, error)) << error;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_ACCESS), 0);
    const std::shared_ptr<const Footage> footage = readFootage(path, error);
    ASSERT_NE(footage, nullptr) << error;
    EXPECT_EQ(footage->width(), 5);
    int opens = 0, closes = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
      for (char* p = events; p < events + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        opens += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0;
        closes += (reinterpret_cast<inotify_event*>(p)->mask & IN_CLOSE_NOWRITE) != 0;
      }
    ::close(watch);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(closes, 1);
  }
}

// A 300 x 200 plate as the plug-in's Source layer (Mode 2 copies it to the
// output's top-left corner), rendered at 8 bits, whole and at a third across
// and half down: the layer holds the file's samples once (4 bytes a pixel at
// 8 bits, 8 at 16 bits or half floats), the render asks for no block larger
// than the 8-bit world of the whole plate (a float copy of it, 16 bytes a
// pixel, shows), and the output holds every third column and second row.
TEST_F(FootageMemory, ALayersPixelsAreHeldOnceAtTheFilesDepth) {
  constexpr int kW = 300, kH = 200;
  const ImageRGBA img = plate(kW, kH);
  struct Case {
    const char* name;
    int bits;  // 32: EXR
    size_t bytesPerPixel;
    float tolerance;
  };
  for (const Case& c : {Case{"plate8.png", 8, 4, 0.51f / 255}, Case{"plate16.png", 16, 8, 0.51f / 255},
                        Case{"plate.exr", 32, 8, 0.51f / 255 + 1e-3f}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::string path = (dir / c.name).string();
    ASSERT_TRUE(c.bits == 32 ? writeExr(path, img, error) : writePng(path, img, c.bits, error)) << error;
    for (const auto [dx, dy] : {std::pair{1, 1}, std::pair{3, 2}}) {
      SCOPED_TRACE("downsample " + std::to_string(dx) + " x " + std::to_string(dy));
      nlohmann::json scene = baseScene();
      scene["layers"].push_back({{"id", 30}, {"name", "Plate"}, {"type", "footage"}, {"source", path}});
      controls(scene) = {{"Mode", 2}, {"Source", 30}};
      options.downsampleX = dx;
      options.downsampleY = dy;
      startWith(scene, 8);
      ImageRGBA out;
      ASSERT_EQ(host->renderFrame(0, out).err, PF_Err_NONE);  // the plate is read here
      cappednew::reset();
      ASSERT_EQ(host->renderFrame(1, out).err, PF_Err_NONE);
      EXPECT_LE(cappednew::largestRequest(), size_t(kW) * kH * 4);
      const Layer* layer = host->scene().layerById(30);
      ASSERT_NE(layer->footage, nullptr);
      EXPECT_EQ(layer->footage->heldBytes(), size_t(kW) * kH * c.bytesPerPixel);
      ASSERT_EQ(out.width, (16 + dx - 1) / dx);
      ASSERT_EQ(out.height, (8 + dy - 1) / dy);
      for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
          for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(out.pixels[(size_t(y) * out.width + x) * 4 + ch],
                        img.pixels[(size_t(y * dy) * kW + size_t(x * dx)) * 4 + ch], c.tolerance)
                << "pixel (" << x << ", " << y << ") channel " << ch;
    }
  }
}

}  // namespace
}  // namespace vhost
