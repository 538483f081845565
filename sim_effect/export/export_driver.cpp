/*
 * Runs the whole simulation again from its start and writes one volume file per comp frame.
 * Everything that can refuse the export is checked before the first step: the simulation exists, a
 * name is chosen, no folder or irreplaceable file is in the way. The loop then holds the effect
 * mutex while it captures the scene, steps the solver, fills a grid set and queues it for the
 * writer, whose error and frame count are read under the writer's own mutex. Window messages can
 * remove the simulation, so its entry is looked up again by id after points where they may run. At
 * the end the simulation is reset for playback and the mutex released before the result is shown.
 */
#include "sim_effect/export/export_driver.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include <nmb_host/suite_handler.h>
#include <nmb_os/clock.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>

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
#include "effect_kit/display/export_windows.h"
#include "sim_effect/export/export_writer.h"
#include "sim_effect/export/progress_window.h"
#include "sim_effect/export/vdb_export_grids.h"
#include "volume_io/frame_temp_files.h"
#include "volume_io/vdb_adapter_write.h"
#include "volume_io/sequence_paths.h"
#include "effect_kit/display/colour_settings.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/controls/frame_inputs.h"
#include "sim_effect/record/frame_record.h"
#include "sim_effect/record/sim_entry.h"
#include "sim_effect/simulation/sim_registry.h"

