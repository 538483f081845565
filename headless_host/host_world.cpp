// Host handles and worlds: the memory a plug-in gets from the host, and
// conversion of worlds to and from float images.
#include "host_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace vhost {

// ------------------------------------------------------------ handles
namespace {
// Guards both the set of live handles and the serial counter. Membership in the set is the test
// for whether a handle is live.
std::mutex g_handleMutex;
std::set<HostHandle*> g_handles;
unsigned long g_handleSerial = 0;
}  // namespace

// What the plug-in gets is the address of the ptr field, and the functions below cast that address
// back to a HostHandle, so ptr has to stay at the very start of the struct.
PF_Handle newHostHandle(size_t size) {
  auto* h = new (std::nothrow) HostHandle;
  if (!h) return nullptr;
  // A request for 0 bytes still allocates one, so a null here means only that memory ran out; size
  // keeps the 0 that was asked for. The memory starts zeroed.
  h->ptr = std::calloc(size ? size : 1, 1);
  if (!h->ptr) {
    delete h;
    return nullptr;
  }
  h->size = size;
  h->madeDuring = detail::g_commandInProgress ? detail::g_commandInProgress : "the host";
  std::lock_guard<std::mutex> lock(g_handleMutex);
  h->serial = ++g_handleSerial;
  g_handles.insert(h);
  return &h->ptr;
}

HostHandle* hostHandleOf(PF_Handle h) {
  if (!h) return nullptr;
  auto* hh = reinterpret_cast<HostHandle*>(h);
  std::lock_guard<std::mutex> lock(g_handleMutex);
  // The cast pointer is only looked up, not dereferenced, so an address that is not in the set
  // gives null instead of a read through it.
  return g_handles.count(hh) ? hh : nullptr;
}

void disposeHostHandle(PF_Handle h) {
  if (!h) return;
  auto* hh = reinterpret_cast<HostHandle*>(h);
  {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // Erasing under the lock decides who frees: of two disposals of one handle, only the one that
    // removes the entry goes on to the free below.
    if (!g_handles.erase(hh)) {
      if (HostSession* s = HostSession::active()) s->note("a handle was disposed that is not live (disposed twice?)");
      return;
    }
  }
  std::free(hh->ptr);
  delete hh;
}

std::vector<const HostHandle*> liveHostHandles() {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  std::vector<const HostHandle*> out(g_handles.begin(), g_handles.end());
  // The set is ordered by address, which says nothing of age; sorting by serial lists the handles
  // in the order they were made. The lock covers this listing only, so the pointers last just
  // until their handles are disposed.
  std::sort(out.begin(), out.end(), [](const HostHandle* a, const HostHandle* b) { return a->serial < b->serial; });
  return out;
}

// ------------------------------------------------------------ layer pixels
LayerPixels LayerPixels::held(std::shared_ptr<const Footage> footage) {
  LayerPixels p;
  p.width = footage->width();
  p.height = footage->height();
  // The size has to be read first, since the move leaves the parameter null.
  p.footage = std::move(footage);
  return p;
}

LayerPixels LayerPixels::drawn(ImageRGBA image) {
  LayerPixels p;
  p.width = image.width;
  p.height = image.height;
  p.image = std::make_shared<const ImageRGBA>(std::move(image));
  return p;
}

// The result borrows the image through a shared_ptr with no owner, so the image must outlive it
// and every copy of it.
LayerPixels LayerPixels::viewOf(const ImageRGBA& image) {
  LayerPixels p;
  p.width = image.width;
  p.height = image.height;
  p.image = std::shared_ptr<const ImageRGBA>(std::shared_ptr<const ImageRGBA>(), &image);  // owns nothing
  return p;
}

// x0 and step count source pixels, and nothing is checked here: the caller keeps x0 + (count - 1)
// * step below the width and y below the height.
void LayerPixels::readRow(int y, int x0, int step, int count, float* rgba) const {
  if (footage) return footage->readRow(y, x0, step, count, rgba);
  const float* s = &image->pixels[(size_t(y) * size_t(width) + size_t(x0)) * 4];
  for (int i = 0; i < count; ++i, s += size_t(step) * 4, rgba += 4) std::memcpy(rgba, s, 4 * sizeof(float));
}

