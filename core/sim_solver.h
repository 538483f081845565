// SimSolver: one simulation's whole GPU state. The grid geometry, the
// simulation's stream, one ChannelPool per field channel, the tile tables,
// the buffers and counters of the stages, and the host-side state the step
// keeps between frames (substep memory, fault, abort and clip state, the
// reset request).
//
// The simulation effect owns one per simulation entry; the step and the fluid
// stages work on it; the renderer, the VDB export and the effect's notices
// read it through the accessors below. Every caller holds the effect-wide
// mutex; the GPU work of one solver is ordered on its own stream.
#pragma once

#include "nmb_cuda.h"

#include "core/channel_pool.h"
#include "core/device_array.h"
#include "core/gpu_memory.h"
#include "core/sim_params.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct SimSolver;
struct StepFrameValues;
struct CurveEmitterState;  // host state of the curve emitters (the sources own it)
struct TileTableRefs;
// Sparse multigrid hierarchy of the pressure solver. The solver that builds
// one derives from this record and sets `destroy`, which frees its buffers and
// deletes it; the simulation object needs nothing else of it.
struct MgHierarchy {
  void (*destroy)(MgHierarchy* self) = nullptr;
};

// Destroys the solver's multigrid hierarchy, if any, and clears the pointer.
void releaseMgHierarchy(SimSolver* sim);

// ---- sizes ------------------------------------------------------------------------
inline constexpr int32_t kSimTileEdge = 32;
inline constexpr int32_t kSimStoredEdge = 36;
inline constexpr int32_t kSimTileValues = 46656;       // 36^3 values per slot
inline constexpr int64_t kSimHalfChannelSlotBytes = 93312;   // one half channel, one slot
inline constexpr int64_t kSimFloatChannelSlotBytes = 186624; // one float channel, one slot
inline constexpr int32_t kSimMinAutoCapacityPool = 4096;
inline constexpr int32_t kSimMinAutoCapacityPlain = 512;
inline constexpr int32_t kSimMaxAutoCapacity = 50000;

inline constexpr int32_t kEmitterUploadRecords = 16;   // upload buffer of the emission stage
inline constexpr int32_t kEmitterUploadFloats = 12;    // floats per emitter record
inline constexpr int32_t kLayerCoverageFloats = 4096;  // 64 x 64 coverage levels (16 KiB)
inline constexpr int32_t kNmbPointSegBytes = 76;       // one NmbPointSeg record
inline constexpr int32_t kOverLifeRowFloats = 160;     // 640-byte over-life row
inline constexpr int32_t kOverLifeTableFloats = 5120;  // device over-life table, 32 rows
inline constexpr int32_t kBurstBinCells = 12288;       // uint64 cells
inline constexpr int32_t kBurstTableFloats = 9232;
inline constexpr int32_t kCtrlFitSources = 5;
inline constexpr int32_t kCtrlFitHistBins = 512;

// ---- records held by the solver -----------------------------------------------------

// One frame's worth of spawned points (host), oldest batch at the front of the
// solver's queue.
struct PointSpawnBatch {
  int32_t count = 0;          // points added by that frame
  float expiry = 0.0f;        // largest birth + life + burn time of its points
  float maxPushSpeed = 0.0f;  // largest push x max(|spawn velocity|, |end ballistic velocity|)
  float minPush = 0.0f;
  float maxPush = 0.0f;
  bool carriesColour = false;  // some point has red >= 0
  bool anyExpansion = false;   // some point has expansion > 0
  bool anyAgeFade = false;     // some point fades with age
  bool anyOverLife = false;    // some point has an over-life row
  // Per point: birth, life + burn time, flame amount, temperature amount.
  std::vector<float> pointTimes;
};

// Trail record of one frame, passed by value to the trail kernel; the solver
// keeps a host copy for the point stages and the trail preview.
struct NmbPointTrailFrame {
  int32_t slotOn[kPointSlots];
  float curveMeanA[kPointSlots];
  float curveMeanB[kPointSlots];
  uint32_t trail[kPointSlots][kTrailSettingWords];  // as trailSettings (mixed i32 / f32 words)
  float frameDuration;
  int32_t subIntervals;
};
static_assert(sizeof(NmbPointTrailFrame) == 1416);

// Process-wide low-VRAM callback: (simulation, bytes wanted) -> bytes released,
// 0 when nothing could be freed.
using SimLowVramCallback = uint64_t (*)(SimSolver* sim, uint64_t bytesWanted);

// Polled by the step before every substep but the first; non-zero stops it.
using SimAbortCheck = int (*)(void* context);

