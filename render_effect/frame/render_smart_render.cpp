/*
 * Draws one frame of the render effect: it takes the request found in pre_render_data, loads the
 * volume files named there, merges them if needed, fills the renderer's input and writes the
 * picture into the host's output world. renderEffectSmartRender settles the cases that need no
 * render, then takes g_renderEffectMutex and hands over to renderLocked. The order there matters:
 * loading comes before placement, which needs the resolutions as drawn, and framing comes before
 * the camera and the cutters. The renderer and the per-layer states live on between frames, so
 * renderLocked works on them under that lock; the layer source records have a mutex of their own.
 */
#include "render_effect/frame/render_smart_render.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/debug_log.h"
#include "core/gpu_memory.h"
#include "core/host_callbacks.h"
#include "render_effect/frame/composite_float.h"
#include "render_effect/frame/frame_placement.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/load_failure_text.h"
#include "render_effect/frame/look_input.h"
#include "render_effect/frame/meta_resolution_cache.h"
#include "render_effect/frame/render_effect_state.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_framing.h"
#include "render_effect/frame/render_request.h"
#include "render_effect/frame/request_handle.h"
#include "render_effect/loading/load_frame.h"
#include "render_effect/loading/nvdb_merge.h"
#include "volume_io/sequence_paths.h"
#include "volume_io/vdb_adapter.h"
#include "renderer/gpu_probe.h"
#include "renderer/look_records.h"
#include "renderer/render_frame.h"
#include "renderer/renderer_context.h"
#include "effect_kit/display/colour_blits.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/display/frame_timer.h"
#include "effect_kit/display/gpu_status.h"
#include "sim_effect/entry/render_input_fill.h"

namespace {

// Says once per chosen file or sequence when the camera shows less than
// half of the volume's box, or shows less than half of it because the box
// overflows the frame on every side (the picture is all volume, without an
// edge).
void warnWhenOffFrame(const RenderRequest& q, const CapturedCamera& camera, const NvdbState& volume) {
  const BoxInFrame seen = boxInFrame(camera, volume.boundsMin, volume.boundsMax);
  // A box seen to 0.3 that covers 0.7 of the frame is neither off nor overflowing and stays
  // silent. Seen to 0.3 and covering the whole frame, it is overflowing; seen to 0.3 and covering
  // 0.1, it is off.
  const bool off = std::max(seen.ofBox, seen.ofFrame) < 0.5f;
  const bool overflowing = seen.ofFrame >= 0.999f && seen.ofBox < 0.5f;
  if (!off && !overflowing) return;
  static std::mutex mutex;
  static std::set<std::string> said;
  // strnlen bounds the read, so a path that fills its whole array needs no terminator.
  const std::string path(q.path, strnlen(q.path, sizeof q.path));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports false for a path already in the set, which lasts as long as the process. The
    // lock covers the set alone; building and logging the text happen after it is released.
    if (!said.insert(path).second) return;
  }
  const float share = std::max(seen.ofBox, seen.ofFrame);
  const std::string shown = printableName(path);
  logWarning("NimbraRender: %s", (off ? offFrameWarning(shown.c_str(), share)
                                      : overflowWarning(shown.c_str(), seen.ofBox, q)).c_str());
}

constexpr const char* kTimerName = "VortanRender";
constexpr int32_t kMessageBytes = 1024;
constexpr int32_t kHistoryMessageBytes = 256;
// Entry k goes with occluder, matte hash, card and rebuilt buffer k in resolveCards, so the order
// here cannot change on its own.
constexpr int32_t kOccluderControls[4] = {182, 183, 184, 185};

// Read and set under g_renderEffectMutex. It is set before the renderer is created, so a creation
// that fails and is tried again on the next frame does not repeat the banner.
bool g_bannerLogged = false;
// The path of the last primary load that failed and was logged; guarded by
// g_sourceInfoMutex.
char g_lastLoadFailurePath[1024] = {};

// A device buffer of this frame, freed when the frame's command ends.
class FrameDeviceBuffer {
 public:
  FrameDeviceBuffer() = default;
  ~FrameDeviceBuffer() {
    if (ptr_) trackedFree(ptr_);
  }
  // A copy would free the same device block a second time in its destructor.
  FrameDeviceBuffer(const FrameDeviceBuffer&) = delete;
  FrameDeviceBuffer& operator=(const FrameDeviceBuffer&) = delete;
  // A second call gives the first block back before asking for the new one, so the earlier
  // contents are gone whatever comes back. Callers test the returned pointer for null.
  void* allocate(uint64_t bytes) {
    if (ptr_) trackedFree(ptr_);
    ptr_ = trackedMalloc(bytes);
    return ptr_;
  }
  void* get() const { return ptr_; }

 private:
  void* ptr_ = nullptr;
};

// Four channels of 4, 2 or 1 bytes. A depth other than 32 or 16 counts as 8-bit.
int32_t worldBytesPerPixel(int32_t bitDepth) { return bitDepth == 32 ? 16 : bitDepth == 16 ? 8 : 4; }

// The input into the output with the host's high-quality copy; a cleared
// output when there is no input.
PF_Err copyInputOrClear(PF_InData* in, PF_EffectWorld* input, PF_EffectWorld* output, int32_t bitDepth) {
  if (!input || !input->data) {
    clearOutputWorld(output, bitDepth);
    return PF_Err_NONE;
  }
  SuiteScope<PF_WorldTransformSuite1> transform(in->pica_basicP, kPFWorldTransformSuite,
                                                kPFWorldTransformSuiteVersion1);
  return transform->copy_hq(in->effect_ref, input, output, nullptr, nullptr);
}

// The output is checked out even when the input checkout failed, and the input is checked in on
// every path. The first error in call order is the one returned: a failed input checkout hides a
// failed copy, and the check-in's error shows only when all before it went well.
PF_Err passThrough(PF_InData* in, PF_SmartRenderExtra* extra) {
  PF_EffectWorld* input = nullptr;
  PF_EffectWorld* output = nullptr;
  PF_Err err = extra->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
  const PF_Err outErr = extra->cb->checkout_output(in->effect_ref, &output);
  if (!err) err = outErr;
  if (input && output) {
    SuiteScope<PF_WorldTransformSuite1> transform(in->pica_basicP, kPFWorldTransformSuite,
                                                  kPFWorldTransformSuiteVersion1);
    const PF_Err copyErr = transform->copy(in->effect_ref, input, output, nullptr, nullptr);
    if (!err) err = copyErr;
  }
  const PF_Err checkinErr = extra->cb->checkin_layer_pixels(in->effect_ref, 0);
  return err ? err : checkinErr;
}

