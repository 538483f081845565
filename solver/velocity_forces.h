// The small per-voxel velocity forces of the force stage: the smoke density
// force (rising or sinking cold smoke), drag and the uniform velocity shift.
//
// Kernels: one 32 x 32 block per active tile, thread (x, y) walking z = 0..31
// of the core; every velocity result is rounded to half once per voxel and
// component. Launchers skip a count of 0 or less and return the launch error.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimParams;
struct SimSolver;

// w = smoothstep(sat((rho - 0.002) / 0.018)) x (1 - smoothstep(sat(T x inverseReference)));
// vy += dt x strength x w where w > 0.
__global__ void smokeDensityForceTileKernel(const int32_t* activeList, const __half* density,
                                            const __half* temperature, __half* velY, float dt, float strength,
                                            float inverseReference);
// v = v / (1 + dt x c x |v|), one factor for the three components.
__global__ void dragTileKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ, float coefficient,
                               float dt);
// v += (ux, uy, uz) on every core voxel.
__global__ void addUniformVelocityKernel(const int32_t* activeList, __half* velX, __half* velY, __half* velZ, float ux,
                                         float uy, float uz);

cudaError_t launchSmokeDensityForce(int32_t activeCount, const int32_t* activeList, const __half* density,
                                    const __half* temperature, __half* velY, float dt, float strength,
                                    float inverseReference, cudaStream_t stream);
cudaError_t launchDrag(int32_t activeCount, const int32_t* activeList, __half* velX, __half* velY, __half* velZ,
                       float coefficient, float dt, cudaStream_t stream);

// 1 / (0.25 x peak emitter temperature) for a sinking force (strength < 0)
// once an emitter temperature is known, else 0: the push then acts on all smoke.
float smokeDensityInverseReference(float strength, float peakEmitTemperature);

// The smoke density force of the substep when `densForce` is non-zero.
void applySmokeDensityForce(SimSolver* sim, const SimParams& params, int32_t activeCount);
// Drag when `dragCoeff` > 0, then one velocity apron layer (clamping rule).
void applyDrag(SimSolver* sim, const SimParams& params, int32_t activeCount);

// Adds a uniform velocity to the face velocities of every active tile's core.
void launchAddUniformVelocity(int32_t activeCount, const int32_t* activeList, __half* velocityX, __half* velocityY,
                              __half* velocityZ, float vx, float vy, float vz, cudaStream_t stream);