// The simulation's float pools lent to the renderer for its own scratch.
struct ScratchLoan {
  void* pointerA = nullptr;  // pressureA data, or null
  void* pointerB = nullptr;  // pressureB data, or null
  void* pointerC = nullptr;  // divergence data, or null
  int64_t bytesA = 0;
  int64_t bytesB = 0;
  int64_t bytesC = 0;
  int64_t generation = 0;                       // the solver's generation when filled
  const int64_t* generationAddress = nullptr;  // reads the solver's current generation
};

// ---- the solver ---------------------------------------------------------------------
// Members in declaration order. Pools hold one 46,656-value block per slot.
struct SimSolver {
  // Geometry.
  int32_t resolution = 0;    // voxels per axis, a multiple of 32
  int32_t tileEdge = 0;      // 32
  int32_t storedEdge = 0;    // 36
  int32_t tilesPerAxis = 0;  // resolution / 32
  int32_t tileValues = 0;    // 46,656
  int32_t tileCapacity = 0;  // slots of every pool
  int32_t hashSize = 0;
  int32_t hashMask = 0;
  CudaStreamHolder stream;   // the simulation's stream

  // Smoke and the fire group (half).
  ChannelPool density;
  ChannelPool temperature;
  ChannelPool fuel;
  ChannelPool flame;
  ChannelPool crackle;
  bool flameLive = false;    // the channel's pages are private and cleared
  bool fuelLive = false;
  bool crackleLive = false;
  bool pyroModel = false;    // the frame's combustion-model flag, copied by the step
  bool fireSeen = false;     // an emitter with fuel above 0 was seen since the last grid reset
  DeviceArray tripwireCell;  // int32 x 1: result of the zero-page check
  int32_t tripwireCount = 0; // times the zero page was found written
  DeviceArray fireProbe;     // int32 x 3: end-of-step fire probe
  int32_t quietFireChecks = 0;

  // Points: the ring of emitted points and the state of the point stages.
  DeviceArray pointRecords;  // NmbSimPoint ring
  DeviceArray pointStates;   // NmbPointState, same capacity
  int32_t pointCapacity = 0;
  int32_t pointHead = 0;     // ring index of the oldest live point
  int32_t pointCount = 0;    // live points
  std::deque<PointSpawnBatch> spawnBatches;  // oldest first
  std::vector<float> overLifeRows;           // host copies of the stored 640-byte rows
  DeviceArray overLifeTable;                 // float x 5,120
  int32_t trailSegmentCount = 0;             // trail sub-intervals of the frame (1 after creation)
  DeviceArray pointSegments;                 // NmbPointSeg records (76 bytes each)
  int64_t pointSegmentCapacity = 0;          // records
  DeviceArray pointSegmentTrail;             // float heat weight per segment (trail factors), same capacity
  NmbPointTrailFrame trailFrame{};           // host copy of the frame's trail record
  bool trailsOn = false;                     // trails are on for the frame
  int32_t trailCapHits = 0;                  // frames whose trail copies were capped
  float pointFrameEnd = 0.0f;                // substeps x dt + pointTimeBase
  float pointSubstepStart = 0.0f;            // times of the substep's point motion
  float pointSubstepEnd = 0.0f;
  DeviceArray pointTileCount;                // int32 per slot
  DeviceArray pointTileOffset;               // int32 per slot
  DeviceArray pointTileCursor;               // int32 per slot
  DeviceArray pointListCounters;             // int32 x 2: total pairs, running offset
  DeviceArray pointList;                     // int32 (tile, segment) entries
  DeviceArray burstBins;                     // uint64 x 12,288
  DeviceArray burstTable;                    // float x 9,232
  DeviceArray pointPreviewScratch;           // float: point guide records of the last preview
  DeviceArray trailPreviewScratch;           // float: trail guide records of the last preview
  int32_t fireReleases = 0;  // times the fire group went back to the zero page
  int32_t committedSlots = 0;

  // Velocity (half, voxels per second) and the float pools.
  ChannelPool velocityX;
  ChannelPool velocityY;
  ChannelPool velocityZ;
  ChannelPool pressureA;
  ChannelPool pressureB;
  ChannelPool divergence;
  int64_t generation = 0;  // generation counter value of the last creation, reset, request or step
  ChannelPool pressureHistory;  // only with the history flag
  bool hasPressureHistory = false;
  MgHierarchy* mgHierarchy = nullptr;  // owned; built on demand by the pressure solver

