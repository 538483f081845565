// The preview march: one thread per pixel walks the camera ray (or the
// orthographic view of the bounds) through the sparse tiles with a coarse
// fixed step and accumulates emission and absorption only: smoke in its own
// colour plus the ambient colour, fire as one flat colour from the emission
// source channel. No lights, shadows, scattering, cards or detail. renderFrame
// renders it at half size into the context's preview image and enlarges it
// with draftUpscaleKernel; when the preview image cannot grow it renders the
// full size straight into the output.
#include "nmb_cuda.h"

#include "renderer/preview_march.h"

#include "renderer/camera_ray.h"
#include "renderer/launch_counts.h"
#include "renderer/look_records.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr float kPreviewMinDensity = 1e-4f;
constexpr float kPreviewStopTransmittance = 0.005f;

// The look values one preview sample is shaded with.
struct PreviewLook {
  float density;
  float smoke[3];
  float fireLow, fireHigh, fireIntensity;
  float fire[3];
};

NMB_RENDER_DI PreviewLook argumentLook(const PreviewArgs& a) {
  return PreviewLook{a.smokeDensity,
                     {a.smokeColour[0], a.smokeColour[1], a.smokeColour[2]},
                     a.fireRangeMin,
                     a.fireRangeMax,
                     a.fireIntensity,
                     {a.fireColour[0], a.fireColour[1], a.fireColour[2]}};
}

// Look record of a source id: ids 1 to 17 pick record id - 1, any other
// record 0. The smoke and fire switches of the record gate its density scale
// and its fire intensity.
NMB_RENDER_DI PreviewLook recordLook(uint32_t id) {
  const LookRecord& r = g_look[(id >= 1 && id <= 17) ? id - 1 : 0];
  return PreviewLook{r.renderSmoke != 0 ? r.smokeDensity : 0.0f,
                     {r.smokeColour[0], r.smokeColour[1], r.smokeColour[2]},
                     r.fireRangeMin,
                     r.fireRangeMax,
                     r.renderFire != 0 ? r.fireIntensity : 0.0f,
                     {r.fireColour[0], r.fireColour[1], r.fireColour[2]}};
}

NMB_RENDER_DI CameraRay previewRay(const PreviewArgs& a, int32_t x, int32_t y) {
  const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
  if (a.cameraValid != 0) {
    return perspectiveRay(cameraViewOfArgs(a), frameCoordinate(px, a.windowX, a.frameWidth, a.width),
                          frameCoordinate(py, a.windowY, a.frameHeight, a.height));
  }
  return orthographicRay((a.boundsMin[0] + a.boundsMax[0]) / 2.0f, (a.boundsMin[1] + a.boundsMax[1]) / 2.0f,
                         orthographicHalfExtent(a.boundsMin, a.boundsMax), a.boundsMax[2] + 1.0f, px, py, a.width,
                         a.height);
}

