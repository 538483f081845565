/*
 * Carries out the volume, Combine and cutter commands on the instance's stored record. A chosen
 * file goes from the dialog into the record, then with its scanned extent into the layer's shared
 * source information, and its metadata ranges go into the Reference controls. The record is edited
 * in place under a short lock, and that lock is released before a file scan or the creation of a
 * Null layer. Code that needs the record afterwards locks it again and reads its counts afresh.
 * The shared source information is touched only under g_sourceInfoMutex and only with a nonzero
 * layer id.
 */
#include "render_effect/frame/volume_actions.h"

#include <nmb_os/dialogs.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "render_effect/frame/extent_scan.h"
#include "render_effect/frame/layer_registry.h"
#include "render_effect/frame/layer_sources.h"
#include "render_effect/frame/meta_resolution_cache.h"
#include "render_effect/frame/render_control_list.h"
#include "render_effect/frame/sequence_data_lock.h"
#include "render_effect/frame/render_sequence_data.h"
#include "render_effect/frame/volume_null_layer.h"
#include "volume_io/sequence_paths.h"
#include "volume_io/vdb_adapter.h"
#include "volume_io/volume_reader.h"
#include "effect_kit/controls/host_handle.h"
#include "effect_kit/controls/control_change.h"

namespace {

// The chosen file as the sequence data keeps it.
struct ChosenVolume {
  int32_t isSequence = 0;
  int32_t firstFrame = 0;
};

// Picking frame 37 of a sequence whose lowest frame on disk is 1 gives first frame 1; if the range
// cannot be found, 37 stays. A path that is no sequence keeps 0 and 0.
ChosenVolume resolveChosenVolume(const std::string& path) {
  ChosenVolume v;
  SequencePath sequence;
  if (!resolveSequencePath(path.c_str(), &sequence)) return v;
  v.isSequence = 1;
  v.firstFrame = sequence.frameNumber;
  int32_t lowest = 0;
  if (findSequenceFrameRange(&sequence, &lowest, nullptr)) v.firstFrame = lowest;
  return v;
}

// Hands the (changed) sequence data back to the host for the project.
void giveSequenceDataBack(const PF_InData* in, PF_OutData* out) {
  if (in && out && in->sequence_data) out->sequence_data = in->sequence_data;
}

// The ensureLayerId of a locked record.
uint32_t recordLayerId(const PF_InData* in, PF_ParamDef* params[], const RenderSequenceData& d) {
  return ensureLayerId(in, params, d.layerId, d.path[0] != 0);
}

// Writes a metadata range into a Reference control when its stored value was finite.
void writeReference(PF_ParamDef* params[], int32_t index, float value, uint32_t finiteMask, int32_t field) {
  // `field` is the bit number of the value in the mask: with a mask of 5 (bits 0 and 2) only the
  // density maximum and minimum are written, and the other controls keep their values.
  if (finiteMask & (1u << field)) writeFloatParam(params, kRenderControlCount, index, double(value));
}

}  // namespace

bool chooseVolumeFile(const char* title, std::string& path) {
  path.clear();
  if (!nmbos::openFileDialog(title, kVolumeFileFilter, path) || path.empty()) return false;
  // The strict comparison refuses a path of exactly kStoredPathBytes too, which leaves room for a
  // terminating zero.
  if (path.size() < kStoredPathBytes) return true;
  // The project stores the path in a fixed field: a longer one is refused
  // with a word rather than cut.
  nmbos::messageBox("The chosen file's path is " + std::to_string(path.size()) + " bytes long; a volume's path must be "
                    "shorter than " + std::to_string(kStoredPathBytes) + " bytes, so the file was not opened. Move "
                    "or rename it to shorten its path:\n" + printableName(path),
                    title, nmbos::MB_OK | nmbos::MB_ICONWARNING);
  return false;
}

