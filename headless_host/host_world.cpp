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
std::mutex g_handleMutex;
std::set<HostHandle*> g_handles;
unsigned long g_handleSerial = 0;
}  // namespace

PF_Handle newHostHandle(size_t size) {
  auto* h = new (std::nothrow) HostHandle;
  if (!h) return nullptr;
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
  return g_handles.count(hh) ? hh : nullptr;
}

void disposeHostHandle(PF_Handle h) {
  if (!h) return;
  auto* hh = reinterpret_cast<HostHandle*>(h);
  {
    std::lock_guard<std::mutex> lock(g_handleMutex);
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
  std::sort(out.begin(), out.end(), [](const HostHandle* a, const HostHandle* b) { return a->serial < b->serial; });
  return out;
}

ImageRGBA downsample(const ImageRGBA& img, int dx, int dy) {
  if ((dx <= 1 && dy <= 1) || img.width <= 0) return img;
  dx = std::max(1, dx);
  dy = std::max(1, dy);
  ImageRGBA out;
  out.width = (img.width + dx - 1) / dx;
  out.height = (img.height + dy - 1) / dy;
  out.pixels.resize(size_t(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      std::memcpy(&out.pixels[(size_t(y) * out.width + x) * 4], &img.pixels[(size_t(y * dy) * img.width + x * dx) * 4],
                  4 * sizeof(float));
  return out;
}

// ------------------------------------------------------------ worlds
int worldBits(const PF_EffectWorld& w) {
  if (w.pix_format == PF_PixelFormat_ARGB128) return 32;
  if (w.pix_format == PF_PixelFormat_ARGB64) return 16;
  return 8;
}

void imageToWorld(const ImageRGBA& img, PF_EffectWorld& w) {
  const int bits = worldBits(w);
  for (int y = 0; y < std::min(img.height, int(w.height)); ++y) {
    auto* row = static_cast<uint8_t*>(w.data) + size_t(y) * w.rowbytes;
    for (int x = 0; x < std::min(img.width, int(w.width)); ++x) {
      const float* s = &img.pixels[(size_t(y) * img.width + x) * 4];
      const float argb[4] = {s[3], s[0], s[1], s[2]};
      if (bits == 32) {
        std::memcpy(row + size_t(x) * 16, argb, 16);
      } else if (bits == 16) {
        auto* d = reinterpret_cast<A_u_short*>(row + size_t(x) * 8);
        for (int c = 0; c < 4; ++c) d[c] = A_u_short(std::lround(std::clamp(argb[c], 0.0f, 1.0f) * 32768.0f));
      } else {
        uint8_t* d = row + size_t(x) * 4;
        for (int c = 0; c < 4; ++c) d[c] = uint8_t(std::lround(std::clamp(argb[c], 0.0f, 1.0f) * 255.0f));
      }
    }
  }
}

ImageRGBA worldToImage(const PF_EffectWorld& w) {
  ImageRGBA img;
  img.width = w.width;
  img.height = w.height;
  img.pixels.assign(size_t(w.width) * w.height * 4, 0.0f);
  const int bits = worldBits(w);
  for (int y = 0; y < w.height; ++y) {
    const auto* row = static_cast<const uint8_t*>(w.data) + size_t(y) * w.rowbytes;
    for (int x = 0; x < w.width; ++x) {
      float argb[4];
      if (bits == 32) {
        std::memcpy(argb, row + size_t(x) * 16, 16);
      } else if (bits == 16) {
        const auto* s = reinterpret_cast<const A_u_short*>(row + size_t(x) * 8);
        for (int c = 0; c < 4; ++c) argb[c] = s[c] / 32768.0f;
      } else {
        for (int c = 0; c < 4; ++c) argb[c] = row[size_t(x) * 4 + c] / 255.0f;
      }
      float* d = &img.pixels[(size_t(y) * w.width + x) * 4];
      d[0] = argb[1];
      d[1] = argb[2];
      d[2] = argb[3];
      d[3] = argb[0];
    }
  }
  return img;
}

HostWorld* HostSession::newWorld(int width, int height, int bits, bool garbage) {
  auto w = std::make_unique<HostWorld>();
  const int bpp = bits == 32 ? 16 : bits == 16 ? 8 : 4;
  w->pixels.assign(size_t(width) * height * bpp, 0);
  if (garbage) {
    // Fresh host memory holds whatever was there before: noise, so that a
    // plug-in that leaves pixels unwritten shows it.
    uint32_t x = 0x9e3779b9u ^ uint32_t(worlds.size() * 7919 + width * 31 + height);
    for (auto& b : w->pixels) {
      x ^= x << 13; x ^= x >> 17; x ^= x << 5;
      b = uint8_t(x >> 24);
    }
  }
  PF_EffectWorld& e = w->world;
  e.data = w->pixels.data();
  e.width = width;
  e.height = height;
  e.rowbytes = width * bpp;
  e.extent_hint = {0, 0, width, height};
  e.world_flags = PF_WorldFlag_WRITEABLE | (bits == 16 ? PF_WorldFlag_DEEP : 0) | (bits == 32 ? PF_WorldFlag_FLOAT : 0);
  e.pix_format = bits == 32 ? PF_PixelFormat_ARGB128 : bits == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB32;
  e.pix_aspect_ratio = {1, 1};
  worlds.push_back(std::move(w));
  return worlds.back().get();
}

void HostSession::disposeWorld(HostWorld* w) {
  worlds.erase(std::remove_if(worlds.begin(), worlds.end(), [w](const auto& p) { return p.get() == w; }),
               worlds.end());
}

}  // namespace vhost