template <bool MultiLook>
__global__ void __launch_bounds__(256) sparsePreviewKernel(const PreviewArgs a) {
  const int32_t x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= a.width || y >= a.height) return;
  float T = 1.0f;
  float C[3] = {0.0f, 0.0f, 0.0f};
  const CameraRay ray = previewRay(a, x, y);
  float t0, t1;
  if (a.density != nullptr && clipRay(ray, a.boundsMin, a.boundsMax, t0, t1)) {
    t0 = fmaxf(t0, 0.0f);
    const int32_t divisor = max(a.stepDivisor, 1);
    const float s = fmaxf(static_cast<float>(a.marchLength) / static_cast<float>(divisor), 0.001f);
    // The count is bounded as a float before it becomes an integer.
    const float span = (t1 - t0) / s;
    const int32_t count = span >= static_cast<float>(8 * divisor) ? 8 * divisor : static_cast<int32_t>(span) + 1;
    const TileVolumeView view{a.hashKeys, a.hashSlots, a.hashMask, a.tileCore, a.tileStored, a.tileValues};
    const bool smooth = marchSmooth();
    const float edge = static_cast<float>(a.tileCore);
    const PreviewLook single = argumentLook(a);
    for (int32_t i = 0; i < count; ++i) {
      const float t = t0 + s * static_cast<float>(i);
      const TileHit h = findRenderTile(view, ray.o[0] + ray.d[0] * t, ray.o[1] + ray.d[1] * t,
                                       ray.o[2] + ray.d[2] * t);
      if (h.slot < 0) continue;
      // The local position is kept inside the core, so the blend reads the
      // tile's own apron and never a neighbour.
      const float l[3] = {fminf(fmaxf(ray.o[0] + ray.d[0] * t - h.tx * edge, 0.0f), edge - 0.001f),
                          fminf(fmaxf(ray.o[1] + ray.d[1] * t - h.ty * edge, 0.0f), edge - 0.001f),
                          fminf(fmaxf(ray.o[2] + ray.d[2] * t - h.tz * edge, 0.0f), edge - 0.001f)};
      const float p[3] = {h.tx * edge + l[0], h.ty * edge + l[1], h.tz * edge + l[2]};
      const float d = trilinearInTile(a.density, view, h, p[0], p[1], p[2], smooth);
      if (d <= kPreviewMinDensity) continue;
      PreviewLook look = single;
      if (MultiLook) {
        uint32_t id = 0;
        if (a.sourceId != nullptr) {
          const int32_t apron = (a.tileStored - a.tileCore) / 2;
          int32_t v[3];
          for (int32_t k = 0; k < 3; ++k) v[k] = min(static_cast<int32_t>(l[k] + 0.5f), a.tileCore - 1) + apron;
          id = a.sourceId[static_cast<uint64_t>(h.slot) * static_cast<uint64_t>(a.tileValues) +
                          static_cast<uint64_t>((v[2] * a.tileStored + v[1]) * a.tileStored + v[0])];
        }
        look = recordLook(id);
      }
      const float alpha = 1.0f - expf(-d * look.density * s);
      float c[3] = {look.smoke[0], look.smoke[1], look.smoke[2]};
      if (a.hasColour != 0) {
        float sc[3];
        for (int32_t k = 0; k < 3; ++k)
          sc[k] = a.colour[k] != nullptr ? trilinearInTile(a.colour[k], view, h, p[0], p[1], p[2], smooth) : 0.0f;
        if (fmaxf(sc[0], fmaxf(sc[1], sc[2])) > 0.001f)
          for (int32_t k = 0; k < 3; ++k) c[k] = sc[k];
      }
      for (int32_t k = 0; k < 3; ++k) C[k] += T * alpha * (a.ambientColour[k] + c[k]);
      // Emission sees the transmittance before this sample's absorption.
      if (look.fireIntensity > 0.0f && look.fireHigh > look.fireLow && a.temperature != nullptr) {
        const float e = (trilinearInTile(a.temperature, view, h, p[0], p[1], p[2], smooth) - look.fireLow) /
                        (look.fireHigh - look.fireLow);
        if (e > 0.0f) {
          const float m = fminf(e, 1.0f);
          const float glow = look.fireIntensity * m * m * s * T;
          for (int32_t k = 0; k < 3; ++k) C[k] += look.fire[k] * glow;
        }
      }
      T *= 1.0f - alpha;
      if (T < kPreviewStopTransmittance) break;
    }
  }
  float* out = a.image + (static_cast<uint64_t>(y) * static_cast<uint64_t>(a.width) + static_cast<uint64_t>(x)) * 4;
  out[0] = 1.0f - T;
  out[1] = C[0];
  out[2] = C[1];
  out[3] = C[2];
}

// Bilinear enlargement; pixel centres of the destination map onto the
// source, clamped to its edge pixels.
__global__ void __launch_bounds__(256) draftUpscaleKernel(const float* source, int sourceWidth, int sourceHeight,
                                                          float* destination, int width, int height) {
  const int32_t x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  const int32_t y = static_cast<int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= width || y >= height) return;
  const float sx = fminf(fmaxf((x + 0.5f) * sourceWidth / width - 0.5f, 0.0f), static_cast<float>(sourceWidth - 1));
  const float sy =
      fminf(fmaxf((y + 0.5f) * sourceHeight / height - 0.5f, 0.0f), static_cast<float>(sourceHeight - 1));
  const int32_t x0 = static_cast<int32_t>(sx), y0 = static_cast<int32_t>(sy);
  const int32_t x1 = x0 + 1 < sourceWidth ? x0 + 1 : x0;
  const int32_t y1 = y0 + 1 < sourceHeight ? y0 + 1 : y0;
  const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
  auto at = [&](int32_t px, int32_t py) {
    return source + (static_cast<uint64_t>(py) * static_cast<uint64_t>(sourceWidth) + static_cast<uint64_t>(px)) * 4;
  };
  const float *p00 = at(x0, y0), *p10 = at(x1, y0), *p01 = at(x0, y1), *p11 = at(x1, y1);
  float* out =
      destination + (static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x)) * 4;
  for (int32_t k = 0; k < 4; ++k) {
    const float top = p00[k] + fx * (p10[k] - p00[k]);
    const float bottom = p01[k] + fx * (p11[k] - p01[k]);
    out[k] = top + fy * (bottom - top);
  }
}

dim3 imageGrid(int32_t width, int32_t height) {
  return dim3(static_cast<uint32_t>((width + 15) / 16), static_cast<uint32_t>((height + 15) / 16), 1);
}

template <bool MultiLook>
cudaError_t launchPreview(cudaStream_t stream, const PreviewArgs& a) {
  auto kernel = sparsePreviewKernel<MultiLook>;
  NMB_LAUNCH(kernel, imageGrid(a.width, a.height), dim3(16, 16, 1), 0, stream)(a);
  noteRenderLaunch(kLaunchMarch);
  return cudaPeekAtLastError();
}

}  // namespace

