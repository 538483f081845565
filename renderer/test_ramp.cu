// The test ramp: a grey bar through the middle of the simulation box whose
// density rises from left to right, marched through the frame's camera (or
// the orthographic view) without looking at the volume. Lets a user check
// the camera, the frame window and the smoke density without a simulation.
#include "renderer/render_stages.h"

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
  float o[3], d[3];
  if (a.camera.valid) {
    const float W = a.frameWidth > 0.0f ? a.frameWidth : static_cast<float>(width);
    const float H = a.frameHeight > 0.0f ? a.frameHeight : static_cast<float>(height);
    const float u = (static_cast<float>(a.windowX + x) + 0.5f) / W - 0.5f;
    const float v = (static_cast<float>(a.windowY + y) + 0.5f) / H - 0.5f;
    float r[3];
    for (int k = 0; k < 3; ++k)
      r[k] = a.camera.rotation[0][k] * (a.camera.compWidth * u) + a.camera.rotation[1][k] * (a.camera.compHeight * v) +
             a.camera.rotation[2][k] * a.camera.imagePlaneDistance;
    r[1] = -r[1];
    const float len = sqrtf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    if (!(len > 0.0f)) return;
    for (int k = 0; k < 3; ++k) {
      d[k] = r[k] / len;
      o[k] = a.camera.position[k];
    }
  } else {
    const float rr = 1.1f * fmaxf(0.76f * R, 0.24f * R) / 2.0f;
    const float m = static_cast<float>(min(width, height));
    o[0] = 0.5f * R + rr * (2.0f * (x + 0.5f) - width) / m;
    o[1] = 0.5f * R + rr * (height - 2.0f * (y + 0.5f)) / m;
    o[2] = 0.62f * R + 1.0f;
    d[0] = 0.0f;
    d[1] = 0.0f;
    d[2] = -1.0f;
  }
  float entry = -1e30f, exit = 1e30f;
  for (int k = 0; k < 3; ++k) {
    if (fabsf(d[k]) < 1e-8f) {
      if (o[k] < boxMin[k] || o[k] > boxMax[k]) return;
      continue;
    }
    float t0 = (boxMin[k] - o[k]) / d[k];
    float t1 = (boxMax[k] - o[k]) / d[k];
    if (t0 > t1) {
      const float t = t0;
      t0 = t1;
      t1 = t;
    }
    entry = fmaxf(entry, t0);
    exit = fminf(exit, t1);
  }
  if (exit < entry || exit < 0.0f || a.marchSteps <= 0) return;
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
