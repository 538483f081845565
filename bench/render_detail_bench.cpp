// Render detail bench over the render bench's 2,000-tile plume (Standard
// quality), in one run:
//   - smoke breakup: the bake plus the plain march, against the breakup
//     evaluated per sample in the detail march with the bake skipped (its
//     arrays refused), ratio printed;
//   - curl displacement: a frame with the curl displacement against the same
//     frame without detail, ratio printed.
//
//   render_detail_bench [width height [frames]]     default 192 x 108, 1 frame
//
// 1920 x 1080 is the target size; on the CPU device layer a frame of that
// size takes many minutes, so the default is a tenth of it on each axis.
#include "nmb_cuda.h"
#include "bench_help.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/render_bench/plume_frame.h"
#include "nmb/testing.h"
#include "renderer/launch_counts.h"

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "render_detail_bench [width height frames]: smoke breakup and render detail over the 2,000-tile plume (default 192 108 1).");
  const BenchImageArgs args = benchImageArgs(argc, argv, {192, 108, 1});
  const int32_t width = args.width, height = args.height, frames = args.frames;
  nmb::testing::setPoisonFreshMemory(false);
  std::printf("render_detail_bench: %d x %d, Standard, 2,000-tile plume (320 x 640 x 320 voxels), %d frame(s) each\n",
              width, height, frames);
  Plume plume;
  buildPlume(plume, width, height);
  RenderFrameInput in = plume.frame;
  // Hot at the base, cooling with height.
  in.temperature = plumeChannel(plume, [](int32_t x, int32_t y, int32_t z) {
    return 400.0f * plumeDensity(x, y, z) * std::max(0.0f, 1.0f - static_cast<float>(y) / 400.0f);
  });
  in.fireRangeMin = 50.0f;
  in.fireRangeMax = 300.0f;
  in.shadowsOn = 0;
  RendererContext* ctx = nullptr;
  if (!createRenderer(&ctx)) {
    std::fprintf(stderr, "no renderer\n");
    return 1;
  }
  timeFrames(ctx, in, 1, false, nullptr);  // warm-up: buffers and tables

  RenderFrameInput breakup = in;
  breakup.smokeBreakup = 0.8f;
  breakup.breakupPattern = 0;
  breakup.breakupOctaves = 3;
  breakup.breakupScale = 12.0f;
  const uint64_t bakes0 = renderLaunchCount(kLaunchDetailBake);
  double alphaBaked = 0, alphaMarched = 0;
  const double baked = timeFrames(ctx, breakup, frames, false, &alphaBaked);
  const bool bakeRan = renderLaunchCount(kLaunchDetailBake) > bakes0;
  // The bake's arrays refused: the frame keeps its breakup amounts and the
  // detail march evaluates the pattern per sample.
  destroyRenderer(ctx);
  createRenderer(&ctx);
  timeFrames(ctx, in, 1, false, nullptr);
  nmb::testing::failAllocationsAbove(static_cast<size_t>(plume.frame.activeCount) * kValues * 2 - 1);
  const uint64_t bakes1 = renderLaunchCount(kLaunchDetailBake);
  const double inMarch = timeFrames(ctx, breakup, frames, false, &alphaMarched);
  const bool bakeSkipped = renderLaunchCount(kLaunchDetailBake) == bakes1;
  nmb::testing::failAllocationsAbove(0);

  RenderFrameInput curl = in;
  curl.curlDisplace = 2.0f;
  curl.breakupOctaves = 2;
  curl.breakupScale = 16.0f;
  const double plain = timeFrames(ctx, in, frames, false, nullptr);
  const double curled = timeFrames(ctx, curl, frames, false, nullptr);
  destroyRenderer(ctx);

  std::printf("  smoke breakup, bake + plain march        %10.1f ms/frame%s (mean alpha %.3f)\n", baked,
              bakeRan ? "" : "  [bake did not run]", alphaBaked / (static_cast<double>(width) * height));
  std::printf("  smoke breakup in the march, no bake      %10.1f ms/frame%s (mean alpha %.3f)\n", inMarch,
              bakeSkipped ? "" : "  [bake ran]", alphaMarched / (static_cast<double>(width) * height));
  std::printf("  ratio in-march / baked                   %10.2f\n", inMarch / baked);
  std::printf("  no detail                                %10.1f ms/frame\n", plain);
  std::printf("  curl displacement (2 octaves)            %10.1f ms/frame\n", curled);
  std::printf("  ratio curl / no detail                   %10.2f\n", curled / plain);
  return 0;
}