cudaError_t launchPreviewSingleLook(cudaStream_t stream, const PreviewArgs& a) { return launchPreview<false>(stream, a); }

cudaError_t launchPreviewMultiLook(cudaStream_t stream, const PreviewArgs& a) { return launchPreview<true>(stream, a); }

cudaError_t launchDraftUpscale(const float* source, int32_t sourceWidth, int32_t sourceHeight, float* destination,
                               int32_t width, int32_t height, cudaStream_t stream) {
  NMB_LAUNCH(draftUpscaleKernel, imageGrid(width, height), dim3(16, 16, 1), 0, stream)(
      source, sourceWidth, sourceHeight, destination, width, height);
  noteRenderLaunch(kLaunchMarch);
  return cudaPeekAtLastError();
}

cudaError_t renderPreview(RendererContext& ctx, const RenderFrameInput& f, int32_t stepDivisor) {
  const int32_t width = f.width, height = f.height;
  const int32_t halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
  const uint64_t halfFloats = static_cast<uint64_t>(halfWidth) * static_cast<uint64_t>(halfHeight) * 4;
  bool half = ctx.preview.count >= halfFloats && ctx.preview.data != nullptr;
  if (!half) {
    half = allocDeviceArray32(&ctx.preview, halfFloats);
    // A preview image that cannot grow renders the full size instead.
    if (!half) cudaGetLastError();
  }

  PreviewArgs a;
  std::memset(&a, 0, sizeof(a));
  a.density = static_cast<const __half*>(f.density);
  a.temperature = static_cast<const __half*>(f.temperature);
  a.colour[0] = static_cast<const __half*>(f.colourR);
  a.colour[1] = static_cast<const __half*>(f.colourG);
  a.colour[2] = static_cast<const __half*>(f.colourB);
  a.hasColour = f.hasColour;
  a.hashKeys = f.hashKeys;
  a.hashSlots = f.hashSlots;
  a.hashMask = (f.hashKeys && f.hashSlots) ? f.hashMask : -1;
  a.tileCore = f.tileSize;
  a.tileStored = f.tileStride;
  a.tileValues = f.voxelsPerTile;
  a.marchLength = f.marchLength;
  for (int32_t k = 0; k < 3; ++k) {
    a.boundsMin[k] = static_cast<float>(f.boundsMin[k]);
    a.boundsMax[k] = static_cast<float>(f.boundsMax[k]);
  }
  a.image = half ? ctx.preview.as<float>() : ctx.output.as<float>();
  a.width = half ? halfWidth : width;
  a.height = half ? halfHeight : height;
  a.stepDivisor = stepDivisor;
  a.smokeDensity = f.smokeDensity;
  std::memcpy(a.smokeColour, f.smokeColour, sizeof(a.smokeColour));
  std::memcpy(a.ambientColour, f.ambientColour, sizeof(a.ambientColour));
  a.fireRangeMin = f.fireRangeMin;
  a.fireRangeMax = f.fireRangeMax;
  a.fireIntensity = f.fireIntensity;
  a.fireColour[0] = f.fireValues[kFireColourR];
  a.fireColour[1] = f.fireValues[kFireColourG];
  a.fireColour[2] = f.fireValues[kFireColourB];
  const CapturedCamera& cam = f.camera;
  a.cameraValid = cam.valid;
  for (int32_t k = 0; k < 3; ++k) {
    a.cameraPos[k] = cam.position[k];
    a.cameraRight[k] = cam.rotation[0][k];
    a.cameraUp[k] = cam.rotation[1][k];
    a.cameraForward[k] = cam.rotation[2][k];
  }
  a.imagePlane = cam.imagePlaneDistance;
  a.compWidth = cam.compWidth;
  a.compHeight = cam.compHeight;
  a.sourceId = ctx.multiLook ? f.sourceId : nullptr;
  // The frame window scales with the image, so a half-size preview of a
  // partial render lines up with the full frame.
  const float scaleX = static_cast<float>(a.width) / static_cast<float>(width);
  const float scaleY = static_cast<float>(a.height) / static_cast<float>(height);
  a.frameWidth = (f.frameWidth > 0.0f ? f.frameWidth : static_cast<float>(width)) * scaleX;
  a.frameHeight = (f.frameHeight > 0.0f ? f.frameHeight : static_cast<float>(height)) * scaleY;
  a.windowX = static_cast<float>(f.windowX) * scaleX;
  a.windowY = static_cast<float>(f.windowY) * scaleY;

  using PreviewLaunch = cudaError_t (*)(cudaStream_t, const PreviewArgs&);
  const PreviewLaunch launch = ctx.multiLook ? launchPreviewMultiLook : launchPreviewSingleLook;
  cudaError_t e = launch(ctx.stream, a);
  if (e != cudaSuccess || !half) return e;
  return launchDraftUpscale(ctx.preview.as<float>(), halfWidth, halfHeight, ctx.output.as<float>(), width, height,
                            ctx.stream);
}
