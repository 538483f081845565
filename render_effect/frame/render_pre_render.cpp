/*
 * Prepares a frame before it is rendered: reads the effect's controls, stored source, comp camera,
 * link, Combine sources, lights and occluders into one RenderRequest, which is handed to the host
 * as pre-render data. With Pass Through on, it reports the input's rectangles and a key instead
 * and makes no request. The steps depend on each other's results: colour settings come before
 * colours, the camera before cutters and link, and all of them before the key is built. Layer
 * sources are shared through a registry under g_sourceInfoMutex, held for short copies, while
 * occluder mattes are gathered under g_renderEffectMutex.
 */
#include "render_effect/frame/render_pre_render.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/gpu_memory.h"
#include "render_effect/frame/combine_sources.h"
#include "render_effect/frame/cutter_pose.h"
#include "render_effect/frame/extent_scan.h"
#include "render_effect/frame/frame_placement.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/look_readers.h"
#include "render_effect/frame/meta_resolution_cache.h"
#include "render_effect/frame/pre_render_key.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/render_effect_state.h"
#include "render_effect/frame/render_framing.h"
#include "render_effect/frame/request_handle.h"
#include "render_effect/frame/scene_capture.h"
#include "render_effect/frame/sequence_data_lock.h"
#include "render_effect/frame/source_placement.h"
#include "volume_io/sequence_paths.h"
#include "sim_effect/capture/comp_space.h"
#include "effect_kit/controls/host_handle.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "core/fnv_hash.h"
#include "effect_kit/display/gpu_status.h"
#include "render_effect/frame/param_stream_log.h"
#include "effect_kit/state/host_gpu_device.h"

