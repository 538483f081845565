// SequenceData: the 16 bytes an effect instance stores in the project to
// remember which simulation is its own. The flat form is the same bytes
// (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kSequenceDataVersion = 3;

struct SequenceData {
  int32_t version;  // always 3; any other value reads as unbound
  uint32_t simId;   // bound simulation, 0 = none
  uint64_t seed;    // the simulation's random seed, 0 = none yet
};
static_assert(sizeof(SequenceData) == 16);

// The binding a stored record names: {simId, seed} for a record of at least
// 16 bytes with version 3, {0, 0} for anything else.
struct SequenceBinding {
  uint32_t simId = 0;
  uint64_t seed = 0;
};
SequenceBinding readSequenceBinding(const void* bytes, size_t size);
