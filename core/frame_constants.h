// Device constants of the step: values the stage kernels read from device
// globals instead of arguments. Per-frame constants are uploaded by the
// prologue with blocking copies, per-substep values with copies ordered on the
// simulation's stream, and three per-process constants once per process (and
// again only when their value differs from the last upload). The globals are
// shared by every simulation of the process; steps never overlap, so each
// kernel sees the values of its own step.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

#include "core/sim_params.h"

inline constexpr int kOpCtrlSpecs = 4;  // turbulence, heat turbulence, disturbance, shredding

extern __device__ NmbCtrlSpec g_opCtrlSpec[kOpCtrlSpecs];
extern __device__ float g_pyroFuelRef;         // 20 with the combustion model, else 0
extern __device__ float g_tDetailLo;           // detail window of the force kernel
extern __device__ float g_tDetailHi;
extern __device__ int32_t g_rotateForces;
extern __device__ float g_tHiScale;
extern __device__ float g_tLoScale;
extern __device__ float g_tHeatScale;
extern __device__ float g_tHiStr;
extern __device__ float g_tLoStr;
extern __device__ int32_t g_detailSmooth;
extern __device__ float g_noiseOffsetScale;
extern __device__ float g_motionJitterAmp;     // per process
extern __device__ int32_t g_inheritWeightMode; // per process
extern __device__ float g_inheritProfile;      // per process
extern __device__ float g_pointFieldOffset[3]; // sub-voxel domain origin seen by the points

// Values of the per-frame detail constants a frame uploads.
struct FrameDetailConstants {
  float hiScale, loScale, heatScale, hiStr, loStr;
  int32_t smooth;
};
FrameDetailConstants frameDetailConstants(const SimParams& params);
// The force stage's detail pass is on: smoothing on and one of the five values differs from 1.
bool detailConstantsActive(const FrameDetailConstants& c);

// Blocking copies of the control specs (turbulence, heat turbulence,
// disturbance, shredding) and the fuel reference. False when a copy failed.
bool uploadControlConstants(const SimParams& params, bool fireOn);
// Blocking copies of the detail window, the rotate switch and the detail
// constants (the block operations go in between, see buildFrameBlockOps).
bool uploadDetailWindow();
bool uploadDetailConstants(const FrameDetailConstants& c);

// Uploads g_motionJitterAmp, g_inheritWeightMode and g_inheritProfile the
// first time in the process and again only when a value differs from the last
// upload. False when a copy failed (the next call tries again).
bool uploadProcessConstants();
// Forgets what was uploaded, so the next call copies again.
void forgetProcessConstants();
// Number of blocking copies uploadProcessConstants has made in this process.
int64_t processConstantUploads();

// Copies ordered on the holder's stream.
cudaError_t uploadNoiseOffsetScale(float scale, void* holder);
cudaError_t uploadPointFieldOffset(const float origin[3], void* holder);