  // Colour (half), only when created with colour.
  ChannelPool colourR;
  ChannelPool colourG;
  ChannelPool colourB;
  bool hasColour = false;
  bool colourInUse = false;  // the current frame emits colour

  // Emission-stage buffers.
  DeviceArray layerImage;            // float per pixel of the layer emitter's image
  DeviceArray layerPlanes[3];        // its red, green and blue planes (with colour pools)
  int64_t layerImageCapacity = 0;    // pixels the layer buffers hold
  int32_t layerImageWidth = 0;
  int32_t layerImageHeight = 0;
  int32_t layerUploads = 0;          // images uploaded into the layer buffers
  int32_t layerImageKey = -1;        // whose image the buffers hold: -1 the main layer, k stacked layer k
  DeviceArray layerCoverage;         // float x 4,096 coverage levels (16 KiB)
  DeviceArray layerSdf;              // signed-distance cache of the layer mask
  int64_t layerSdfCapacity = 0;      // floats
  int32_t layerSdfWidth = 0;
  int32_t layerSdfHeight = 0;
  int64_t layerSdfKey = -1;          // -1 = invalid
  float emitterUploadHost[kEmitterUploadRecords * kEmitterUploadFloats] = {};  // host block
  DeviceArray emitterUpload;         // float x 192 (768 bytes)

  // Tile tables.
  DeviceArray freeList;          // int32 x capacity
  DeviceArray freeCount;         // int32 x 1
  DeviceArray hashKeys;          // uint64 x hashSize
  DeviceArray hashSlots;         // int32 x hashSize
  DeviceArray slotKeys;          // uint64 x capacity
  DeviceArray activeList;        // int32 x capacity
  DeviceArray spareActiveList;   // int32 x capacity
  DeviceArray activeCount;       // int32 x 1
  DeviceArray spareActiveCount;  // int32 x 1
  DeviceArray slotMarks;         // int32 x capacity
  DeviceArray dilateSource;      // uint64 x capacity

  // Substep memory and frame statistics.
  int32_t substeps = 0;
  int32_t refSubsteps = 0;
  float clampRatio = 0.0f;
  DeviceArray dissipStats;       // int32 x 6
  DeviceArray dissipSums;        // int64 x 3
  float measuredMaxSpeed = 0.0f;
  float noiseDrift[3] = {};
  float domainOrigin[3] = {};    // grid origin in voxels
  int32_t fastCells = 0;
  int32_t fastCellsAux = 0;
  int32_t lastRunSubsteps = 0;
  float maxEmitTemperature = 0.0f;
  float peakEmitTemperature = 0.0f;  // largest emitted temperature of any emitter since the last grid reset
  float ctrlFitRefs[kCtrlFitSources] = {};
  DeviceArray ctrlFitMinMax;     // uint32 x 2, created on first use
  DeviceArray ctrlFitHist;       // uint64 x 512, created on first use
  DeviceArray idleChecks;        // int32 x capacity
  DeviceArray tileMaxDensity;    // float x capacity
  DeviceArray tileMaxTemperature;
  DeviceArray tileMaxFuel;
  DeviceArray faceNeighbours;    // int32 x 6 x capacity (-x, +x, -y, +y, -z, +z; -1 none)
  DeviceArray claimOverflow;     // int32 x 1
  DeviceArray windShiftCell;     // int32 x 1: transport overrun flag
  int32_t windShiftCount = 0;
  DeviceArray cullCount;         // int32 x 1
  int32_t culledTiles = 0;

  // Fault, abort and clip state.
  bool outOfVram = false;
  SimAbortCheck abortCheck = nullptr;
  void* abortContext = nullptr;
  bool aborted = false;
  bool clipAllowed = false;
  int32_t tileCeiling = 0;       // 0 = no clip in force
  uint64_t freeVramAtClip = 0;
  int32_t shortfallTiles = 0;
  int32_t shortfallDivisor = 0;  // 1 after creation
  int32_t cutOffReported = 0;
  DeviceArray massSums;          // 8-byte x 4
  DeviceArray activeBounds;      // int32 x 6
  int32_t lastFrame = 0;         // -1 = none
  float stepRunningMin = 0.0f;   // 1.0 after a reset or a reset request
  float turbulenceClock = 0.0f;
  bool resetPending = false;

  // The running step: the first CUDA error taken during it (an earlier
  // stage's error is never cleared by a later check) and its frame values,
  // which the stages read; null between steps.
  cudaError_t stepError = cudaSuccess;
  const StepFrameValues* stepFrame = nullptr;

