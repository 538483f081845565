// Image passes bench over the render bench's 2,000-tile plume, in one run:
//   - the preview march (half size, enlarged) and the voxel points against
//     the Standard ray march of the same frame, ratios printed;
//   - the GPU composite over an input layer (upload, kernel, copy back)
//     against a plain host loop compositing the same image, ratio printed.
//
//   image_passes_bench [width height [frames [png-folder]]]   default 192 x 108, 1 frame
//
// 1920 x 1080 is the target size; on the CPU device layer a Standard frame of
// that size takes many minutes, so the default is a tenth of it on each axis.
// With a folder, the Standard, preview and voxel-point images are written
// there as PNG files for looking at.
#include "nmb_cuda.h"
#include "bench_help.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/render_bench/plume_frame.h"
#include "core/gpu_memory.h"
#include "headless_host/image_io.h"
#include "nmb/testing.h"
#include "renderer/render_stages.h"

namespace {

// Writes an ARGB render over black (colour clamped to 1).
void savePng(const float* image, int32_t w, int32_t h, const std::string& path) {
  vhost::ImageRGBA out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) out.pixels[4 * i + c] = std::min(image[4 * i + 1 + c], 1.0f);
    out.pixels[4 * i + 3] = 1.0f;
  }
  std::string error;
  if (!vhost::writePng(path, out, 8, error)) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
}

// Premultiplied ARGB over a straight-colour background, then straight colour.
void compositeOnHost(const float* rendered, const float* background, float* out, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const float* s = rendered + 4 * i;
    const float* b = background + 4 * i;
    const float k = b[0] * (1.0f - s[0]);
    const float a = s[0] + k;
    float* o = out + 4 * i;
    if (a > 0.000001f) {
      const float inv = 1.0f / a;
      o[0] = a;
      for (int c = 1; c < 4; ++c) o[c] = (s[c] + b[c] * k) * inv;
    } else {
      o[0] = a;
      o[1] = o[2] = o[3] = 0.0f;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "image_passes_bench [width height frames [png-folder]]: preview march, voxel points and the GPU composite over the 2,000-tile plume (default 192 108 1).");
  const BenchImageArgs args = benchImageArgs(argc, argv, {192, 108, 1});
  const int32_t width = args.width, height = args.height, frames = args.frames;
  const std::string pngFolder = argc >= 5 ? argv[4] : "";
  nmb::testing::setPoisonFreshMemory(false);
  std::printf("image_passes_bench: %d x %d, 2,000-tile plume (320 x 640 x 320 voxels), %d frame(s) each\n", width,
              height, frames);
  Plume plume;
  buildPlume(plume, width, height);
  RendererContext* ctx = nullptr;
  if (!createRenderer(&ctx)) {
    std::fprintf(stderr, "no renderer\n");
    return 1;
  }
  const size_t pixels = static_cast<size_t>(width) * height;
  struct Pass {
    const char* name;
    int32_t quality;
    double ms = 0, alpha = 0;
  };
  Pass passes[] = {{"Standard ray march", kQualityStandard}, {"preview (half size)", kQualityPreview},
                   {"voxel points", kQualityPoints}};
  for (Pass& p : passes) {
    RenderFrameInput in = plume.frame;
    in.quality = p.quality;
    in.pointDensityThreshold = 0.01f;
    timeFrames(ctx, in, 1, false, nullptr);  // warm-up: buffers and tables
    p.ms = timeFrames(ctx, in, frames, false, &p.alpha);
    if (!pngFolder.empty()) {
      float* image = nullptr;
      renderFrame(ctx, &in, &image);
      const std::string file = p.quality == kQualityStandard  ? "standard"
                               : p.quality == kQualityPreview ? "preview"
                                                              : "voxel_points";
      savePng(image, width, height, pngFolder + "/image_passes_" + file + ".png");
    }
  }

  // The composite of the Standard image over a grey-blue background.
  RenderFrameInput in = plume.frame;
  float* image = nullptr;
  renderFrame(ctx, &in, &image);
  const std::vector<float> rendered(image, image + pixels * 4);
  std::vector<float> background(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    background[4 * i] = 1.0f;
    background[4 * i + 1] = 0.2f;
    background[4 * i + 2] = 0.3f + 0.2f * static_cast<float>(i % width) / static_cast<float>(width);
    background[4 * i + 3] = 0.5f;
  }
  in.inputPixels = background.data();
  in.inputRowBytes = width * 16;
  in.transparentBackground = 0;
  std::vector<float> gpuResult(pixels * 4), hostResult(pixels * 4);
  const int rounds = std::max(frames, 5);
  double gpuMs = 0, hostMs = 0;
  int32_t flaggedRows = 0;
  for (int r = 0; r < rounds; ++r) {
    cudaMemcpy(ctx->output.data, rendered.data(), pixels * 16, cudaMemcpyHostToDevice);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ran = compositeOverInputLayer(ctx, &in, width, height);
    copyDeviceToHostAsync(gpuResult.data(), ctx->output.data, pixels * 16, ctx);
    syncCudaStream(ctx);
    gpuMs += msSince(t0);
    if (!ran) std::fprintf(stderr, "the GPU composite did not run\n");
    const auto t1 = std::chrono::steady_clock::now();
    compositeOnHost(rendered.data(), background.data(), hostResult.data(), pixels);
    hostMs += msSince(t1);
  }
  std::vector<int32_t> flags(static_cast<size_t>(height));
  cudaMemcpy(flags.data(), ctx->rowFlagsDevice.data, flags.size() * 4, cudaMemcpyDeviceToHost);
  for (int32_t f : flags) flaggedRows += f;
  double maxDiff = 0;
  for (size_t i = 0; i < pixels * 4; ++i)
    maxDiff = std::max(maxDiff, static_cast<double>(std::abs(gpuResult[i] - hostResult[i])));
  destroyRenderer(ctx);

  const double standard = passes[0].ms;
  for (const Pass& p : passes)
    std::printf("  %-28s %10.1f ms/frame  (mean alpha %.3f)\n", p.name, p.ms, p.alpha / static_cast<double>(pixels));
  std::printf("  ratio Standard / preview     %10.2f\n", standard / passes[1].ms);
  std::printf("  ratio Standard / voxel points%10.2f\n", standard / passes[2].ms);
  std::printf("  GPU composite (upload, kernel, copy back) %8.2f ms  (%d rows left to the host)\n", gpuMs / rounds,
              flaggedRows);
  std::printf("  host loop composite                       %8.2f ms\n", hostMs / rounds);
  std::printf("  ratio host / GPU composite                %8.2f  (largest difference %.2g)\n", hostMs / gpuMs,
              maxDiff);
  return 0;
}
