// Looks tile keys up in a loaded volume's device hash with the shared
// lookupTileSlot, from a kernel.
#pragma once

#include "render_effect/loading/nvdb_state.h"

#include <cstdint>
#include <vector>

std::vector<int32_t> lookupSlotsOnDevice(NvdbState* state, const std::vector<uint64_t>& keys);
