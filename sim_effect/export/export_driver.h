// The "Export VDB Sequence..." action of the simulation effect: asks for a
// file name, re-simulates the instance's simulation from its start on the
// host's UI thread (warm-up steps, lead-in frames, then one step per frame
// file), hands each frame to the export writer, shows progress, deals with a
// simulation that outgrows GPU memory, reports the result and offers the
// sequence to the render effect. Holds g_effectMutex from the first step to
// the closing of the progress window; effect commands that reach the effect
// on this thread meanwhile (through the pumped window messages) return at
// once (see exportHoldsEffectMutex).
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

#include <cstdint>
#include <string>

struct SimEntry;

// The command; every outcome is told in the export's own windows. Sets the
// force-rerender out flag after a started export.
void exportVdbSequence(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);

// Loads an exported sequence into the render effect on the instance's layer:
// true when scheduled, else false with the reason in message. Installed by
// the effect; while none is installed, "Load in Vortan Render" does nothing.
using ExportHandOff = bool (*)(PF_InData* in, PF_ParamDef* params[], SimEntry* entry, const std::string& volumePath,
                               const std::string& presetPath, std::string& message);
void setExportHandOff(ExportHandOff handOff);

// Sees each step the export is about to simulate: the frame number given to
// the step and the layer frame captured; null (the default) watches nothing.
using ExportStepWatcher = void (*)(int32_t frame, int32_t layerFrame);
void setExportStepWatcher(ExportStepWatcher watcher);

// Parts of the command a test can check on their own.
// Default file name from the comp's name (UTF-16): characters below 32 or
// above 126 and " * / : < > ? \ | become '_', trailing spaces and dots go;
// "smoke" when nothing is left.
std::string exportDefaultName(const A_UTF16Char* compName);
// The chosen path without its last extension.
std::string exportStem(const std::string& path);

// How the frame loop ended, for the result window.
struct ExportEnd {
  std::string stopReason;  // why it stopped early; empty when it did not
  std::string note;        // what the cut-off did to the frames
  bool cancelled = false;
  int32_t written = 0;     // files the writer wrote
  int32_t frameCount = 0;  // files of the whole sequence
  int32_t framesLost = 0;  // written frames cut off whole: they hold none of the simulation
};
// The result window's text, and whether it offers the hand-off: only a
// sequence that is whole and holds the simulation does.
std::string exportResultText(const ExportEnd& end, bool& offersHandOff);
// The stem of the sequence the chosen path asks for: that of the sequence
// when the path is a frame file of one as this export names them
// ("out/plume.0003.vdb": "out/plume", a frame field of "%04d" after a dot
// and a sequence's extension, any case), else exportStem.
std::string exportSequenceStem(const std::string& path);