void raiseDirtyNonce(const PF_InData* in, PF_ParamDef* params[]) {
  // The index is checked before the array is read, because a known parameter count may be too
  // small to include the nonce. A count of 0 means unknown, so the check is skipped and only the
  // null test below applies.
  if (!params || (in && in->num_params > 0 && rc::kSdDirtyNonce >= in->num_params)) return;
  if (PF_ParamDef* nonce = params[rc::kSdDirtyNonce]) {
    nonce->u.fs_d.value += 1.0;
    markParamChanged(params, rc::kSdDirtyNonce);
  }
}

void forceRerender(PF_OutData* out) {
  if (out) out->out_flags |= PF_OutFlag_REFRESH_UI | PF_OutFlag_FORCE_RERENDER;
}

uint32_t sequenceLayerId(const PF_InData* in, PF_ParamDef* params[]) {
  RenderSequenceDataLock access(in);
  const RenderSequenceData* d = access.record();
  return d ? recordLayerId(in, params, *d) : 0;
}

void onVolumeFileChosen(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[], const std::string& path,
                        bool interactive) {
  const ChosenVolume chosen = resolveChosenVolume(path);
  uint32_t layerId = 0;
  {
    RenderSequenceDataLock access(in);
    if (RenderSequenceData* d = access.record()) {
      // Must come before the path is overwritten: recordLayerId tells ensureLayerId whether the
      // record already had a path, and after writeStoredPath that would describe the new file
      // instead of the old state.
      layerId = recordLayerId(in, params, *d);
      d->layerId = layerId;
      writeStoredPath(d->path, path);
      d->isSequence = chosen.isSequence;
      d->firstFrame = chosen.firstFrame;
    }
  }
  giveSequenceDataBack(in, out);

  // Runs with neither the record nor the source information locked; the result is copied in
  // afterwards.
  const SequenceExtent extent = scanSequenceExtent(path.c_str(), chosen.isSequence != 0,
                                                   interactive ? &scanWindowUi() : nullptr);
  if (layerId != 0) {
    std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
    LayerSourceInfo& info = g_layerSourceInfo[layerId];
    info.path = path;
    info.isSequence = chosen.isSequence;
    info.firstFrame = chosen.firstFrame;
    info.extentValid = extent.extentValid;
    std::copy(extent.minimum, extent.minimum + 3, info.extent);
    std::copy(extent.maximum, extent.maximum + 3, info.extent + 3);
    // The extent array holds the minimum in 0 to 2, the maximum in 3 to 5 and the voxel size in 6.
    info.extent[6] = extent.voxelSize;
    info.extentPath = path;
  }

  NimbraMetaRanges meta{};
  uint32_t finite = 0;
  if (readNimbraMetaRemembering(path.c_str(), &meta, &finite)) {
    writeReference(params, rc::kReferenceDensityMax, meta.densityMax, finite, 0);
    writeReference(params, rc::kReferenceTemperatureMax, meta.temperatureMax, finite, 1);
    writeReference(params, rc::kReferenceDensityMin, meta.densityMin, finite, 2);
    writeReference(params, rc::kReferenceTemperatureMin, meta.temperatureMin, finite, 3);
    // A flame maximum of 0.0001 or less, or NaN, leaves both flame controls as they are, so the
    // minimum is never written without a usable maximum.
    if (meta.flameMax > 0.0001f) {
      writeReference(params, rc::kReferenceFlameMax, meta.flameMax, finite, 4);
      writeReference(params, rc::kReferenceFlameMin, meta.flameMin, finite, 5);
    }
  }
  raiseDirtyNonce(in, params);
  forceRerender(out);
}

