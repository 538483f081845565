// The test ramp: a grey bar through the middle of the simulation box whose
// density rises from left to right, marched through the frame's camera (or
// the orthographic view) without looking at the volume. Lets a user check
// the camera, the frame window and the smoke density without a simulation.
#include "renderer/render_stages.h"

#include "renderer/camera_ray.h"
#include "renderer/launch_counts.h"
#include "renderer/renderer_context.h"

#include <cmath>

namespace {

struct TestRampArgs {
  CapturedCamera camera;
  float frameWidth, frameHeight;
  int32_t windowX, windowY;
  int32_t marchLength, marchSteps;
  float smokeDensity, densityGamma, cutoff;
};

// One thread per pixel, 16 x 16 blocks; writes (1 - T, C, C, C), premultiplied.
__global__ void __launch_bounds__(256) testRampKernel(float* image, int width, int height, TestRampArgs a) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= width || y >= height) return;
  float* px = image + (static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x)) * 4;
  px[0] = px[1] = px[2] = px[3] = 0.0f;
  const float R = static_cast<float>(a.marchLength);
  const float boxMin[3] = {0.12f * R, 0.38f * R, 0.38f * R};
  const float boxMax[3] = {0.88f * R, 0.62f * R, 0.62f * R};
  const CameraRay ray =
      a.camera.valid ? perspectiveRay(cameraViewOf(a.camera),
                                      frameCoordinate(x + 0.5f, static_cast<float>(a.windowX), a.frameWidth, width),
                                      frameCoordinate(y + 0.5f, static_cast<float>(a.windowY), a.frameHeight, height))
                     : orthographicRay(0.5f * R, 0.5f * R, 1.1f * fmaxf(0.76f * R, 0.24f * R) / 2.0f, 0.62f * R + 1.0f,
                                       x + 0.5f, y + 0.5f, width, height);
  float entry, exit;
  if (!clipRay(ray, boxMin, boxMax, entry, exit)) return;
  const float* o = ray.o;
  const float* d = ray.d;
  if (a.marchSteps <= 0) return;
  const float t0 = fmaxf(entry, 0.0f);
  const float s = fmaxf(R / static_cast<float>(a.marchSteps), 0.001f);
  const int n = min(static_cast<int>((exit - t0) / s) + 1, 8 * a.marchSteps);
  if (n < 1) return;
  const float span = fmaxf(0.76f * R, 0.001f);
  const bool linear = a.densityGamma == 1.0f || a.densityGamma <= 0.0f;
  float T = 1.0f, C = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float t = t0 + s * (static_cast<float>(i) + 0.5f);
    const float q = fminf(fmaxf((o[0] + d[0] * t - 0.12f * R) / span, 0.0f), 1.0f);
    if (q < a.cutoff) continue;
    const float rho = a.smokeDensity * (linear ? q : powf(q, a.densityGamma));
    const float alpha = 1.0f - expf(-rho * s);
    C += T * alpha;
    T *= 1.0f - alpha;
    if (T < 0.003f) break;
  }
  px[0] = 1.0f - T;
  px[1] = C;
  px[2] = C;
  px[3] = C;
}

}  // namespace

cudaError_t launchTestRamp(RendererContext& ctx, const RenderFrameInput& frame) {
  TestRampArgs a;
  a.camera = frame.camera;
  a.frameWidth = frame.frameWidth;
  a.frameHeight = frame.frameHeight;
  a.windowX = frame.windowX;
  a.windowY = frame.windowY;
  a.marchLength = frame.marchLength;
  a.marchSteps = frame.marchSteps;
  a.smokeDensity = frame.smokeDensity;
  a.densityGamma = frame.densityGamma;
  a.cutoff = frame.testRampCutoff;
  const dim3 grid((frame.width + 15) / 16, (frame.height + 15) / 16, 1);
  NMB_LAUNCH(testRampKernel, grid, dim3(16, 16, 1), 0, ctx.stream)(ctx.output.as<float>(), frame.width, frame.height, a);
  noteRenderLaunch(kLaunchTestRamp);
  return cudaPeekAtLastError();
}
