#include "image_io.h"

#include <nmb_os/printable.h>
#include <nmb_os/regular_file.h>

#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <png.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vhost {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { if (f) std::fclose(f); }
};

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

}  // namespace

bool writePng(const std::string& path, const ImageRGBA& img, int bits, std::string& error) {
  if (bits != 8 && bits != 16) { error = "PNG bit depth must be 8 or 16"; return false; }
  if (img.width <= 0 || img.height <= 0 || img.pixels.size() < size_t(img.width) * img.height * 4) {
    error = "empty image";
    return false;
  }
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) { error = "cannot create " + nmbos::printableName(path); return false; }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) { png_destroy_write_struct(&png, &info); error = "libpng"; return false; }
  const int bpc = bits / 8;
  std::vector<unsigned char> row(size_t(img.width) * 4 * bpc);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = "cannot write " + nmbos::printableName(path) + ": " + std::strerror(errno);
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, img.width, img.height, bits, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const double maxv = bits == 8 ? 255.0 : 65535.0;
  for (int y = 0; y < img.height; ++y) {
    const float* p = &img.pixels[size_t(y) * img.width * 4];
    for (int i = 0; i < img.width * 4; ++i) {
      const float v = std::isfinite(p[i]) ? std::clamp(p[i], 0.0f, 1.0f) : 0.0f;
      const unsigned q = unsigned(std::lround(v * maxv));
      if (bpc == 1) row[i] = static_cast<unsigned char>(q);
      else { row[2 * i] = static_cast<unsigned char>(q >> 8); row[2 * i + 1] = static_cast<unsigned char>(q & 0xff); }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // What is still buffered reaches the disk only now: a full disk shows here.
  const bool flushed = std::fflush(f.get()) == 0 && !std::ferror(f.get());
  if (std::fclose(f.release()) != 0 || !flushed) {
    error = "cannot write " + nmbos::printableName(path) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool writeExr(const std::string& path, const ImageRGBA& img, std::string& error) {
  if (img.width <= 0 || img.height <= 0 || img.pixels.size() < size_t(img.width) * img.height * 4) {
    error = "empty image";
    return false;
  }
  try {
    // EXR keeps colour premultiplied by alpha.
    std::vector<Imf::Rgba> px(size_t(img.width) * img.height);
    for (size_t i = 0; i < px.size(); ++i) {
      const float* s = &img.pixels[i * 4];
      px[i] = Imf::Rgba(s[0] * s[3], s[1] * s[3], s[2] * s[3], s[3]);
    }
    Imf::RgbaOutputFile out(path.c_str(), img.width, img.height, Imf::WRITE_RGBA);
    out.setFrameBuffer(px.data(), 1, img.width);
    out.writePixels(img.height);
  } catch (const std::exception& e) {
    error = "EXR: " + nmbos::printableName(e.what());
    return false;
  }
  return true;
}

namespace {

// Footage is as large as a layer may be: 16,384 pixels across and down.
constexpr int kMaxFootageSide = 16384;

// Opens footage without waiting on it: the descriptor of a regular file, or
// -1 with the file named (escaped) and why (a pipe, a device, a folder).
int openFootage(const std::string& path, std::string& error) {
  struct stat st {};
  nmbos::FileRefusal refusal;
  const int fd = nmbos::openRegularFile(path, &st, &refusal);
  if (fd < 0) error = nmbos::printableName(path) + " " + refusal.reason();
  return fd;
}

bool readPng(const std::string& path, ImageRGBA& img, std::string& error) {
  // The classic interface hands over the stored values untouched (no gamma
  // or premultiplication), expanded to RGBA at 8 or 16 bits.
  const int fd = openFootage(path, error);
  if (fd < 0) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd, "rb"), &std::fclose);
  if (!f) {
    ::close(fd);
    error = "cannot open PNG " + nmbos::printableName(path);
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "libpng";
    return false;
  }
  png_set_user_limits(png, kMaxFootageSide, kMaxFootageSide);
  std::vector<unsigned char> buf;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "cannot read PNG " + nmbos::printableName(path);
    return false;
  }
  png_init_io(png, f.get());
  png_read_info(png, info);
  const int colorType = png_get_color_type(png, info);
  const int depthIn = png_get_bit_depth(png, info);
  const bool tRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depthIn < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (tRNS) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !tRNS) png_set_filler(png, depthIn == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  const int width = static_cast<int>(png_get_image_width(png, info));
  const int height = static_cast<int>(png_get_image_height(png, info));
  const int depth = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  if (png_get_channels(png, info) != 4 || (depth != 8 && depth != 16) || rowBytes != size_t(width) * 4 * (depth / 8)) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "unsupported PNG layout in " + nmbos::printableName(path);
    return false;
  }
  buf.resize(rowBytes * height);
  rows.resize(height);
  for (int y = 0; y < height; ++y) rows[y] = buf.data() + rowBytes * y;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);

  img.width = width;
  img.height = height;
  img.pixels.resize(size_t(width) * height * 4);
  if (depth == 16) {
    for (size_t i = 0; i < img.pixels.size(); ++i)
      img.pixels[i] = static_cast<float>((buf[2 * i] << 8) | buf[2 * i + 1]) / 65535.0f;  // stored big-endian
  } else {
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = buf[i] / 255.0f;
  }
  return true;
}

bool readExr(const std::string& path, ImageRGBA& img, std::string& error) {
  // The library opens the file by its name: it is looked at first.
  const int fd = openFootage(path, error);
  if (fd < 0) return false;
  ::close(fd);
  try {
    Imf::RgbaInputFile in(path.c_str());
    const Imath::Box2i dw = in.dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    if (w <= 0 || h <= 0 || w > kMaxFootageSide || h > kMaxFootageSide) {
      error = "EXR size out of range";
      return false;
    }
    std::vector<Imf::Rgba> px(size_t(w) * h);
    in.setFrameBuffer(px.data() - dw.min.x - size_t(dw.min.y) * w, 1, w);
    in.readPixels(dw.min.y, dw.max.y);
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) {
      const float a = px[i].a;
      const float inv = a > 0 ? 1.0f / a : 0.0f;
      img.pixels[i * 4 + 0] = a > 0 ? float(px[i].r) * inv : 0.0f;
      img.pixels[i * 4 + 1] = a > 0 ? float(px[i].g) * inv : 0.0f;
      img.pixels[i * 4 + 2] = a > 0 ? float(px[i].b) * inv : 0.0f;
      img.pixels[i * 4 + 3] = a;
    }
  } catch (const std::exception& e) {
    error = "cannot read EXR " + nmbos::printableName(path) + ": " + nmbos::printableName(e.what());
    return false;
  }
  return true;
}

}  // namespace

bool readImage(const std::string& path, ImageRGBA& img, std::string& error) {
  if (endsWith(path, ".exr")) return readExr(path, img, error);
  if (endsWith(path, ".png")) return readPng(path, img, error);
  error = "unsupported image type: " + nmbos::printableName(path);
  return false;
}

}  // namespace vhost
