// Arrays, texture and surface objects for the CPU backend.
//
// Stands in for the toolkit's texture and surface object API on the CPU: 3D
// mipmapped arrays and plain 1D/2D arrays of one 16-bit float channel (what
// our volumes and images use), the
// texture objects that sample them (normalised or texel coordinates, border or
// clamp addressing, point or linear filtering within and between levels) and
// the surface objects that read and write single texels. A texture or surface
// object handle is the address of its record, so sampling in a kernel is a
// plain inline read with no lookup; the host functions keep registries to
// validate handles.
#pragma once

#include "nmb/cpu_defs.h"
#include "nmb/cpu_half.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

extern "C" {

NMB_API cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w,
                                                    cudaChannelFormatKind f);

// Only 3D arrays of one 16-bit float channel are supported; flags may hold
// cudaArraySurfaceLoadStore. numLevels is clamped to the full chain length.
NMB_API cudaError_t cudaMallocMipmappedArray(cudaMipmappedArray_t* mipmappedArray,
                                             const cudaChannelFormatDesc* desc, cudaExtent extent,
                                             unsigned int numLevels, unsigned int flags);
NMB_API cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t* levelArray,
                                               cudaMipmappedArray_const_t mipmappedArray,
                                               unsigned int level);
NMB_API cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmappedArray);

// Plain 1D (height 0) and 2D arrays of the same texels; flags may hold
// cudaArraySurfaceLoadStore.
NMB_API cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width,
                                    size_t height, unsigned int flags);
NMB_API cudaError_t cudaFreeArray(cudaArray_t array);
// Copies of a rectangle into or out of an array; offsets and width in bytes.
NMB_API cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                        size_t spitch, size_t width, size_t height, cudaMemcpyKind kind);
NMB_API cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset,
                                             const void* src, size_t spitch, size_t width, size_t height,
                                             cudaMemcpyKind kind, cudaStream_t stream);
NMB_API cudaError_t cudaMemcpy2DFromArray(void* dst, size_t dpitch, cudaArray_const_t src, size_t wOffset,
                                          size_t hOffset, size_t width, size_t height, cudaMemcpyKind kind);
NMB_API cudaError_t cudaMemcpy2DFromArrayAsync(void* dst, size_t dpitch, cudaArray_const_t src,
                                               size_t wOffset, size_t hOffset, size_t width, size_t height,
                                               cudaMemcpyKind kind, cudaStream_t stream);

NMB_API cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject,
                                            const cudaResourceDesc* resDesc,
                                            const cudaTextureDesc* texDesc,
                                            const cudaResourceViewDesc* resViewDesc);
NMB_API cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);
NMB_API cudaError_t cudaCreateSurfaceObject(cudaSurfaceObject_t* surfObject,
                                            const cudaResourceDesc* resDesc);
NMB_API cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surfObject);

// Copies between host or device memory and array levels. With an array on
// either side the extent's width and the array position are in elements; the
// pitched pointer's position x is in bytes.
NMB_API cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p);
NMB_API cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream);

}  // extern "C"

// The runtime's record builders for 3D copies.
inline cudaPitchedPtr make_cudaPitchedPtr(void* d, size_t p, size_t xsz, size_t ysz) {
  cudaPitchedPtr r;
  r.ptr = d;
  r.pitch = p;
  r.xsize = xsz;
  r.ysize = ysz;
  return r;
}
inline cudaPos make_cudaPos(size_t x, size_t y, size_t z) {
  cudaPos r;
  r.x = x;
  r.y = y;
  r.z = z;
  return r;
}
inline cudaExtent make_cudaExtent(size_t w, size_t h, size_t d) {
  cudaExtent r;
  r.width = w;
  r.height = h;
  r.depth = d;
  return r;
}

inline cudaChannelFormatDesc cudaCreateChannelDescHalf() {
  cudaChannelFormatDesc d;
  d.x = 16;
  d.y = d.z = d.w = 0;
  d.f = cudaChannelFormatKindFloat;
  return d;
}

template <class T>
inline cudaChannelFormatDesc cudaCreateChannelDesc() {
  return cudaCreateChannelDesc(0, 0, 0, 0, cudaChannelFormatKindNone);
}
template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<__half>() {
  return cudaCreateChannelDescHalf();
}
template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<float>() {
  return cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
}
template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<unsigned short>() {
  return cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindUnsigned);
}

