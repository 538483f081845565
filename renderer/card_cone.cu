// The card cone volume: a mipmapped 3D texture of the smoke's extinction over
// the volume bounds, seven levels of half texels each the 2 x 2 x 2 mean of
// the one below, from which the card-shadow march reads the smoke at the
// width of a cone growing with distance. Built just before the march for the
// first card that is on when it receives a soft smoke shadow; reused across
// frames while it is big enough and not more than four times too big.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nmb_cuda.h"
#include "renderer/card_host.h"
#include "renderer/look_records.h"
#include "renderer/march_cards.h"
#include "renderer/render_globals.h"
#include "renderer/render_stages.h"
#include "renderer/renderer_context.h"

namespace {

// Extinction of one voxel of the density for the cone: soft floor, opacity
// range and density ramp, density scale; 0 where no tile is.
template <bool PerSource>
__device__ float coneVoxelExtinction(const __half *density, const uint8_t *sourceId, const TileVolumeView &view,
                                     int32_t x, int32_t y, int32_t z, float scale, float opacityMin, float opacityMax) {
  const int32_t tx = x >= 0 ? x / view.core : -((-x + view.core - 1) / view.core);
  const int32_t ty = y >= 0 ? y / view.core : -((-y + view.core - 1) / view.core);
  const int32_t tz = z >= 0 ? z / view.core : -((-z + view.core - 1) / view.core);
  const int32_t slot = lookupTileSlot(makeTileKey(tx, ty, tz), view.hashKeys, view.hashSlots, view.hashMask);
  if (slot < 0) return 0.0f;
  const int32_t lx = x - tx * view.core, ly = y - ty * view.core, lz = z - tz * view.core;
  float d = softDensityFloor(storedValue(density, view, slot, lx, ly, lz));
  if (!(d > 0.0f)) return 0.0f;
  if (PerSource) {
    const int32_t a = (view.stored - view.core) / 2;
    const uint8_t id = sourceId[static_cast<uint64_t>(slot) * static_cast<uint64_t>(view.values) +
                                static_cast<uint64_t>(((lz + a) * view.stored + ly + a) * view.stored + lx + a)];
    const int32_t look = (id >= 1 && id <= kLookSlots) ? id - 1 : 0;
    const LookRecord &r = g_look[look];
    if (r.renderSmoke == 0) return 0.0f;
    d = remapOpacity(d, r.smokeValues.opacityMin, r.smokeValues.opacityMax, r.densityRampOn != 0,
                     g_lookRamps[look].ramp[kLookRampDensity]);
    return d * r.smokeDensity * r.smokeValues.shadowDensity;
  }
  return remapOpacity(d, opacityMin, opacityMax, g_rg.densityRampOn != 0, g_rg.densityRamp) * scale;
}

}  // namespace

// Level 0: each texel is the mean extinction of its b^3 voxels.
template <bool PerSource>
__global__ void __launch_bounds__(256)
    cardConeLevel0Kernel(const __half *density, const uint8_t *sourceId, const uint64_t *hashKeys,
                         const int32_t *hashSlots, int hashMask, int core, int tileSide, int voxelsPerTile, float minX,
                         float minY, float minZ, int sx, int sy, int sz, int b, float extinctionScale, float opacityMin,
                         float opacityMax, cudaSurfaceObject_t level0) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  const int z = static_cast<int>(blockIdx.z);
  if (x >= sx || y >= sy || z >= sz) return;
  const TileVolumeView view{hashKeys, hashSlots, hashMask, core, tileSide, voxelsPerTile};
  const int32_t x0 = static_cast<int32_t>(floorf(minX)) + b * x;
  const int32_t y0 = static_cast<int32_t>(floorf(minY)) + b * y;
  const int32_t z0 = static_cast<int32_t>(floorf(minZ)) + b * z;
  float sum = 0.0f;
#pragma unroll 1
  for (int32_t k = 0; k < b; ++k)
#pragma unroll 1
    for (int32_t j = 0; j < b; ++j)
#pragma unroll 1
      for (int32_t i = 0; i < b; ++i)
        sum += coneVoxelExtinction<PerSource>(density, sourceId, view, x0 + i, y0 + j, z0 + k, extinctionScale,
                                              opacityMin, opacityMax);
  const float mean = sum / (static_cast<float>(b) * static_cast<float>(b) * static_cast<float>(b));
  surf3Dwrite(__half_as_ushort(__float2half(mean)), level0, x * 2, y, z);
}

