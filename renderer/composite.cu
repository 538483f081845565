// Composite over the input layer on the GPU: the single-band rendered image
// (premultiplied) goes over the host's input layer (straight colour), or over
// nothing with a transparent background, and becomes straight colour. Each
// block owns one row and decides for the whole row: a row holding any
// unsafe value (NaN, infinity, denormal, in an operand or an intermediate)
// is left exactly as rendered and flagged 1 for the host to composite; every
// other row is finished here and flagged 0.
#include "nmb_cuda.h"

#include "core/gpu_memory.h"
#include "renderer/launch_counts.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"

namespace {

constexpr int32_t kCompositeThreads = 256;
constexpr float kAlphaFloor = 0.000001f;

// NaN, beyond the largest finite float, or below 2^-125 in magnitude (but not 0).
__device__ __forceinline__ bool unsafeValue(float v) {
  const float m = fabsf(v);
  return !(m <= 3.40282347e38f) || (m > 0.0f && m < 2.3509887e-38f);
}

// The composited pixel: alpha A' and the unpremultiplied numerators. Sets
// `unsafe` when an operand or an intermediate is unsafe.
struct CompositePixel {
  float alpha, r, g, b;
};

__device__ __forceinline__ CompositePixel compositePixel(float4 s, const float4* bg, bool& unsafe) {
  unsafe = unsafe || unsafeValue(s.x) || unsafeValue(s.y) || unsafeValue(s.z) || unsafeValue(s.w);
  CompositePixel p{s.x, s.y, s.z, s.w};
  if (bg != nullptr) {
    const float4 b = *bg;
    const float rest = 1.0f - s.x;
    const float k = b.x * rest;
    p.alpha = s.x + k;
    const float kr = b.y * k, kg = b.z * k, kb = b.w * k;
    p.r = s.y + kr;
    p.g = s.z + kg;
    p.b = s.w + kb;
    unsafe = unsafe || unsafeValue(b.x) || unsafeValue(b.y) || unsafeValue(b.z) || unsafeValue(b.w) ||
             unsafeValue(rest) || unsafeValue(k) || unsafeValue(p.alpha) || unsafeValue(kr) || unsafeValue(kg) ||
             unsafeValue(kb) || unsafeValue(p.r) || unsafeValue(p.g) || unsafeValue(p.b);
  }
  if (p.alpha > kAlphaFloor) {
    const float inv = 1.0f / p.alpha;
    unsafe = unsafe || unsafeValue(inv) || unsafeValue(p.r * inv) || unsafeValue(p.g * inv) ||
             unsafeValue(p.b * inv);
  }
  return p;
}

// One block per image row, its threads striding over the row by 256.
__global__ void __launch_bounds__(kCompositeThreads)
    compositeOverHostKernel(float4* image, const float4* background, int width, int noBackground, int compositeMode,
                            int* rowFlags) {
  const uint64_t row = static_cast<uint64_t>(blockIdx.x) * static_cast<uint64_t>(width);
  const float4* bgRow = noBackground ? nullptr : background + row;
  bool unsafe = false;
  for (int32_t x = static_cast<int32_t>(threadIdx.x); x < width; x += kCompositeThreads)
    compositePixel(image[row + x], bgRow ? bgRow + x : nullptr, unsafe);
  const int any = __syncthreads_or(unsafe ? 1 : 0);
  if (any == 0) {
    for (int32_t x = static_cast<int32_t>(threadIdx.x); x < width; x += kCompositeThreads) {
      bool ignored = false;
      const CompositePixel p = compositePixel(image[row + x], bgRow ? bgRow + x : nullptr, ignored);
      float4 out;
      if (p.alpha > kAlphaFloor) {
        const float inv = 1.0f / p.alpha;
        out = make_float4(p.alpha, p.r * inv, p.g * inv, p.b * inv);
      } else {
        out = make_float4(compositeMode == 0 ? p.alpha : 0.0f, 0.0f, 0.0f, 0.0f);
      }
      image[row + x] = out;
    }
  }
  if (threadIdx.x == 0) rowFlags[blockIdx.x] = any != 0 ? 1 : 0;
}

}  // namespace

bool compositeOverInputLayer(RendererContext* ctx, const RenderFrameInput* frame, int width, int height) {
  if (!ctx || !frame || width <= 0 || height <= 0) return false;
  if (cudaPeekAtLastError() != cudaSuccess) return false;
  const bool noBackground = frame->transparentBackground != 0;
  const size_t rowBytes = static_cast<size_t>(width) * 16;
  // A background row pitch shorter than a row would read past the rows.
  if (!noBackground && (frame->inputPixels == nullptr || frame->inputRowBytes < 0 ||
                        static_cast<size_t>(frame->inputRowBytes) < rowBytes))
    return false;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // A failure of our own is taken back, so the frame goes on and its caller
  // composites the whole image on the host.
  auto giveUp = [] {
    cudaGetLastError();
    return false;
  };
  if (!noBackground && ctx->compositeInput.count < pixels * 4 && !allocDeviceArray32(&ctx->compositeInput, pixels * 4))
    return giveUp();
  if (ctx->rowFlagsDevice.count < static_cast<uint64_t>(height) &&
      !allocDeviceArray32(&ctx->rowFlagsDevice, static_cast<uint64_t>(height)))
    return giveUp();
  if (!noBackground) {
    if (!ctx->uploadStream) {
      ctx->uploadStream = createCudaStream();
      if (!ctx->uploadStream) return giveUp();
    }
    if (cudaMemcpy2DAsync(ctx->compositeInput.data, rowBytes, frame->inputPixels,
                          static_cast<size_t>(frame->inputRowBytes), rowBytes, static_cast<size_t>(height),
                          cudaMemcpyHostToDevice, ctx->uploadStream) != cudaSuccess)
      return giveUp();
    // The kernel must never read a partly copied background.
    if (cudaStreamSynchronize(ctx->uploadStream) != cudaSuccess) return giveUp();
  }
  NMB_LAUNCH(compositeOverHostKernel, dim3(static_cast<uint32_t>(height), 1, 1), dim3(kCompositeThreads, 1, 1), 0,
             ctx->stream)(ctx->output.as<float4>(), noBackground ? nullptr : ctx->compositeInput.as<const float4>(),
                          width, noBackground ? 1 : 0, frame->compositeMode, ctx->rowFlagsDevice.as<int>());
  noteRenderLaunch(kLaunchComposite);
  // A refused launch leaves the image as rendered for the host composite.
  if (cudaPeekAtLastError() != cudaSuccess) return giveUp();
  return true;
}
