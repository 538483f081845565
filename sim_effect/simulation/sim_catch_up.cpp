/*
 * Advances an instance's simulation step by step until it stands at the requested time.
 * catchUpSimulation first decides whether the standing state still matches the comp and restarts
 * it if not. It then loops: nextSimFrame picks a frame, its inputs come from the pre-render's
 * record and capture list or from a fresh capture into a scratch record, and stepSimFrame advances
 * the solver. The loop relies on solver->lastFrame moving with each successful step. When it ends
 * without an error, the hashes of the current inputs are stored in the entry, and the next render
 * of the same frame is compared against them.
 */
#include "sim_effect/simulation/sim_catch_up.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/debug_log.h"
#include "core/host_callbacks.h"
#include "core/sim_solver.h"
#include "sim_effect/simulation/step_sim_frame.h"
#include "sim_effect/capture/colliders.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/emitter_layer.h"
#include "sim_effect/capture/floor.h"
#include "sim_effect/capture/layer_pixels.h"
#include "sim_effect/capture/stacked_instances.h"
#include "sim_effect/simulation/cache_key_hashes.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/controls/frame_inputs.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/simulation/sim_registry.h"

namespace {

// Atomic because setCatchUpStepWatcher takes no lock; the loop loads it into a local, so the null
// test and the call see the same pointer.
std::atomic<CatchUpStepWatcher> g_stepWatcher{nullptr};
constexpr int32_t kPointsOnlyGuide = 3;

// The change hashes a simulation is compared against when the frame it
// stands at is rendered again.
struct ChangeHashes {
  // A current emitter hash of 0 never counts as a change; the other hashes are compared even when
  // they are 0.
  uint32_t emitterLayer = 0;
  uint32_t floorLayer = 0;
  uint32_t colliderLayers = 0;
  uint64_t colliderGrids = 0;
};

// Serves both the comparison and the storing, so the two sides are always built the same way. The
// grid hash reads the entry's cache, so the result depends on which grids it holds at the call.
ChangeHashes changeHashesAt(const PF_InData* in, const SimEntry& entry, A_long t) {
  ChangeHashes h;
  h.emitterLayer = emitterLayerChangeHash(in, t);
  h.floorLayer = layerTransformHash(in, kFloorNullIndex, t, nullptr);
  h.colliderLayers = hashColliderLayers(in, t);
  h.colliderGrids = colliderSdfKeysHash(entry.colliderSdfs);
  return h;
}

// Every grid the cache holds was made for this effect time, so its keys
// describe the frame being compared.
bool colliderGridsComparable(const SimEntry& entry, A_long t) {
  // Slots with no width are empty and do not count, so an empty cache is comparable. With grids
  // made for times 0 and 100, a comparison at 100 is refused because of the first.
  return std::all_of(entry.colliderSdfs.slots.begin(), entry.colliderSdfs.slots.end(),
                     [&](const ColliderSdfSlot& s) { return s.width <= 0 || s.effectTime == t; });
}

// A lastFrame of -1 sends nextSimFrame back to the warm-up or frame 0, and clearing the latch lets
// the loop step again. failedFrame may stay stale, since it is read only while the latch is set.
void restartSimulation(SimEntry& entry) {
  markSimForReset(entry.solver);
  entry.solver->lastFrame = -1;
  entry.faultLatched = false;
}

// The layer planes one step is given.
struct StepPlanes {
  // The pointers are borrowed from the scratch vectors or the entry's capture list and hold only
  // until those are refilled or cleared; null means the step gets no such plane.
  const float* alpha = nullptr;
  const float* red = nullptr;
  const float* green = nullptr;
  const float* blue = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};

// Captures of the frames before the requested one: a scratch record and its
// layer planes, made on first use.
class ScratchCapture {
 public:
  // A catch-up that steps only the requested frame from its capture list never allocates this
  // record.
  FrameRecord& record() {
    if (!record_) {
      record_ = std::make_unique<FrameRecord>();
      resetFrameRecordDefaults(*record_);
    }
    return *record_;
  }
  std::vector<float> alpha, red, green, blue;

