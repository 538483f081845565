// The card globals the kernels read: the card records and their extras,
// the card smoke settings, the matte chains and the card cone record, all
// written by the card stages on the renderer's stream.
#include "nmb_cuda.h"
#include "renderer/march_cards.h"

__device__ NMB_CardGpu g_rmCards[kRenderCards];
__device__ float g_rmCardBoxDepth[kRenderCards * 3];
__device__ float g_rmCardMeshShape[kRenderCards * 2];
__device__ float g_rmCardShadowSmoke;
__device__ float g_rmCardSmokeConeTan;
__device__ float g_rmCardSmokeMinRadius;
__device__ float g_rmCardSmokeMinTransmit;
__device__ CardMatteChain g_rmCardMattes[kRenderCards];
__device__ CardConeGpu g_cardCone;
