// Ray-march bench: one Standard-quality frame of a 2,000-tile smoke plume
// through renderFrame, with the shadow baked (fresh bake each frame, and the
// reused bake of an unchanged frame) and with the per-sample shadow march,
// beside OpenVDB's tools::VolumeRender of the same volume at the same image
// size, march step and shadow step in the same run.
//
//   render_bench [width height [frames]]     default 192 x 108, 2 frames
//
// 1920 x 1080 is the target size; on the CPU device layer a frame of that
// size takes minutes, so the default is a tenth of it on each axis.
#include "nmb_cuda.h"
#include "bench_help.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/render_bench/openvdb_reference.h"
#include "bench/render_bench/plume_frame.h"
#include "core/tile_grid.h"
#include "nmb/testing.h"
#include "renderer/render_frame.h"

int main(int argc, char** argv) {
  answerBenchHelp(argc, argv, "render_bench [width height frames]: renders the 2,000-tile plume through renderFrame, beside OpenVDB's VolumeRender (default 192 108 2).");
  const BenchImageArgs args = benchImageArgs(argc, argv, {192, 108, 2});
  const int32_t width = args.width, height = args.height, frames = args.frames;
  nmb::testing::setPoisonFreshMemory(false);
  std::printf("render_bench: %d x %d, Standard, 2,000-tile plume (320 x 640 x 320 voxels), step %.1f, shadow step %.1f, "
              "%d frame(s) each\n",
              width, height, kStep, kStep * kShadowScale, frames);
  Plume plume;
  buildPlume(plume, width, height);
  RendererContext* ctx = nullptr;
  if (!createRenderer(&ctx)) {
    std::fprintf(stderr, "no renderer\n");
    return 1;
  }
  RenderFrameInput in = plume.frame;
  double alpha = 0;
  in.shadowsOn = 1;
  timeFrames(ctx, in, 1, true, nullptr);  // warm-up: buffers and tables
  const double baked = timeFrames(ctx, in, frames, true, &alpha);
  const double reused = timeFrames(ctx, in, frames, false, nullptr);
  in.shadowsOn = 0;
  const double marched = timeFrames(ctx, in, frames, false, nullptr);
  destroyRenderer(ctx);
  const double vdb = timeOpenVdbRender(width, height, frames);
  std::printf("  with the bake (baked each frame)    %10.1f ms/frame\n", baked);
  std::printf("  with the bake (reused, unchanged)   %10.1f ms/frame\n", reused);
  std::printf("  without the bake (marched shadows)  %10.1f ms/frame\n", marched);
  std::printf("  OpenVDB tools::VolumeRender         %10.1f ms/frame\n", vdb);
  std::printf("  ratio renderer / OpenVDB: baked %.2f, reused %.2f, marched %.2f  (mean alpha %.3f)\n", baked / vdb,
              reused / vdb, marched / vdb, alpha / (static_cast<double>(width) * height));
  return 0;
}