namespace nmb::detail {

// 16384 texels (the largest 3D extent) halve down to 1 in 15 levels.
constexpr int kMaxMipLevels = 15;
constexpr int kMaxArrayExtent = 16384;
constexpr int kMaxArray2DExtent = 65536;

// Fails the running kernel (sticky launch failure): an out-of-range surface
// access in trap mode.
NMB_API void surfaceTrap();

struct TexLevel {
  const uint16_t* data;
  int w, h, d;
};

struct TextureRecord {
  uint64_t magic;
  int numLevels;
  bool normalized;
  bool linear;     // filtering within a level
  bool mipLinear;  // filtering between levels
  bool border[3];  // per axis: border (true) or clamp
  float borderValue;
  float minLevel, maxLevel;  // level clamp, already within 0 .. numLevels - 1
  TexLevel levels[kMaxMipLevels];
};

struct SurfaceRecord {
  uint64_t magic;
  uint16_t* data;
  int w, h, d;
};

// Keeps float coordinates in a range where the int conversions are defined;
// NaN goes to the low end.
inline float texSafeCoord(float v) { return std::fmin(std::fmax(v, -1.0e9f), 1.0e9f); }

inline float texFetch(const TextureRecord& t, const TexLevel& l, int x, int y, int z) {
  if (x < 0 || x >= l.w) {
    if (t.border[0]) return t.borderValue;
    x = x < 0 ? 0 : l.w - 1;
  }
  if (y < 0 || y >= l.h) {
    if (t.border[1]) return t.borderValue;
    y = y < 0 ? 0 : l.h - 1;
  }
  if (z < 0 || z >= l.d) {
    if (t.border[2]) return t.borderValue;
    z = z < 0 ? 0 : l.d - 1;
  }
  return nmb::half_bits::toFloat(l.data[(static_cast<size_t>(z) * l.h + y) * l.w + x]);
}

// The hardware keeps the filter weights with 8 fractional bits.
inline float texWeight(float frac) { return std::nearbyint(frac * 256.0f) * (1.0f / 256.0f); }

inline float texSampleLevel(const TextureRecord& t, int level, float x, float y, float z) {
  const TexLevel& l = t.levels[level];
  if (t.normalized) {
    x *= static_cast<float>(l.w);
    y *= static_cast<float>(l.h);
    z *= static_cast<float>(l.d);
  }
  x = texSafeCoord(x);
  y = texSafeCoord(y);
  z = texSafeCoord(z);
  if (!t.linear) {
    return texFetch(t, l, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                    static_cast<int>(std::floor(z)));
  }
  // Texel centres sit at i + 0.5.
  x -= 0.5f;
  y -= 0.5f;
  z -= 0.5f;
  const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy), iz = static_cast<int>(fz);
  const float ax = texWeight(x - fx), ay = texWeight(y - fy), az = texWeight(z - fz);
  float c[2];
  for (int k = 0; k < 2; ++k) {
    const float c00 = texFetch(t, l, ix, iy, iz + k) * (1 - ax) + texFetch(t, l, ix + 1, iy, iz + k) * ax;
    const float c10 =
        texFetch(t, l, ix, iy + 1, iz + k) * (1 - ax) + texFetch(t, l, ix + 1, iy + 1, iz + k) * ax;
    c[k] = c00 * (1 - ay) + c10 * ay;
  }
  return c[0] * (1 - az) + c[1] * az;
}

// Level 0 of a 2D array (one texel deep), bilinear or nearest.
inline float texSample2D(const TextureRecord& t, float x, float y) {
  const TexLevel& l = t.levels[0];
  if (t.normalized) {
    x *= static_cast<float>(l.w);
    y *= static_cast<float>(l.h);
  }
  x = texSafeCoord(x);
  y = texSafeCoord(y);
  if (!t.linear) return texFetch(t, l, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), 0);
  x -= 0.5f;
  y -= 0.5f;
  const float fx = std::floor(x), fy = std::floor(y);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const float ax = texWeight(x - fx), ay = texWeight(y - fy);
  const float c0 = texFetch(t, l, ix, iy, 0) * (1 - ax) + texFetch(t, l, ix + 1, iy, 0) * ax;
  const float c1 = texFetch(t, l, ix, iy + 1, 0) * (1 - ax) + texFetch(t, l, ix + 1, iy + 1, 0) * ax;
  return c0 * (1 - ay) + c1 * ay;
}

inline float texSample(const TextureRecord& t, float x, float y, float z, float level) {
  float lv = std::fmin(std::fmax(level, t.minLevel), t.maxLevel);  // NaN -> minLevel
  if (!t.mipLinear) return texSampleLevel(t, static_cast<int>(std::floor(lv + 0.5f)), x, y, z);
  const int l0 = static_cast<int>(std::floor(lv));
  const float a = lv - static_cast<float>(l0);
  const float s0 = texSampleLevel(t, l0, x, y, z);
  if (a <= 0.0f || l0 + 1 >= t.numLevels) return s0;
  return s0 * (1 - a) + texSampleLevel(t, l0 + 1, x, y, z) * a;
}