bool addCombineVolume(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[]) {
  std::string path;
  if (!chooseVolumeFile(kAddCombineTitle, path)) return false;
  const ChosenVolume chosen = resolveChosenVolume(path);
  uint32_t layerId = 0;
  int32_t count = 0;
  {
    RenderSequenceDataLock access(in);
    if (RenderSequenceData* d = access.record()) {
      layerId = recordLayerId(in, params, *d);
      count = d->combineCount;
    }
  }
  giveSequenceDataBack(in, out);
  // Checked before the Null layer is made, so a full list adds nothing to the comp.
  if (count >= kMaxCombineEntries) return false;

  // Numbered from 1: with two entries stored the new Null gets number 3. The max treats a negative
  // stored count as empty.
  const uint32_t nullId = addVolumeNullLayer(in, kCombineNullNameFormat, std::max(count, 0) + 1);
  if (layerId == 0) return true;
  RenderSequenceDataLock access(in);
  RenderSequenceData* d = access.record();
  if (!d) return true;
  // Counted again from the newly locked record, since the earlier count was read before the lock
  // was released to make the Null layer.
  const int32_t used = std::max(d->combineCount, 0);
  if (used < kMaxCombineEntries) {
    CombineEntry& entry = d->combine[used];
    // Clears whatever the slot held before, so no old bytes remain behind a shorter path.
    std::memset(&entry, 0, sizeof entry);
    writeStoredPath(entry.path, path);
    entry.isSequence = chosen.isSequence;
    entry.firstFrame = chosen.firstFrame;
    entry.reserved = 0;
    entry.nullLayerId = nullId;
    d->combineCount = used + 1;
  }
  std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
  LayerSourceInfo& info = g_layerSourceInfo[layerId];
  info.combineSources.clear();
  const int32_t listed = std::min(std::max(d->combineCount, 0), kMaxCombineEntries);
  // The list is rebuilt whole instead of appended to, so it follows the record. Entries without a
  // path are skipped, so a position in the list can differ from the entry's index in the record.
  for (int32_t k = 0; k < listed; ++k)
    if (d->combine[k].path[0] != 0) info.combineSources.push_back(combineSourceFromEntry(d->combine[k]));
  info.combineListBuilt = 1;
  return true;
}

void clearCombinedVolumes(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[]) {
  uint32_t layerId = 0;
  {
    RenderSequenceDataLock access(in);
    if (RenderSequenceData* d = access.record()) {
      layerId = recordLayerId(in, params, *d);
      d->combineCount = 0;
      std::memset(d->combine, 0, sizeof d->combine);
    }
  }
  giveSequenceDataBack(in, out);
  // Without a layer id there is no source information to empty; the record has already been
  // cleared above.
  if (layerId == 0) return;
  std::lock_guard<std::mutex> lock(g_sourceInfoMutex);
  g_layerSourceInfo[layerId].combineSources.clear();
}

bool addCutterShape(const PF_InData* in, PF_OutData* out) {
  // Index of the new entry; -1 means that there was no record or no free slot, and then no Null
  // layer is made.
  int32_t made = -1;
  {
    RenderSequenceDataLock access(in);
    if (RenderSequenceData* d = access.record()) {
      const int32_t k = std::max(d->cutterCount, 0);
      if (k < kMaxCutterEntries) {
        d->cutters[k] = defaultCutterEntry(0);
        d->cutterCount = k + 1;
        made = k;
      }
    }
  }
  giveSequenceDataBack(in, out);
  if (made < 0) return false;
  // The entry is stored first and the Null made with the record unlocked. With two cutters stored,
  // the new one takes index 2 and its Null gets number 3.
  const uint32_t nullId = addVolumeNullLayer(in, kCutterNullNameFormat, made + 1);
  RenderSequenceDataLock access(in);
  // The count is tested again because the record was unlocked meanwhile; if the entry is gone, the
  // id is dropped and no unused slot is written.
  if (RenderSequenceData* d = access.record(); d && d->cutterCount > made) d->cutters[made].nullLayerId = nullId;
  return true;
}

void clearCutterShapes(const PF_InData* in, PF_OutData* out) {
  {
    RenderSequenceDataLock access(in);
    if (RenderSequenceData* d = access.record()) {
      d->cutterCount = 0;
      // Wiping the entries as well as the count keeps old cutter data and Null ids out of the
      // stored record.
      std::memset(d->cutters, 0, sizeof d->cutters);
    }
  }
  giveSequenceDataBack(in, out);
}
