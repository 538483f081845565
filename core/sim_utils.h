// Small rules of the step that read a SimSolver: the page headroom the pool
// commit may still use, the blocking active-count read, the fire-group tests
// and the growth of the point segment buffers.
#pragma once

#include <cstdint>

#include "core/tile_lifecycle.h"

struct ChannelPool;
struct SimSolver;

// Pages kept free below the page budget by commitHeadroom.
inline constexpr uint64_t kCommitSlackPages = 18;

// Bytes that may still be committed: the page budget left over less 18
// pages; without a multigrid hierarchy also no more than the free device
// memory above max(total / 32, 512 MiB) less 18 pages.
uint64_t commitHeadroom(SimSolver* sim);

// Blocking read of the device active count (copy on the solver's stream, then
// a wait). False, with *out = 0, when the read failed.
bool readActiveCount(SimSolver* sim, int32_t* out);

bool flameOrFireSeen(const SimSolver* sim);
bool flameAndFuelLive(const SimSolver* sim);
// Flame and crackle live and the crackle channel carried.
bool crackleLiveNow(const SimSolver* sim);

// Fire channels as the kernels get them: null while the channel is dormant
// (on the shared zero page, or without memory), so no kernel ever writes the
// zero page. Fuel needs flame and fuel live; crackle needs flame and crackle
// live and the crackle channel carried.
__half* liveFuel(SimSolver* sim);
__half* liveFlame(SimSolver* sim);
__half* liveCrackle(SimSolver* sim);

// Takes the pending CUDA error into the step's latch: the first error of a
// step is kept until the epilogue reads it, whatever later checks take.
void latchStepError(SimSolver* sim);

// Makes the point segment array hold at least n records: when it is smaller
// it is replaced (after a stream wait, contents not kept) by one of
// n + n / 4 records; with trails the float heat-weight array is grown to the
// same capacity. False when an allocation fails: an array that could not be
// grown keeps its old size (the segments may already have grown).
bool growPointSegments(SimSolver* sim, int64_t n, bool withTrails);

// Second half of a float pool: its data advanced by half of its whole float
// tiles, counting the committed bytes of a page-backed pool and the whole
// array of a plain one; the data itself when `second` is false. Null for a
// null pool.
void* poolHalfPointer(ChannelPool* pool, bool second);

// A cull volume with no planes: nothing is culled.
NmbCullVolume emptyCullVolume();
