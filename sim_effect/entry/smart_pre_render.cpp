#include "sim_effect/entry/smart_pre_render.h"

#include <nmb_host/suite_handler.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/gpu_memory.h"
#include "core/sim_solver.h"
#include "sim_effect/capture/colliders.h"
#include "sim_effect/capture/comp_space.h"
#include "sim_effect/capture/emitter_layer.h"
#include "sim_effect/capture/floor.h"
#include "sim_effect/capture/layer_pixels.h"
#include "sim_effect/capture/lights.h"
#include "sim_effect/capture/occluders.h"
#include "sim_effect/capture/stacked_instances.h"
#include "effect_kit/controls/host_handle.h"
#include "sim_effect/simulation/cache_key_hashes.h"
#include "effect_kit/display/colour_settings.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "core/fnv_hash.h"
#include "sim_effect/controls/frame_inputs.h"
#include "sim_effect/record/frame_record.h"
#include "effect_kit/display/gpu_status.h"
#include "effect_kit/state/host_gpu_device.h"
#include "sim_effect/simulation/render_cache_key.h"
#include "sim_effect/simulation/sim_registry.h"

namespace {

constexpr int32_t kVoxelScaleIndex = 11;
constexpr int32_t kOccluderIndices[kOccluderCount] = {507, 508, 509, 510};
// Layers whose change must make the host render the frame again.
constexpr int32_t kDependencyIndices[] = {kLayerPinIndex, kFloorNullIndex, kColliderNullIndices[0],
                                           kColliderNullIndices[1], kColliderNullIndices[2]};

// The record handle from its allocation until it is handed to the host's
// output: disposed of (and the output's pre-render data cleared) when the
// command leaves early or through an exception.
class RecordHandle {
 public:
  RecordHandle(PF_InData* in, PF_PreRenderOutput* out) : in_(in), out_(out) {}
  ~RecordHandle() {
    if (!h_ || kept_) return;
    if (out_ && out_->pre_render_data == h_) out_->pre_render_data = nullptr;
    disposeHostHandle(in_, h_);
  }
  RecordHandle(const RecordHandle&) = delete;
  RecordHandle& operator=(const RecordHandle&) = delete;
  PF_Handle h_ = nullptr;
  bool kept_ = false;