namespace {

constexpr float kPi = 3.14159265358979f;
// Control indices as the parameter readers take them; they must match the order in which the
// effect's parameters are registered.
constexpr int32_t kLightDirection = 156, kLightElevation = 157, kLightColour = 158, kLightIntensity = 159;
constexpr int32_t kAmbientColour = 160, kAmbientIntensity = 161;
constexpr int32_t kScatterSamples = 168, kAoIntensity = 174, kAoRadius = 175, kAoSamples = 176;
constexpr int32_t kOcclusionOpacity = 186, kShadowOpacity = 188, kShadowSoftness = 189;
// Scatter Anisotropy, Back Scatter, Scatter Fill, Scatter Spread, Light
// Penetration, Internal Glow with their defaults.
constexpr struct {
  int32_t index;
  float fallback;
} kScatterLookControls[6] = {{164, 0.25f}, {165, 0.0f}, {166, 0.8f}, {167, 0.5f}, {169, 0.0f}, {170, 0.0f}};
// The controls of the Pass Through key, in order.
constexpr int16_t kPassThroughKeyControls[] = {17, 18, 195, 196, 15, 6, 7, 8, 9, 62, 74, 85, 83, 84, 63, 10};
// Paired by position with the occluder, matte hash, extrusion and shape slots in captureOccluders.
constexpr int32_t kOccluderControls[4] = {182, 183, 184, 185};
// The layer controls whose streams the verbose log lists.
constexpr int32_t kLoggedLayerControls[5] = {rc::kLinkLayer, 182, 183, 184, 185};
// Same order and length as the index list above, since the log call passes one count for both.
constexpr const char* kLoggedLayerNames[5] = {"Link", "Occluder1", "Occluder2", "Occluder3", "Occluder4"};

// Whole steps, the fraction dropped: time 2500 with a step of 1000 is frame 2. A step of zero, as
// for a still, gives frame 0 instead of dividing.
int32_t compFrameOf(const PF_InData* in) { return in->time_step > 0 ? int32_t(in->current_time / in->time_step) : 0; }

// A control's value as the Pass Through key takes it.
float passThroughValue(const PF_InData* in, int32_t index) {
  CheckedOutParam p(in, index, in->current_time);
  // A control that cannot be checked out counts as 0, so the key can still be built.
  if (!p.ok()) return 0.0f;
  const PF_ParamDef& d = p.param();
  switch (d.param_type) {
    case PF_Param_CHECKBOX: return float(d.u.bd.value);
    case PF_Param_POPUP: return float(d.u.pd.value);
    // Packs the three bytes into one number below 2^24, which a float holds exactly, so two
    // different colours cannot collapse into one value: 255, 128, 0 gives 16744448.
    case PF_Param_COLOR: return float(int32_t(d.u.cd.value.red) * 65536 + int32_t(d.u.cd.value.green) * 256 +
                                      int32_t(d.u.cd.value.blue));
    case PF_Param_FLOAT_SLIDER: return float(d.u.fs_d.value);
    default: return 0.0f;
  }
}

// Asks for the input layer over the area the host wants from the effect. Both the pass-through and
// the normal path take their result rectangles from it.
PF_Err checkoutInput(PF_InData* in, PF_PreRenderExtra* extra, PF_CheckoutResult& result) {
  // A copy, because the host callback takes a non-const pointer.
  PF_RenderRequest req = extra->input->output_request;
  std::memset(&result, 0, sizeof result);
  return extra->cb->checkout_layer(in->effect_ref, 0, 0, &req, in->current_time, in->time_step, in->time_scale,
                                   &result);
}

void mixKey(PF_InData* in, PF_PreRenderExtra* extra, const void* bytes, size_t size) {
  // The callback is optional in the host's table, so without it nothing is mixed in.
  if (extra->cb->GuidMixInPtr) extra->cb->GuidMixInPtr(in->effect_ref, A_u_long(size), bytes);
}

PF_Err passThroughPreRender(PF_InData* in, PF_PreRenderExtra* extra) {
  PF_CheckoutResult input{};
  if (PF_Err err = checkoutInput(in, extra, input)) return err;
  PF_PreRenderOutput* out = extra->output;
  out->result_rect = input.result_rect;
  out->max_result_rect = input.max_result_rect;
  out->solid = PF_Boolean(input.solid != 0);
  // With no data and no delete function, the host has nothing to free after a pass-through frame.
  out->pre_render_data = nullptr;
  out->delete_pre_render_data_func = nullptr;
  if (extra->cb->GuidMixInPtr) {
    // Mixing the settings into the host's frame key makes a cached frame stale once one of them
    // changes.
    const PassThroughKey key{kPassThroughKeyMagic, 1u, renderPassThroughHash(in)};
    mixKey(in, extra, &key, sizeof key);
  }
  return PF_Err_NONE;
}

// What the sequence data gives a frame.
struct StoredSource {
  // Stays false when there is no handle or no readable record; the caller then treats the layer as
  // having no id and no source.
  bool valid = false;
  uint32_t layerId = 0;
  std::string path;
  int32_t isSequence = 0, firstFrame = 0;
  std::vector<CombineEntry> combine;
  int32_t cutterCount = 0;
  CutterEntry cutters[kMaxCutterEntries] = {};
};

// Prefers the host's read-only sequence data and falls back to the handle in the input data when
// the suite, its function or its result is not available.
PF_Handle sequenceDataHandle(const PF_InData* in) {
  PF_Handle h = nullptr;
  if (in->pica_basicP) {
    SuiteScope<PF_EffectSequenceDataSuite1> suite(in->pica_basicP, kPFEffectSequenceDataSuite,
                                                  kPFEffectSequenceDataSuiteVersion1, nullptr);
    if (suite.get() && suite->PF_GetConstSequenceData &&
        suite->PF_GetConstSequenceData(in->effect_ref, &h) == PF_Err_NONE && h)
      return h;
  }
  return in->sequence_data;
}

StoredSource readStoredSource(const PF_InData* in) {
  StoredSource s;
  PF_Handle h = sequenceDataHandle(in);
  if (!h) return s;
  // All that is needed is copied out while this lock is held, so the returned value does not point
  // into host memory.
  RenderSequenceDataLock lock(in, h);
  const RenderSequenceData* sd = lock.record();
  if (!sd) return s;
  s.valid = true;
  s.path = std::string(storedPathView(sd->path));
  s.isSequence = sd->isSequence;
  s.firstFrame = sd->firstFrame;
  s.layerId = ensureLayerId(in, nullptr, sd->layerId, !s.path.empty());
  s.cutterCount = usedCutterCount(*sd);
  // Just the used entries are copied; the others keep their default values.
  std::memcpy(s.cutters, sd->cutters, sizeof(CutterEntry) * size_t(s.cutterCount));
  for (int32_t i = 0; i < usedCombineCount(*sd); ++i) s.combine.push_back(sd->combine[i]);
  return s;
}

// Step 6: path, extent and Combine list of the layer; fileFrame.
void resolveLayerSource(const PF_InData* in, const StoredSource& stored, bool timeOverride, int32_t overrideFrame,
                        RenderRequest& q) {
  // The registry's path wins over the one in the sequence data, which is used when the registry
  // has none and is then written back for later frames.
  std::string path;
  int32_t isSequence = 0, firstFrame = 0;
  bool extentValid = false, pathScanned = false;
  double extent[7] = {0, 0, 0, 0, 0, 0, 1.0};
  const uint32_t layerId = stored.layerId;
  if (layerId) {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    const auto it = g_layerSourceInfo.find(layerId);
    if (it != g_layerSourceInfo.end() && !it->second.path.empty()) {
      const LayerSourceInfo& info = it->second;
      path = info.path;
      isSequence = info.isSequence;
      firstFrame = info.firstFrame;
      extentValid = info.extentValid != 0;
      if (extentValid) std::copy(info.extent, info.extent + 7, extent);
      // Remembers that this very path was scanned, whether or not the scan found an extent, so a
      // failed scan is not repeated for each frame.
      pathScanned = !info.extentPath.empty() && info.extentPath == info.path;
    }
  }
  if (path.empty() && !stored.path.empty()) {
    path = stored.path;
    isSequence = stored.isSequence;
    firstFrame = stored.firstFrame;
    if (layerId) {
      std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
      LayerSourceInfo& info = g_layerSourceInfo[layerId];
      info.path = path;
      info.isSequence = isSequence;
      info.firstFrame = firstFrame;
    }
  }
  // The scan runs with the mutex released, since it may read many files. Single files are not
  // scanned. Without a layer id there is nowhere to remember the outcome, so the scan repeats.
  if (!extentValid && !pathScanned && !path.empty() && isSequence) {
    const SequenceExtent scanned = scanSequenceExtent(path.c_str(), isSequence != 0, nullptr);
    if (scanned.extentValid) {
      extentValid = true;
      for (int c = 0; c < 3; ++c) {
        extent[c] = scanned.minimum[c];
        extent[3 + c] = scanned.maximum[c];
      }
      extent[6] = scanned.voxelSize;
    }
    if (layerId) {
      std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
      LayerSourceInfo& info = g_layerSourceInfo[layerId];
      // Set even when no extent was found; this is what pathScanned compares against.
      info.extentPath = path;
      if (extentValid) {
        info.extentValid = 1;
        std::copy(extent, extent + 7, info.extent);
      }
    }
  }
  q.extent.valid = extentValid ? 1 : 0;
  std::copy(extent, extent + 6, q.extent.bounds);
  q.extent.voxelSize = extent[6];
  writeStoredPath(q.path, path);

  const int32_t frame = timeOverride ? overrideFrame : compFrameOf(in);
  // Comp frame 10 with an offset of 5 in a sequence starting at 1001 reads file frame 1016. The
  // offset is cut toward zero, and a single file ignores the first frame.
  q.fileFrame = frame + int32_t(readFloatParam(in, rc::kGlobalFrameOffset, 0.0f)) + (isSequence ? firstFrame : 0);

  if (layerId) {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    LayerSourceInfo& info = g_layerSourceInfo[layerId];
    // The stored list seeds the registry once. The flag is set even when nothing was added, so a
    // list emptied later, as resolveSources may do, is not filled again from the sequence data.
    if (!info.combineListBuilt && info.combineSources.empty()) {
      for (const CombineEntry& e : stored.combine) {
        if (info.combineSources.size() >= kMaxCombineSources) break;
        if (e.path[0] != '\0') info.combineSources.push_back(combineSourceFromEntry(e));
      }
    }
    info.combineListBuilt = 1;
  }
}

// Steps 10 and 11: output, scatter and light controls.
void readRenderControls(const PF_InData* in, RenderRequest& q) {
  // Popup values count from 1, the request from 0.
  q.outputPass = readIntParam(in, rc::kOutputPass, 1) - 1;
  q.depthNear = readFloatParam(in, rc::kDepthNear, 1500.0f);
  q.depthFar = readFloatParam(in, rc::kDepthFar, 4000.0f);
  q.densityReference = readFloatParam(in, rc::kDensityReference, 10.0f);
  q.scatterRadius = readFloatParam(in, rc::kScatterRadius, 0.0f);
  q.blurSteps = readFloatParam(in, rc::kBlurSteps, 2.0f);
  q.stepFalloff = readFloatParam(in, rc::kStepFalloff, 0.4f);

  const float a = readAngleParam(in, kLightDirection, 50.0f) * kPi / 180.0f;
  const float e = readFloatParam(in, kLightElevation, 45.0f) * kPi / 180.0f;
  // Angles to a unit vector with y up: direction 50 and elevation 45 degrees give about (0.455,
  // 0.707, 0.542). A linked layer turns this vector later, in the pre-render itself.
  q.lightDirection[0] = std::cos(e) * std::cos(a);
  q.lightDirection[1] = std::sin(e);
  q.lightDirection[2] = std::cos(e) * std::sin(a);
  const ColourSettings& cs = q.converter.settings;
  float rgb[3];
  readColourParamManaged(in, kLightColour, cs, rgb);
  // An intensity of 1 stands for 0.75 of the colour here and 0.3 for the ambient light below; the
  // factors are folded into the colours, so the request carries no separate intensity.
  const float light = readFloatParam(in, kLightIntensity, 1.0f) * 0.75f;
  for (int c = 0; c < 3; ++c) q.lightColour[c] = rgb[c] * light;
  readColourParamManaged(in, kAmbientColour, cs, rgb);
  const float ambient = readFloatParam(in, kAmbientIntensity, 1.0f) * 0.3f;
  for (int c = 0; c < 3; ++c) q.ambientColour[c] = rgb[c] * ambient;
  for (int i = 0; i < 6; ++i)
    q.scatterLook[i] = readFloatParam(in, kScatterLookControls[i].index, kScatterLookControls[i].fallback);
  const float sharpness = readFloatParam(in, rc::kRenderSharpness, 0.0f);
  // Written so that a negative or NaN value gives 0.
  q.renderSharpness = sharpness > 0.0f ? std::min(sharpness, 1.0f) : 0.0f;
  // Adding one half rounds to the nearest whole count before the clamp: 3.6 becomes 4.
  q.scatterSamples = std::clamp(int32_t(readFloatParam(in, kScatterSamples, 0.0f) + 0.5f), 0, 16);
  q.aoIntensity = readFloatParam(in, kAoIntensity, 0.0f);
  q.aoRadius = readFloatParam(in, kAoRadius, 8.0f);
  const int32_t aoSamples = readIntParam(in, kAoSamples, 2);
  // The three popup entries give 6, 14 and 26 rays; a value past the third also gives 26.
  q.aoRays = aoSamples <= 1 ? 6 : aoSamples == 2 ? 14 : 26;
}

// Step 12: the comp camera at comp time.
void readCamera(const PF_InData* in, const A_Time& compTime, bool haveCompTime, RenderRequest& q) {
  // Set to 1 only after all checks pass and the fields are filled, so each early return leaves a
  // request without a camera.
  q.cameraValid = 0;
  if (!haveCompTime) return;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  A_Time t = compTime;
  A_Matrix4 m{};
  A_FpLong distance = 0.0;
  A_short width = 0, height = 0;
  if (pf->AEGP_GetEffectCameraMatrix(in->effect_ref, &t, &m, &distance, &width, &height) != 0) return;
  // A plane without size or distance cannot be projected through; the frame is then placed as if
  // the comp had no camera.
  if (width <= 0 || height <= 0 || !(distance > 0.0)) return;
  // The translation is in the matrix's fourth row, and the upper three rows are the camera's axes.
  for (int c = 0; c < 3; ++c) q.cameraPosition[c] = float(m.mat[3][c]);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) q.cameraRotation[3 * r + c] = float(m.mat[r][c]);
  q.planeDistance = float(distance);
  q.planeWidth = float(width);
  q.planeHeight = float(height);
  q.cameraValid = 1;
}

