// Image files of the headless host: rendered frames out as PNG (8 or 16 bits)
// or EXR (32-bit float), footage in from PNG or EXR and held as its file
// stores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vhost {

// Straight (not premultiplied) RGBA, four floats a pixel, row 0 at the top.
struct ImageRGBA {
  int width = 0;
  int height = 0;
  std::vector<float> pixels;
};

// Footage as its file holds it, read once and held for the run: four samples
// a pixel, row 0 at the top, at the file's own depth (8 or 16 bits straight
// for a PNG, half floats premultiplied by alpha for an EXR), so that a
// 16,384 x 16,384 plate takes 1 GiB (8 bits) or 2 GiB, not the 4 GiB of
// floats. Renders read the pixels where they lie; nothing copies them whole.
// The rows are held in bands of kBandRows, each allocated only when the
// reader has the data to fill it.
class Footage {
 public:
  enum class Samples { Png8, Png16, ExrHalf };
  static constexpr int kBandRows = 16;

  Footage(int width, int height, Samples samples);
  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerPixel() const { return samples_ == Samples::Png8 ? 4 : 8; }
  // The bytes that hold the pixels: width x height x bytesPerPixel() once
  // every band is there.
  size_t heldBytes() const;
  // `count` pixels of row y from x0 on, `step` apart, as straight RGBA floats.
  void readRow(int y, int x0, int step, int count, float* rgba) const;

  // For the readers: the next band of rows (its first row's samples; the
  // rows follow each other), allocated now, and any row's samples.
  uint8_t* addBand();
  int rowsHeld() const;
  uint8_t* row(int y) { return bands_[size_t(y / kBandRows)].get() + size_t(y % kBandRows) * rowBytes(); }
  const uint8_t* row(int y) const { return bands_[size_t(y / kBandRows)].get() + size_t(y % kBandRows) * rowBytes(); }

 private:
  size_t rowBytes() const { return size_t(width_) * bytesPerPixel(); }
  int width_, height_;
  Samples samples_;
  std::vector<std::unique_ptr<uint8_t[]>> bands_;
};

// bits is 8 or 16; values are scaled by 255 or 65535 after clamping to 0..1.
bool writePng(const std::string& path, const ImageRGBA& image, int bits, std::string& error);
bool writeExr(const std::string& path, const ImageRGBA& image, std::string& error);
// Reads footage: a PNG (any bit depth, grey or colour, with or without alpha)
// or an EXR of at most 16,384 pixels across and down (as large as a layer may
// be), from the one descriptor that was looked at. A name that leads to no
// regular file (a pipe, a device, a folder) is refused without waiting on
// it, and a header that claims more pixels than the file's bytes can hold is
// refused before its pixels are given memory (a PNG's compressed data
// unpacks to at most 1,032 times its size; an EXR's rows are given memory a
// band at a time as their data is read). The error names the file escaped
// and says why; null then.
std::shared_ptr<const Footage> readFootage(const std::string& path, std::string& error);
// The same footage as straight RGBA floats (small images: the tests).
bool readImage(const std::string& path, ImageRGBA& image, std::string& error);

}  // namespace vhost