 private:
  std::unique_ptr<FrameRecord> record_;
};

// Case g: frame R captured again at its own time (warm-up frames at time 0)
// into the scratch record.
void captureEarlierFrame(PF_InData* in, const FrameRecord& preRender, SimEntry& entry, ScratchCapture& scratch,
                         bool warmUp, A_long t) {
  FrameRecord& s = scratch.record();
  // Fields that no capture below rewrites keep the requested frame's values. This is a raw byte
  // copy, so FrameRecord must not gain members that own memory.
  std::memcpy(static_cast<void*>(&s), &preRender, sizeof s);
  captureCompCamera(in, s, t);
  readSimInputs(in, s, t);
  renderLayerPixels(in, s, scratch.alpha, scratch.red, scratch.green, scratch.blue, preRender.colourFromLayer != 0, t,
                    nullptr);
  captureEmitterLayer(in, s, t, nullptr);
  captureFloor(in, s, t);
  captureColliders(in, s, t, &entry.colliderSdfs);
  readStackedInstanceEmitters(in, s, entry, t);
  if (warmUp) {
    // Warm-up steps share one capture at time 0: no motion samples.
    s.emitterLayer.sampleCount = 0;
    // The stacked emitters live in the entry, not in the scratch record, so their paths are
    // cleared there. The clamp keeps the index inside the array.
    const int32_t n = std::clamp<int32_t>(entry.stackedCount, 0, kMaxStackedEmitters);
    for (int32_t k = 0; k < n; ++k) entry.stackedEmitters[size_t(k)].pathCount = 0;
  }
}

StepPlanes scratchPlanes(const FrameRecord& s, ScratchCapture& scratch, bool colour) {
  StepPlanes p;
  const bool image = s.imagePlacement.hasImage != 0;
  if (image && !scratch.alpha.empty()) p.alpha = scratch.alpha.data();
  // A filled red plane is taken to mean that green and blue are filled too.
  if (colour && image && !scratch.red.empty()) {
    p.red = scratch.red.data();
    p.green = scratch.green.data();
    p.blue = scratch.blue.data();
  }
  p.width = s.imagePlacement.imageWidth;
  p.height = s.imagePlacement.imageHeight;
  return p;
}

StepPlanes captureListPlanes(const CaptureList& list, int32_t frame) {
  StepPlanes p;
  // Planes captured for another frame are not handed out; their pointers stay null.
  if (list.frame == frame && list.hasPixels && !list.alpha.empty()) p.alpha = list.alpha.data();
  if (list.frame == frame && list.hasColour) {
    p.red = list.red.data();
    p.green = list.green.data();
    p.blue = list.blue.data();
  }
  p.width = list.width;
  p.height = list.height;
  return p;
}

}  // namespace

void setCatchUpStepWatcher(CatchUpStepWatcher watcher) { g_stepWatcher.store(watcher); }

// With a Pre-Roll of 3 the order from an empty simulation is -4, -3, -2, 0, 1. Frame -1 is skipped
// because that value means nothing has been simulated.
int32_t nextSimFrame(int32_t last, int32_t preRoll) {
  if (last == -1) return preRoll > 0 ? -(preRoll + 1) : 0;
  if (last == -2) return 0;
  return last + 1;
}

int32_t plannedSimSteps(int32_t last, int32_t target, int32_t preRoll) {
  int32_t steps = 0;
  // Walks the real numbering, so the jump over -1 is not counted: from -1 to target 2 with a
  // Pre-Roll of 3 the steps are -4, -3, -2, 0, 1, 2, which makes 6.
  for (int32_t f = last; f < target; f = nextSimFrame(f, preRoll)) ++steps;
  return steps;
}

