// Cards in the ray march: the card constants in their device globals, the
// camera-ray hit that picks the occluder of a pixel sample, the cards'
// transmittance of every light path ("Shadow the Smoke") and the card's
// visibility of a light past its own shape. The functions are out of line
// (march_cards.cu) so the march keeps its registers.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "renderer/card_records.h"
#include "renderer/volume_sampling.h"

#if defined(NMB_DEVICE_CODE)

#if defined(NMB_BACKEND_CUDA)
#define NMB_CARD_FN __device__ __noinline__
#else
#define NMB_CARD_FN
#endif

extern __device__ NMB_CardGpu g_rmCards[kRenderCards];
extern __device__ float g_rmCardBoxDepth[kRenderCards * 3];
extern __device__ float g_rmCardMeshShape[kRenderCards * 2];
extern __device__ float g_rmCardShadowSmoke;
extern __device__ float g_rmCardSmokeConeTan;
extern __device__ float g_rmCardSmokeMinRadius;
extern __device__ float g_rmCardSmokeMinTransmit;
extern __device__ CardMatteChain g_rmCardMattes[kRenderCards];
extern __device__ CardConeGpu g_cardCone;

// Occluder of a camera ray: distance (negative: none), strength and card.
struct MarchOccluder {
  float distance;
  float strength;
  int32_t card;
};

// The nearest card of positive strength along the ray from o in unit
// direction d; sf is the pixel footprint per voxel of distance (0: none).
NMB_CARD_FN MarchOccluder cardRayOccluder(float ox, float oy, float oz, float dx, float dy, float dz, float sf);

// Hit distance (-1: none) of the ray with card i's own shape and its coverage
// there; sf widens box cards by sf x distance and softens their edges.
NMB_CARD_FN float cardShapeHit(int32_t i, float ox, float oy, float oz, float dx, float dy, float dz, float sf,
                               float *coverage);

// Hit distance of a ray in the card's box frame with the matte extruded
// through the box depth; -1 for none.
NMB_CARD_FN float occluderBoxMaskSweep(int32_t card, float ou, float ov, float ow, float du, float dv, float dw,
                                       float lu, float lv, float lw, float t0, float t1, float *coverage);
// Hit distance of a ray with the mesh shape inside the card box; -1 for none.
NMB_CARD_FN float occluderMeshSweep(int32_t kind, float parameter, float ou, float ov, float ow, float du, float dv,
                                    float dw, float lu, float lv, float lw, float t0, float t1, float slope,
                                    float *coverage);
// Soft coverage in 0..1 of a light ray from p by a box card's matte; *distance
// is where the largest value lies (-1: none).
NMB_CARD_FN float cardSilhouetteSoftCoverage(int32_t card, float px, float py, float pz, float dx, float dy, float dz,
                                             float coneTan, float *distance);
// Transmittance of the light reaching p from direction d through all cards;
// maxDistance < 0 means no end.
NMB_CARD_FN float cardLightTransmittance(float px, float py, float pz, float dx, float dy, float dz, float maxDistance);
// Share of the light from direction d that reaches p on card i past the
// card's own shape (1 = unblocked).
NMB_CARD_FN float cardSelfVisibility(int32_t card, float px, float py, float pz, float dx, float dy, float dz);

#endif  // NMB_DEVICE_CODE