void writeLinkPlacement(const VolumePlacement& p, RequestLinkPlacement& out) {
  out.valid = 1;
  std::copy(p.origin, p.origin + 3, out.origin);
  std::copy(p.axis0, p.axis0 + 3, out.axis0);
  std::copy(p.axis1, p.axis1 + 3, out.axis1);
  std::copy(p.axis2, p.axis2 + 3, out.axis2);
  out.scale = p.scale;
}

VolumePlacement placementOfLink(const RequestLinkPlacement& l) {
  VolumePlacement p;
  std::copy(l.origin, l.origin + 3, p.origin);
  std::copy(l.axis0, l.axis0 + 3, p.axis0);
  std::copy(l.axis1, l.axis1 + 3, p.axis1);
  std::copy(l.axis2, l.axis2 + 3, p.axis2);
  // A scale too small to divide by, or NaN, is replaced by 1. Apart from that this reverses
  // writeLinkPlacement.
  p.scale = l.scale >= 1e-6f ? l.scale : 1.0f;
  return p;
}

// Step 15: the source area and the scene defaults.
void clearSourceArea(RenderRequest& q) {
  // Gives all source slots neutral values, with identity matrices, unit scales and white tints, so
  // slots past the final count do not carry leftovers.
  q.sourceCount = 0;
  q.primaryProjectionValid = 0;
  q.primaryProjection = SourceProjection{};
  q.primaryProjection.matrix[0] = q.primaryProjection.matrix[4] = q.primaryProjection.matrix[8] = 1.0f;
  for (int i = 0; i < kMaxRequestSources; ++i) {
    std::memset(q.sourcePaths[i], 0, kStoredPathBytes);
    q.sourceFrames[i] = 0;
    q.sourceUsed[i] = 0;
    q.sourceDensityScales[i] = q.sourceTemperatureScales[i] = 1.0f;
    for (int c = 0; c < 3; ++c) q.sourceTints[i][c] = q.sourceFireTints[i][c] = 1.0f;
    q.sourceWordsA[i] = q.sourceWordsB[i] = 0;
    std::fill(q.sourceMatrices[i], q.sourceMatrices[i] + 9, 0.0f);
    q.sourceMatrices[i][0] = q.sourceMatrices[i][4] = q.sourceMatrices[i][8] = 1.0f;
    std::fill(q.sourceOffsets[i], q.sourceOffsets[i] + 3, 0.0f);
  }
  // Below 1 means no reference grid: frameLoadedVolume then derives the resolution from the volume
  // itself.
  q.referenceResolution = 0;
  q.useCompLights = 0;
  q.lights.count = 0;
  q.occludeFromLayer = 0;
  q.castShadows = 0;
  q.shadowSoftness = 0.0f;
  q.shadowTheSmoke = 0;
  q.occluder0.valid = 0;
  q.occlusionOpacity = 1.0f;
  q.shadowOpacity = 1.0f;
}

