/*
 * Captures the picture of the layer chosen by a layer parameter and records where it lies in voxel
 * space. renderLayerPixels finds the layer, its matrix and its source item, picks a downsample
 * factor for each edge, and fills the float planes from the cached still image or a new render. It
 * then writes the placement and the motion samples into the record. The cache holds one image for
 * the whole process; its mutex is taken for copying in or out and is not held during a render.
 */
#include "sim_effect/capture/layer_pixels.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/emitter_layer.h"
#include "sim_effect/capture/item_render.h"
#include "effect_kit/display/colour_convert.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"

namespace {

// The emitShape value for which a picture is captured; renderLayerPixels returns false for other
// values.
constexpr int32_t kLayerShape = 4;
constexpr A_long kStillItem = AEGP_ItemFlag_STILL;
// Part of the cache key, since turning a proxy on or off changes the picture while the item id
// stays the same.
constexpr A_long kProxyBits = AEGP_ItemFlag_HAS_PROXY | AEGP_ItemFlag_USING_PROXY;
// The host's 16-bit channels run from 0 to 32768, not 65535.
constexpr float kWhite16 = 32768.0f;
// In 16-bit codes this is about 32.8, so a pixel counts as visible from code 33 up.
constexpr float kVisibleAlpha = 0.001f;
// The rendered image carries about this many pixels a voxel along each edge.
constexpr double kPixelsPerVoxel = 1.5;
// Shorter edges are treated as this long, which aims at no fewer than about 1.5 x 4 = 6 pixels
// along an edge if the source has them.
constexpr double kMinEdgeVoxels = 4.0;

// The last rendered still image, shared by every instance.
struct EmitterImageKey {
  int32_t itemId = 0;
  int32_t dx = 0, dy = 0;
  A_long proxyBits = 0;
  bool colour = false;
  // The cached planes hold converted colours, so other colour settings must miss the cache.
  uint32_t colourHash = 0;
  int32_t itemWidth = 0, itemHeight = 0;
  bool operator==(const EmitterImageKey&) const = default;
};

struct EmitterImageCache {
  std::mutex mutex;
  bool valid = false;
  EmitterImageKey key;
  int32_t width = 0, height = 0, visiblePixels = 0;
  // The colour planes are empty when the stored key has colour off.
  std::vector<float> alpha, red, green, blue;
};

EmitterImageCache& imageCache() {
  static EmitterImageCache cache;
  return cache;
}

// The source point (u, v) carried by the layer-to-world matrix into voxel space.
struct SourceToVoxel {
  A_Matrix4 m;
  CompToVoxel map;
  void point(double u, double v, float out[3]) const {
    double p[3];
    // Points are row vectors: rows 0 and 1 carry the source's x and y, and row 3 is the
    // translation. Row 2 drops out because the picture lies at z = 0.
    for (int c = 0; c < 3; ++c) p[c] = u * m.mat[0][c] + v * m.mat[1][c] + m.mat[3][c];
    map.point(p[0], p[1], p[2], out);
  }
};

float length3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Centre and half axes of the w x h source rectangle.
struct ImageFrame {
  float centre[3], halfX[3], halfY[3];
  bool finite() const {
    return std::isfinite(centre[0]) && std::isfinite(centre[1]) && std::isfinite(centre[2]) &&
           std::isfinite(halfX[0]) && std::isfinite(halfY[0]);
  }
};

ImageFrame imageFrameOf(const SourceToVoxel& s, double w, double h) {
  ImageFrame f{};
  float origin[3], right[3], down[3];
  s.point(w * 0.5, h * 0.5, f.centre);
  s.point(0.0, 0.0, origin);
  s.point(w, 0.0, right);
  s.point(0.0, h, down);
  for (int c = 0; c < 3; ++c) {
    // Differences of corners cancel the translation, leaving pure directions; centre plus or minus
    // halfX plus or minus halfY gives the four corners.
    f.halfX[c] = (right[c] - origin[c]) * 0.5f;
    f.halfY[c] = (down[c] - origin[c]) * 0.5f;
  }
  return f;
}

// Downsample factor of an edge of `pixels` source pixels spanning `voxels`.
A_short downsampleOf(double pixels, double voxels) {
  // 1920 pixels across 100 voxels give 1920 / 150 = 12.8, so 12 and a render about 160 pixels
  // wide. 300 pixels across 400 voxels give 0.5, which floors to 0 and is raised to 1, full
  // resolution.
  const double d = std::floor(pixels / (kPixelsPerVoxel * std::max(voxels, kMinEdgeVoxels)));
  return A_short(std::clamp(d, 1.0, 32767.0));
}

// When the pixels' colour is decoded: conversion on with a decode rule or a
// primaries matrix.
bool conversionApplies(const ColourSettings& s) { return s.on && (s.transferMode != 0 || !s.samePrimaries); }

// The rendered 16-bit world into the planes; returns the pixels whose alpha is visible.
int32_t convertWorld(const PF_EffectWorld& world, const ColourSettings& settings, bool wantColour,
                     std::vector<float>& alpha, std::vector<float>& red, std::vector<float>& green,
                     std::vector<float>& blue) {
  const size_t n = size_t(world.width) * size_t(world.height);
  alpha.assign(n, 0.0f);
  if (wantColour) {
    red.assign(n, 0.0f);
    green.assign(n, 0.0f);
    blue.assign(n, 0.0f);
  }
  const bool convert = wantColour && conversionApplies(settings);
  // A null table doubles as the sign that no conversion is wanted; the pixel loop tests only the
  // pointer.
  std::shared_ptr<const IntTables> tables = convert ? getIntTables(settings, int32_t(kWhite16)) : nullptr;
  int32_t visible = 0;
  for (A_long y = 0; y < world.height; ++y) {
    // Rows are found through rowbytes because a row can be longer than its visible pixels.
    const auto* row = reinterpret_cast<const PF_Pixel16*>(static_cast<const char*>(world.data) + size_t(y) * world.rowbytes);
    for (A_long x = 0; x < world.width; ++x) {
      const size_t i = size_t(y) * size_t(world.width) + size_t(x);
      const float a = float(row[x].alpha) / kWhite16;
      alpha[i] = a;
      if (a > kVisibleAlpha) ++visible;
      if (!wantColour) continue;
      float rgb[3] = {float(row[x].red) / kWhite16, float(row[x].green) / kWhite16, float(row[x].blue) / kWhite16};
      // Colours are premultiplied, and the decode table has to see the straight colour, so alpha
      // is divided out first and multiplied back at the end. Zero alpha is left alone, which
      // avoids the division by zero.
      if (tables && a > 0.0f) {
        const std::vector<float>& decode = tables->decode;
        for (float& c : rgb) {
          // With alpha 16384 and red 8192, c / a is 0.25 / 0.5 = 0.5, so table entry 16384 is
          // read. The clamp covers a colour larger than its alpha, whose quotient would index past
          // white.
          const double code = std::floor(double(c) / a * kWhite16 + 0.5);
          c = decode[size_t(std::clamp(code, 0.0, double(kWhite16)))];
        }
        if (!settings.samePrimaries) {
          const float* m = settings.toRender;
          // The matrix needs all three decoded values for each result, so they are copied before
          // rgb is overwritten.
          const float in[3] = {rgb[0], rgb[1], rgb[2]};
          for (int r = 0; r < 3; ++r) rgb[r] = m[3 * r] * in[0] + m[3 * r + 1] * in[1] + m[3 * r + 2] * in[2];
        }
        for (float& c : rgb) c *= a;
      }
      red[i] = rgb[0];
      green[i] = rgb[1];
      blue[i] = rgb[2];
    }
  }
  return visible;
}

struct RenderedImage {
  int32_t width = 0, height = 0, visible = 0;
};

// Renders the item at the layer time with the factors into the planes.
// False when the render fails; a frame without pixels, or not of 16 bits a
// channel, gives an empty image.
bool renderItem(const PF_InData* in, AEGP_ItemH item, const A_Time& layerTime, A_short dx, A_short dy,
                const FrameRecord& r, bool wantColour, std::vector<float>& alpha, std::vector<float>& red,
                std::vector<float>& green, std::vector<float>& blue, RenderedImage& out) {
  const ItemRender result = renderItemFrame(in, item, layerTime, dx, dy, [&](const PF_EffectWorld& pixels, AEGP_WorldType) {
    // convertWorld reads the rows as 16-bit pixels, so other formats must not reach it; the image
    // then keeps its zero size and the caller rejects it.
    if (pixels.pix_format != PF_PixelFormat_ARGB64) return;
    out.width = int32_t(pixels.width);
    out.height = int32_t(pixels.height);
    out.visible = convertWorld(pixels, r.colourSettings, wantColour, alpha, red, green, blue);
  });
  return result != ItemRender::kFailed;
}

}  // namespace

