#include "image_io.h"

#include <nmb_os/printable.h>
#include <nmb_os/regular_file.h>

#include <IexBaseExc.h>
#include <ImfIO.h>
#include <ImfRgba.h>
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

Footage::Footage(int width, int height, Samples samples) : width_(width), height_(height), samples_(samples) {}

size_t Footage::heldBytes() const { return size_t(rowsHeld()) * rowBytes(); }

int Footage::rowsHeld() const { return std::min(height_, int(bands_.size()) * kBandRows); }

uint8_t* Footage::addBand() {
  const int rows = std::min(kBandRows, height_ - int(bands_.size()) * kBandRows);
  bands_.emplace_back(new uint8_t[size_t(rows) * rowBytes()]);
  return bands_.back().get();
}

void Footage::readRow(int y, int x0, int step, int count, float* rgba) const {
  const uint8_t* p = row(y) + size_t(x0) * bytesPerPixel();
  const size_t stride = size_t(step) * bytesPerPixel();
  for (int i = 0; i < count; ++i, p += stride, rgba += 4) {
    if (samples_ == Samples::Png8) {
      for (int c = 0; c < 4; ++c) rgba[c] = p[c] / 255.0f;
    } else if (samples_ == Samples::Png16) {
      for (int c = 0; c < 4; ++c) rgba[c] = static_cast<float>((p[2 * c] << 8) | p[2 * c + 1]) / 65535.0f;  // stored big-endian
    } else {
      Imf::Rgba px;
      std::memcpy(&px, p, sizeof px);
      const float a = px.a;
      const float inv = a > 0 ? 1.0f / a : 0.0f;
      rgba[0] = a > 0 ? float(px.r) * inv : 0.0f;
      rgba[1] = a > 0 ? float(px.g) * inv : 0.0f;
      rgba[2] = a > 0 ? float(px.b) * inv : 0.0f;
      rgba[3] = a;
    }
  }
}

namespace {

static_assert(sizeof(Imf::Rgba) == 8, "an EXR pixel is held as four half floats");

// Footage is as large as a layer may be: 16,384 pixels across and down.
constexpr int kMaxFootageSide = 16384;

// Deflate codes at least one bit for each literal byte and two for each
// match of at most 258 bytes: a byte of compressed data unpacks to at most
// 8 x 258 / 2 bytes.
constexpr uint64_t kDeflateMostPerByte = 1032;

// Opens footage without waiting on it: the descriptor of a regular file, or
// -1 with the file named (escaped) and why (a pipe, a device, a folder).
int openFootage(const std::string& path, struct stat& st, std::string& error) {
  nmbos::FileRefusal refusal;
  const int fd = nmbos::openRegularFile(path, &st, &refusal);
  if (fd < 0) error = nmbos::printableName(path) + " " + refusal.reason();
  return fd;
}

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The bytes of a PNG's compressed image data: the lengths of its IDAT
// chunks (no more than the file holds), walked from the signature to IEND
// or the file's end without reading what the chunks hold.
uint64_t compressedImageBytes(int fd, uint64_t fileBytes) {
  uint64_t offset = 8, total = 0;
  unsigned char head[8];
  while (offset + 8 <= fileBytes && ::pread(fd, head, 8, off_t(offset)) == 8) {
    const uint64_t length = bigEndian32(head), there = fileBytes - offset - 8;
    if (std::memcmp(head + 4, "IDAT", 4) == 0) total += std::min(length, there);
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    offset += 12 + length;
  }
  return total;
}

// Whether the pixels a PNG's header gives fit in what its compressed image
// data can unpack to; else the error says so.
bool pngDataCanHold(png_structp png, png_infop info, uint64_t compressed, const std::string& path,
                    std::string& error) {
  const uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const uint64_t bits = width * height * png_get_channels(png, info) * png_get_bit_depth(png, info);
  if (bits / 8 <= compressed * kDeflateMostPerByte) return true;
  error = nmbos::printableName(path) + " claims " + std::to_string(width) + " x " + std::to_string(height) +
          " pixels, more than its " + std::to_string(compressed) + " bytes of image data can hold";
  return false;
}

// The reads libpng is asked for, expanded to RGBA at 8 or 16 bits: the
// classic interface hands over the stored values untouched (no gamma or
// premultiplication).
void expandToRgba(png_structp png, png_infop info) {
  const int colorType = png_get_color_type(png, info);
  const int depthIn = png_get_bit_depth(png, info);
  const bool tRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depthIn < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (tRNS) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !tRNS) png_set_filler(png, depthIn == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
}

// libpng's own words for a fault, kept for the error the reader gives (its
// default handler would print them raw on stderr); warnings are dropped: a
// file libpng reads past them is read.
void keepPngError(png_structp png, png_const_charp message) {
  if (auto* said = static_cast<std::string*>(png_get_error_ptr(png))) *said = message ? message : "";
  png_longjmp(png, 1);
}
void dropPngWarning(png_structp, png_const_charp) {}

std::shared_ptr<const Footage> readPng(const std::string& path, std::string& error) {
  struct stat st {};
  const int fd = openFootage(path, st, error);
  if (fd < 0) return nullptr;
  const uint64_t compressed = compressedImageBytes(fd, uint64_t(st.st_size));
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd, "rb"), &std::fclose);
  if (!f) {
    ::close(fd);
    error = "cannot open PNG " + nmbos::printableName(path);
    return nullptr;
  }
  std::string libpngSaid;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &libpngSaid, keepPngError, dropPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "libpng";
    return nullptr;
  }
  png_set_user_limits(png, kMaxFootageSide, kMaxFootageSide);
  std::shared_ptr<Footage> footage;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "cannot read PNG " + nmbos::printableName(path) +
            (libpngSaid.empty() ? "" : ": " + nmbos::printableName(libpngSaid));
    return nullptr;
  }
  png_init_io(png, f.get());
  png_read_info(png, info);
  if (!pngDataCanHold(png, info, compressed, path, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return nullptr;
  }
  expandToRgba(png, info);
  const int width = static_cast<int>(png_get_image_width(png, info));
  const int height = static_cast<int>(png_get_image_height(png, info));
  const int depth = png_get_bit_depth(png, info);
  if (png_get_channels(png, info) != 4 || (depth != 8 && depth != 16) ||
      png_get_rowbytes(png, info) != size_t(width) * 4 * (depth / 8)) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "unsupported PNG layout in " + nmbos::printableName(path);
    return nullptr;
  }
  footage = std::make_shared<Footage>(width, height, depth == 16 ? Footage::Samples::Png16 : Footage::Samples::Png8);
  rows.resize(size_t(height));
  for (int y = 0; y < height; ++y) rows[size_t(y)] = y % Footage::kBandRows ? footage->row(y) : footage->addBand();
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return footage;
}