// One source resolved for this frame.
struct ResolvedSource {
  PlacedVolume placed;
  std::string path;
  int32_t fileFrame = 0;
  float densityScale = 1.0f, temperatureScale = 1.0f;
  int32_t wordA = 0;
  float tint[3] = {1.0f, 1.0f, 1.0f};
  int32_t wordB = 0;
  float fireTint[3] = {1.0f, 1.0f, 1.0f};
  int32_t stacked = 0;
  const SourceLook* look = nullptr;  // valid while the local source list lives
};

// The simulation resolution of a frame's own file (0 for a file without
// one, or for no file): the frames of a sequence may come from simulations
// of other resolutions, and a file may be exported again at another while
// it plays, so no frame is placed by what another frame's file said.
int32_t frameFileResolution(const char* path, int32_t fileFrame) {
  // An empty path skips the lookup, so no frame path is built from it.
  return path[0] ? metaResolutionCached(framePathOf(path, fileFrame).c_str()) : 0;
}

// Steps 16 and 17: the Combine and stacked sources placed on one reference
// grid, written into the request; where they were placed, kept beside it.
void resolveSources(const PF_InData* in, uint32_t layerId, const A_Time& compTime, bool haveCompTime,
                    bool timeOverride, int32_t overrideFrame, RenderRequest& q) {
  std::vector<CombineSource> list;
  if (layerId) {
    // The list is copied under the lock; the host calls and file lookups that follow run on the
    // copy without holding it.
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    const auto it = g_layerSourceInfo.find(layerId);
    if (it != g_layerSourceInfo.end()) list = it->second.combineSources;
  }
  collectCombineSources(in, list, q.converter.settings);
  FramePlacement& frame = placementOf(q);
  frame = FramePlacement{};
  frame.valid = 1;
  // Needs the path and file frame that resolveLayerSource wrote, so this runs after it.
  frame.own.fileResolution = frameFileResolution(q.path, q.fileFrame);
  frame.baseResolution = renderVoxelScaleResolution(q.voxelScale);
  frame.factor = std::max(1, q.previewFactor);
  // Without a camera the layer's size stands in for the comp's, for the default placement as well
  // as for the grid.
  frame.width = q.cameraValid ? q.planeWidth : float(in->width);
  frame.height = q.cameraValid ? q.planeHeight : float(in->height);
  const float W = frame.width, H = frame.height;
  frame.own.placement = q.linkPlacement.valid ? placementOfLink(q.linkPlacement) : defaultPlacement(W, H);

  const int32_t compFrame = compFrameOf(in);
  const int32_t instanceFrame = timeOverride ? overrideFrame : compFrame;
  std::vector<ResolvedSource> resolved;
  std::vector<uint32_t> gone;
  for (const CombineSource& s : list) {
    if (resolved.size() >= size_t(kMaxRequestSources)) break;
    // A stacked source follows its own time override, the others follow this layer's. With comp
    // frame 5 and this layer overridden to 20, an unstacked source with offset 3 and first frame
    // 100 reads 123, while a stacked one without override reads 108.
    const int32_t baseFrame = s.stacked ? (s.timeOverride ? s.overrideFrame : compFrame) : instanceFrame;
    const int32_t fileFrame = baseFrame + s.frameOffset + (s.isSequence ? s.firstFrame : 0);
    VolumePlacement placement = defaultPlacement(W, H);
    if (s.transformLayerId != 0) {
      bool searched = false;
      AEGP_LayerH layer = findCompLayerById(in, s.transformLayerId, searched);
      // A layer not found by a completed search is gone, so its source is dropped. If the search
      // could not be made, the source stays and keeps the default placement.
      if (!layer && searched) {
        gone.push_back(s.transformLayerId);
        continue;
      }
      VolumePlacement fromLayer;
      if (layer && haveCompTime && readSourceLayerPlacement(in, layer, compTime, fromLayer)) placement = fromLayer;
    }
    ResolvedSource out;
    out.placed.placement = placement;
    out.placed.ownResolution = s.resolution;
    // The file is asked for its resolution just when the source does not state one, which saves
    // the lookup.
    if (s.resolution <= 0) out.placed.fileResolution = frameFileResolution(s.path.c_str(), fileFrame);
    out.path = s.path;
    out.fileFrame = fileFrame;
    out.densityScale = s.densityScale;
    out.temperatureScale = s.temperatureScale;
    out.wordA = s.wordA;
    std::copy(s.tint, s.tint + 3, out.tint);
    out.wordB = s.wordB;
    std::copy(s.fireTint, s.fireTint + 3, out.fireTint);
    out.stacked = s.stacked;
    // Points into list, so list must not grow, shrink or be reordered until the loop that copies
    // the looks is done.
    out.look = &s.look;
    resolved.push_back(std::move(out));
  }
  if (!gone.empty() && layerId) {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    // Also forgets the dropped sources in the registry, so later frames do not search for their
    // layers again. Ids in gone are not zero, so sources without a transform layer are kept.
    auto& sources = g_layerSourceInfo[layerId].combineSources;
    sources.erase(std::remove_if(sources.begin(), sources.end(),
                                 [&gone](const CombineSource& s) {
                                   return std::find(gone.begin(), gone.end(), s.transformLayerId) != gone.end();
                                 }),
                  sources.end());
  }

  int32_t written = 0;
  for (const ResolvedSource& s : resolved) {
    const int32_t i = written++;
    // Slot i must describe the same source in the placement and in the request, since both are
    // handed to placeOnReferenceGrid together.
    frame.sources[i] = s.placed;
    q.sourceUsed[i] = 1;
    writeStoredPath(q.sourcePaths[i], s.path);
    q.sourceFrames[i] = s.fileFrame;
    q.sourceDensityScales[i] = s.densityScale;
    q.sourceTemperatureScales[i] = s.temperatureScale;
    q.sourceWordsA[i] = s.wordA;
    std::copy(s.tint, s.tint + 3, q.sourceTints[i]);
    q.sourceWordsB[i] = s.wordB;
    std::copy(s.fireTint, s.fireTint + 3, q.sourceFireTints[i]);
    if (s.stacked && s.look) {
      // Looks are shifted by one against the other source arrays: source i has its look in slot i
      // + 1, and slot 0 is not written here. Sources that are not stacked get no look.
      q.sourceLooks[i + 1] = *s.look;
      q.sourceLookPresent[i + 1] = 1;
    }
  }
  frame.sourceCount = written;
  q.sourceCount = written;
  // Comes last because the common grid depends on the complete set of placed sources and their
  // count.
  placeOnReferenceGrid(frame, q);
}

