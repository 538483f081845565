/*
 * Copies a host world's alpha into a tightly packed float plane and counts, in the same pass, the
 * pixels above the threshold.
 */
#include "sim_effect/capture/alpha_plane.h"

#include <cstddef>

int64_t readAlphaPlane(const PF_EffectWorld& world, int32_t bits, std::vector<float>& alpha, float above) {
  alpha.clear();
  if (!world.data || world.width <= 0 || world.height <= 0) return 0;
  const size_t w = size_t(world.width);
  alpha.resize(w * size_t(world.height));
  int64_t count = 0;
  for (A_long y = 0; y < world.height; ++y) {
    // The stride is in bytes and may include padding, so the row is found on a char pointer with
    // signed arithmetic.
    const char* row = static_cast<const char*>(world.data) + ptrdiff_t(y) * ptrdiff_t(world.rowbytes);
    float* out = alpha.data() + size_t(y) * w;
    for (size_t x = 0; x < w; ++x) {
      float a;
      if (bits == 32)
        a = reinterpret_cast<const PF_PixelFloat*>(row)[x].alpha;
      else if (bits == 16)
        a = float(reinterpret_cast<const PF_Pixel16*>(row)[x].alpha) * (1.0f / 32768.0f);
      else
        a = float(reinterpret_cast<const PF_Pixel8*>(row)[x].alpha) / 255.0f;
      out[x] = a;
      if (a > above) ++count;
    }
  }
  return count;
}