// Runs before loadNvdbFrame, which finds its settings in the state. A preview factor of 0 with
// Up-Res 2 asks for reduction 1 and Up-Res 2; a preview factor of 4 with Up-Res 2 asks for
// reduction 4 and Up-Res 1, so a volume is not reduced and refined at once.
void applyLoadSettings(NvdbState* state, const RenderRequest& q) {
  state->wantVelocity = q.useVelocity != 0;
  state->reductionRequested = std::max(q.previewFactor, 1);
  state->upresRequested = q.previewFactor < 2 ? std::max(q.upresFactor, 1) : 1;
}

// Gives null when the state cannot be created. listEntry passes the null on, and the merge step in
// renderLocked then counts as failed.
NvdbState* newResetState() {
  NvdbState* state = createNvdbState();
  if (state) resetNvdbState(state);
  return state;
}

// Entry `index` of a per-layer list of states, growing the list with new
// reset states until it has it.
NvdbState* listEntry(std::vector<OwnedNvdbState>& list, size_t index, bool wantVelocity) {
  // Asking an empty list for index 3 creates entries 0 to 3, so an index stays tied to one source
  // or ring slot. The list holds owners rather than the states themselves, so pointers handed out
  // earlier, such as those in renderLocked's loaded list, stay good while it grows. wantVelocity
  // reaches new entries only.
  while (list.size() <= index) {
    NvdbState* state = newResetState();
    if (!state) return nullptr;
    state->wantVelocity = wantVelocity;
    list.emplace_back(state);
  }
  return list[index].get();
}

// The entry holds device addresses and no voxels, so the state must stay loaded until renderFrame
// has returned. A null state or one without velocity adds nothing.
void pushVelocityHistoryEntry(std::vector<NMB_VelFrameGpu>& list, const NvdbState* state) {
  if (!state || !state->hasVelocity) return;
  NMB_VelFrameGpu e{};
  e.velocityX = state->velocityX.data;
  e.velocityY = state->velocityY.data;
  e.velocityZ = state->velocityZ.data;
  e.hashKeys = state->hashKeys.as<const uint64_t>();
  e.hashSlots = state->hashSlots.as<const int32_t>();
  e.hashMask = state->hashMask;
  list.push_back(e);
}

// Turns a captured occluder into the renderer's card with its matte.
NMB_CardGpu cardOf(const RenderOccluder& o, const void* matte) {
  NMB_CardGpu c{};
  c.on = o.valid;
  c.occluderOpacity = o.occlusionOpacity;
  c.shadowOpacity = o.shadowOpacity;
  c.shadowSoftness = o.shadowSoftness;
  for (int i = 0; i < 3; ++i) {
    c.centre[i] = o.centre[i];
    c.halfU[i] = o.axisX[i];
    c.halfV[i] = o.axisY[i];
    c.normal[i] = o.normal[i];
  }
  c.matte = reinterpret_cast<uint64_t>(matte);
  // Without a matte the size is 0 by 0, so a null address is not paired with the occluder's
  // recorded size.
  c.matteWidth = matte ? o.matteWidth : 0;
  c.matteHeight = matte ? o.matteHeight : 0;
  return c;
}

// Coverage (alpha, 0..1) of a checked-out layer world as floats, rows top
// down; empty when the world is missing or not of the expected size.
std::vector<float> coverageOfWorld(const PF_EffectWorld* world, int32_t bitDepth, int32_t width, int32_t height) {
  std::vector<float> matte;
  if (!world || !world->data || world->width != width || world->height != height || width < 1 || height < 1)
    return matte;
  matte.resize(size_t(width) * size_t(height));
  for (int32_t y = 0; y < height; ++y) {
    // Rows lie rowbytes apart, which can be more than the width's pixels, so each row start is
    // worked out from rowbytes.
    const char* row = static_cast<const char*>(world->data) + size_t(y) * size_t(world->rowbytes);
    for (int32_t x = 0; x < width; ++x) {
      float a;
      if (bitDepth == 32) {
        a = reinterpret_cast<const float*>(row)[4 * size_t(x)];
      } else if (bitDepth == 16) {
        // Full coverage in the host's 16-bit worlds is 32768, not 65535: a value of 16384 gives
        // 0.5. Alpha is the first of the four channels, hence the index 4 * x with nothing added.
        a = float(reinterpret_cast<const uint16_t*>(row)[4 * size_t(x)]) / 32768.0f;
      } else {
        a = float(reinterpret_cast<const uint8_t*>(row)[4 * size_t(x)]) / 255.0f;
      }
      // Float worlds can carry alpha outside 0..1, so the clamp is needed there above all.
      matte[size_t(y) * size_t(width) + size_t(x)] = std::clamp(a, 0.0f, 1.0f);
    }
  }
  return matte;
}

// The four cards of the frame. A matte still held by the layer state is
// used in place; one the state no longer holds as recorded is rebuilt from
// the occluder layer's pixels pre-render checked out (checkout id = its
// control index) into a buffer of this frame, and a card whose matte cannot
// be had is left out rather than drawn unmasked.
void resolveCards(PF_InData* in, PF_SmartRenderExtra* extra, const RenderRequest& q, const NvdbState* state,
                  RenderFrameInput& input, FrameDeviceBuffer rebuilt[4]) {
  // The first card's occluder, hash and input field are stored apart from the other three. These
  // arrays put all four in one order, so k means the same card throughout the loop.
  const RenderOccluder* occluders[4] = {&q.occluder0, &q.occluders[0], &q.occluders[1], &q.occluders[2]};
  const uint32_t hashes[4] = {q.matteHash0, q.matteHashes[0], q.matteHashes[1], q.matteHashes[2]};
  NMB_CardGpu* cards[4] = {&input.firstCard, &input.otherCards[0], &input.otherCards[1], &input.otherCards[2]};
  for (int k = 0; k < 4; ++k) {
    const RenderOccluder& o = *occluders[k];
    const void* matte = occluderMatteOf(state, o, hashes[k]);
    bool usable = true;
    // An occluder with matte slot 0 has no matte to miss and keeps its card as it is. Only a valid
    // one that names a slot and finds nothing there goes through the rebuild.
    if (!matte && o.valid && o.matteSlot != 0) {
      usable = false;
      PF_EffectWorld* pixels = nullptr;
      if (extra->cb->checkout_layer_pixels(in->effect_ref, kOccluderControls[k], &pixels) == PF_Err_NONE) {
        const std::vector<float> coverage =
            coverageOfWorld(pixels, extra->input->bitdepth, o.matteWidth, o.matteHeight);
        // The coverage already sits in host memory, so the pixels can go back before the upload. A
        // failed checkout skips this call as well.
        extra->cb->checkin_layer_pixels(in->effect_ref, kOccluderControls[k]);
        // A world that is missing or of another size gave an empty list; the 0 bytes then stop the
        // upload and the card is turned off.
        const uint64_t bytes = coverage.size() * sizeof(float);
        if (bytes && rebuilt[k].allocate(bytes) &&
            cudaMemcpy(rebuilt[k].get(), coverage.data(), bytes, cudaMemcpyHostToDevice) == cudaSuccess) {
          // The buffer belongs to the array in renderLocked, so the address put into the card
          // stays valid until the frame has been drawn.
          matte = rebuilt[k].get();
          usable = true;
        }
      }
      if (!usable) logPrintLevel(2, "NimbraRender: occluder %d matte no longer held and not rebuilt", k + 1);
    }
    *cards[k] = cardOf(o, matte);
    if (!usable) cards[k]->on = 0;
  }
  for (int c = 0; c < kRenderCards && c < 4; ++c) {
    for (int i = 0; i < 3; ++i) input.cardBoxDepth[c][i] = q.extrusion[c][i];
    for (int i = 0; i < 2; ++i) input.cardMeshShape[c][i] = q.shape[c][i];
  }
}