// Steps 20 to 22: occluders, and their mattes into the layer's state under
// the render lock.
void captureOccluders(const PF_InData* in, PF_PreRenderExtra* extra, uint32_t layerId, RenderRequest& q) {
  q.occludeFromLayer = readCheckboxParam(in, rc::kOccludeFromLayer, 0);
  // The controls are in percent and the request holds fractions: 100 becomes 1.
  q.occlusionOpacity = readFloatParam(in, kOcclusionOpacity, 100.0f) / 100.0f;
  q.castShadows = readCheckboxParam(in, rc::kCastShadows, 0);
  q.shadowOpacity = readFloatParam(in, kShadowOpacity, 100.0f) / 100.0f;
  q.shadowSoftness = readFloatParam(in, kShadowSoftness, 0.0f) / 100.0f;
  q.shadowTheSmoke = readCheckboxParam(in, rc::kShadowTheSmoke, 0);
  // Puts the separately stored first occluder and the array of three into one order, matching
  // kOccluderControls, so one loop can serve all four.
  RenderOccluder* occluders[4] = {&q.occluder0, &q.occluders[0], &q.occluders[1], &q.occluders[2]};
  uint32_t* hashes[4] = {&q.matteHash0, &q.matteHashes[0], &q.matteHashes[1], &q.matteHashes[2]};
  if (q.occludeFromLayer) {
    for (int k = 0; k < 4; ++k)
      renderEffectCaptureLayers(in, q, kOccluderControls[k], *occluders[k], q.extrusion[k], q.shape[k]);
    logParamStreams(in, g_aegpPluginId.load(), kLoggedLayerControls, kLoggedLayerNames, 5, "VortanRender");
  }
  bool anyValid = false;
  for (RenderOccluder* o : occluders) anyValid = anyValid || o->valid;
  // The mattes are kept in the layer's state, so without a layer id or a valid occluder there is
  // nothing to gather and the render lock is not taken.
  if (!anyValid || layerId == 0) return;
  std::lock_guard<std::mutex> lock(g_renderEffectMutex);
  // The state belongs to the registry guarded by the lock above; the pointer must not be used once
  // the lock is released.
  NvdbState* state = getOrCreateNvdbState(layerId);
  if (!state) return;
  for (int k = 0; k < 4; ++k)
    renderEffectSceneGather(in, extra, q, *state, kOccluderControls[k], *occluders[k], *hashes[k], q.extrusion[k]);
}