bool renderLayerPixels(const PF_InData* in, FrameRecord& r, std::vector<float>& alpha, std::vector<float>& red,
                       std::vector<float>& green, std::vector<float>& blue, bool wantColour, A_long effectTime,
                       AEGP_EffectRefH effect) {
  EmitterImagePlacement& placement = r.imagePlacement;
  // Cleared ahead of the first return, so a failed capture does not leave the previous placement
  // marked as present.
  placement.hasImage = 0;
  if (r.emitShape != kLayerShape) return false;
  r.emitterLayer.sampleCount = 0;
  if (!in) return false;
  AEGP_LayerH layer = layerOfLayerParam(in, kLayerPinControl, effectTime, effect);
  if (!layer) return false;
  SourceToVoxel toVoxel{};
  toVoxel.map = compToVoxelOf(r);
  if (!toVoxel.map.valid) return false;

  SuiteScope<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(in->pica_basicP, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  A_Time compTime{}, layerTime{};
  if (!effectToCompTime(in, effectTime, in->time_scale, compTime)) return false;
  if (layers->AEGP_ConvertCompToLayerTime(layer, &compTime, &layerTime) != 0) return false;
  if (!layerToWorldAt(in, layer, compTime, toVoxel.m)) return false;
  AEGP_ItemH item = nullptr;
  if (layers->AEGP_GetLayerSourceItem(layer, &item) != 0 || !item) return false;
  A_long w = 0, h = 0;
  if (items->AEGP_GetItemDimensions(item, &w, &h) != 0 || w <= 0 || h <= 0) return false;

  float origin[3], right[3], down[3];
  toVoxel.point(0.0, 0.0, origin);
  toVoxel.point(double(w), 0.0, right);
  toVoxel.point(0.0, double(h), down);
  float ex[3], ey[3];
  for (int c = 0; c < 3; ++c) {
    // Edge vectors in voxels. Each edge gets its own factor, so a layer stretched along one axis
    // keeps enough pixels on that axis.
    ex[c] = right[c] - origin[c];
    ey[c] = down[c] - origin[c];
  }
  const A_short dx = downsampleOf(double(w), double(length3(ex)));
  const A_short dy = downsampleOf(double(h), double(length3(ey)));

  A_long flags = 0;
  if (items->AEGP_GetItemFlags(item, &flags) != 0) flags = 0;
  AEGP_ItemID id = -1;
  if (items->AEGP_GetItemID(item, &id) != 0) id = -1;
  // The layer time is not in the key, so only still items may be cached; an item without a
  // readable id could not be told from another.
  const bool cacheable = (flags & kStillItem) != 0 && id >= 0;
  EmitterImageKey key;
  key.itemId = int32_t(id);
  key.dx = dx;
  key.dy = dy;
  key.proxyBits = flags & kProxyBits;
  key.colour = wantColour;
  key.colourHash = r.colourSettings.hash;
  key.itemWidth = int32_t(w);
  key.itemHeight = int32_t(h);

  RenderedImage image;
  bool cached = false;
  if (cacheable) {
    EmitterImageCache& cache = imageCache();
    // The lock ends with this block, before any render, so other threads are not held up by the
    // host. Two threads may both miss and render; the later one's image stays in the cache.
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.valid && cache.key == key) {
      alpha = cache.alpha;
      if (wantColour) {
        red = cache.red;
        green = cache.green;
        blue = cache.blue;
      }
      image = {cache.width, cache.height, cache.visiblePixels};
      cached = true;
    }
  }
  if (!cached) {
    if (!renderItem(in, item, layerTime, dx, dy, r, wantColour, alpha, red, green, blue, image)) return false;
    // Empty and fully transparent results are not stored, so the next capture renders again.
    if (cacheable && image.width > 0 && image.height > 0 && image.visible > 0) {
      EmitterImageCache& cache = imageCache();
      std::lock_guard<std::mutex> lock(cache.mutex);
      cache.key = key;
      cache.width = image.width;
      cache.height = image.height;
      cache.visiblePixels = image.visible;
      cache.alpha = alpha;
      if (wantColour) {
        cache.red = red;
        cache.green = green;
        cache.blue = blue;
      } else {
        // Drops the colours of the earlier image, which do not belong to the alpha just stored.
        cache.red.clear();
        cache.green.clear();
        cache.blue.clear();
      }
      cache.valid = true;
    }
  }
  if (image.width <= 0 || image.height <= 0 || image.visible <= 0) return false;

  const ImageFrame frame = imageFrameOf(toVoxel, double(w), double(h));
  // Cross product of the half axes; its length is a quarter of the picture's area in voxels.
  float n[3] = {frame.halfX[1] * frame.halfY[2] - frame.halfX[2] * frame.halfY[1],
                frame.halfX[2] * frame.halfY[0] - frame.halfX[0] * frame.halfY[2],
                frame.halfX[0] * frame.halfY[1] - frame.halfX[1] * frame.halfY[0]};
  const float len = length3(n);
  // Rejects a picture squashed to a line or a point, which has no normal to divide out. The
  // negated comparison also catches NaN.
  if (!(len >= 1e-6f)) return false;
  for (float& c : n) c /= len;
  if (!frame.finite() || !std::isfinite(n[0])) return false;

  // No failure return follows, so the flag is set only for a placement that gets filled in
  // completely.
  placement.hasImage = 1;
  placement.imageWidth = image.width;
  placement.imageHeight = image.height;
  std::memcpy(placement.imageCentre, frame.centre, sizeof(frame.centre));
  std::memcpy(placement.imageHalfAxisX, frame.halfX, sizeof(frame.halfX));
  std::memcpy(placement.imageHalfAxisY, frame.halfY, sizeof(frame.halfY));
  std::memcpy(placement.imageNormal, n, sizeof(n));
  placement.imageHalfThickness = r.emitterThickness * 0.5f;

  CapturedEmitterLayer& samples = r.emitterLayer;
  samples.sampleCount = kEmitterMotionSamples;
  for (int32_t i = 0; i < kEmitterMotionSamples; ++i) {
    A_long time = 0;
    A_u_long scale = 1;
    emitterSampleTime(in, effectTime, i, &time, &scale);
    // Only the layer's matrix is replaced for a sample; the comp-to-voxel map stays that of the
    // capture.
    SourceToVoxel at = toVoxel;
    A_Time t{};
    // Starts from the frame at the capture time, which stands in when the sample's time, matrix or
    // result cannot be used. Every counted sample therefore holds a usable position and axes.
    ImageFrame f = frame;
    if (effectToCompTime(in, time, scale, t) && layerToWorldAt(in, layer, t, at.m)) {
      const ImageFrame g = imageFrameOf(at, double(w), double(h));
      if (g.finite()) f = g;
    }
    std::memcpy(samples.samplePosition[i], f.centre, sizeof(f.centre));
    std::memcpy(samples.sampleAxisA[i], f.halfX, sizeof(f.halfX));
    std::memcpy(samples.sampleAxisB[i], f.halfY, sizeof(f.halfY));
    std::memset(samples.sampleScale[i], 0, sizeof(samples.sampleScale[i]));
  }
  return true;
}

// Forgets the cached still image (a control the image depends on changed).
void invalidateEmitterImageCache() {
  EmitterImageCache& cache = imageCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Clearing the flag is enough: the planes stay allocated until the next stored still image
  // overwrites them.
  cache.valid = false;
}