  // Curve emitters.
  DeviceArray curveSamples;      // the 8 point lists with their bounding spheres
  DeviceArray curveFlowSet;      // the flow lattice of the active tiles
  DeviceArray curveTiles;        // claimed tile coordinates
  std::shared_ptr<CurveEmitterState> curveState;  // records, sets and tile list of the substep
};

// ---- generation counter -------------------------------------------------------------
// Next value of the process-wide generation counter (the first is 1).
int64_t nextSimGeneration();

// ---- capacity ---------------------------------------------------------------------
// Automatic tile capacity. Page pool on: usable / (units x 93,312), units 11
// (14 with colour) + 1 with a history, clamped to 4,096 .. 50,000. Page pool
// off: from free and total memory after the reserve, capped at usable, units
// 14 (+3 colour, +1 history), clamped to 512 .. 50,000; 512 when nothing is known.
int32_t autoTileCapacity(bool pagePoolOn, uint64_t usableBytes, uint64_t freeBytes,
                         uint64_t totalBytes, bool colour, bool pressureHistory);

// ---- creation and teardown ------------------------------------------------------------
// capacity < 1 is automatic. On success *out holds a reset solver; on failure
// *out is null and nothing is kept.
bool createSimSolver(SimSolver** out, int32_t resolution, int32_t capacity, bool colour,
                     bool pressureHistory);
// Null is ignored.
void destroySimSolver(SimSolver* sim);
// Frees every device array and pool in reverse declaration order.
void freeSimSolverBuffers(SimSolver* sim);

// The solver's tile tables, for the tile grid's shared allocation, reset and release.
TileTableRefs simTileTables(SimSolver* sim);

// ---- reset ------------------------------------------------------------------------
void resetSparseGrid(SimSolver* sim);
void resetSimSolver(SimSolver* sim);
void markSimForReset(SimSolver* sim);

// ---- setters ----------------------------------------------------------------------
void setLowVramCallback(SimLowVramCallback callback);
SimLowVramCallback getLowVramCallback();
void setSimAbortCallback(SimSolver* sim, SimAbortCheck check, void* context);
void setSimClipAllowed(SimSolver* sim, bool allowed);

// ---- accessors (a null solver gives null, 0 or false) ------------------------------------
__half* getSimDensity(SimSolver* sim);
__half* getSimTemperature(SimSolver* sim);
// Fire channels: null while the channel has no memory behind its committed
// slots (a commit that failed left it without pages), so no reader can reach
// unmapped addresses. getSimFlame is also null unless flameLive or fireSeen.
__half* getSimFuel(SimSolver* sim);
__half* getSimFlame(SimSolver* sim);
__half* getSimCrackle(SimSolver* sim);
__half* getSimVelocityX(SimSolver* sim);
__half* getSimVelocityY(SimSolver* sim);
__half* getSimVelocityZ(SimSolver* sim);
__half* getSimColourR(SimSolver* sim);  // null without colour
__half* getSimColourG(SimSolver* sim);
__half* getSimColourB(SimSolver* sim);
uint64_t* getSimHashKeys(SimSolver* sim);
int32_t* getSimHashSlots(SimSolver* sim);
int32_t getSimHashMask(SimSolver* sim);
int32_t* getSimActiveList(SimSolver* sim);
uint64_t* getSimSlotKeys(SimSolver* sim);
int32_t getSimTileCapacity(SimSolver* sim);
CudaStreamHolder* getSimStream(SimSolver* sim);
int32_t getSimSubsteps(SimSolver* sim);
int32_t getSimPointCount(SimSolver* sim);
void getSimDomainOrigin(SimSolver* sim, float out[3]);
// Blocking reads on the solver's stream; a failed read gives 0 / an empty box.
int32_t readSimActiveCount(SimSolver* sim);
int32_t readSimUsedSlots(SimSolver* sim);
bool readSimActiveBounds(SimSolver* sim, int32_t out[6]);
bool hasColourContent(SimSolver* sim);
bool simHasFire(SimSolver* sim);
bool simStepWasAborted(SimSolver* sim);
bool simStepFailedOutOfVram(SimSolver* sim);
int32_t simTileShortfall(SimSolver* sim);
int64_t simVramBytes(SimSolver* sim);
bool fillScratchLoan(SimSolver* sim, ScratchLoan* loan);

// ---- sizing -----------------------------------------------------------------------
// Bytes one more slot costs across the live pools.
int64_t tileBytesFor(bool colour, bool flameLive, bool pressureHistory);
// Bytes a pool holds: committed bytes when page-backed, elements x size otherwise.
int64_t channelPoolBytes(ChannelPool* pool, int32_t elementBytes);