// The request's values that pass to the renderer unchanged, and the words
// that are the same on every frame.
void copyRequestSettings(const RenderRequest& q, float step, RenderFrameInput& in) {
  // Runs after fillRenderFrameInput, so where both set a field the value given here stands.
  in.quality = q.renderQuality;
  in.outputPass = q.outputPass;
  in.depthNear = q.depthNear;
  in.depthFar = q.depthFar;
  in.aoIntensity = q.aoIntensity;
  // Not passed on as it is: the radius follows the march step, the same one shadowSampleCount gets
  // below.
  in.aoRadius = q.aoRadius * step;
  in.aoSamples = q.aoRays;
  in.scatterAnisotropy = q.scatterLook[0];
  in.backScatter = q.scatterLook[1];
  in.scatterFill = q.scatterLook[2];
  in.scatterSpread = q.scatterLook[3];
  in.lightPenetration = q.scatterLook[4];
  in.internalGlow = q.scatterLook[5];
  in.scatterSamples = q.scatterSamples;
  in.renderSharpness = q.renderSharpness;
  // The word after Render Sharpness: the shadow step scale, 1.5 unless set.
  in.shadowStepScale = q.fixed2436 > 0 ? float(q.fixed2436) : 1.5f;
  for (int i = 0; i < 3; ++i) {
    in.lightDir[i] = q.lightDirection[i];
    in.lightColour[i] = q.lightColour[i];
    in.ambientColour[i] = q.ambientColour[i];
  }
  in.fireDensityScale = q.densityReference;
  in.scatterRadius = q.scatterRadius;
  // Adding 0.5 before the cut rounds a positive value to the nearest step: 2.6 becomes 3.1 and
  // then 3.
  in.scatterBlurSteps = int32_t(q.blurSteps + 0.5f);
  in.scatterFalloff = q.stepFalloff;
  // The words every request carries with the same value.
  in.densityGamma = q.fixed1124;
  in.fireDensityCoupling = float(q.fixed1176);
  in.smokeReserved = q.fixed1184;
  in.fuelGateAmount = float(q.fixed1656);
  in.fuelGateCentre = float(q.fixed1664[0]);
  in.fireSkipGate = float(q.fixed1664[1]);
  in.fireExposure = q.fixed1680[0];
  in.fireOpacity = q.fixed1680[1];
  in.flatLighting = q.fixed1696;
  in.pathTrace = q.fixed2356;
  in.shadowsOn = q.fixed2424[0];
  in.detailEverywhere = q.fixed2424[1];
  in.skipEmptyLightTiles = 1;
  in.shadowSkipEmptyTiles = 1;
  in.cubicFilter = 1;
  in.fireToneMapOff = 1;
  in.fireHue[0] = 3.45f;
  in.fireHue[1] = -1.0f;
  in.fireHue[2] = 6.0f;
  // Up-Res (Velocity).
  in.useVelocity = q.useVelocity;
  in.fireDetail = q.velocityUpresA[0];
  in.smokeDetail = q.velocityUpresA[1];
  in.advectionTempMask = q.velocityUpresA[2];
  in.velDetailScale = q.velocityUpresScale;
  in.velDetailOctaves = q.velocityUpresDetail;
  in.advectionDepth = q.velocityAdvectionDepth;
  in.advectionStep = q.velocityUpresMask;
  in.lights = q.lights;
  in.shadowSteps = shadowSampleCount(step);
  // Both shadow words need the two switches together. The softness goes by its square: 1 gives
  // 0.25 and 0.5 gives 0.0625.
  const bool cardShadow = q.occludeFromLayer && q.shadowTheSmoke;
  in.cardShadowSmoke = cardShadow ? 1.0f : 0.0f;
  in.cardShadowSoftness = cardShadow ? q.shadowSoftness * q.shadowSoftness * 0.25f : 0.0f;
}

// Hands the renderer the state's own device arrays without copying them, so the state must not be
// loaded anew or freed before the render has ended. The caller clears the input first; fields
// skipped here, such as the colour pointers of a volume without colour, rely on that.
void setVolume(const NvdbState& s, const RenderRequest& q, RenderFrameInput& in) {
  in.density = s.density.data;
  in.temperature = s.hasTemperature ? s.temperature.data : nullptr;
  const bool flame = s.hasFlame && s.flame.data;
  // The flame grid is the fire channel only when the fire source is 0. auxFireChannel below gets
  // the grid whatever the source is, as long as the volume has one.
  in.flame = q.fireSource == 0 && flame ? s.flame.data : nullptr;
  in.hasFlame = in.flame ? 1 : 0;
  in.auxFireChannel = flame ? s.flame.data : nullptr;
  if (s.hasColour) {
    in.colourR = s.colourX.data;
    in.colourG = s.colourY.data;
    in.colourB = s.colourZ.data;
  }
  in.hasColour = s.hasColour ? 1 : 0;
  in.sourceId = s.hasSourceId ? s.sourceId.as<const uint8_t>() : nullptr;
  in.hashKeys = s.hashKeys.as<const uint64_t>();
  in.hashSlots = s.hashSlots.as<const int32_t>();
  in.hashMask = s.hashMask;
  in.tileSize = kNvdbTileSize;
  in.tileStride = kNvdbTileDim;
  in.voxelsPerTile = kNvdbTileValues;
  in.activeList = s.activeList.as<const int32_t>();
  in.slotKeys = s.slotToKey.as<const uint64_t>();
  in.activeCount = s.tileCount;
  in.tileCapacity = s.tileCapacity;
}

