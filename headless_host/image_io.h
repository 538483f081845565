// Image files of the headless host: rendered frames out as PNG (8 or 16 bits)
// or EXR (32-bit float), footage in from PNG or EXR.
#pragma once

#include <string>
#include <vector>

namespace vhost {

// Straight (not premultiplied) RGBA, four floats a pixel, row 0 at the top.
struct ImageRGBA {
  int width = 0;
  int height = 0;
  std::vector<float> pixels;
};

// bits is 8 or 16; values are scaled by 255 or 65535 after clamping to 0..1.
bool writePng(const std::string& path, const ImageRGBA& image, int bits, std::string& error);
bool writeExr(const std::string& path, const ImageRGBA& image, std::string& error);
// Reads a PNG (any bit depth, grey or colour, with or without alpha) or an EXR
// of at most 16,384 pixels across and down (as large as a layer may be). A
// name that leads to no regular file (a pipe, a device, a folder) is refused
// without waiting on it, the error naming the file escaped and why.
bool readImage(const std::string& path, ImageRGBA& image, std::string& error);

}  // namespace vhost
