// Release of GPU memory nobody is looking at, for a simulation step that
// cannot commit the pages it needs: the simulation core's low-memory hook.
#pragma once

#include <cstdint>

struct SimSolver;

// Frees at least bytesWanted when it can; returns the bytes released (0 when
// nothing could be). First the render effect, when loaded in the process, is
// asked to drop layers idle for max(30 s, 4 x the asking simulation's mean
// step time); then other simulations idle for that long (or never shown) are
// reset, never-shown and longest idle first, until enough was released. A
// released simulation keeps its entry and replays from frame 0 when next
// shown. Runs inside a step that holds g_effectMutex; takes no effect-wide
// lock and holds the registry mutex only per look-up.
uint64_t releaseIdleSimsForVram(SimSolver* askingSolver, uint64_t bytesWanted);