namespace {

constexpr const char* kExportTitle = "Vortan VDB Export";

// Controls the export reads (index, default).
enum ExportControl : int32_t {
  kCtlVoxelScale = 11,
  kCtlPreRoll = 12,
  kCtlEmitFlame = 29,
  kCtlIgnitionTemp = 31,
  kCtlBurnRate = 32,
  kCtlRefDensityMin = 369,
  kCtlRefDensityMax = 370,
  kCtlRefTemperatureMin = 372,
  kCtlRefTemperatureMax = 373,
  kCtlRefFlameMin = 375,
  kCtlRefFlameMax = 376,
  kCtlFrameRange = 518,
  kCtlVoxelSize = 519,
  kCtlTemperature = 520,
  kCtlVelocity = 521,
  kCtlColour = 522,
};
// Any other value of the frame range control uses the comp's work area.
constexpr int32_t kFrameRangeCompDuration = 2;
constexpr int32_t kMaxPreRoll = 500;

// A plain pointer, to be set before an export can run. While it is null, accepting the offer at
// the end does nothing.
ExportHandOff g_handOff = nullptr;
// Atomic because it is loaded afresh at each step and may be replaced while an export runs.
std::atomic<ExportStepWatcher> g_stepWatcher{nullptr};

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer text is cut at 1023 characters, since vsnprintf keeps within the buffer and terminates
  // it.
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// A shortfall's share of the plume: "<1%" or "~N%".
std::string shareText(int32_t shortfall, int32_t active) {
  // The whole is what fits plus what does not. With 995 active and 5 short the share is 0.5 and
  // rounds to "~1%"; with 996 and 4 it is 0.4 and reads "<1%". Two zeros give 100 instead of a
  // division by zero.
  const int32_t total = active + shortfall;
  const int32_t share = total > 0 ? static_cast<int32_t>(shortfall * 100.0 / total + 0.5) : 100;
  return share < 1 ? std::string("<1%") : format("~%d%%", share);
}

// A folder counts as existing too, and a path that cannot be queried counts as absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The stem "plume" with frame 7 and "vdb" gives "plume.0007.vdb"; numbers above 9999 simply take
// more digits. exportSequenceStem compares names with this exact form, so the two must change
// together.
std::string framePath(const std::string& stem, int32_t frame, const char* ext) {
  char name[276];
  std::snprintf(name, sizeof name, "%s.%04d.%s", stem.c_str(), frame, ext);
  return name;
}

// The save dialog's filters; the second writes NanoVDB files, the others
// OpenVDB files, whatever the typed name's extension.
const std::vector<std::pair<std::string, std::string>> kSaveFilters = {
    {"OpenVDB sequence (*.vdb)", "*.vdb"}, {"NanoVDB sequence (*.nvdb)", "*.nvdb"}, {"All files", "*.*"}};
// The dialog counts filters from 1, so this is entry 1 of kSaveFilters.
constexpr int kNanoVdbFilter = 2;

// The sequence the export writes: files "<stem>.####.<ext>".
struct ExportSequence {
  std::string stem;
  // Points at a string literal, so nothing has to free it and copies of the struct may share it.
  const char* ext = "vdb";
};

// The last extension of the path's file name, without its dot; empty when
// the name has none.
std::string typedExtension(const std::string& path) {
  // The extra 1 skips the dot: "plume.vdb" has the stem "plume" and yields "vdb". A name ending in
  // a dot yields an empty string.
  const std::string stem = exportStem(path);
  return stem.size() < path.size() ? path.substr(stem.size() + 1) : std::string();
}

// The size test comes first because std::equal would otherwise read past the end of a shorter b.
// The casts are needed because tolower is undefined for negative char values.
bool sameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Says that a frame file chosen was taken for its sequence.
void sayFrameFileTaken(const std::string& chosen, const ExportSequence& sequence) {
  SequencePath frame{};
  parseSequencePath(chosen.c_str(), &frame);
  logWarning("Export: \"%s\" is frame %d of the sequence \"%s.####.%s\": that sequence is written, not a new one "
             "numbered after the whole name",
             printableName(chosen).c_str(), frame.frameNumber, printableName(sequence.stem).c_str(), sequence.ext);
}

// Says that the chosen name's extension is not the one the chosen filter
// writes, with the filter that writes it when it is the other format's.
void sayExtensionNotWritten(const std::string& chosen, int filter, const ExportSequence& sequence) {
  const std::string typed = typedExtension(chosen);
  const bool nano = std::string(sequence.ext) == "nvdb";
  // The clamp keeps the index inside the list even if the dialog reports a filter number outside 1
  // to 3.
  const std::string& filterName = kSaveFilters[size_t(std::clamp<int>(filter, 1, int(kSaveFilters.size())) - 1)].first;
  const std::string& otherFilter = kSaveFilters[nano ? 0 : kNanoVdbFilter - 1].first;
  // The advice appears only when the typed extension belongs to the other format: "nvdb" under an
  // OpenVDB filter gets it, "txt" does not.
  const std::string advice = sameNoCase(typed, nano ? "vdb" : "nvdb")
                                 ? " (choose the filter \"" + otherFilter + "\" for " + (nano ? "OpenVDB" : "NanoVDB") +
                                       " files)"
                                 : "";
  logWarning("Export: the name \"%s\" ends in \"%s\", but the filter chosen, \"%s\", writes %s files: the sequence "
             "is written as \"%s.####.%s\"%s",
             printableName(chosen).c_str(), typed.empty() ? "" : printableName("." + typed).c_str(),
             filterName.c_str(), nano ? "NanoVDB" : "OpenVDB", printableName(sequence.stem).c_str(), sequence.ext,
             advice.c_str());
}

// Asks where to write the sequence; false when the dialog was cancelled.
// The extension is the chosen filter's; the stem is the chosen name's, or,
// when the user picked a frame file of a sequence as the export names them
// (as a save dialog offers the files there), that sequence's: a second
// sequence numbered after the frame file's whole name ("plume.0000.0000.vdb")
// would lie beside the first while a playback of the first kept showing it.
bool askWhereToWrite(const std::string& suggested, ExportSequence& sequence) {
  nmbos::SaveDialog dialog;
  dialog.title = "Export Sequence";
  dialog.filters = kSaveFilters;
  dialog.selectedFilter = 1;
  dialog.defaultExtension = "vdb";
  dialog.suggested = suggested.substr(0, 259);
  std::string chosen;
  int filter = 1;
  if (!nmbos::saveFileDialog(dialog, chosen, filter) || chosen.empty()) return false;
  // The second filter alone gives NanoVDB; "All files" writes OpenVDB even when the typed name
  // ends in "nvdb".
  sequence.ext = filter == kNanoVdbFilter ? "nvdb" : "vdb";
  sequence.stem = exportSequenceStem(chosen);
  // The two stems differ only when the chosen name was recognised as a frame file:
  // "plume.0003.vdb" gives "plume" against "plume.0003".
  if (sequence.stem != exportStem(chosen)) sayFrameFileTaken(chosen, sequence);
  if (!sameNoCase(typedExtension(chosen), sequence.ext)) sayExtensionNotWritten(chosen, filter, sequence);
  return true;
}

// A folder where a frame file goes: the file cannot be put in its place, so
// the export is refused before any frame rather than stopping at that one
// after the simulation ran. The refusal's words, or empty when none is.
std::string folderInTheWay(const ExportSequence& sequence, int32_t frameCount) {
  // The paths are built exactly as the export loop builds them, numbered from 0, so the check
  // covers the files that will be written.
  for (int32_t i = 0; i < frameCount; ++i) {
    const std::string path = framePath(sequence.stem, i, sequence.ext);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return "Nothing was exported: \"" + printableName(path) + "\" is a folder, and frame " + std::to_string(i) +
             " of the sequence cannot be written in its place.\n\nMove or rename the folder, or choose another name.";
  }
  return "";
}

// The comp facts the export needs: frame count, lead-in and default name.
struct CompFacts {
  // Counts the files to write. readCompFacts leaves it at 1 or more.
  int32_t frameCount = 0;
  // Steps simulated before the first file because the layer begins ahead of the comp.
  int32_t leadIn = 0;
  std::string defaultName = "smoke";
};

// Works through optional host suites. Each one is tested before use, and a missing suite or failed
// call falls back to a default, so the function has no error result.
CompFacts readCompFacts(PF_InData* in, int32_t frameRange) {
  CompFacts f;
  AEGP_CompH comp = nullptr;
  AEGP_LayerH layer = nullptr;
  const SPBasicSuite* basic = in->pica_basicP;
  SuiteScope<AEGP_PFInterfaceSuite1> pfi(basic, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, nullptr);
  SuiteScope<AEGP_LayerSuite15> layers(basic, kAEGPLayerSuite, kAEGPLayerSuiteVersion15, nullptr);
  SuiteScope<AEGP_CompSuite25> comps(basic, kAEGPCompSuite, kAEGPCompSuiteVersion25, nullptr);
  SuiteScope<AEGP_ItemSuite14> items(basic, kAEGPItemSuite, kAEGPItemSuiteVersion14, nullptr);
  if (pfi.get() && layers.get() && pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) == 0 && layer)
    if (layers->AEGP_GetLayerParentComp(layer, &comp) != 0) comp = nullptr;
  if (comp && comps.get()) {
    // The rate of 25 stays in force if the host gives none or one that is not positive.
    A_FpLong fps = 25.0;
    A_FpLong got = 0.0;
    if (comps->AEGP_GetCompFramerate(comp, &got) == 0 && got > 0.0) fps = got;
    A_Time duration{0, 1};
    bool haveDuration = false;
    if (frameRange == kFrameRangeCompDuration) {
      AEGP_ItemH item = nullptr;
      haveDuration = items.get() && comps->AEGP_GetItemFromComp(comp, &item) == 0 && item &&
                     items->AEGP_GetItemDuration(item, &duration) == 0;
    } else {
      haveDuration = comps->AEGP_GetCompWorkAreaDuration(comp, &duration) == 0;
    }
    if (haveDuration) {
      // A zero scale counts as no duration, which leads to the fallback below. Otherwise the count
      // is rounded: 2.5 seconds at 29.97 gives 74.9 and so 75 frames.
      const double seconds = duration.scale != 0 ? double(duration.value) / double(duration.scale) : 0.0;
      f.frameCount = static_cast<int32_t>(seconds * fps + 0.5);
    }
  }
  // Without a usable duration the export runs from frame 0 through the current one: a current time
  // of 2400 with a step of 100 gives 25 frames.
  if (!comp || f.frameCount < 1)
    f.frameCount = in->time_step > 0 ? std::max<int32_t>(1, int32_t(in->current_time / in->time_step) + 1) : 1;