int downsampledSide(int side, int factor) {
  factor = std::max(1, factor);
  // Rounds up, so the last sample stays inside: a side of 5 at factor 2 gives 3 samples, at 0, 2
  // and 4.
  return (side + factor - 1) / factor;
}

// Takes every dx-th pixel of every dy-th row as it is, with no averaging. An empty source gives an
// empty image.
ImageRGBA downsample(const LayerPixels& pixels, int dx, int dy) {
  dx = std::max(1, dx);
  dy = std::max(1, dy);
  ImageRGBA out;
  if (pixels.width <= 0) return out;
  out.width = downsampledSide(pixels.width, dx);
  out.height = downsampledSide(pixels.height, dy);
  out.pixels.resize(size_t(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y)
    pixels.readRow(y * dy, 0, dx, out.width, &out.pixels[size_t(y) * out.width * 4]);
  return out;
}

ImageRGBA downsample(const ImageRGBA& img, int dx, int dy) {
  if ((dx <= 1 && dy <= 1) || img.width <= 0) return img;
  return downsample(LayerPixels::viewOf(img), dx, dy);
}

// ------------------------------------------------------------ worlds
int worldBits(const PF_EffectWorld& w) {
  if (w.pix_format == PF_PixelFormat_ARGB128) return 32;
  if (w.pix_format == PF_PixelFormat_ARGB64) return 16;
  return 8;
}

namespace {

// A row of straight RGBA floats into a world's row as ARGB at its depth.
void storeRow(const float* rgba, int count, int bits, uint8_t* row) {
  // Float worlds take the values unclamped, so those below 0 or above 1 survive; the integer
  // depths clamp first, then round to nearest.
  for (int x = 0; x < count; ++x, rgba += 4) {
    const float argb[4] = {rgba[3], rgba[0], rgba[1], rgba[2]};
    if (bits == 32) {
      std::memcpy(row + size_t(x) * 16, argb, 16);
    } else if (bits == 16) {
      auto* d = reinterpret_cast<A_u_short*>(row + size_t(x) * 8);
      // Full scale at 16 bits is 32768, not 65535: 0.5 is stored as 16384 and 1.0 as 32768.
      for (int c = 0; c < 4; ++c) d[c] = A_u_short(std::lround(std::clamp(argb[c], 0.0f, 1.0f) * 32768.0f));
    } else {
      uint8_t* d = row + size_t(x) * 4;
      for (int c = 0; c < 4; ++c) d[c] = uint8_t(std::lround(std::clamp(argb[c], 0.0f, 1.0f) * 255.0f));
    }
  }
}

}  // namespace

void pixelsToWorld(const LayerPixels& pixels, int dx, int dy, PF_EffectWorld& w) {
  dx = std::max(1, dx);
  dy = std::max(1, dy);
  const int bits = worldBits(w);
  // Only the overlap of the reduced source and the world is written; world pixels beyond it keep
  // what they held.
  const int width = std::min(downsampledSide(pixels.width, dx), int(w.width));
  const int height = std::min(downsampledSide(pixels.height, dy), int(w.height));
  std::vector<float> rgba(size_t(std::max(0, width)) * 4);  // one row at a time
  for (int y = 0; y < height; ++y) {
    pixels.readRow(y * dy, 0, dx, width, rgba.data());
    storeRow(rgba.data(), width, bits, static_cast<uint8_t*>(w.data) + size_t(y) * w.rowbytes);
  }
}

void imageToWorld(const ImageRGBA& img, PF_EffectWorld& w) { pixelsToWorld(LayerPixels::viewOf(img), 1, 1, w); }

HostWorld* HostSession::newWorldOf(const LayerPixels& pixels, int dx, int dy, int bits) {
  // The factors go on unclamped because downsampledSide and pixelsToWorld both treat anything
  // below 1 as 1, so the world's size matches what is written.
  HostWorld* w = newWorld(downsampledSide(pixels.width, dx), downsampledSide(pixels.height, dy), bits);
  pixelsToWorld(pixels, dx, dy, w->world);
  return w;
}

namespace {

// A world's row (ARGB at its depth) as straight RGBA floats.
void loadRow(const uint8_t* row, int count, int bits, float* rgba) {
  for (int x = 0; x < count; ++x, rgba += 4) {
    float argb[4];
    if (bits == 32) {
      std::memcpy(argb, row + size_t(x) * 16, 16);
    } else if (bits == 16) {
      const auto* s = reinterpret_cast<const A_u_short*>(row + size_t(x) * 8);
      for (int c = 0; c < 4; ++c) argb[c] = s[c] / 32768.0f;
    } else {
      for (int c = 0; c < 4; ++c) argb[c] = row[size_t(x) * 4 + c] / 255.0f;
    }
    rgba[0] = argb[1];
    rgba[1] = argb[2];
    rgba[2] = argb[3];
    rgba[3] = argb[0];
  }
}

}  // namespace

ImageRGBA worldToImage(const PF_EffectWorld& w) {
  ImageRGBA img;
  img.width = w.width;
  img.height = w.height;
  img.pixels.assign(size_t(w.width) * w.height * 4, 0.0f);
  const int bits = worldBits(w);
  for (int y = 0; y < w.height; ++y)
    loadRow(static_cast<const uint8_t*>(w.data) + size_t(y) * w.rowbytes, w.width, bits,
            &img.pixels[size_t(y) * w.width * 4]);
  return img;
}

// Going through floats lets the two worlds differ in depth: an 8-bit 128 becomes 128 / 255 *
// 32768, stored as 16448 at 16 bits. Each side steps by its own rowbytes, and only the common area
// is copied.
void copyWorld(const PF_EffectWorld& src, PF_EffectWorld& dst) {
  const int width = std::min(src.width, dst.width), height = std::min(src.height, dst.height);
  std::vector<float> rgba(size_t(std::max(0, width)) * 4);  // one row at a time
  for (int y = 0; y < height; ++y) {
    loadRow(static_cast<const uint8_t*>(src.data) + size_t(y) * src.rowbytes, width, worldBits(src), rgba.data());
    storeRow(rgba.data(), width, worldBits(dst), static_cast<uint8_t*>(dst.data) + size_t(y) * dst.rowbytes);
  }
}

HostWorld* HostSession::newWorld(int width, int height, int bits, bool garbage) {
  auto w = std::make_unique<HostWorld>();
  // Bytes per pixel: four channels of 4, 2 or 1 bytes. Any depth other than 32 or 16 is treated as
  // 8.
  const int bpp = bits == 32 ? 16 : bits == 16 ? 8 : 4;
  w->pixels.assign(size_t(width) * height * bpp, 0);
  if (garbage) {
    // Fresh host memory holds whatever was there before: noise, so that a
    // plug-in that leaves pixels unwritten shows it.
    uint32_t x = 0x9e3779b9u ^ uint32_t(worlds.size() * 7919 + width * 31 + height);
    // A xorshift generator whose seed comes from the number of worlds held and the size, so the
    // same sequence of calls gives the same noise on each run.
    for (auto& b : w->pixels) {
      x ^= x << 13; x ^= x >> 17; x ^= x << 5;
      b = uint8_t(x >> 24);
    }
  }
  PF_EffectWorld& e = w->world;
  // The world points into the vector's own buffer, so pixels must not be resized from here on.
  e.data = w->pixels.data();
  e.width = width;
  e.height = height;
  // Rows are packed with no padding: 100 pixels at 16 bits take 800 bytes.
  e.rowbytes = width * bpp;
  e.extent_hint = {0, 0, width, height};
  e.world_flags = PF_WorldFlag_WRITEABLE | (bits == 16 ? PF_WorldFlag_DEEP : 0) | (bits == 32 ? PF_WorldFlag_FLOAT : 0);
  e.pix_format = bits == 32 ? PF_PixelFormat_ARGB128 : bits == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB32;
  e.pix_aspect_ratio = {1, 1};
  // Moves only the owning pointer, so the HostWorld stays where it is and the pointer returned
  // holds good until disposeWorld, however much the list grows.
  worlds.push_back(std::move(w));
  return worlds.back().get();
}

// Erasing the entry destroys the world and its pixels; a pointer that is not in the list removes
// nothing.
void HostSession::disposeWorld(HostWorld* w) {
  worlds.erase(std::remove_if(worlds.begin(), worlds.end(), [w](const auto& p) { return p.get() == w; }),
               worlds.end());
}

}  // namespace vhost