// Level l from level l - 1: the mean of the 2 x 2 x 2 texels below.
__global__ void __launch_bounds__(256)
    cardConeDownKernel(cudaSurfaceObject_t src, cudaSurfaceObject_t dst, int sx, int sy, int sz) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  const int z = static_cast<int>(blockIdx.z);
  if (x >= sx || y >= sy || z >= sz) return;
  float sum = 0.0f;
  for (int k = 0; k < 8; ++k) {
    const unsigned short v =
        surf3Dread<unsigned short>(src, (2 * x + (k & 1)) * 2, 2 * y + ((k >> 1) & 1), 2 * z + (k >> 2));
    sum += __half2float(__ushort_as_half(v));
  }
  surf3Dwrite(__half_as_ushort(__float2half(0.125f * sum)), dst, x * 2, y, z);
}

CardConeLayout cardConeLayout(const int32_t lo[3], const int32_t hi[3]) {
  CardConeLayout out{0, {0, 0, 0}, false};
  for (int32_t b = 1; b <= 256; b *= 2) {
    uint64_t texels = 1;
    int32_t size[3];
    for (int32_t k = 0; k < 3; ++k) {
      const int64_t e = static_cast<int64_t>(hi[k]) - static_cast<int64_t>(lo[k]);
      const int64_t n = e >= 1 ? (e + b) / b : 1;
      const int64_t s = 64 * ((n + 63) / 64);
      size[k] = static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX - 63));
      texels = std::min<uint64_t>(texels * static_cast<uint64_t>(size[k]), kCardConeMaxTexels + 1);
    }
    if (texels <= kCardConeMaxTexels) {
      out.cell = b;
      std::memcpy(out.size, size, sizeof(size));
      out.ok = true;
      return out;
    }
  }
  return out;
}

namespace {

// Creates the seven-level array, a surface per level and the texture over
// the chain; false (with the pieces made freed) on any failure.
bool createCardCone(RendererContext &ctx, const CardConeLayout &layout) {
  const cudaChannelFormatDesc desc = cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindFloat);
  const cudaExtent extent = make_cudaExtent(layout.size[0], layout.size[1], layout.size[2]);
  if (cudaMallocMipmappedArray(&ctx.cardConeArray, &desc, extent, kCardConeLevels, cudaArraySurfaceLoadStore) !=
      cudaSuccess) {
    ctx.cardConeArray = nullptr;
    return false;
  }
  for (int32_t l = 0; l < kCardConeLevels; ++l) {
    cudaArray_t level = nullptr;
    if (cudaGetMipmappedArrayLevel(&level, ctx.cardConeArray, static_cast<unsigned>(l)) != cudaSuccess) return false;
    cudaResourceDesc res;
    std::memset(&res, 0, sizeof(res));
    res.resType = cudaResourceTypeArray;
    res.res.array.array = level;
    if (cudaCreateSurfaceObject(&ctx.cardConeSurfaces[l], &res) != cudaSuccess) {
      ctx.cardConeSurfaces[l] = 0;
      return false;
    }
  }
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof(res));
  res.resType = cudaResourceTypeMipmappedArray;
  res.res.mipmap.mipmap = ctx.cardConeArray;
  cudaTextureDesc tex;
  std::memset(&tex, 0, sizeof(tex));
  for (int32_t k = 0; k < 3; ++k) tex.addressMode[k] = cudaAddressModeBorder;
  tex.filterMode = cudaFilterModeLinear;
  tex.mipmapFilterMode = cudaFilterModeLinear;
  tex.readMode = cudaReadModeElementType;
  tex.normalizedCoords = 1;
  tex.minMipmapLevelClamp = 0.0f;
  tex.maxMipmapLevelClamp = static_cast<float>(kCardConeTopLevel);
  if (cudaCreateTextureObject(&ctx.cardConeTexture, &res, &tex, nullptr) != cudaSuccess) {
    ctx.cardConeTexture = 0;
    return false;
  }
  std::memcpy(ctx.cardConeSize, layout.size, sizeof(layout.size));
  ctx.cardConeLevels = kCardConeLevels;
  ctx.cardConeCell = layout.cell;
  return true;
}

// The chosen card: the first that is on (-1: none).
int32_t chosenCard(const RenderFrameInput &f) {
  for (int32_t i = 0; i < kRenderCards; ++i)
    if (frameCard(f, i).on != 0) return i;
  return -1;
}

}  // namespace

