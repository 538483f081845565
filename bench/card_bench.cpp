// Cards and cutters bench over the render bench's 2,000-tile plume (Standard
// quality), in one run:
//   - a box card behind the plume receiving the smoke's shadow: the shadow
//     read from the card cone volume (soft card shadow) against the plain
//     march (softness 0), ratio printed;
//   - twelve cutters against none, ratio printed.
//
//   card_bench [width height [frames]]     default 192 x 108, 1 frame
//
// 1920 x 1080 is the target size; on the CPU device layer a frame of that
// size takes many minutes, so the default is a tenth of it on each axis.
#include <algorithm>
#include "bench_help.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench/render_bench/plume_frame.h"
#include "nmb/testing.h"
#include "nmb_cuda.h"

int main(int argc, char **argv) {
  answerBenchHelp(argc, argv, "card_bench [width height frames]: card shadows and cutters over the 2,000-tile plume (default 192 108 1).");
  const BenchImageArgs args = benchImageArgs(argc, argv, {192, 108, 1});
  const int32_t width = args.width, height = args.height, frames = args.frames;
  nmb::testing::setPoisonFreshMemory(false);
  std::printf(
      "card_bench: %d x %d, Standard, 2,000-tile plume (320 x 640 x "
      "320 voxels), %d frame(s) each\n",
      width, height, frames);
  Plume plume;
  buildPlume(plume, width, height);
  RenderFrameInput in = plume.frame;
  in.shadowsOn = 0;
  RendererContext *ctx = nullptr;
  if (!createRenderer(&ctx)) {
    std::fprintf(stderr, "no renderer\n");
    return 1;
  }
  timeFrames(ctx, in, 1, false, nullptr);  // warm-up: buffers and tables

  // A box card behind the plume, facing the camera and the light.
  RenderFrameInput card = in;
  NMB_CardGpu &c = card.firstCard;
  c.on = 1;
  c.occluderOpacity = 1.0f;
  c.shadowOpacity = 1.0f;
  c.centre[0] = 160.0f;
  c.centre[1] = 320.0f;
  c.centre[2] = -8.0f;
  c.halfU[0] = 400.0f;
  c.halfV[1] = 700.0f;
  c.normal[2] = 1.0f;
  card.cardBoxDepth[0][2] = -16.0f;
  RenderFrameInput soft = card;
  soft.firstCard.shadowSoftness = 0.4f;
  timeFrames(ctx, soft, 1, false, nullptr);  // the cone volume's first build
  double alphaCone = 0, alphaPlain = 0;
  const double cone = timeFrames(ctx, soft, frames, false, &alphaCone);
  const double plain = timeFrames(ctx, card, frames, false, &alphaPlain);

  RenderFrameInput cut = in;
  NMB_CuttersGpu &k = cut.cutters;
  k.count = kMaxCutters;
  for (int32_t i = 0; i < kMaxCutters; ++i) {
    k.shape[i] = (i % 3 == 0) ? 1 : (i % 3 == 1 ? 4 : 3);
    k.softness[i] = 2.0f;
    k.centreX[i] = 40.0f + 24.0f * static_cast<float>(i);
    k.centreY[i] = 60.0f + 48.0f * static_cast<float>(i);
    k.centreZ[i] = 160.0f;
    for (int32_t r = 0; r < 3; ++r) k.rotation[r][r][i] = 1.0f;
    k.halfSizeX[i] = k.halfSizeY[i] = k.halfSizeZ[i] = 20.0f;
  }
  const double none = timeFrames(ctx, in, frames, false, nullptr);
  const double twelve = timeFrames(ctx, cut, frames, false, nullptr);
  destroyRenderer(ctx);

  const double pixels = static_cast<double>(width) * height;
  std::printf(
      "  box card, shadow from the cone volume    %10.1f ms/frame "
      "(mean alpha %.3f)\n",
      cone, alphaCone / pixels);
  std::printf(
      "  box card, shadow by the plain march      %10.1f ms/frame "
      "(mean alpha %.3f)\n",
      plain, alphaPlain / pixels);
  std::printf("  ratio cone / plain                       %10.2f\n", cone / plain);
  std::printf("  no cutters                               %10.1f ms/frame\n", none);
  std::printf("  twelve cutters                           %10.1f ms/frame\n", twelve);
  std::printf("  ratio twelve / none                      %10.2f\n", twelve / none);
  return 0;
}