void chooseDeviceOnce(const PF_InData* in) {
  // The first caller to claim the flag picks the device; later pre-renders return here at once.
  if (!claimOnce(g_deviceChoiceMade)) return;
  selectCudaDevice(hostCudaDeviceOrdinal(in));
  GpuContextState state;
  queryGpuContextState(getCudaDevice(), state);
}

}  // namespace

int32_t previewFactorOf(const PF_InData* in) {
  const auto ratio = [](const PF_RationalScale& s) { return s.den ? double(s.num) / double(s.den) : 1.0; };
  // The finer of the two axes decides. Full resolution gives 1, half and third give 2, and quarter
  // gives 4; a zero denominator counts as full.
  const double d = std::max(ratio(in->downsample_y), ratio(in->downsample_x));
  return d >= 0.75 ? 1 : d >= 0.3 ? 2 : 4;
}

// Chains the control values, the layer's source path and its look into one hash. The order of the
// chain is part of the result, so reordering the controls changes the key of an unchanged frame.
uint32_t renderPassThroughHash(const PF_InData* in) {
  uint32_t h = kFnvBasis;
  for (int16_t index : kPassThroughKeyControls) h = fnvFloat(h, passThroughValue(in, index));
  const uint32_t layerId = ensureLayerId(in, nullptr, 0, false);
  if (layerId) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
      const auto it = g_layerSourceInfo.find(layerId);
      // Copied under the lock so that the hashing below runs without it.
      if (it != g_layerSourceInfo.end()) path = it->second.path;
    }
    h = fnv1aBytes(path.data(), path.size(), h);
  }
  RequestConverter converter;
  std::memset(&converter, 0, sizeof converter);
  queryColourSettings(in, g_aegpPluginId.load(), converter.settings);
  auto look = std::make_unique<SourceLook>();
  // The structure is hashed as raw bytes, padding included. Without clearing it first, equal looks
  // could give different hashes.
  std::memset(look.get(), 0, sizeof(SourceLook));
  fillSourceLook(in, converter.settings, *look, compFrameOf(in));
  return fnv1aBytes(look.get(), sizeof(SourceLook), h);
}