// The 16-bit element types the toolkit's surface functions take. __half is
// not one of them on the GPU either: a kernel passes __half_as_ushort(h).
template <class T>
constexpr bool kSurfaceElement16 = std::is_same_v<T, unsigned short> || std::is_same_v<T, short> ||
                                   std::is_same_v<T, ushort1> || std::is_same_v<T, short1>;

template <class T>
inline bool surfIndex(const SurfaceRecord& s, int& xBytes, int& y, int& z,
                      cudaSurfaceBoundaryMode mode) {
  static_assert(kSurfaceElement16<T>,
                "the surfaces hold 16-bit texels: use unsigned short (__half_as_ushort)");
  int x = xBytes >> 1;
  const bool inside = (xBytes & 1) == 0 && xBytes >= 0 && x < s.w && y >= 0 && y < s.h &&
                      z >= 0 && z < s.d;
  if (inside) {
    xBytes = x;
    return true;
  }
  if (mode == cudaBoundaryModeTrap) surfaceTrap();
  if (mode != cudaBoundaryModeClamp) return false;
  x = x < 0 ? 0 : (x >= s.w ? s.w - 1 : x);
  y = y < 0 ? 0 : (y >= s.h ? s.h - 1 : y);
  z = z < 0 ? 0 : (z >= s.d ? s.d - 1 : z);
  xBytes = x;
  return true;
}

}  // namespace nmb::detail

// Device-side sampling (also callable from host code on this backend). Half
// texels are read as float.
template <class T>
inline T tex3DLod(cudaTextureObject_t tex, float x, float y, float z, float level) {
  static_assert(std::is_same_v<T, float>, "half textures are read as float");
  return nmb::detail::texSample(*reinterpret_cast<const nmb::detail::TextureRecord*>(tex), x, y, z,
                                level);
}
template <class T>
inline void tex3DLod(T* ret, cudaTextureObject_t tex, float x, float y, float z, float level) {
  *ret = tex3DLod<T>(tex, x, y, z, level);
}
template <class T>
inline T tex3D(cudaTextureObject_t tex, float x, float y, float z) {
  return tex3DLod<T>(tex, x, y, z, 0.0f);
}
template <class T>
inline void tex3D(T* ret, cudaTextureObject_t tex, float x, float y, float z) {
  *ret = tex3DLod<T>(tex, x, y, z, 0.0f);
}

template <class T>
inline T tex2D(cudaTextureObject_t tex, float x, float y) {
  static_assert(std::is_same_v<T, float>, "half textures are read as float");
  return nmb::detail::texSample2D(*reinterpret_cast<const nmb::detail::TextureRecord*>(tex), x, y);
}
template <class T>
inline void tex2D(T* ret, cudaTextureObject_t tex, float x, float y) {
  *ret = tex2D<T>(tex, x, y);
}

// Surface access: x is in bytes. Out of range, the zero mode reads zero and
// drops the write, the clamp mode uses the nearest texel, and the trap mode
// fails the kernel (a sticky launch failure; the access reads zero and
// writes nothing).
template <class T>
inline void surf3Dread(T* ret, cudaSurfaceObject_t surf, int x, int y, int z,
                       cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap) {
  const auto& s = *reinterpret_cast<const nmb::detail::SurfaceRecord*>(surf);
  uint16_t v = 0;
  if (nmb::detail::surfIndex<T>(s, x, y, z, mode))
    v = s.data[(static_cast<size_t>(z) * s.h + y) * s.w + x];
  std::memcpy(static_cast<void*>(ret), &v, 2);
}
template <class T>
inline T surf3Dread(cudaSurfaceObject_t surf, int x, int y, int z,
                    cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap) {
  T v;
  surf3Dread<T>(&v, surf, x, y, z, mode);
  return v;
}
template <class T>
inline void surf3Dwrite(T value, cudaSurfaceObject_t surf, int x, int y, int z,
                        cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap) {
  const auto& s = *reinterpret_cast<const nmb::detail::SurfaceRecord*>(surf);
  if (!nmb::detail::surfIndex<T>(s, x, y, z, mode)) return;
  std::memcpy(&s.data[(static_cast<size_t>(z) * s.h + y) * s.w + x], &value, 2);
}
