// The host's frame files read back byte for byte with the format libraries
// themselves (not the host's own reader, whose inverse would hide a slip):
// PNG at 8 and 16 bits holds straight RGBA, each channel clamped to 0..1 and
// rounded to the nearest of 255 or 65535 steps (values half a step either
// side of a boundary); EXR holds half floats with colour premultiplied by
// alpha channel by channel, values above 1 kept. A 5 x 3 frame with a
// semi-transparent pixel whose channels all differ, each row and column its
// own values; the frame writer picks the format and bit depth it is asked for.
#include <ImfRgbaFile.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_file.h"
#include "host.h"
#include "image_io.h"

namespace {

using vhost::ImageRGBA;

constexpr int kW = 5, kH = 3;

// A straight RGBA pixel and what each PNG depth stores for it.
struct Pixel {
  float rgba[4];
  uint8_t at8[4];
  uint16_t at16[4];
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Row by row from the top. 8 bits: v x 255 to the nearest step; 16 bits:
// v x 65535. A value half a step under or over a boundary lands either side.
const Pixel kPixels[kW * kH] = {
    // A semi-transparent orange: straight, not multiplied by its alpha.
    {{0.8f, 0.31f, 0.55f, 0.4f}, {204, 79, 140, 102}, {52428, 20316, 36044, 26214}},
    {{100.49f / 255, 100.51f / 255, 1000.49f / 65535, 1000.51f / 65535}, {100, 101, 4, 4}, {25826, 25831, 1000, 1001}},
    {{1.3f, -0.2f, 0.999f, 0.0005f}, {255, 0, 255, 0}, {65535, 0, 65469, 33}},
    {{kNaN, kInf, -kInf, 0.75f}, {0, 0, 0, 191}, {0, 0, 0, 49151}},
    {{0.13f, 0.21f, 0.37f, 0.91f}, {33, 54, 94, 232}, {8520, 13762, 24248, 59637}},
    {{0.02f, 0.97f, 0.53f, 0.26f}, {5, 247, 135, 66}, {1311, 63569, 34734, 17039}},
    {{0.6f, 0.0f, 0.47f, 1.0f}, {153, 0, 120, 255}, {39321, 0, 30801, 65535}},
    {{0.33f, 0.66f, 0.12f, 0.06f}, {84, 168, 31, 15}, {21627, 43253, 7864, 3932}},
    {{0.71f, 0.17f, 0.93f, 0.62f}, {181, 43, 237, 158}, {46530, 11141, 60948, 40632}},
    {{0.004f, 0.996f, 0.27f, 0.86f}, {1, 254, 69, 219}, {262, 65273, 17694, 56360}},
    {{0.89f, 0.79f, 0.68f, 0.22f}, {227, 201, 173, 56}, {58326, 51773, 44564, 14418}},
    {{0.44f, 0.07f, 0.64f, 0.32f}, {112, 18, 163, 82}, {28835, 4587, 41942, 20971}},
    {{0.26f, 0.52f, 0.74f, 0.94f}, {66, 133, 189, 240}, {17039, 34078, 48496, 61603}},
    {{0.57f, 0.86f, 0.03f, 0.69f}, {145, 219, 8, 176}, {37355, 56360, 1966, 45219}},
    {{0.16f, 0.41f, 0.88f, 0.46f}, {41, 105, 224, 117}, {10486, 26869, 57671, 30146}},
};

ImageRGBA frame() {
  ImageRGBA img;
  img.width = kW;
  img.height = kH;
  for (const Pixel& p : kPixels) img.pixels.insert(img.pixels.end(), p.rgba, p.rgba + 4);
  return img;
}

// What libpng finds in a file: the header and the samples as stored.
struct PngFile {
  uint32_t width = 0, height = 0;
  int depth = 0, colourType = -1;
  std::vector<uint32_t> samples;  // row by row, four a pixel
};

PngFile readPngFile(const std::string& path) {
  PngFile out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return PngFile{};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.depth = png_get_bit_depth(png, info);
  out.colourType = png_get_color_type(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<uint8_t> row(rowBytes);
  for (uint32_t y = 0; y < out.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    if (out.depth == 16)
      for (size_t i = 0; i + 1 < rowBytes; i += 2) out.samples.push_back(uint32_t(row[i]) << 8 | row[i + 1]);
    else
      out.samples.insert(out.samples.end(), row.begin(), row.end());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

class ImageOutput : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vhost_out_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

void expectPngSamples(const PngFile& f, int bits) {
  ASSERT_EQ(f.width, uint32_t(kW));
  ASSERT_EQ(f.height, uint32_t(kH));
  EXPECT_EQ(f.depth, bits);
  EXPECT_EQ(f.colourType, PNG_COLOR_TYPE_RGBA);
  ASSERT_EQ(f.samples.size(), size_t(kW * kH * 4));
  for (int i = 0; i < kW * kH; ++i)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(f.samples[size_t(i) * 4 + c], bits == 8 ? kPixels[i].at8[c] : kPixels[i].at16[c])
          << bits << "-bit pixel (" << i % kW << ", " << i / kW << ") channel " << c;
}

// EXR stores colour times alpha per channel, in half floats, unclamped.
void expectExrValues(const std::string& file) {
  Imf::RgbaInputFile in(file.c_str());
  const Imath::Box2i dw = in.dataWindow();
  ASSERT_EQ(dw.min.x, 0);
  ASSERT_EQ(dw.min.y, 0);
  ASSERT_EQ(dw.max.x, kW - 1);
  ASSERT_EQ(dw.max.y, kH - 1);
  std::vector<Imf::Rgba> px(size_t(kW) * kH);
  in.setFrameBuffer(px.data(), 1, kW);
  in.readPixels(0, kH - 1);
  for (int i = 0; i < kW * kH; ++i) {
    const float* s = kPixels[i].rgba;
    if (!std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2])) continue;
    const half want[4] = {half(s[0] * s[3]), half(s[1] * s[3]), half(s[2] * s[3]), half(s[3])};
    const half got[4] = {px[i].r, px[i].g, px[i].b, px[i].a};
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(got[c].bits(), want[c].bits())
          << "pixel (" << i % kW << ", " << i / kW << ") channel " << c << ": " << float(got[c]) << " for "
          << float(want[c]);
  }
  // The orange by hand: 0.8 x 0.4, 0.31 x 0.4, 0.55 x 0.4; 1.3 stays above 1.
  EXPECT_NEAR(float(px[0].r), 0.32f, 0.32f / 1024);
  EXPECT_NEAR(float(px[0].g), 0.124f, 0.124f / 1024);
  EXPECT_NEAR(float(px[0].b), 0.22f, 0.22f / 1024);
  EXPECT_NEAR(float(px[2].r), 1.3f * 0.0005f, 1.3f * 0.0005f / 1024);
}

TEST_F(ImageOutput, PngStepsAndExrPremultiplicationByValue) {
  const ImageRGBA img = frame();
  std::string error;
  for (int bits : {8, 16}) {
    const std::string file = path(bits == 8 ? "a.png" : "b.png");
    ASSERT_TRUE(vhost::writePng(file, img, bits, error)) << error;
    expectPngSamples(readPngFile(file), bits);
  }
  ASSERT_TRUE(vhost::writeExr(path("c.exr"), img, error)) << error;
  expectExrValues(path("c.exr"));
}

// The frame writer: each format its own file kind and depth, the old file
// replaced, no partial file left beside it.
TEST_F(ImageOutput, FrameFilesTakeTheFormatAskedFor) {
  const ImageRGBA img = frame();
  std::string error;
  const std::string png = path("frame.png");
  for (int bits : {16, 8}) {  // the second write replaces the first
    ASSERT_TRUE(vhost::writeFrameFile(png, img, bits == 8 ? vhost::FrameFormat::Png8 : vhost::FrameFormat::Png16,
                                      error))
        << error;
    expectPngSamples(readPngFile(png), bits);
    EXPECT_FALSE(std::filesystem::exists(vhost::partialPathOf(png)));
  }
  const std::string exr = path("frame.exr");
  ASSERT_TRUE(vhost::writeFrameFile(exr, img, vhost::FrameFormat::Exr, error)) << error;
  expectExrValues(exr);
  EXPECT_FALSE(std::filesystem::exists(vhost::partialPathOf(exr)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

// Frames one pixel wide are written like any other.
TEST_F(ImageOutput, OnePixelWideFrames) {
  ImageRGBA img;
  img.width = 1;
  img.height = 3;
  for (int i : {0, 4, 8}) img.pixels.insert(img.pixels.end(), kPixels[i].rgba, kPixels[i].rgba + 4);
  std::string error;
  ASSERT_TRUE(vhost::writeExr(path("thin.exr"), img, error)) << error;
  ASSERT_TRUE(vhost::writePng(path("thin.png"), img, 8, error)) << error;
  const PngFile f = readPngFile(path("thin.png"));
  ASSERT_EQ(f.samples.size(), 12u);
  EXPECT_EQ(f.samples[4], kPixels[4].at8[0]);
}

// A path that is no regular file (here a pipe with a reader) is written
// in place: it stays what it was and the reader gets the PNG.
TEST_F(ImageOutput, APipeIsWrittenInPlace) {
  const std::string pipe = path("pipe.png");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ImageRGBA img = frame();
  std::string error;
  EXPECT_TRUE(vhost::writeFrameFile(pipe, img, vhost::FrameFormat::Png8, error)) << error;
  std::vector<unsigned char> bytes(65536);
  const ssize_t n = ::read(reader, bytes.data(), bytes.size());
  ::close(reader);
  EXPECT_TRUE(std::filesystem::is_fifo(pipe)) << "the pipe is not replaced by a file";
  ASSERT_GE(n, 8);
  EXPECT_EQ(png_sig_cmp(bytes.data(), 0, 8), 0) << "the reader got a PNG";
}

// A second Ctrl-C ends the run at once, removing the temporary of the frame
// being written (from the signal handler): the frame is then not put in
// place, the file it would have replaced stays as it was, and the write says
// why. Here the removal comes from another thread once the temporary shows,
// while a large, noisy frame is still being compressed.
TEST_F(ImageOutput, ATemporaryRemovedMidWriteLeavesTheOldFrame) {
  const std::string png = path("frame.0007.png"), partial = vhost::partialPathOf(png);
  std::string error;
  ASSERT_TRUE(vhost::writeFrameFile(png, frame(), vhost::FrameFormat::Png8, error)) << error;
  const auto before = std::filesystem::file_size(png);
  ImageRGBA big;
  big.width = 2400;
  big.height = 1350;
  big.pixels.resize(size_t(big.width) * big.height * 4);
  uint32_t x = 0x2545f491u;
  for (float& v : big.pixels) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = float(x >> 8) / float(1u << 24);
  }
  bool written = true;
  std::thread writer([&] { written = vhost::writeFrameFile(png, big, vhost::FrameFormat::Png16, error); });
  bool removed = false;
  for (int i = 0; i < 2000000 && !removed; ++i)
    if (std::filesystem::exists(partial)) {
      vhost::removePartialInProgress();
      removed = true;
      EXPECT_FALSE(std::filesystem::exists(partial)) << "the temporary is removed at once";
    }
  writer.join();
  ASSERT_TRUE(removed) << "the temporary never showed while the frame was written";
  EXPECT_FALSE(written);
  EXPECT_EQ(error, "cannot put " + partial + " in place of " + png + ": No such file or directory");
  EXPECT_EQ(std::filesystem::file_size(png), before) << "the old frame stays";
  expectPngSamples(readPngFile(png), 8);
  EXPECT_FALSE(std::filesystem::exists(partial));
}

// The partial file's name must fit its 4,096-byte buffer with its end mark:
// an output path whose partial name is 4,096 long is refused as too long,
// one a byte shorter goes on (and fails later, its folder missing).
TEST_F(ImageOutput, PartialNameAtItsBufferBound) {
  std::string folder = "/tmp";
  while (folder.size() < 4000) folder += "/" + std::string(200, 'd');
  const auto named = [&](size_t partialLength) {
    const std::string p = folder + "/" + std::string(partialLength - folder.size() - 1 - 9 - 4, 'f') + ".png";
    EXPECT_EQ(vhost::partialPathOf(p).size(), partialLength);
    return p;
  };
  std::string error;
  EXPECT_FALSE(vhost::writeFrameFile(named(4096), frame(), vhost::FrameFormat::Png8, error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(vhost::writeFrameFile(named(4095), frame(), vhost::FrameFormat::Png8, error));
  EXPECT_EQ(error.find("too long"), std::string::npos) << error;
}

// Footage PNGs of other layouts, written here with libpng, read as RGBA:
// grey with alpha (8 bits), grey without (16 bits, alpha filled in), and a
// palette with a transparency table.
TEST_F(ImageOutput, FootagePngLayoutsReadAsRgba) {
  struct Layout {
    const char* name;
    int colourType, depth;
    std::vector<uint8_t> row;  // one row of 3 pixels as stored
    std::vector<float> want;   // RGBA of the 3 pixels
  };
  const Layout layouts[] = {
      {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {51, 204, 153, 102, 255, 0},
       {0.2f, 0.2f, 0.2f, 0.8f, 0.6f, 0.6f, 0.6f, 0.4f, 1.0f, 1.0f, 1.0f, 0.0f}},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, {0x40, 0x00, 0xC0, 0x01, 0x00, 0x0A},
       {16384 / 65535.f, 16384 / 65535.f, 16384 / 65535.f, 1.0f, 49153 / 65535.f, 49153 / 65535.f, 49153 / 65535.f,
        1.0f, 10 / 65535.f, 10 / 65535.f, 10 / 65535.f, 1.0f}},
      {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, {1, 0, 2},
       {0.4f, 0.6f, 0.8f, 0.2f, 1.0f, 0.2f, 0.0f, 1.0f, 0.0f, 0.4f, 0.2f, 1.0f}},
  };
  for (const Layout& l : layouts) {
    const std::string file = path("footage.png");
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, 3, 1, l.depth, l.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (l.colourType == PNG_COLOR_TYPE_PALETTE) {
      png_color palette[3] = {{255, 51, 0}, {102, 153, 204}, {0, 102, 51}};
      png_byte alpha[2] = {255, 51};  // entry 1 at 0.2, the rest opaque
      png_set_PLTE(png, info, palette, 3);
      png_set_tRNS(png, info, alpha, 2, nullptr);
    }
    png_write_info(png, info);
    std::vector<uint8_t> row = l.row;
    png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    ImageRGBA img;
    std::string error;
    ASSERT_TRUE(vhost::readImage(file, img, error)) << l.name << ": " << error;
    ASSERT_EQ(img.width, 3) << l.name;
    ASSERT_EQ(img.height, 1) << l.name;
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(img.pixels[i], l.want[i], 1e-6f) << l.name << " value " << i;
  }
}

// The frame through a world of each depth and back: ARGB in the world,
// 16 bits in steps of 1/32768, 8 bits in steps of 1/255, clamped to 0..1
// below 32 bits; every pixel of the 5 x 3 frame, so a slip in a pixel's
// place in its row shows. A host rendering at a quarter across and full
// height keeps every fourth column and every row.
TEST_F(ImageOutput, WorldsOfEachDepthAndTheDownsample) {
  ImageRGBA img = frame();
  for (float& v : img.pixels)
    if (!std::isfinite(v)) v = 0.25f;
  struct Depth {
    int bits;
    PF_PixelFormat format;
    size_t bytes;
    double steps;
  };
  for (const Depth d : {Depth{8, PF_PixelFormat_ARGB32, 4, 255.0}, Depth{16, PF_PixelFormat_ARGB64, 8, 32768.0},
                        Depth{32, PF_PixelFormat_ARGB128, 16, 0.0}}) {
    std::vector<uint8_t> data(size_t(kW) * kH * d.bytes + 64, 0xEE);
    PF_EffectWorld w{};
    w.width = kW;
    w.height = kH;
    w.rowbytes = A_long(kW * d.bytes + 8);  // rows padded past the pixels
    w.data = data.data();
    w.pix_format = d.format;
    ASSERT_EQ(vhost::worldBits(w), d.bits);
    vhost::imageToWorld(img, w);
    const ImageRGBA back = vhost::worldToImage(w);
    ASSERT_EQ(back.width, kW);
    ASSERT_EQ(back.height, kH);
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      const double v = img.pixels[i];
      const double want = d.steps > 0 ? std::round(std::clamp(v, 0.0, 1.0) * d.steps) / d.steps : v;
      EXPECT_NEAR(back.pixels[i], want, 1e-7) << d.bits << " bits, pixel " << i / 4 << " channel " << i % 4;
    }
  }
  const ImageRGBA quarter = vhost::downsample(img, 4, 1);
  ASSERT_EQ(quarter.width, 2);
  ASSERT_EQ(quarter.height, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(quarter.pixels[(size_t(y) * 2 + x) * 4 + c], img.pixels[(size_t(y) * kW + x * 4) * 4 + c]);
}

}  // namespace