  // Lead-in: the frames from the layer's start up to the comp's start.
  A_Time start{0, 1};
  // Effect time 0 is converted to comp time, which is negative when the layer starts before the
  // comp. A start of -0.4 seconds with frames of 0.04 seconds rounds to -10 and gives a lead-in of
  // 10; a later start gives 0.
  if (pfi.get() && pfi->AEGP_ConvertEffectToCompTime(in->effect_ref, 0, in->time_scale, &start) == 0 &&
      start.scale > 0 && in->time_scale > 0 && in->time_step > 0) {
    const double frameSeconds = double(in->time_step) / double(in->time_scale);
    const long r = std::lround((double(start.value) / double(start.scale)) / frameSeconds);
    f.leadIn = r < 0 ? int32_t(-r) : 0;
  }

  // Default name from the comp's name.
  if (comp && g_aegpPluginId.load() != 0 && items.get()) {
    SuiteScope<AEGP_MemorySuite1> memory(basic, kAEGPMemorySuite, kAEGPMemorySuiteVersion1, nullptr);
    AEGP_ItemH item = nullptr;
    AEGP_MemHandle name = nullptr;
    if (memory.get() && comps->AEGP_GetItemFromComp(comp, &item) == 0 && item &&
        items->AEGP_GetItemName(g_aegpPluginId.load(), item, &name) == 0 && name) {
      void* p = nullptr;
      if (memory->AEGP_LockMemHandle(name, &p) == 0 && p) {
        // The name is copied into a string before the handle is unlocked, because the pointer is
        // not valid afterwards. The handle is freed further down whether or not the lock
        // succeeded.
        f.defaultName = exportDefaultName(static_cast<const A_UTF16Char*>(p));
        memory->AEGP_UnlockMemHandle(name);
      }
      memory->AEGP_FreeMemHandle(name);
    }
  }
  return f;
}

// The host handle of the export's frame record, locked for the export.
class FrameRecordHandle {
 public:
  // Any failure leaves record_ null, which the caller must test. The zeroing comes before
  // resetFrameRecordDefaults, so fields without a default of their own start at 0.
  explicit FrameRecordHandle(PF_InData* in) : in_(in) {
    if (!in->utils || !in->utils->host_new_handle) return;
    handle_ = in->utils->host_new_handle(sizeof(FrameRecord));
    if (!handle_) return;
    void* p = in->utils->host_lock_handle ? in->utils->host_lock_handle(handle_) : nullptr;
    if (!p) {
      // record_ is still null here, so dispose frees the handle without unlocking what was never
      // locked.
      dispose();
      return;
    }
    std::memset(p, 0, sizeof(FrameRecord));
    record_ = static_cast<FrameRecord*>(p);
    resetFrameRecordDefaults(*record_);
  }
  ~FrameRecordHandle() { dispose(); }
  FrameRecord* record() const { return record_; }
  // Can be called repeatedly: the export calls it at its end and the destructor calls it again,
  // when handle_ is already null. The unlock has to come before the disposal.
  void dispose() {
    if (!handle_) return;
    if (record_ && in_->utils->host_unlock_handle) in_->utils->host_unlock_handle(handle_);
    record_ = nullptr;
    if (in_->utils->host_dispose_handle) in_->utils->host_dispose_handle(handle_);
    handle_ = nullptr;
  }

