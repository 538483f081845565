// Health scan: after every successful step the per-frame driver asks whether
// the step left NaN or infinite values in the fields, and how large density,
// temperature and velocity got. One 32 x 32 block per active tile, each thread
// walking its column of the tile's core (the apron is never read); merged per
// warp with shuffles and votes, then one atomic per warp and result cell.
//
// Include "nmb_cuda.h" before this header in .cu files.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>

struct SimSolver;

// Result of scanSimHealth, fields in this order.
struct SimHealth {
  int32_t nanFound;      // some scanned voxel holds NaN
  int32_t infFound;      // some scanned voxel holds an infinite value
  float maxDensity;      // largest finite |density|; 0 when none
  float maxTemperature;  // largest finite |temperature|; 0 when none
  float maxVelocity;     // largest finite |component| of velocity; 0 when none
  int32_t activeTiles;   // active tile count read at the start of the scan
};

// Channels scanned for NaN and infinity only (no maximum): the live fire
// channels and the colour channels. Null entries are skipped.
inline constexpr int32_t kHealthExtraChannels = 6;
struct HealthExtraChannels {
  const __half* field[kHealthExtraChannels];
};

// Device result cells of healthScanKernel, zeroed before the launch.
enum HealthCell : int32_t {
  kHealthNanCell = 0,
  kHealthInfCell = 1,
  kHealthMaxDensityCell = 2,      // float bits, atomic maximum
  kHealthMaxTemperatureCell = 3,
  kHealthMaxVelocityCell = 4,
  kHealthCells = 5,
};

// Per core voxel: NaN in any of the five channels (or an extra one) sets the
// NaN flag; a value beyond the largest finite float sets the Inf flag (a NaN
// never counts as infinite); finite |density| and |temperature| raise their
// maxima; the largest finite |component| of velocity (NaN components passed
// over) raises the velocity maximum.
__global__ void healthScanKernel(const int32_t* activeList, const __half* density, const __half* temperature,
                                 const __half* velocityX, const __half* velocityY, const __half* velocityZ,
                                 HealthExtraChannels extra, int32_t* nanFlag, int32_t* infFlag, int32_t* maxDensity,
                                 int32_t* maxTemperature, int32_t* maxVelocity);

// How a scan ended.
enum class HealthScanOutcome {
  Scanned,    // the kernel ran and its result was read back
  NoTiles,    // no tile is active: nothing to scan (a null solver or output too)
  NoMemory,   // the result buffer could not be allocated
  Failed,     // the count read, the launch, the copy or the wait failed
};

// The scan with its outcome; `out` is zeroed first and `activeTiles` holds the
// count read (0 when it could not be read). A launch that cannot run fails
// the scan rather than reporting a healthy grid; the error it raised is taken.
HealthScanOutcome runSimHealthScan(SimSolver* sim, SimHealth* out);

// True when the scan ran and its result was copied back; false for a null
// solver or output, no active tile, or a scan that could not run.
bool scanSimHealth(SimSolver* sim, SimHealth* out);
