// Which CUDA device the host renders on, as both effects ask it before their
// first GPU work: the first device of the PF GPU Device Suite whose framework
// is CUDA and which the host marks compatible, else 0 (no suite, no device,
// no host record). Each effect asks it once per process.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

int32_t hostCudaDeviceOrdinal(const PF_InData* in);