 private:
  PF_InData* in_;
  PF_Handle handle_ = nullptr;
  FrameRecord* record_ = nullptr;
};

// Holds g_effectMutex for the export and marks this thread as its holder;
// while waiting for it, a running catch-up is asked to give it up.
class ExportEffectLock {
 public:
  // The count goes up before the wait, so that a catch-up holding the mutex can see the request,
  // and goes down once the lock is taken. The holder mark is set only after that, when it is true.
  ExportEffectLock() {
    g_preemptCount.fetch_add(1);
    g_effectMutex.lock();
    g_preemptCount.fetch_sub(1);
    setExportHoldsEffectMutex(true);
  }
  ~ExportEffectLock() { release(); }
  // The mark is cleared before the unlock, because another thread may own the mutex straight
  // afterwards. held_ turns the destructor's later call into a no-op.
  void release() {
    if (!held_) return;
    setExportHoldsEffectMutex(false);
    g_effectMutex.unlock();
    held_ = false;
  }

 private:
  bool held_ = true;
};

// Used at both ends of the export: first so that it does not continue from the playback's state,
// and afterwards so that playback does not continue from the export's last frame. A latched fault
// is cleared as well, or the earlier failure would stay recorded against the new run.
void restartForExport(SimEntry* entry) {
  if (!entry || !entry->solver) return;
  markSimForReset(entry->solver);
  entry->solver->lastFrame = -1;
  entry->faultLatched = false;
  entry->faultKind = kSimFaultNone;
  entry->failedFrame = -1;
}

// The simulation, looked up again: window messages pumped since the last
// look may have removed it.
SimEntry* liveEntry(uint32_t simId) {
  // An entry without a solver counts as gone, so callers may use entry->solver once the result is
  // not null.
  SimEntry* entry = findSim(simRegistry(), simId);
  return entry && entry->solver ? entry : nullptr;
}

constexpr const char* kSimulationGone = "The simulation was removed while it was being exported.";

}  // namespace

void setExportHandOff(ExportHandOff handOff) { g_handOff = handOff; }
void setExportStepWatcher(ExportStepWatcher watcher) { g_stepWatcher.store(watcher); }

std::string exportDefaultName(const A_UTF16Char* compName) {
  std::string name;
  if (compName)
    for (size_t i = 0; compName[i] != 0 && name.size() < 259; ++i) {
      const A_UTF16Char c = compName[i];
      // The range test comes first, so the cast to char loses nothing and strchr is never asked
      // for the terminating zero. Characters outside printable ASCII become underscores too.
      // "Fire: shot 1." ends up as "Fire_ shot 1", as trailing dots and spaces are removed below.
      const bool bad = c < 32 || c > 126 || std::strchr("\"*/:<>?\\|", static_cast<char>(c)) != nullptr;
      name.push_back(bad ? '_' : static_cast<char>(c));
    }
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return name.empty() ? std::string("smoke") : name;
}

std::string exportStem(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("\\/");
  // A dot counts only after the last separator: "/shots.v2/plume" has no extension and comes back
  // whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(0, dot);
  return path;
}

// A cancel that came once every frame was queued stopped nothing, and says
// so; a sequence with frames the cut-off emptied is no success, whatever was
// written.
std::string exportResultText(const ExportEnd& e, bool& offersHandOff) {
  offersHandOff = false;
  // The order of the tests is the priority: a stop reason outranks a cancel, and a cancel outranks
  // lost frames. Only an end with none of these can offer the hand-off.
  if (!e.stopReason.empty())
    return format("Export STOPPED after %d frame(s):\n\n%s%s", e.written, e.stopReason.c_str(), e.note.c_str());
  if (e.cancelled && e.written < e.frameCount)
    return format("Export canceled after %d frame(s).%s", e.written, e.note.c_str());
  if (e.cancelled)
    return format("Export canceled after %d frame(s).%s\n\nThe cancel came after the last frame: the sequence is "
                  "whole, all %d of its files written.",
                  e.written, e.note.c_str(), e.frameCount);
  if (e.framesLost > 0)
    return format("Export finished, but %d of its %d frame(s) hold none of the simulation: the whole domain was cut "
                  "off there, and those files are empty.%s",
                  e.framesLost, e.written, e.note.c_str());
  // With no file written there is nothing to load, so the offer is withheld.
  offersHandOff = e.written > 0;
  return format(
      "Sequence exported successfully.%s\n\nLoad it into Vortan Render on this layer, with this Vortan's render "
      "settings? Vortan is switched off on the layer; Edit > Undo puts it back.",
      e.note.c_str());
}