PF_Err renderEffectSmartPreRender(PF_InData* in, PF_OutData*, PF_PreRenderExtra* extra) {
  if (!in || !extra || !extra->input || !extra->output || !extra->cb || !extra->cb->checkout_layer)
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // Decided before the GPU is chosen or a request is made, so a passed-through frame needs
  // neither.
  if (readCheckboxParamAt(in, rc::kPassThrough, in->current_time, 0)) return passThroughPreRender(in, extra);

  chooseDeviceOnce(in);
  showGpuProblemDialog();

  // Owns the request until the end, so an early return or an exception thrown by a reader frees
  // it.
  std::unique_ptr<RenderRequest, void (*)(void*)> request(newRenderRequest(), deleteRenderRequest);
  if (!request) return PF_Err_OUT_OF_MEMORY;
  RenderRequest& q = *request;
  writeRequestFixedWords(q);
  q.stillTime = in->time_step == 0 ? 1 : 0;
  q.layerWidth = in->width;
  q.layerHeight = in->height;
  // Must precede the readers of managed colours, which convert through these settings.
  queryColourSettings(in, g_aegpPluginId.load(), q.converter.settings);
  q.converter.hash = q.converter.settings.hash;

  const bool timeOverride = readCheckboxParam(in, rc::kTimeOverride, 0) != 0;
  const int32_t overrideFrame = int32_t(readFloatParam(in, rc::kOverrideFrame, 0.0f));

  const StoredSource stored = readStoredSource(in);
  // An id of 0 turns off the registry lookups and the matte gathering further down.
  const uint32_t layerId = stored.valid ? stored.layerId : 0;
  q.layerId = layerId;
  if (stored.valid) {
    q.cutterCount = stored.cutterCount;
    std::memcpy(q.cutters, stored.cutters, sizeof(CutterEntry) * size_t(stored.cutterCount));
    resolveLayerSource(in, stored, timeOverride, overrideFrame, q);
  } else {
    // The same default resolveLayerSource starts from, so the voxel size is not zero for a layer
    // without a source.
    q.extent.voxelSize = 1.0;
  }

  q.transparentBackground = 1;
  q.voxelScale = readIntParam(in, rc::kVoxelScale, 3);
  // Resample on Import (hidden, "Off|2x"): the up-res factor every load of
  // the frame asks for; Off, and a control that cannot be read, give 1.
  q.upresFactor = readIntParam(in, rc::kResampleOnImport, 1) == 2 ? 2 : 1;
  q.renderQuality = readIntParam(in, rc::kRenderQuality, 1) - 1;
  q.fixed2436 = 0;
  fillRequestLook(in, q, timeOverride ? overrideFrame : compFrameOf(in));
  q.fixed1124 = 1.0f;
  readRenderControls(in, q);

  A_Time compTime{};
  // The camera, link and source layers are all read at this one comp time; if it cannot be had,
  // they are left out or keep their defaults.
  const bool haveCompTime = effectToCompTime(in, in->current_time, in->time_scale, compTime);
  readCamera(in, compTime, haveCompTime, q);

  // A cutter's pose is normalised by the comp plane, so it can be refreshed only once the camera
  // has supplied the plane's size. Otherwise the stored pose stays.
  if (q.cameraValid && g_aegpPluginId.load() != 0 && in->pica_basicP)
    for (int32_t i = 0; i < q.cutterCount; ++i)
      refreshCutterPoseFromNull(in, compTime, q.planeWidth, q.planeHeight, q.cutters[i]);

  // Starts as an identity that is not marked valid, so readers of the axes or scale find usable
  // values when there is no linked layer.
  q.linkPlacement = RequestLinkPlacement{};
  q.linkPlacement.axis0[0] = q.linkPlacement.axis1[1] = q.linkPlacement.axis2[2] = 1.0f;
  q.linkPlacement.scale = 1.0f;
  if (q.cameraValid && haveCompTime) {
    VolumePlacement link;
    if (AEGP_LayerH layer = linkedLayerOfParam(in, rc::kLinkLayer))
      if (readLinkPlacement(in, layer, compTime, link)) writeLinkPlacement(link, q.linkPlacement);
  }

  // Resets the source, light and occluder fields, so it has to run before the steps that fill
  // them. The link placement set above is not touched.
  clearSourceArea(q);
  // Needed by resolveSources, which copies it into the frame's placement.
  q.previewFactor = previewFactorOf(in);
  resolveSources(in, layerId, compTime, haveCompTime, timeOverride, overrideFrame, q);

  if (q.linkPlacement.valid) {
    // Flips y into the comp's downward direction, expresses the vector in the link's axes and
    // flips y back. With identity axes the direction comes out unchanged. It must run once, since
    // a second pass would turn the light twice.
    const float d[3] = {q.lightDirection[0], -q.lightDirection[1], q.lightDirection[2]};
    const auto dot = [&d](const float* a) { return a[0] * d[0] + a[1] * d[1] + a[2] * d[2]; };
    const float x = dot(q.linkPlacement.axis0), y = -dot(q.linkPlacement.axis1), z = dot(q.linkPlacement.axis2);
    q.lightDirection[0] = x;
    q.lightDirection[1] = y;
    q.lightDirection[2] = z;
  }

  // Set before the lights are captured, because the capture receives the request and not the
  // control.
  q.useCompLights = readCheckboxParam(in, rc::kUseCompLights, 0);
  renderEffectCaptureLights(in, q);
  captureOccluders(in, extra, layerId, q);

  PF_CheckoutResult input{};
  if (PF_Err err = checkoutInput(in, extra, input)) return err;  // the request goes with its owner
  PF_PreRenderOutput* out = extra->output;
  out->result_rect = input.result_rect;
  out->max_result_rect = input.max_result_rect;
  // A transparent background cannot be reported as solid, even when the input is.
  out->solid = q.transparentBackground ? false : PF_Boolean(input.solid != 0);

  if (extra->cb->GuidMixInPtr) {
    // Built after the last step that writes the request, so the key describes what will be
    // rendered. The nonce goes in as well, which lets a change of that control alone yield another
    // key.
    const PreRenderKey key = buildPreRenderKey(q, readFloatParam(in, rc::kSdDirtyNonce, 0.0f));
    mixKey(in, extra, &key, sizeof key);
  }
  // Ownership passes to the host here, after the last early return; from now on the delete
  // function set below frees the request.
  out->pre_render_data = request.release();
  out->delete_pre_render_data_func = deleteRenderRequest;
  return PF_Err_NONE;
}