// The per-source looks of a merged volume (entry 0 stays empty: the
// renderer packs the layer's own look there).
void fillSourceLooks(const RenderRequest& q, const RenderFrameInput& base, const NvdbState& rendered,
                     const std::vector<const NvdbState*>& slotStates, std::vector<LookRecord>& looks,
                     std::vector<LookRampSet>& ramps, float step) {
  // Source i fills entry i + 1, which is one below the source id i + 2 it has in the merge. The
  // layer's own id 1 goes with entry 0 in the same way.
  const int32_t count = std::min(q.sourceCount, kMaxRequestSources);
  looks.resize(kLookSlots);
  ramps.resize(kLookSlots);
  std::memset(static_cast<void*>(looks.data()), 0, sizeof(LookRecord) * looks.size());
  std::memset(static_cast<void*>(ramps.data()), 0, sizeof(LookRampSet) * ramps.size());
  LookRecord spareLook;
  LookRampSet spareRamps;
  // The layer's own look, packed once, serves each source that brings no look of its own.
  packLookRecords(base, &spareLook, &spareRamps);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t k = i + 1;
    if (q.sourceLookPresent[k]) {
      const SourceLook& look = q.sourceLooks[k];
      const NvdbState* loaded = size_t(i) < slotStates.size() ? slotStates[size_t(i)] : nullptr;
      // The temperature range comes from the source's own file when that file was loaded and its
      // maximum is above 0.0001. Otherwise the rendered volume's maximum takes its place;
      // slotStates is null for a slot with no file, a failed load or an empty volume.
      const float tMax = loaded && loaded->refTemperatureMax > 1e-4f ? loaded->refTemperatureMax
                                                                      : rendered.refTemperatureMax;
      float references[6];
      // Reads the first 24 bytes of the look as six floats, so the reference values must stay at
      // the start of SourceLook and in the order lookFieldRanges expects.
      std::memcpy(references, &look, sizeof references);
      // Each source starts from a new copy of the base, so one source's look does not leak into
      // the next.
      RenderFrameInput copy = base;
      fillSourceFrameInput(look, lookFieldRanges(references, tMax), step, &rendered, copy);
      // The rule renderLocked applies to the layer's own look: fire source 0 without a flame grid
      // turns fire and scatter off.
      if (look.fireSource == 0 && !copy.flame) copy.renderFire = copy.scatterOn = 0;
      packLookRecords(copy, &looks[size_t(k)], &ramps[size_t(k)]);
    } else {
      looks[size_t(k)] = spareLook;
      ramps[size_t(k)] = spareRamps;
    }
    for (int c = 0; c < 3; ++c) {
      // Set last, since the branches above write the record and would overwrite the tints. The
      // request counts tints by source i, the looks count by k.
      looks[size_t(k)].sourceTintA[c] = q.sourceTints[i][c];
      looks[size_t(k)].sourceTintB[c] = q.sourceFireTints[i][c];
    }
  }
}

// A layer with no volume file chosen renders none: said once a layer.
void sayNoFileOnce(uint32_t layerId) {
  static std::mutex mutex;
  static std::set<uint32_t> said;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(layerId).second) return;
  }
  logWarning("NimbraRender: no volume file chosen: the File button picks a .vdb or .nvdb file or sequence");
}

// Writes the render into the output world at its depth.
void writeOutput(const float* image, const RenderFrameInput& input, const RendererContext& renderer,
                 const RenderRequest& q, PF_EffectWorld* inWorld, PF_EffectWorld* outWorld, int32_t depth) {
  // A geometry pass is given neither colour settings nor tables, so its numbers do not go through
  // the colour conversion.
  const bool raw = isGeometryPass(q.outputPass);
  const ColourSettings* colour = raw ? nullptr : &q.converter.settings;
  const int32_t w = input.width, h = input.height;
  if (depth == 32) {
    // A flagged row is composited and an unflagged one is copied as it stands. The flags count
    // only when they are valid and there is one for each row of the picture; otherwise the whole
    // frame is composited.
    if (renderer.rowFlagsValid && renderer.rowFlags.size() >= size_t(h)) {
      const int32_t rows = std::min<int32_t>(h, outWorld->height);
      // Four floats a pixel over the narrower of the two widths, so a row copy stays inside both:
      // a picture 1,920 wide into a world 960 wide copies 15,360 bytes a row.
      const size_t bytes = size_t(std::min<int32_t>(w, outWorld->width)) * 16;
      for (int32_t y = 0; y < rows; ++y) {
        if (renderer.rowFlags[size_t(y)])
          compositeRenderFloat(image, w, h, inWorld, outWorld, true, colour, y, y + 1);
        else
          std::memcpy(static_cast<char*>(outWorld->data) + size_t(y) * outWorld->rowbytes,
                      image + size_t(y) * size_t(w) * 4, bytes);
      }
    } else {
      compositeRenderFloat(image, w, h, inWorld, outWorld, true, colour, 0, outWorld->height);
    }
  } else if (depth == 16) {
    // The local keeps the tables alive until the blit returns. The full value 32768 goes to both
    // the tables and the blit, and the two must agree; the 8-bit branch does the same with 255.
    auto tables = raw ? nullptr : getIntTables(q.converter.settings, 32768);
    blitRender16(image, w, h, inWorld, outWorld, 32768.0f, true, colour, tables.get());
  } else {
    auto tables = raw ? nullptr : getIntTables(q.converter.settings, 255);
    blitRender8(image, w, h, inWorld, outWorld, 255.0f, true, colour, tables.get());
  }
}

// A size of 1,920 at a scale of 1/2 gives 960. A zero denominator leaves the size as it is instead
// of dividing by it.
float scaledSize(A_long size, const PF_RationalScale& s) {
  return s.den ? float(size) * float(s.num) / float(s.den) : float(size);
}

// The comp frame rendered and the comp's last (in the layer's time, as the
// file frame is counted) when each plays its own file: not under Time
// Override, which plays one file for them all.
bool compFrameSpanOf(const PF_InData* in, CompFrameSpan* span) {
  // Returning false leaves the span unset, so the caller must not read it. The check on time_step
  // also keeps the divisions below from dividing by zero.
  if (!in || in->time_step <= 0 || readCheckboxParamAt(in, rc::kTimeOverride, in->current_time, 0)) return false;
  span->frame = int32_t(in->current_time / in->time_step);
  // The end time is exclusive: a total of 100 at a step of 10 gives (100 - 1) / 10 = 9, the tenth
  // frame, where 100 / 10 would name one past the end. Without a total the current frame counts as
  // the last.
  span->last = in->total_time > 0 ? int32_t((in->total_time - 1) / in->time_step) : span->frame;
  return true;
}

// A file exported again at another resolution since pre-render looked at
// it (each file lands by a rename while a session plays the sequence): the
// frame is placed again by the files as it draws them, never drawn from one
// file on the grid another's resolution gave. ownResolution and
// sourceResolutions hold each file's resolution as loaded, or for a file
// that did not load as the file says now (as a pre-render of the files as
// they are places it); -1 for a source slot without a file.
void placeByDrawnFiles(RenderRequest& q, int32_t ownResolution, const int32_t* sourceResolutions) {
  FramePlacement& placement = placementOf(q);
  if (placement.valid && takeDrawnResolutions(placement, ownResolution, sourceResolutions))
    placeOnReferenceGrid(placement, q);
}