// The EXR library reads footage through this: the descriptor that was
// looked at, never the name again.
class DescriptorStream : public Imf::IStream {
 public:
  DescriptorStream(int fd, uint64_t size, const std::string& path) : Imf::IStream(path.c_str()), fd_(fd), size_(size) {}
  ~DescriptorStream() override { ::close(fd_); }
  bool read(char c[], int n) override {
    for (int done = 0; done < n;) {
      const ssize_t got = ::pread(fd_, c + done, size_t(n - done), off_t(position_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Iex::InputExc(std::strerror(errno));
      if (got == 0) throw Iex::InputExc("unexpected end of file");
      done += int(got);
      position_ += uint64_t(got);
    }
    return position_ < size_;
  }
  uint64_t tellg() override { return position_; }
  void seekg(uint64_t pos) override { position_ = pos; }

 private:
  int fd_;
  uint64_t size_;
  uint64_t position_ = 0;
};

std::shared_ptr<const Footage> readExr(const std::string& path, std::string& error) {
  struct stat st {};
  const int fd = openFootage(path, st, error);
  if (fd < 0) return nullptr;
  try {
    DescriptorStream stream(fd, uint64_t(st.st_size), path);
    Imf::RgbaInputFile in(stream);
    const Imath::Box2i dw = in.dataWindow();
    const int64_t w = int64_t(dw.max.x) - dw.min.x + 1, h = int64_t(dw.max.y) - dw.min.y + 1;
    if (w <= 0 || h <= 0 || w > kMaxFootageSide || h > kMaxFootageSide) {
      error = "EXR size out of range";
      return nullptr;
    }
    // A band is given memory only as its rows are read: a header that claims
    // rows the file does not hold fails at the first of them.
    auto footage = std::make_shared<Footage>(int(w), int(h), Footage::Samples::ExrHalf);
    for (int y = 0; y < h; y += Footage::kBandRows) {
      auto* band = reinterpret_cast<Imf::Rgba*>(footage->addBand());
      const int top = dw.min.y + y;
      in.setFrameBuffer(band - dw.min.x - ptrdiff_t(top) * w, 1, size_t(w));
      in.readPixels(top, int(std::min<int64_t>(dw.max.y, int64_t(top) + Footage::kBandRows - 1)));
    }
    return footage;
  } catch (const std::exception& e) {
    error = "cannot read EXR " + nmbos::printableName(path) + ": " + nmbos::printableName(e.what());
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<const Footage> readFootage(const std::string& path, std::string& error) {
  if (endsWith(path, ".exr")) return readExr(path, error);
  if (endsWith(path, ".png")) return readPng(path, error);
  error = "unsupported image type: " + nmbos::printableName(path);
  return nullptr;
}

bool readImage(const std::string& path, ImageRGBA& img, std::string& error) {
  const std::shared_ptr<const Footage> footage = readFootage(path, error);
  if (!footage) return false;
  img.width = footage->width();
  img.height = footage->height();
  img.pixels.resize(size_t(img.width) * size_t(img.height) * 4);
  for (int y = 0; y < img.height; ++y)
    footage->readRow(y, 0, 1, img.width, &img.pixels[size_t(y) * size_t(img.width) * 4]);
  return true;
}

}  // namespace vhost