cudaError_t buildCardCone(RendererContext &ctx, const RenderFrameInput &f, bool allowed) {
  // An error pending before the build is not the build's to clear.
  const bool errorBefore = cudaPeekAtLastError() != cudaSuccess;
  CardConeGpu record;
  std::memset(&record, 0, sizeof(record));
  const int32_t card = chosenCard(f);
  const NMB_CardGpu *c = card >= 0 ? &frameCard(f, card) : nullptr;
  bool wanted = allowed && c != nullptr && c->shadowOpacity > 0.0f && c->shadowSoftness > 0.0f &&
                ctx.anyLookRendersSmoke != 0 && f.boundsValid != 0 && f.activeCount > 0 && f.density != nullptr &&
                f.hashKeys != nullptr && f.hashSlots != nullptr;
  const CardConeLayout layout = wanted ? cardConeLayout(f.boundsMin, f.boundsMax) : CardConeLayout{};
  wanted = wanted && layout.ok;
  bool built = false;
  if (wanted) {
    const uint64_t need = static_cast<uint64_t>(layout.size[0]) * static_cast<uint64_t>(layout.size[1]) *
                          static_cast<uint64_t>(layout.size[2]);
    const uint64_t have = static_cast<uint64_t>(ctx.cardConeSize[0]) * static_cast<uint64_t>(ctx.cardConeSize[1]) *
                          static_cast<uint64_t>(ctx.cardConeSize[2]);
    const bool reuse = ctx.cardConeArray != nullptr && ctx.cardConeTexture != 0 && ctx.cardConeCell == layout.cell &&
                       ctx.cardConeSize[0] >= layout.size[0] && ctx.cardConeSize[1] >= layout.size[1] &&
                       ctx.cardConeSize[2] >= layout.size[2] && have <= 4 * need;
    bool ready = reuse;
    if (!reuse) {
      cudaStreamSynchronize(ctx.stream);
      freeCardBuffers(&ctx);
      ready = createCardCone(ctx, layout);
      if (!ready) {
        if (!errorBefore) cudaGetLastError();
        freeCardBuffers(&ctx);
      }
    }
    if (ready) {
      const int32_t rD = static_cast<int32_t>(f.smoothDensityRadius + 0.5f);
      const void *density = (rD >= 1 && ctx.smoothDensity.data != nullptr && ctx.smoothDensity.count > 0)
                                ? ctx.smoothDensity.data
                                : f.density;
      const int32_t *s = ctx.cardConeSize;
      const int32_t b = ctx.cardConeCell;
      const bool perSource = ctx.multiLook != 0 && f.sourceId != nullptr;
      const dim3 block(32, 8, 1);
      const dim3 grid0((s[0] + 31) / 32, (s[1] + 7) / 8, s[2]);
      const auto kernel0 = perSource ? cardConeLevel0Kernel<true> : cardConeLevel0Kernel<false>;
      NMB_LAUNCH(kernel0, grid0, block, 0, ctx.stream)
      (static_cast<const __half *>(density), perSource ? static_cast<const uint8_t *>(f.sourceId) : nullptr, f.hashKeys,
       f.hashSlots, f.hashMask, f.tileSize, f.tileStride, f.voxelsPerTile, static_cast<float>(f.boundsMin[0]),
       static_cast<float>(f.boundsMin[1]), static_cast<float>(f.boundsMin[2]), s[0], s[1], s[2], b,
       f.smokeDensity * f.smokeValues.shadowDensity, f.smokeValues.opacityMin, f.smokeValues.opacityMax,
       ctx.cardConeSurfaces[0]);
      for (int32_t l = 1; l < kCardConeLevels; ++l) {
        const int32_t lx = s[0] >> l, ly = s[1] >> l, lz = s[2] >> l;
        const dim3 grid((lx + 31) / 32, (ly + 7) / 8, lz);
        NMB_LAUNCH(cardConeDownKernel, grid, block, 0, ctx.stream)
        (ctx.cardConeSurfaces[l - 1], ctx.cardConeSurfaces[l], lx, ly, lz);
      }
      if (cudaPeekAtLastError() == cudaSuccess) {
        built = true;
      } else if (!errorBefore) {
        cudaGetLastError();
      }
    }
  }
  if (built) {
    record.texture = static_cast<uint64_t>(ctx.cardConeTexture);
    record.on = 1;
    const float b = static_cast<float>(ctx.cardConeCell);
    for (int32_t k = 0; k < 3; ++k) {
      record.origin[k] = static_cast<float>(f.boundsMin[k]);
      record.inverseSize[k] = 1.0f / (b * static_cast<float>(ctx.cardConeSize[k]));
      record.size[k] = ctx.cardConeSize[k];
    }
    record.cell = b;
    record.levelBias = std::log2(b);
    record.topLevel = static_cast<float>(kCardConeTopLevel);
    record.slope = c->shadowSoftness * c->shadowSoftness * 0.25f;
  }
  return cudaMemcpyToSymbolAsync(g_cardCone, &record, sizeof(record), 0, cudaMemcpyHostToDevice, ctx.stream);
}