// A Combine source loaded for this frame and its request slot.
struct LoadedSource {
  // Owned by g_combineStates, not by this struct. slot can differ from the position in the loaded
  // list, because slots without a file, with a failed load or with an empty volume are left out:
  // with sources 0 and 2 loaded, the second entry has slot 2.
  NvdbState* state;
  int32_t slot;
};

// Steps E to L under the render lock.
PF_Err renderLocked(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra, RenderRequest& q,
                    PF_EffectWorld* inWorld, PF_EffectWorld* outWorld, FrameTimer& timer) {
  // The caller holds g_renderEffectMutex and has checked that a path is chosen and the layer id is
  // not 0. A primary that fails to load does not end the frame as long as a source can be drawn;
  // with nothing to draw, the output is cleared and no error returned.
  const int32_t depth = extra->input->bitdepth;
  const uint32_t layerId = q.layerId;
  NvdbState* primary = getOrCreateNvdbState(layerId);
  if (!primary) {
    logWarning("NimbraRender: failed to get/create NvdbState for id=%u", layerId);
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  if (!g_renderEffectRenderer) {
    if (!g_bannerLogged) {
      g_bannerLogged = true;
      logPrint("=== Vortan Render%s v%d.%d.%d (%s, CUDA, %s) ===", "", 1, 0, 2, "public", "vdb+nvdb");
      char gpu[256];
      formatGpuInfoLine(gpu, sizeof gpu);
      logPrint("%s", gpu);
    }
    if (!createRenderer(&g_renderEffectRenderer)) {
      // Null again, so the next frame comes back into this branch and tries once more.
      g_renderEffectRenderer = nullptr;
      uint64_t freeMiB = 0, totalMiB = 0;
      queryVramMiB(&freeMiB, &totalMiB);
      logWarning("NimbraRender: renderer create failed (VRAM %zu/%zu MB free)", size_t(freeMiB), size_t(totalMiB));
      return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
  }

  // E. The primary frame.
  const int32_t previewFactor = std::max(q.previewFactor, 1);
  const std::string primaryPath = framePathOf(q.path, q.fileFrame);
  applyLoadSettings(primary, q);
  // The host is asked before each of the frame's main loads and before the merge, the places where
  // a cancelled frame can still save long work. The cancel code marks the frame as stopped rather
  // than failed.
  if (hostAbortRequested(in)) return PF_Interrupt_CANCEL;
  char message[kMessageBytes] = {};
  bool emptyVolume = false;
  const bool primaryOk = loadNvdbFrame(primary, primaryPath.c_str(), message, kMessageBytes, &emptyVolume);
  // A frame whose file is not there is named as a missing frame, said once
  // for all the missing frames of a sequence.
  LoadFailureText failure;
  CompFrameSpan span;
  const bool spanKnown = !primaryOk && compFrameSpanOf(in, &span);
  if (!primaryOk && !missingFrameFile(q.path, primaryPath, q.fileFrame, &failure, spanKnown ? &span : nullptr))
    failure = unloadedFrameFile(q.path, primaryPath, message, emptyVolume);
  timer.addStage("load");
  if (primaryOk) rememberLoadedMetaResolution(*primary);
  if (!primaryOk) {
    {
      std::lock_guard<std::mutex> info(g_sourceInfoMutex);
      const char* stillRendered = q.sourceCount >= 1 ? " (the stacked / combined sources still render)" : "";
      // The ending is part of the key, so the same failure is logged again when sources begin or
      // cease to stand in for it. Only the last key is kept: failures A, B, A log three lines.
      const std::string key = failure.key + stillRendered;
      if (key != g_lastLoadFailurePath) {
        std::snprintf(g_lastLoadFailurePath, sizeof g_lastLoadFailurePath, "%s", key.c_str());
        const std::string line = "NimbraRender: " + loadFailedLine(failure, primaryPath) + stillRendered;
        // An empty volume is an empty frame: its line is for the log alone.
        if (failure.emptyVolume) logPrint("%s", line.c_str());
        else logWarning("%s", line.c_str());
      }
    }
    // Every frame whose file failed reports it in its out data, without the
    // flag that has a host show it: the user reads the line above once, and
    // a host that counts the frames in error reads this.
    if (out && !failure.emptyVolume)
      std::snprintf(out->return_msg, sizeof out->return_msg, "%s", frameFailureText(failure, primaryPath).c_str());
    // With sources the frame goes on and the primary is skipped in the merge. Without them the
    // host gets an empty picture and no error code; the text in return_msg is what reports the
    // failure.
    if (q.sourceCount < 1) {
      clearOutputWorld(outWorld, depth);
      return PF_Err_NONE;
    }
  }
  // From here on the depth is 8, 16 or 32. writeOutput relies on that, since it treats whatever is
  // not 32 or 16 as 8-bit.
  if (depth != 8 && depth != 16 && depth != 32) return copyInputOrClear(in, inWorld, outWorld, depth);

  // F. Combine sources.
  std::vector<LoadedSource> loaded;
  // Indexed by request slot with null for gaps, while loaded is dense. The looks need the first
  // form and the merge the second.
  std::vector<const NvdbState*> slotStates(kMaxRequestSources, nullptr);
  int32_t sourceResolutions[kMaxRequestSources];
  std::fill(sourceResolutions, sourceResolutions + kMaxRequestSources, -1);
  const int32_t sourceCount = std::clamp(q.sourceCount, 0, kMaxRequestSources);
  for (int32_t i = 0; i < sourceCount; ++i) {
    if (q.sourcePaths[i][0] == 0) continue;
    if (hostAbortRequested(in)) return PF_Interrupt_CANCEL;
    // Each source has its state at its own slot, kept from frame to frame. The false for velocity
    // is a starting value; applyLoadSettings puts in the request's choice just below.
    NvdbState* state = listEntry(g_combineStates[layerId], size_t(i), false);
    if (!state) continue;
    applyLoadSettings(state, q);
    const std::string path = framePathOf(q.sourcePaths[i], q.sourceFrames[i]);
    char sourceMessage[kMessageBytes] = {};
    const bool ok = loadNvdbFrame(state, path.c_str(), sourceMessage, kMessageBytes);
    char stage[8];
    std::snprintf(stage, sizeof stage, "src%d", int(i));
    timer.addStage(stage);
    if (ok) rememberLoadedMetaResolution(*state);
    sourceResolutions[i] = ok ? state->metaResolution : metaResolutionCached(path.c_str());
    // A file that loads but has no tiles still counts for placement, as its resolution was noted
    // above, but takes no part in the merge or the looks.
    if (ok && state->tileCount > 0) {
      loaded.push_back({state, i});
      slotStates[size_t(i)] = state;
    }
  }
  if (!primaryOk && loaded.empty()) {
    clearOutputWorld(outWorld, depth);
    return PF_Err_NONE;
  }
  // Comes after the last of these loads, because it needs the resolutions as drawn, and before the
  // merge and the framing, which read q.
  placeByDrawnFiles(q, primaryOk ? primary->metaResolution : metaResolutionCached(primaryPath.c_str()),
                    sourceResolutions);

  // G. Merge.
  NvdbState* rendered = primary;
  uint64_t poolBytes = 0;
  // A primary without sources goes through the merge too when it has a projection to apply.
  // Otherwise it is rendered straight from its own state.
  if (!loaded.empty() || q.primaryProjectionValid) {
    OwnedNvdbState& mergedSlot = g_mergeStates[layerId];
    if (!mergedSlot) mergedSlot.reset(newResetState());
    NvdbState* merged = mergedSlot.get();
    std::vector<MergeSource> entries(1 + loaded.size());
    MergeSource& own = entries[0];
    own.state = primary;
    // A primary that failed to load keeps entry 0 and is marked as skipped, so entries[n + 1] goes
    // with loaded[n] either way.
    own.skip = primaryOk ? 0 : 1;
    own.densityGain = q.primaryScales[0];
    own.temperatureGain = q.primaryScales[1];
    own.sourceIdValue = 1;
    bool anyLook = false;
    for (int32_t i = 0; i < sourceCount; ++i) anyLook = anyLook || q.sourceLookPresent[i + 1] != 0;
    // Ids are asked for when something tells the sources apart. A look on any source is enough for
    // the primary as well, since its voxels must then be known from that source's.
    own.wantSourceId = (q.primaryTintWord != 0 || q.primaryFireTintWord != 0 || anyLook) ? 1 : 0;
    if (q.primaryProjectionValid) {
      own.hasTransform = 1;
      // The transform holds nine matrix values followed by the offset, hence the + 9 for the
      // second copy.
      std::memcpy(own.transform, q.primaryProjection.matrix, sizeof q.primaryProjection.matrix);
      std::memcpy(own.transform + 9, q.primaryProjection.offset, sizeof q.primaryProjection.offset);
    }
    for (size_t n = 0; n < loaded.size(); ++n) {
      const int32_t i = loaded[n].slot;
      const NvdbState* s = loaded[n].state;
      MergeSource& e = entries[n + 1];
      e.state = loaded[n].state;
      // Taken from the slot, not from the place in the loaded list, so a source that is absent
      // does not shift the rest: slots 0 and 2 get ids 2 and 4, which go with look entries 1 and
      // 3.
      e.sourceIdValue = i + 2;
      e.densityGain = q.sourceDensityScales[i];
      e.temperatureGain = q.sourceTemperatureScales[i];
      e.wantSourceId = (q.sourceWordsA[i] || q.sourceWordsB[i] || q.sourceLookPresent[i + 1]) ? 1 : 0;
      // A source with its own look is drawn by that look's ranges and keeps its values. One that
      // shares the layer's look can be brought to the primary's range, so that the same look fits
      // both.
      if (!q.sourceLookPresent[i + 1]) {
        matchSourceRange(q.matchSourceRanges != 0, s->refDensityMin, s->refDensityMax, primary->refDensityMin,
                         primary->refDensityMax, &e.densityScale, &e.densityOffset);
        matchSourceRange(q.matchSourceRanges != 0, s->refTemperatureMin, s->refTemperatureMax,
                         primary->refTemperatureMin, primary->refTemperatureMax, &e.temperatureScale,
                         &e.temperatureOffset);
      }
      e.hasTransform = q.sourceUsed[i];
      std::memcpy(e.transform, q.sourceMatrices[i], sizeof q.sourceMatrices[i]);
      std::memcpy(e.transform + 9, q.sourceOffsets[i], sizeof q.sourceOffsets[i]);
    }
    if (hostAbortRequested(in)) return PF_Interrupt_CANCEL;
    char mergeMessage[kMessageBytes] = {};
    const bool mergedOk = merged && mergeNvdbSources(merged, entries.data(), int32_t(entries.size()), mergeMessage,
                                                     kMessageBytes);
    // A failed merge is not the end of the frame: rendered still points at the primary, and the
    // check after step G clears the output if that one did not load either.
    if (!mergedOk) {
      logWarning("NimbraRender SR id=%u  COMBINE MERGE FAILED (%d sources): %s \xe2\x80\x94 rendering the primary "
               "volume only",
               layerId, int(entries.size()), mergeMessage[0] ? mergeMessage : "(no msg)");
    } else {
      rendered = merged;
      uint64_t freeMiB = 0, totalMiB = 0;
      const bool measured = queryVramMiB(&freeMiB, &totalMiB);
      // The merged volume now holds the voxels, so the sources can give up theirs when memory is
      // short or cannot be measured. A merged volume of 1,500 MiB frees them below 2 * 1,500 +
      // 1,024 = 4,024 MiB. The later steps read just the source's temperature maximum and its
      // memory size.
      if (!measured || freeMiB < 2 * (nvdbStateVramBytes(merged) >> 20) + 1024)
        for (const LoadedSource& l : loaded) freeNvdbStateFieldPools(l.state);
      poolBytes += nvdbStateVramBytes(merged);
    }
    // Counted after the pools may have been freed, so the figure is what the sources still hold.
    for (const LoadedSource& l : loaded) poolBytes += nvdbStateVramBytes(l.state);
  }
  timer.addStage("merge");
  poolBytes += nvdbStateVramBytes(primary);
  // The renderer's own memory is given as 0 for now, so a frame that ends before the render still
  // has figures. Step J sets them again with the real amount.
  timer.setRenderFigures(rendered->tileCount, poolBytes, 0);
  // Reached when sources were loaded but their merge failed, which leaves a primary with nothing
  // to show.
  if (!primaryOk && rendered == primary) {
    clearOutputWorld(outWorld, depth);
    return PF_Err_NONE;
  }

  // H. Velocity history: this frame and, for an unmerged sequence, the
  // frames before it from the ring (slot = frame mod 15).
  std::vector<NMB_VelFrameGpu> history;
  if (q.useVelocity != 0 && rendered->hasVelocity) {
    pushVelocityHistoryEntry(history, rendered);
    SequencePath sequence{};
    if (rendered == primary && q.velocityAdvectionDepth >= 2 && q.path[0] && resolveSequencePath(q.path, &sequence)) {
      // Frame 20 at depth 4 takes 19, 18 and 17 after itself, then stops as r + 1 reaches 4. A
      // frame that is missing, does not load or has no velocity ends the walk, so the list has no
      // gaps in time.
      for (int32_t r = 1;; ++r) {
        const int32_t frame = q.fileFrame - r;
        char name[1024];
        if (frame < 0 || !formatFrameName(&sequence, frame, name, sizeof name)) break;
        // Frame 19 belongs to slot 4 whichever frame is being rendered, so the next frame of the
        // sequence looks for it in the same state.
        const size_t ringSlot = size_t(frame % int32_t(kVelocityHistoryFrames));
        NvdbState* slot = listEntry(g_velocityHistory[layerId], ringSlot, true);
        if (!slot) break;
        applyLoadSettings(slot, q);
        slot->wantVelocity = true;
        char historyMessage[kHistoryMessageBytes] = {};
        if (!loadNvdbFrame(slot, name, historyMessage, kHistoryMessageBytes) || !slot->hasVelocity) break;
        pushVelocityHistoryEntry(history, slot);
        if (r + 1 >= q.velocityAdvectionDepth) break;
      }
    }
  }
  FrameDeviceBuffer historyDevice;
  RenderFrameInput input;
  // Zero means null pointers, counts of 0 and switches off. The steps below leave out what does
  // not apply and depend on this.
  std::memset(&input, 0, sizeof input);
  if (!history.empty()) {
    const uint64_t bytes = history.size() * sizeof(NMB_VelFrameGpu);
    // When the table cannot be allocated, the velocity fields stay zero and the frame is rendered
    // without history.
    if (void* d = historyDevice.allocate(bytes)) {
      copyHostToDeviceAsync(d, history.data(), bytes, &rendered->stream);
      // The copy is asynchronous. Waiting here makes sure the table is complete on the device
      // before its address goes to the renderer.
      syncCudaStream(&rendered->stream);
      input.velFrames = static_cast<const NMB_VelFrameGpu*>(d);
      input.velFrameCount = int32_t(history.size());
      input.velFrameFlag = 1;
    }
  }

  // I. Renderer input.
  const NvdbState* loadedPrimary = primaryOk ? primary : nullptr;
  const int32_t upres = std::max(rendered->upresLoaded, 1);
  const float step = renderMarchStep(previewFactor, upres, rendered->metaResolution);
  // Written back into the request because the framing below and the later placement calls are
  // given q.
  q.voxelScale = nominalVoxelScaleCode(loadedPrimary, q.voxelScale);
  const VolumeFraming framing =
      frameLoadedVolume(q, loadedPrimary, *rendered, renderVoxelScaleResolution(q.voxelScale), previewFactor);
  const FieldRanges ranges = lookFieldRanges(q.referenceRanges, rendered->refTemperatureMax);
  fillRenderFrameInput(q, ranges, step, rendered, input);
  setVolume(*rendered, q, input);
  input.sizeScale = renderVoxelSizeFactor(previewFactor, upres, rendered->metaResolution);
  for (int a = 0; a < 3; ++a) {
    input.boundsMin[a] = framing.boxMin[a];
    input.boundsMax[a] = framing.boxMax[a];
  }
  input.boundsValid = 1;
  input.marchLength = framing.gridResolution;
  const int32_t box[6] = {framing.boxMin[0], framing.boxMin[1], framing.boxMin[2],
                          framing.boxMax[0], framing.boxMax[1], framing.boxMax[2]};
  input.sparseTiles = sparseVolumeFor(box, rendered->tileCount, kNvdbTileSize);
  // The file's own voxel origin is used only when the framing did not fit the volume to its box
  // and the primary loaded.
  if (!framing.fitted && loadedPrimary)
    for (int a = 0; a < 3; ++a) input.origin[a] = float(loadedPrimary->originInVoxels[a]);
  if (layerId != 0) {
    // Taken while the render lock is held, as in the failure log above. Code that needs both must
    // take them in that order, or two threads can block each other.
    std::lock_guard<std::mutex> info(g_sourceInfoMutex);
    LayerSourceInfo& record = g_layerSourceInfo[layerId];
    record.cutterScale = framing.edge;
    for (int a = 0; a < 3; ++a) record.cutterOrigin[a] = framing.centre[a];
  }
  marchStepCounts(framing.marchResolution, q.renderQuality, &input.marchSteps, &input.marchStepsFinal);
  placeLoadedCamera(q, framing, outWorld->width, outWorld->height, input.camera, &input.compPixelsPerVoxel);
  // Needs the camera placed just above, and is left out when the volume has no known bounds to
  // compare with the frame.
  if (rendered->boundsValid) warnWhenOffFrame(q, input.camera, *rendered);
  placeLoadedCutters(q, framing, input.cutters);
  copyRequestSettings(q, step, input);
  FrameDeviceBuffer rebuiltMattes[4];
  // Gets primary rather than loadedPrimary: the mattes are kept in the layer's state and can be
  // there even when the volume file did not load.
  resolveCards(in, extra, q, primary, input, rebuiltMattes);

  for (int c = 0; c < 3; ++c) {
    // The primary's tint applies only when voxels carry source ids. Without them 1.0 is written as
    // the neutral value.
    input.sourceTintA[c] = rendered->hasSourceId ? q.primaryTint[c] : 1.0f;
    input.sourceTintB[c] = rendered->hasSourceId ? q.primaryFireTint[c] : 1.0f;
  }
  // Declared outside the branch because the input keeps plain pointers into both vectors until
  // renderFrame has returned.
  std::vector<LookRecord> looks;
  std::vector<LookRampSet> lookRamps;
  if (rendered->hasSourceId && sourceCount >= 1) {
    // Takes the input as the base that each source's look is copied from, so the volume, camera
    // and settings must be in place by now.
    fillSourceLooks(q, input, *rendered, slotStates, looks, lookRamps, step);
    input.sourceLooks = looks.data();
    input.sourceLookRamps = lookRamps.data();
    // Three sources give a count of 4, since entry 0 is the layer's own.
    input.sourceLookCount = std::min(sourceCount + 1, kLookSlots);
  }
  // Comes after the source looks, whose copies of the input thus start with the fire and scatter
  // switches as they were before this line.
  if (q.fireSource == 0 && !(rendered->hasFlame && rendered->flame.data)) input.renderFire = input.scatterOn = 0;

  const float layerW = scaledSize(in->width, in->downsample_x);
  const float layerH = scaledSize(in->height, in->downsample_y);
  input.width = outWorld->width;
  input.height = outWorld->height;
  input.frameWidth = layerW;
  input.frameHeight = layerH;
  // The offset matters only when the output is a cut-out of the layer. Two pixels of slack keep
  // rounding from looking like a cut: a layer 961 wide and an output 960 wide give 0, while an
  // output 400 wide takes the left edge of the requested rectangle.
  input.windowX = layerW - 2.0f > float(outWorld->width) ? extra->input->output_request.rect.left : 0;
  input.windowY = layerH - 2.0f > float(outWorld->height) ? extra->input->output_request.rect.top : 0;
  input.inputPixels = nullptr;
  input.inputRowBytes = inWorld ? inWorld->rowbytes : 0;
  input.transparentBackground = 1;
  const bool raw = isGeometryPass(q.outputPass);
  const bool inputLargeEnough =
      !inWorld || (inWorld->width >= outWorld->width && inWorld->height >= outWorld->height);
  // Set for 32-bit output alone, and only without a geometry pass or an active colour conversion.
  // An input smaller than the output in either direction also rules it out; having no input does
  // not.
  input.composite =
      depth == 32 && !raw && !colourConversionActive(&q.converter.settings) && inputLargeEnough ? 1 : 0;
  input.abortCallback = hostAbortPoll;
  input.abortUser = in;
  input.progressCallback = progressCallback;
  input.progressUser = in;

  // J. Render.
  timer.addStage("setup");
  // Nothing here frees the picture. writeOutput reads it while the render lock is still held, so
  // no other frame can use the same renderer in between.
  float* image = nullptr;
  const RenderResult result = renderFrame(g_renderEffectRenderer, &input, &image);
  timer.addStage("render");
  timer.setRenderFigures(rendered->tileCount, poolBytes, getRendererVramBytes(g_renderEffectRenderer));
  if (result == RenderResult::kFailed || !image) {
    logWarning("NimbraRender: render failed");
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  // A stopped render returns before writeOutput, so a half-made picture does not reach the output
  // world.
  if (result == RenderResult::kInterrupted || g_renderEffectRenderer->aborted) return PF_Interrupt_CANCEL;

  // K. Output.
  writeOutput(image, input, *g_renderEffectRenderer, q, inWorld, outWorld, depth);
  return PF_Err_NONE;
}

}  // namespace

// Zeroes the pixels of each row and leaves the padding up to rowbytes alone: 100 pixels at 8 bits
// clear 400 bytes a row. A null world, null data or no rows does nothing, and a negative width
// counts as 0.
void clearOutputWorld(PF_EffectWorld* world, int32_t bitDepth) {
  if (!world || !world->data || world->height <= 0) return;
  const size_t bytes = size_t(std::max<A_long>(world->width, 0)) * size_t(worldBytesPerPixel(bitDepth));
  for (A_long y = 0; y < world->height; ++y)
    std::memset(static_cast<char*>(world->data) + size_t(y) * size_t(world->rowbytes), 0, bytes);
}

// Slot 1 is the state's main matte and slot k from 2 on is extraMattes[k - 2], so slot 3 reads
// extraMattes[1]. Size and hash must still equal what the request recorded, because the state may
// have taken another matte since. Null for a slot in use tells resolveCards to rebuild the matte
// from the layer's pixels.
const void* occluderMatteOf(const NvdbState* state, const RenderOccluder& o, uint32_t matteHash) {
  if (!state || o.matteSlot <= 0 || o.matteSlot > kNvdbOccluderMattes) return nullptr;
  const DeviceArray* array;
  int32_t width, height;
  uint32_t hash;
  if (o.matteSlot == 1) {
    array = &state->matte;
    width = state->matteWidth;
    height = state->matteHeight;
    hash = state->matteHash;
  } else {
    const int32_t k = o.matteSlot - 2;
    array = &state->extraMattes[k];
    width = state->extraMatteWidths[k];
    height = state->extraMatteHeights[k];
    hash = state->extraMatteHashes[k];
  }
  // The product is formed in 64 bits, so large sizes cannot wrap round and pass the test against
  // the array's length.
  if (!array->data || width < 1 || height < 1 || width != o.matteWidth || height != o.matteHeight ||
      hash != matteHash || array->count < uint64_t(width) * uint64_t(height))
    return nullptr;
  return array->data;
}

// Goes from the cheap cases to the costly one: pass through, no file, no usable GPU, no layer id,
// and then a full render under the lock. Problems a user can settle, such as a missing file
// choice, are reported in return_msg while the call itself returns no error for them.
PF_Err renderEffectSmartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra) {
  if (!in || !extra || !extra->input || !extra->cb) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // A. Pass Through: the input goes on; the request is not looked at.
  if (readCheckboxParamAt(in, rc::kPassThrough, in->current_time, 0)) return passThrough(in, extra);

  // B. The request (the host frees it through its delete callback).
  auto* request = static_cast<RenderRequest*>(extra->input->pre_render_data);
  // pre_render_data is an untyped pointer, so null and the magic are checked before a field is
  // relied on.
  if (!request || request->magic != kRenderSequenceMagic) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  RenderRequest& q = *request;
  PF_EffectWorld* inWorld = nullptr;
  PF_EffectWorld* outWorld = nullptr;
  PF_Err err = extra->cb->checkout_layer_pixels(in->effect_ref, 0, &inWorld);
  if (!err) err = extra->cb->checkout_output(in->effect_ref, &outWorld);
  if (err || !outWorld) return err ? err : PF_Err_BAD_CALLBACK_PARAM;
  const int32_t depth = extra->input->bitdepth;
  if (q.path[0] == 0) {
    sayNoFileOnce(q.layerId);
    // Every such frame says so in its out data, as a failed load does: a
    // host that counts the frames in error counts a frame with nothing to play.
    if (out) std::snprintf(out->return_msg, sizeof out->return_msg, "no volume file chosen");
  }
  // A frame without a volume file shows the layer's input instead of an empty picture;
  // copyInputOrClear clears only if there is no input.
  if (q.stillTime == 1 || q.path[0] == 0) return copyInputOrClear(in, inWorld, outWorld, depth);

  // C. GPU availability.
  if (const int32_t status = gpuStatus()) {
    // Any status other than 0 ends the frame here without an error code. Text is drawn and
    // reported only when gpuNoticeLines has some for that status.
    NoticeLine lines[3];
    if (gpuNoticeLines(status, lines)) {
      drawNoticeText(outWorld, depth, lines, 3);
      reportFrameProblem(out, noticeSentences(lines, 3));
    }
    return PF_Err_NONE;
  }

  // D. Timer and lock; the lock is released before the timer logs.
  FrameTimer timer(kTimerName, in);
  timer.setFrame(q.fileFrame);
  timer.arm(true);
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  // The timer was made before the lock was asked for, so time spent behind another frame shows as
  // a stage of its own.
  timer.addStage("wait");
  g_lastRenderMs = steadyClockMs();
  // The loaded states are kept by layer id, and 0 means the instance has none yet. The input goes
  // through, and the timer is disarmed because nothing was rendered.
  if (q.layerId == 0) {
    timer.arm(false);
    return copyInputOrClear(in, inWorld, outWorld, depth);
  }
  return renderLocked(in, out, extra, q, inWorld, outWorld, timer);
}