 private:
  PF_InData* in_;
  PF_PreRenderOutput* out_;
};

// The record, locked for the lifetime of the object.
FrameRecord* lockRecord(HostHandleLock& lock) { return lock.as<FrameRecord>(); }

// The host's utility callbacks of the last pre-render that handed a record
// over: the delete callback gets only the handle, and the host keeps one
// callback table for the life of the process.
std::atomic<PF_UtilCallbacks*> g_recordUtils{nullptr};

// The host's delete callback of the pre-render data: called once per record,
// after smart render read it or when the host drops the frame unrendered
// (served from its cache, cancelled).
void deleteFrameRecord(void* data) {
  PF_UtilCallbacks* utils = g_recordUtils.load();
  if (data && utils && utils->host_dispose_handle) utils->host_dispose_handle(static_cast<PF_Handle>(data));
}

PF_Err checkoutInput(PF_InData* in, PF_PreRenderExtra* extra, bool keepColourOfClear, PF_CheckoutResult& result) {
  PF_RenderRequest req = extra->input->output_request;
  if (keepColourOfClear) req.preserve_rgb_of_zero_alpha = true;
  std::memset(&result, 0, sizeof result);
  return extra->cb->checkout_layer(in->effect_ref, 0, 0, &req, in->current_time, in->time_step, in->time_scale,
                                   &result);
}

void mixKey(PF_InData* in, PF_PreRenderExtra* extra, const void* bytes, size_t size) {
  if (extra->cb->GuidMixInPtr) extra->cb->GuidMixInPtr(in->effect_ref, A_u_long(size), bytes);
}

// Announces the layer of a layer control to the host as an input of this
// frame, and the control itself, so that a change of either renders again.
void announceDependency(PF_InData* in, PF_PreRenderExtra* extra, int32_t index) {
  if (!layerOfLayerParam(in, index, in->current_time, nullptr)) return;
  PF_CheckoutResult ignored{};
  extra->cb->checkout_layer(in->effect_ref, index, index, &extra->input->output_request, in->current_time,
                            in->time_step, in->time_scale, &ignored);
  CheckedOutParam control(in, index, in->current_time);
}

// Step 9 under the effect mutex: the simulation, mattes, dependencies and,
// for a frame the solver did not step last, the layer captures.
void bindAndCapture(PF_InData* in, PF_PreRenderExtra* extra, FrameRecord& r) {
  const A_long t = in->current_time;
  const int32_t frame = int32_t(in->current_time / in->time_step);
  SimEntry* entry = getOrCreateSimEntry(in);
  r.simId = entry ? entry->id : 0u;
  if (entry) ensureSolver(*entry, r.voxelScale, r.colourFromLayer != 0, false);

  OccluderGeometry* occluders[kOccluderCount] = {&r.occluder, &r.otherOccluders[0], &r.otherOccluders[1],
                                                 &r.otherOccluders[2]};
  uint32_t* matteHashes[kOccluderCount] = {&r.occluderMatteHash, &r.otherOccluderMatteHashes[0],
                                           &r.otherOccluderMatteHashes[1], &r.otherOccluderMatteHashes[2]};
  for (int k = 0; k < kOccluderCount; ++k) {
    occluders[k]->matte = 0;
    occluders[k]->matteWidth = 0;
    occluders[k]->matteHeight = 0;
    *matteHashes[k] = 0;
  }
  if (entry)
    for (int k = 0; k < kOccluderCount; ++k)
      captureOcclusionMatte(in, extra, r, kOccluderIndices[k], *occluders[k], *matteHashes[k],
                            entry->occlusionMattes.slots[size_t(k)], r.occluderExtrusion[k]);

  for (int32_t index : kDependencyIndices) announceDependency(in, extra, index);

  if (!entry || !entry->solver || frame == entry->solver->lastFrame) return;
  CaptureList& list = entry->captureList;
  resetCaptureList(list);
  list.frame = frame;
  list.frameSeconds = frameDuration(in);
  const bool colour = r.colourFromLayer != 0;
  renderLayerPixels(in, r, list.alpha, list.red, list.green, list.blue, colour, t, nullptr);
  captureEmitterLayer(in, r, t, nullptr);
  captureFloor(in, r, t);
  for (ColliderSdfSlot& slot : entry->colliderSdfs.slots) slot.effectTime = -1;
  captureColliders(in, r, t, &entry->colliderSdfs);
  list.hasPixels = r.imagePlacement.hasImage != 0;
  list.width = r.imagePlacement.imageWidth;
  list.height = r.imagePlacement.imageHeight;
  list.hasColour = colour && r.imagePlacement.hasImage != 0 && !list.red.empty();
}

// Step 10: the key block with the host-side hashes at the current time.
std::array<uint8_t, kKeyBlockBytes> keyBlockOf(PF_InData* in, const FrameRecord& r) {
  const A_long t = in->current_time;
  KeyBlockHostHashes host;
  host.pinLayer = hashCombine(layerTransformHash(in, kLayerPinIndex, t, nullptr), emitterOutlineHash(in, t, nullptr));
  host.floorLayer = layerTransformHash(in, kFloorNullIndex, t, nullptr);
  host.colliderLayers = hashColliderLayers(in, t);
  {
    // The entry the record was made for: looked up, never created, so a
    // record without a simulation (time step 0) binds nothing here.
    std::lock_guard<std::mutex> lock(g_effectMutex);
    if (const SimEntry* entry = findSim(simRegistry(), r.simId))
      host.colliderGrids = colliderSdfKeysHash(entry->colliderSdfs);
  }
  host.stackedInstances = stackedInstancesHash(in, t);
  return buildKeyBlock(r, host);
}

}  // namespace