PF_Err catchUpSimulation(PF_InData* in, FrameRecord* record) {
  if (!in || !record || in->time_step <= 0 || record->noSimulation != 0) return PF_Err_NONE;
  const A_long now = in->current_time;
  // The check above keeps the divisor positive. A time between two frames belongs to the earlier
  // one: 250 with a step of 100 gives frame 2.
  const int32_t target = int32_t(now / in->time_step);
  const float frameSeconds = frameDuration(in);
  const int32_t preRoll = record->preRoll;

  // Held until the return, because the entry is used through a raw pointer after findSim has
  // released the registry's lock; sequenceSetdown takes the same mutex before it removes an entry.
  std::lock_guard<std::mutex> effectLock(g_effectMutex);
  SimEntry* entry = findSim(simRegistry(), record->simId);
  if (!entry || !entry->solver || target < 0) return PF_Err_NONE;
  SimSolver* solver = entry->solver;
  bool resetHappened = false;

  // The frame the simulation stands at is rendered again: restart when what
  // it was simulated with has changed since.
  if (target == solver->lastFrame && target >= 0) {
    const ChangeHashes current = changeHashesAt(in, *entry, now);
    const bool gridsComparable = colliderGridsComparable(*entry, now);
    // The stacked emitters are read again before they are hashed, so that the hash describes the
    // comp as it is now.
    readStackedInstanceEmitters(in, *record, *entry, now);
    const uint32_t stacked = hashSimSubRecords(entry);
    if ((current.emitterLayer != 0 && current.emitterLayer != entry->emitterLayerHash) ||
        current.floorLayer != entry->floorNullHash || current.colliderLayers != entry->colliderLayersHash ||
        (gridsComparable && current.colliderGrids != entry->colliderSdfKeysHash) || stacked != entry->stackedHash) {
      restartSimulation(*entry);
      // Makes the loop capture the target frame afresh too, instead of using the pre-render's
      // capture. The rewind to an earlier frame further down leaves the flag alone.
      resetHappened = true;
    }
  }
  // The points-only guide simulates differently: a switch into or out of it
  // restarts.
  const int32_t pointsOnly = record->guideDisplay == kPointsOnlyGuide ? 1 : 0;
  if (solver->lastFrame >= 0 && pointsOnly != entry->pointsOnlyGuide) {
    restartSimulation(*entry);
    resetHappened = true;
  }
  entry->pointsOnlyGuide = pointsOnly;
  if (target < solver->lastFrame) restartSimulation(*entry);

  // Counted after the restarts, so the progress total includes the warm-up steps.
  const int32_t planned = plannedSimSteps(solver->lastFrame, target, preRoll);
  const int64_t t0 = steadyClockMs();
  entry->lastShownMs = t0;
  setSimAbortCallback(solver, abortCallback, in);

  PF_Err result = PF_Err_NONE;
  int32_t done = 0;
  ScratchCapture scratch;
  bool warmUpCaptured = false;
  bool progressOn = false;
  // If frame 40 failed and the simulation stands at 39, a request for 45 steps nothing and returns
  // no error. A request for 30 has already restarted above, which cleared the latch.
  if (!(entry->faultLatched && target >= entry->failedFrame)) {
    while (solver->lastFrame < target) {
      if (!progressOn && steadyClockMs() - t0 >= kCatchUpProgressAfterMs) progressOn = true;
      if (in->inter.abort) {
        if (PF_Err err = in->inter.abort(in->effect_ref)) {
          result = err;
          break;
        }
      }
      // Returning releases g_effectMutex for the waiting export. Nothing is reset, so a later call
      // can go on from lastFrame.
      if (g_preemptCount.load() > 0) {
        result = PF_Interrupt_CANCEL;
        break;
      }
      if (progressOn && in->inter.progress) {
        if (PF_Err err = in->inter.progress(in->effect_ref, done, planned)) {
          result = err;
          break;
        }
      }
      const int32_t frame = nextSimFrame(solver->lastFrame, preRoll);
      const FrameRecord* stepRecord = record;
      StepPlanes planes;
      if (frame == target && !resetHappened) {
        // The requested frame: the pre-render's record and capture list;
        // only colliders and stacked instances are read again.
        const A_long t = A_long(frame) * in->time_step;
        captureColliders(in, *record, t, &entry->colliderSdfs);
        readStackedInstanceEmitters(in, *record, *entry, t);
        planes = captureListPlanes(entry->captureList, frame);
      } else {
        const bool warmUp = frame < 0;
        // With a Pre-Roll of 3, frame -4 is captured and -3 and -2 reuse it; frame 0 is captured
        // at its own time.
        if (!(warmUp && warmUpCaptured))
          captureEarlierFrame(in, *record, *entry, scratch, warmUp, warmUp ? 0 : A_long(frame) * in->time_step);
        warmUpCaptured = warmUp;
        stepRecord = &scratch.record();
        planes = scratchPlanes(*stepRecord, scratch, record->colourFromLayer != 0);
      }
      if (CatchUpStepWatcher watch = g_stepWatcher.load()) watch(frame);
      if (stepSimFrame(*entry, *stepRecord, frame, frameSeconds, planes.alpha, planes.width, planes.height,
                       planes.red, planes.green, planes.blue)) {
        entry->faultLatched = false;
        ++done;
        continue;
      }
      // Tested before the fault is latched, since a latched abort would keep later renders from
      // stepping.
      if (simStepWasAborted(solver)) {
        // The partly stepped frame is not kept: the next render restarts.
        markSimForReset(solver);
        result = PF_Interrupt_CANCEL;
        break;
      }
      entry->faultLatched = true;
      entry->failedFrame = frame;
      // A developer's line: the user reads the notice the frame is drawn with.
      logDetail("catch-up: step failed at frame %d (last good=%d, kind=%d, last edit='%s') \xE2\x80\x94 latching fault, "
                "will render passthrough + the on-frame notice",
                frame, solver->lastFrame, entry->faultKind, entry->lastEditName.c_str());
      break;
    }
  }

  // Every way out of the loop passes here, so the solver does not keep a pointer to this call's
  // `in`.
  setSimAbortCallback(solver, nullptr, nullptr);
  const int64_t end = steadyClockMs();
  entry->lastShownMs = end;
  // The mean includes capture time; without a finished step the earlier value stays.
  if (done > 0) entry->meanStepMs = (end - t0) / done;
  if (result == PF_Err_NONE) {
    resetCaptureList(entry->captureList);
    // Hashed after the loop, when the collider cache has been through the last capture. A
    // cancelled catch-up leaves the old hashes in place.
    const ChangeHashes stored = changeHashesAt(in, *entry, now);
    entry->emitterLayerHash = stored.emitterLayer;
    entry->floorNullHash = stored.floorLayer;
    entry->colliderLayersHash = stored.colliderLayers;
    entry->colliderSdfKeysHash = stored.colliderGrids;
    entry->stackedHash = hashSimSubRecords(entry);
  }
  return result;
}
