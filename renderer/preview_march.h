// The preview march (sparsePreviewKernel) and the draft upscale: the
// renderer's cheapest marched picture, emission and absorption only along a
// coarse fixed step, rendered at half size and enlarged bilinearly. The
// kernel's arguments are one record whose fields run in its argument order.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct PreviewArgs {
  // 0 - 5: channels.
  const __half* density;
  const __half* temperature;      // emission source
  const __half* colour[3];
  int32_t hasColour;
  // 6 - 12: tile tables and layout.
  const uint64_t* hashKeys;
  const int32_t* hashSlots;
  int32_t hashMask;               // negative: every lookup misses
  int32_t tileCore;
  int32_t tileStored;
  int32_t tileValues;
  int32_t marchLength;
  // 13 - 22: bounds, image, step divisor.
  float boundsMin[3];
  float boundsMax[3];
  float* image;                   // 4 floats a pixel, alpha first, premultiplied
  int32_t width, height;
  int32_t stepDivisor;
  // 23 - 35: the single look (the multi-look instance reads g_look instead).
  float smokeDensity;
  float smokeColour[3];
  float ambientColour[3];
  float fireRangeMin, fireRangeMax;
  float fireIntensity;
  float fireColour[3];
  // 36 - 51: camera.
  int32_t cameraValid;
  float cameraPos[3];
  float cameraRight[3];
  float cameraUp[3];
  float cameraForward[3];
  float imagePlane;
  float compWidth, compHeight;
  // 52: per-voxel source id (multi-look instance only).
  const uint8_t* sourceId;
  // The rendered rectangle inside the whole frame, in this image's pixels
  // (camera view only; frame size 0 or below: the image is the whole frame).
  float frameWidth, frameHeight;
  float windowX, windowY;
};

// Launch sparsePreviewKernel<false> (one look) or <true> (a look per source
// id) on `stream`, 16 x 16 blocks over the image; the launch error.
cudaError_t launchPreviewSingleLook(cudaStream_t stream, const PreviewArgs& a);
cudaError_t launchPreviewMultiLook(cudaStream_t stream, const PreviewArgs& a);

// Bilinear enlargement of a source image into a destination image (both 4
// floats a pixel), the premultiplied values filtered as they are; the launch
// error.
cudaError_t launchDraftUpscale(const float* source, int32_t sourceWidth, int32_t sourceHeight, float* destination,
                               int32_t width, int32_t height, cudaStream_t stream);
