// The CUDA runtime API subset of the CPU device layer: same names, types,
// error codes and semantics as the toolkit's runtime. The driver API functions
// (primary context, stack limit, virtual memory) are declared by <cuda.h> and
// implemented by the layer as well.
#pragma once

#include "nmb/cpu_defs.h"

#include <cstddef>

extern "C" {

// Device
NMB_API cudaError_t cudaGetDeviceCount(int* count);
// As in CUDA, the selected device belongs to the calling host thread, so a new thread has to
// choose its own before it allocates or launches.
NMB_API cudaError_t cudaSetDevice(int device);
NMB_API cudaError_t cudaGetDevice(int* device);
NMB_API cudaError_t cudaSetDeviceFlags(unsigned int flags);
NMB_API cudaError_t cudaGetDeviceFlags(unsigned int* flags);
NMB_API cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
NMB_API cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
NMB_API cudaError_t cudaMemGetInfo(size_t* freeBytes, size_t* totalBytes);
NMB_API cudaError_t cudaDriverGetVersion(int* version);
NMB_API cudaError_t cudaRuntimeGetVersion(int* version);
NMB_API cudaError_t cudaDeviceSynchronize(void);
NMB_API cudaError_t cudaDeviceReset(void);
// The driver's cuCtxSetLimit forwards here with its limit number cast unchanged, so both APIs
// share one set of values; an error returned here reaches the driver's caller as
// CUDA_ERROR_INVALID_VALUE.
NMB_API cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value);
NMB_API cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit);
// Reading the error also resets it to cudaSuccess, except for sticky errors such as a launch
// failure; cudaPeekAtLastError reads it without the reset.
NMB_API cudaError_t cudaGetLastError(void);
NMB_API cudaError_t cudaPeekAtLastError(void);
NMB_API const char* cudaGetErrorString(cudaError_t error);
NMB_API const char* cudaGetErrorName(cudaError_t error);
NMB_API cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);
// Profiling ranges (no profiler runs here: both succeed).
NMB_API cudaError_t cudaProfilerStart(void);
NMB_API cudaError_t cudaProfilerStop(void);

// Memory
NMB_API cudaError_t cudaMalloc(void** devPtr, size_t size);
NMB_API cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height);
NMB_API cudaError_t cudaFree(void* devPtr);
NMB_API cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);
NMB_API cudaError_t cudaMallocHost(void** ptr, size_t size);
NMB_API cudaError_t cudaFreeHost(void* ptr);
// Pins memory that the caller allocated and still owns, so it has to be unregistered before the
// caller frees it.
NMB_API cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags);
NMB_API cudaError_t cudaHostUnregister(void* ptr);
NMB_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
// Both buffers must stay valid until the stream has passed this copy, since the return of the call
// doesn't mean that the copy is done.
NMB_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                    cudaStream_t stream);
// Width and both pitches are in bytes and height is in rows, so 100 floats per row means a width
// of 400; neither pitch may be smaller than the width.
NMB_API cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                 size_t height, cudaMemcpyKind kind);
NMB_API cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                                      size_t width, size_t height, cudaMemcpyKind kind,
                                      cudaStream_t stream);
// The value is written byte by byte: filling ints with 1 gives 0x01010101 in each, not 1.
NMB_API cudaError_t cudaMemset(void* devPtr, int value, size_t count);
NMB_API cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream);

// Symbols: the layer's forms take the symbol's address and size; the
// templates below give the runtime's reference form.
NMB_API cudaError_t nmbMemcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count,
                                      size_t offset, cudaMemcpyKind kind, cudaStream_t stream,
                                      int async);
NMB_API cudaError_t nmbMemcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize,
                                        size_t count, size_t offset, cudaMemcpyKind kind,
                                        cudaStream_t stream, int async);

// Streams and events
NMB_API cudaError_t cudaStreamCreate(cudaStream_t* stream);
NMB_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
NMB_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
NMB_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// cudaErrorNotReady here means that work is still pending and isn't a failure; cudaEventQuery uses
// the same convention.
NMB_API cudaError_t cudaStreamQuery(cudaStream_t stream);
// Holds back later work on the stream until the event completes, without blocking the calling host
// thread.
NMB_API cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags);
// The callback runs once the work issued before it on the stream is done,
// with the context's error; it must not call the runtime.
NMB_API cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                          void* userData, unsigned int flags);
NMB_API cudaError_t cudaEventCreate(cudaEvent_t* event);
NMB_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
NMB_API cudaError_t cudaEventDestroy(cudaEvent_t event);
NMB_API cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream);
NMB_API cudaError_t cudaEventSynchronize(cudaEvent_t event);
NMB_API cudaError_t cudaEventQuery(cudaEvent_t event);
// The result is in milliseconds and needs both events recorded and completed first.
NMB_API cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

}  // extern "C"

// Taking the symbol by reference keeps its full type, so sizeof(T) covers a whole array: for float
// table[256], T is float[256] and the size passed on is 1024. For a pointer variable T is the
// pointer type, so the copy overwrites the pointer itself and not what it points to. The
// const_cast is needed because the layer's form takes a plain void*.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count,
                                      size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return nmbMemcpyToSymbol(const_cast<T*>(&symbol), sizeof(T), src, count, offset, kind, nullptr, 0);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count,
                                           size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = nullptr) {
  // Differs from the blocking form in its last two arguments alone: the caller's stream replaces
  // the null one, and async is 1.
  return nmbMemcpyToSymbol(const_cast<T*>(&symbol), sizeof(T), src, count, offset, kind, stream, 1);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  // No const_cast is needed, because the symbol is the source here and the layer's form takes it
  // as const void*.
  return nmbMemcpyFromSymbol(dst, &symbol, sizeof(T), count, offset, kind, nullptr, 0);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, size_t count,
                                             size_t offset = 0,
                                             cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                             cudaStream_t stream = nullptr) {
  return nmbMemcpyFromSymbol(dst, &symbol, sizeof(T), count, offset, kind, stream, 1);
}
// A float** doesn't convert to void** implicitly, so this overload spares callers the cast. The
// size stays in bytes and isn't scaled by sizeof(T): 100 floats need 400.
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  // The cast argument matches the extern "C" function exactly, and overload resolution prefers a
  // non-template on a tie, so this calls the layer and doesn't recurse. The three wrappers below
  // rely on the same rule.
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMallocPitch(T** devPtr, size_t* pitch, size_t width, size_t height) {
  // Width is in bytes, as is the pitch written back, so row r starts r * pitch bytes after the
  // base, not r * pitch elements.
  return cudaMallocPitch(reinterpret_cast<void**>(devPtr), pitch, width, height);
}
template <class T>
inline cudaError_t cudaHostAlloc(T** ptr, size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