PF_Err smartPreRender(PF_InData* in, PF_OutData*, PF_PreRenderExtra* extra) {
  if (!in || !extra || !extra->input || !extra->output || !extra->cb || !extra->cb->checkout_layer)
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // Claimed before the host is asked, so a failed query is not repeated.
  if (claimOnce(g_deviceChoiceMade)) {
    const int32_t device = hostCudaDeviceOrdinal(in);
    selectCudaDevice(device);
    GpuContextState state;
    queryGpuContextState(getCudaDevice(), state);
  }
  showGpuProblemDialog();

  PF_PreRenderOutput* out = extra->output;
  PF_CheckoutResult input{};
  if (isPassThroughAt(in, in->current_time)) {
    if (PF_Err err = checkoutInput(in, extra, false, input)) return err;
    out->result_rect = input.result_rect;
    out->max_result_rect = input.max_result_rect;
    out->solid = PF_Boolean(input.solid != 0);
    out->pre_render_data = nullptr;
    const auto key = passThroughKey(hashSimSettings(in, in->current_time));
    mixKey(in, extra, key.data(), key.size());
    return PF_Err_NONE;
  }

  RecordHandle record(in, out);
  record.h_ = newHostHandle(in, sizeof(FrameRecord));
  if (!record.h_) return PF_Err_OUT_OF_MEMORY;
  {
    HostHandleLock lock(in, record.h_, sizeof(FrameRecord));
    FrameRecord* r = lockRecord(lock);
    if (!r) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    std::memset(static_cast<void*>(r), 0, sizeof(FrameRecord));
    r->layerWidth = in->width;
    r->layerHeight = in->height;
    queryColourSettings(in, g_aegpPluginId.load(), r->colourSettings);
    r->voxelScale = readIntParam(in, kVoxelScaleIndex, 0);
    readFrameControls(in, *r);
    captureCompCamera(in, *r, in->current_time);
    captureLights(in, *r);
    captureOccluderLayer(in, *r, kOccluderIndices[0], r->occluderExtrusion[0], r->occluderShape[0], r->occluder, 1);
    for (int k = 1; k < kOccluderCount; ++k)
      captureOccluderLayer(in, *r, kOccluderIndices[k], r->occluderExtrusion[k], r->occluderShape[k],
                           r->otherOccluders[k - 1], k + 1);
  }
  out->pre_render_data = record.h_;

  if (in->time_step < 1) {
    HostHandleLock lock(in, record.h_, sizeof(FrameRecord));
    if (FrameRecord* r = lockRecord(lock)) {
      r->noSimulation = 1;
      r->simId = 0;
    }
  } else {
    std::lock_guard<std::mutex> effectLock(g_effectMutex);
    HostHandleLock lock(in, record.h_, sizeof(FrameRecord));
    if (FrameRecord* r = lockRecord(lock)) {
      bindAndCapture(in, extra, *r);
      r->noSimulation = 0;
    }
  }

  std::array<uint8_t, kKeyBlockBytes> key{};
  {
    FrameRecord copy;
    {
      HostHandleLock lock(in, record.h_, sizeof(FrameRecord));
      if (const FrameRecord* r = lockRecord(lock)) std::memcpy(static_cast<void*>(&copy), r, sizeof copy);
    }
    key = keyBlockOf(in, copy);
  }
  mixKey(in, extra, key.data(), key.size());

  if (PF_Err err = checkoutInput(in, extra, true, input)) return err;  // the record goes with the guard
  out->result_rect = input.result_rect;
  out->max_result_rect = input.max_result_rect;
  out->solid = false;
  g_recordUtils.store(in->utils);
  out->delete_pre_render_data_func = deleteFrameRecord;
  record.kept_ = true;
  return PF_Err_NONE;
}