std::string exportSequenceStem(const std::string& path) {
  // The playback's rule of a frame file (the open dialog takes one for its
  // sequence), held to the names this export writes: the frame field after
  // a dot, as "%04d" writes the number, and a sequence's extension.
  SequencePath frame{};
  const std::string stem = exportStem(path);
  if (!parseSequencePath(path.c_str(), &frame) || frame.stem[0] == 0) return stem;
  const std::string frameStem = exportStem(stem);
  const std::string ext = frame.extension + 1;
  // The name is rebuilt from its parts and must match exactly. "plume.0003.vdb" does and gives
  // "plume". "plume.3.vdb" would be rebuilt with four digits, so it keeps "plume.3" as its stem.
  // Equal sizes mean that no dot precedes the number, as in "plume0003.vdb".
  if (frameStem.size() == stem.size() || framePath(frameStem, frame.frameNumber, ext.c_str()) != path) return stem;
  return frameStem;
}

void exportVdbSequence(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]) {
  if (!in) return;
  // Preparation, without the effect mutex.
  const uint32_t simId = simIdForInstance(effectLayerId(in));
  SimEntry* found = simId != 0 ? findSim(simRegistry(), simId) : nullptr;
  if (!found || !found->solver) {
    showMessageWindow(nmbos::getActiveWindow(), kExportTitle,
                      "No simulation to export yet.\n\nPlay the comp forward once so the sim\nexists, then Export.", false,
                      "OK", "Cancel");
    return;
  }
  const int32_t frameRange = readIntParam(in, kCtlFrameRange, 1);
  const float voxelSize = readFloatParam(in, kCtlVoxelSize, 0.15f);
  const bool temperature = readCheckboxParam(in, kCtlTemperature, 1) != 0;
  const bool velocity = readCheckboxParam(in, kCtlVelocity, 0) != 0;
  const bool colour = readCheckboxParam(in, kCtlColour, 1) != 0;
  // Density is written regardless of the checkboxes; the others add their grids to it.
  const int32_t flags = kVdbExportDensity | (temperature ? kVdbExportTemperature : 0) |
                        (velocity ? kVdbExportVelocity : 0) | (colour ? kVdbExportColour : 0);

  const CompFacts comp = readCompFacts(in, frameRange);
  const int32_t frameCount = comp.frameCount;
  const int32_t leadIn = comp.leadIn;

  ExportSequence sequence;
  if (!askWhereToWrite(comp.defaultName, sequence)) return;
  if (const std::string why = folderInTheWay(sequence, frameCount); !why.empty()) {
    showMessageWindow(nmbos::getActiveWindow(), kExportTitle, why, false, "OK", "Cancel");
    return;
  }
  const char* ext = sequence.ext;
  const std::string& stem = sequence.stem;

  int32_t existing = 0, fixed = 0;
  std::string firstFixed;
  for (int32_t i = 0; i < frameCount; ++i) {
    const std::string path = framePath(stem, i, ext);
    if (!fileExists(path)) continue;
    ++existing;
    // The increment runs only when there is a reason, so fixed counts the irreplaceable files
    // while firstFixed keeps the first one's path and reason.
    if (const std::string why = frameReplaceProblem(path.c_str()); !why.empty() && fixed++ == 0)
      firstFixed = path + ": " + why;
  }
  // A file the export could not replace would stop it at that frame, after
  // the simulation of every frame before it: said now, before any frame.
  if (fixed > 0) {
    const std::string text = std::to_string(fixed) + " of " + std::to_string(frameCount) +
                             " frame file(s) already there cannot be replaced:\n" + firstFixed +
                             ".\n\nNothing was exported: choose another name or folder, or make the files "
                             "replaceable.";
    showMessageWindow(nmbos::getActiveWindow(), kExportTitle, text, false, "OK", "Cancel");
    return;
  }
  if (existing > 0) {
    const std::string text = format("%d of %d frame file(s) already exist:\n%s.####.%s\n\nOverwrite them?", existing,
                                    frameCount, stem.c_str(), ext);
    // A result of 1 means the first button. Anything else, such as closing the window, leaves the
    // files untouched.
    if (showMessageWindow(nmbos::getActiveWindow(), kExportTitle, text, true, "Overwrite", "Cancel") != 1) return;
  }
  // Frames an earlier export was killed while writing left under hidden
  // temporary names; a later full export would never replace them.
  removeStaleFrameTemps(stem, ext);

  FrameRecordHandle recordHandle(in);
  FrameRecord* record = recordHandle.record();
  if (!record) return;
  record->layerWidth = in->width;
  record->layerHeight = in->height;
  record->voxelScale = readIntParam(in, kCtlVoxelScale, 1);

  // These controls are read once before the loop, so the whole sequence shares one set of fire
  // settings and reference values even if they are animated.
  const float frameSeconds = frameDuration(in);
  const float ignition = readFloatParam(in, kCtlIgnitionTemp, 1.0f);
  const float emitFlame = readFloatParam(in, kCtlEmitFlame, 0.0f);
  const float burnRate = readFloatParam(in, kCtlBurnRate, 40.0f);
  const float refDensityMin = readFloatParam(in, kCtlRefDensityMin, 0.0f);
  const float refDensityMax = readFloatParam(in, kCtlRefDensityMax, 0.0f);
  const float refTemperatureMin = readFloatParam(in, kCtlRefTemperatureMin, 0.0f);
  const float refTemperatureMax = readFloatParam(in, kCtlRefTemperatureMax, 0.0f);
  const float refFlameMin = readFloatParam(in, kCtlRefFlameMin, 0.0f);
  const float refFlameMax = readFloatParam(in, kCtlRefFlameMax, 0.0f);
  // Rounded to whole steps and held within 0 to 500: 12.6 gives 13 and 900 gives 500.
  const int32_t preRoll = std::clamp(static_cast<int32_t>(readFloatParam(in, kCtlPreRoll, 0.0f) + 0.5f), 0, kMaxPreRoll);
  // Ten warm-up steps, a lead-in of 5 and 100 files make 115 steps.
  const int32_t total = preRoll + leadIn + frameCount;

  ProgressWindow progress;
  startProgressWindow(&progress, total);
  progress.totalSteps = total;
  progress.stepsBeforeFirstWrite = preRoll + leadIn;
  {
    const int32_t capacity = getSimTileCapacity(found->solver);
    // A capacity of 0 is replaced by a huge number, so that a fill ratio taken from it comes out
    // near 0 and does not divide by zero.
    progress.tileCapacity = capacity > 0 ? double(capacity) : 1e30;
  }
  // These globals outlive one export, so the timings of the previous one are cleared before the
  // first step.
  g_stepEstimateMs = -1;
  g_remainingAfterStepMs = 0;
  g_exportWriteMsTotal = 0;
  g_exportWriteCount = 0;

  ExportWriter writer;
  startExportWriter(&writer);
  // Ends the writer and the window on every way out, exceptions included. It is declared before
  // effectLock, so the lock is destroyed first and the mutex is not held during this teardown.
  struct Teardown {
    ExportWriter* writer;
    ProgressWindow* progress;
    ~Teardown() {
      destroyExportWriter(writer);
      destroyProgressWindow(progress);
    }
  } teardown{&writer, &progress};

  ExportEffectLock effectLock;
  // The pointer found at the beginning may be stale after the dialogs, so the simulation is looked
  // up again by its id.
  SimEntry* entry = liveEntry(simId);
  std::string stopReason;
  if (entry) {
    restartForExport(entry);
    setSimClipAllowed(entry->solver, true);
  } else {
    stopReason = kSimulationGone;
  }

  int32_t framesQueued = 0;
  // Stays -1 until a frame that is to be written gets cut off. It holds a file number, counted
  // from 0, not a step.
  int32_t firstCutFrame = -1;
  int32_t cutFrames = 0;
  bool cutDuringPreRoll = false;
  int32_t peakShortfall = 0;
  int32_t activeAtPeak = 0;
  int32_t framesLost = 0;
  bool prompted = false;
  std::vector<float> alpha, red, green, blue;
  for (int32_t l = 0; l < total && stopReason.empty(); ++l) {
    // Cancel is tested between steps, so a step already begun is completed and its file is queued.
    if (g_exportCancel.load()) break;
    const bool warmUp = l < preRoll;
    // Warm-up repeats layer frame 0 under negative frame numbers. With preRoll 3 and leadIn 2,
    // steps 0 to 2 use frames -4 to -2, steps 3 and 4 simulate frames 0 and 1 without writing, and
    // step 5 simulates frame 2 and writes file 0. Frame -1 is left out because restartForExport
    // stores it in lastFrame.
    const int32_t a = warmUp ? 0 : l - preRoll;
    const bool written = !warmUp && a >= leadIn;
    const int32_t frame = warmUp ? l - preRoll - 1 : a;
    char status[160];
    if (warmUp)
      std::snprintf(status, sizeof status, "Pre-Roll warm-up %d / %d...", l + 1, preRoll);
    else if (!written)
      std::snprintf(status, sizeof status, "Pre-roll %d / %d...", a + 1, leadIn);
    else
      std::snprintf(status, sizeof status, "Exporting frame %d / %d...", a - leadIn + 1, frameCount);
    recordFrameTime(&progress, l, status);
    // The old pointer must not be used past the progress update above until this lookup has
    // confirmed the simulation.
    if (!(entry = liveEntry(simId))) {
      stopReason = kSimulationGone;
      break;
    }

    // Warm-up has a = 0, so the scene is captured at time 0 for each of its steps.
    const A_long t = A_long(a) * in->time_step;
    queryColourSettings(in, g_aegpPluginId.load(), record->colourSettings);
    captureCompCamera(in, *record, t);
    readSimInputs(in, *record, t);
    renderLayerPixels(in, *record, alpha, red, green, blue, record->colourFromLayer != 0, t, nullptr);
    captureEmitterLayer(in, *record, t, nullptr);
    captureFloor(in, *record, t);
    captureColliders(in, *record, t, &entry->colliderSdfs);
    readStackedInstanceEmitters(in, *record, *entry, t);
    if (warmUp) {
      // The warm-up scene stands still at time 0, so the emitter samples and stacked paths just
      // captured are emptied before the step; otherwise the same stretch of movement would be
      // emitted again at each one.
      record->emitterLayer.sampleCount = 0;
      const int32_t n = std::clamp<int32_t>(entry->stackedCount, 0, kMaxStackedEmitters);
      for (int32_t k = 0; k < n; ++k) entry->stackedEmitters[size_t(k)].pathCount = 0;
    }
    // Loaded into a local first, so that clearing the watcher between the test and the call cannot
    // lead to a null call.
    if (ExportStepWatcher watch = g_stepWatcher.load()) watch(frame, a);
    const bool image = record->imagePlacement.hasImage != 0;
    // The three colour planes are passed together or not at all, decided by the red one.
    const bool colourPlanes = image && record->colourFromLayer != 0 && !red.empty();
    if (!stepSimFrame(*entry, *record, frame, frameSeconds, image && !alpha.empty() ? alpha.data() : nullptr,
                      record->imagePlacement.imageWidth, record->imagePlacement.imageHeight,
                      colourPlanes ? red.data() : nullptr, colourPlanes ? green.data() : nullptr,
                      colourPlanes ? blue.data() : nullptr)) {
      const char* why = entry->faultKind == kSimFaultOutOfVram ? "it ran out of GPU memory"
                        : entry->faultKind == kSimFaultRanAway ? "it became unstable (NaN/Inf)"
                                                               : "the GPU reported an error";
      // The number is the layer's frame, lead-in included, not the file number: with a lead-in of
      // 5, frame 12 belongs to file 7.
      stopReason = format("Simulation failed at frame %d: %s.", a, why);
      break;
    }
    SimSolver* solver = entry->solver;

    const int32_t shortfall = simTileShortfall(solver);
    if (shortfall > 0) {
      const int32_t active = readSimActiveCount(solver);
      // Written frames are named by their file number from 0, earlier steps by their position from
      // 1 across warm-up and lead-in together.
      const int32_t m = written ? a - leadIn : l + 1;
      const char* word = written ? "frame" : "pre-roll step";
      const std::string share = shareText(shortfall, active);
      logPrint("Export: domain CUT OFF at %s %d -- about %d tile(s) short (%d active, %s)", word, m, shortfall, active,
               share.c_str());
      if (written) {
        if (firstCutFrame == -1) firstCutFrame = m;
        ++cutFrames;
        // A shortfall with no active tile means that nothing of the simulation fitted, so this
        // file will be empty.
        if (active == 0) ++framesLost;
      } else {
        cutDuringPreRoll = true;
      }
      // The active count is kept from the same step as the peak, so that the share in the final
      // note describes one real moment.
      if (shortfall > peakShortfall) {
        peakShortfall = shortfall;
        activeAtPeak = active;
      }
      // The question is asked at the first shortfall only; after Continue, later ones are just
      // logged and counted.
      if (!prompted) {
        prompted = true;
        const std::string text = format(
            "Out of GPU memory at %s %d: the sim needs ~%d more tile(s) (%s of the plume) than fit.\n\nContinue: "
            "export the rest with the domain cut off (smoke past the edge is dropped).\nStop: end now, keeping the "
            "%d frame(s) written.",
            word, m, shortfall, share.c_str(), framesQueued);
        void* owner = progress.hostWindow ? progress.hostWindow : nmbos::getActiveWindow();
        const uint64_t shownAt = nmbos::tickCount64();
        const int answer = showMessageWindow(owner, kExportTitle, text, true, "Continue", "Stop");
        // Time spent waiting for the answer is recorded as a pause, so it can be kept out of the
        // timing.
        progress.pausedMs += nmbos::tickCount64() - shownAt;
        if (answer != 1) {
          stopReason = format(
              "Stopped at %s %d: the simulation ran out of GPU memory (~%d tile(s) short). That frame was not "
              "written.",
              word, m, shortfall);
          // The frame was counted above but will not be written. As this is the first shortfall,
          // the counters hold nothing else and can be cleared outright.
          if (written) {
            firstCutFrame = -1;
            cutFrames = 0;
            framesLost = 0;
          }
          break;
        }
        // The message window ran a message loop, so both the entry and the solver taken from it
        // have to be fetched again.
        if (!(entry = liveEntry(simId))) {
          stopReason = kSimulationGone;
          break;
        }
        solver = entry->solver;
      }
    }

    progress.activeTiles = readSimActiveCount(solver);
    progress.cutOffNow = simTileShortfall(solver) != 0;
    progress.writtenStep = written;

    if (written) {
      const std::string path = framePath(stem, a - leadIn, ext);
      // The order is density and temperature maxima, their minima, then flame maximum and minimum;
      // the grid filler receives the array as it stands.
      float refs[6] = {refDensityMax, refTemperatureMax, refDensityMin, refTemperatureMin, refFlameMax, refFlameMin};
      // An unset temperature maximum gets the renderer's fallback, flameHeat or 100, but only once
      // there is fire. Without fire the value stays as the control gave it.
      if (refs[1] <= 1e-4f && simHasFire(solver)) refs[1] = record->flameHeat > 1e-4f ? record->flameHeat : 100.0f;
      float flameSwitch = 0.0f;
      const float burn = burnRate * frameSeconds;
      // With flame emission on, the value is the burn rate over one frame: 40 * 0.04 = 1.6.
      // Otherwise it is 1 when the simulation has fire and 0 when it has none.
      if (emitFlame > 0.0f && burn > 0.0f)
        flameSwitch = burn;
      else
        flameSwitch = simHasFire(solver) ? 1.0f : 0.0f;
      char error[512] = {0};
      VdbGridSet* set = fillVdbGridsFromSim(solver, path.c_str(), solver->resolution, voxelSize, 1e-4f, flags,
                                            ignition, flameSwitch, refs, error, sizeof error);
      // No set means the grids could not be made; the text left in error becomes the reason shown
      // to the user.
      if (!set) {
        stopReason = error;
        break;
      }
      // The set belongs to the queue from here on and is not touched again in this loop.
      exportQueuePush(&writer, set);
      ++framesQueued;
    }
    {
      // Checked after every step, including those that queue nothing, so a failed write ends the
      // run without waiting for the next file. The error may concern a frame queued several steps
      // earlier.
      std::lock_guard<std::mutex> lock(writer.mutex);
      if (!writer.firstError.empty()) stopReason = writer.firstError;
    }
  }

  // Ending, still holding the mutex.
  exportQueueFinish(&writer);
  int32_t written = 0;
  {
    // The queue is finished by now, so the count is final. A reason found in the loop is kept in
    // preference to a writer error.
    std::lock_guard<std::mutex> lock(writer.mutex);
    written = writer.framesWritten;
    if (stopReason.empty() && !writer.firstError.empty()) stopReason = writer.firstError;
  }
  // Read after the queue has finished, so a cancel made during that wait is seen too;
  // exportResultText tells the cases apart by comparing the written frames with the total.
  const bool cancelled = g_exportCancel.load();
  closeProgressWindow(&progress);
  recordHandle.dispose();
  // The reset has to happen while the mutex is still held, or playback could step the solver from
  // the export's last frame. The mutex is then released before the result window, which may stay
  // open for long.
  if ((entry = liveEntry(simId))) restartForExport(entry);
  effectLock.release();
  if (out) out->out_flags |= PF_OutFlag_FORCE_RERENDER;

  std::string note;
  // Cut-off written frames take precedence over the pre-roll note, and the pre-roll note is
  // dropped when the export stopped early, since its claim about the written frames belongs to a
  // run that went on.
  if (cutFrames > 0) {
    note = format(
        "\n\nDomain CUT OFF from frame %d on (%d frame(s)): at worst ~%d tile(s) (%s) did not fit in GPU memory and "
        "were dropped.",
        firstCutFrame, cutFrames, peakShortfall, shareText(peakShortfall, activeAtPeak).c_str());
  } else if (cutDuringPreRoll && stopReason.empty()) {
    note = "\n\nThe domain was cut off during the pre-roll (GPU memory full); the written frames were not.";
  }
  note = note.substr(0, 319);
  if (cutFrames > 0 || cutDuringPreRoll)
    logPrint("Export: finished with a CUT-OFF domain -- first written frame %d, %d frame(s), peak %d tile(s) short",
             firstCutFrame, cutFrames, peakShortfall);
  bool offersHandOff = false;
  const std::string message =
      exportResultText({stopReason, note, cancelled, written, frameCount, framesLost}, offersHandOff).substr(0, 899);
  void* owner = progress.hostWindow ? progress.hostWindow : nmbos::getActiveWindow();
  if (offersHandOff) {
    if (showMessageWindow(owner, kExportTitle, message, true, "Load in Vortan Render", "Close") == 1 && g_handOff) {
      std::string error;
      // The hand-off gets the first file's path and a settings path beside the sequence, such as
      // "plume.nbrp". The entry is looked up again and may be null by now, which the receiver must
      // accept.
      if (!g_handOff(in, params, liveEntry(simId), framePath(stem, 0, ext), stem + ".nbrp", error))
        showMessageWindow(owner, kExportTitle, error, false, "OK", "Cancel");
    }
  } else {
    showMessageWindow(owner, kExportTitle, message, false, "OK", "Cancel");
  }
}
