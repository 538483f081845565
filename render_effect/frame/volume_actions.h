// What the render effect's volume buttons do to the instance's sequence data
// and its layer's source information: choosing the volume (through the open
// dialog or the export hand-off), adding and clearing Combine volumes and
// cutter shapes. Each gives the sequence-data handle back to the host as the
// output sequence data after changing it, so the project keeps the change.
//
// Locks: the sequence-data handle is locked only around each access; Add
// Combine keeps it locked while it takes g_sourceInfoMutex.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <string>

inline constexpr const char* kChooseVolumeTitle = "Choose a volume (or any frame of a sequence)";
inline constexpr const char* kAddCombineTitle = "Add Combine volume (rendered in the same pass)";
// The open dialog's filters, name and pattern in turn, "|"-joined.
inline constexpr const char* kVolumeFileFilter =
    "Volumes (*.vdb, *.nvdb)|*.vdb;*.nvdb|OpenVDB (*.vdb)|*.vdb|NanoVDB (*.nvdb)|*.nvdb|All files|*.*";

// The volume open dialog with a title: false when the user cancelled or the
// chosen path does not fit the dialog's 1,024-byte buffer.
bool chooseVolumeFile(const char* title, std::string& path);

// Adds 1.0 to "SD Dirty Nonce" and marks it changed, when the host passed it
// (an event's in data may give no parameter count).
void raiseDirtyNonce(const PF_InData* in, PF_ParamDef* params[]);
// Adds refresh UI and force re-render to the output flags.
void forceRerender(PF_OutData* out);

// The instance's layer id from its stored sequence data (ensureLayerId); 0
// without a valid record.
uint32_t sequenceLayerId(const PF_InData* in, PF_ParamDef* params[]);

// Makes `path` the instance's volume: a numbered sequence starts at its
// lowest frame on disk (else single file, frame 0); stores path, sequence
// flag, first frame and layer id in the sequence data and in the layer's
// source information with the sequence extent (scanned with the progress
// window when interactive) and meta resolution 0; writes the reference
// ranges of the file's metadata grid into the Reference controls (flame only
// above 0.0001; a value stored as not-a-number or infinite is left out);
// raises the nonce and forces a re-render.
void onVolumeFileChosen(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[], const std::string& path,
                        bool interactive);

// Add Combine: the volume dialog, then the next of at most 16 Combine
// entries with its own Null layer, and the layer's Combine source list
// rebuilt from the entries. False (nothing changed) when the dialog was
// cancelled or the list is full.
bool addCombineVolume(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);
// Clear Combined: no Combine entries and an empty Combine source list (the
// Null layers stay in the comp).
void clearCombinedVolumes(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);

// Add Cutter Shape: the next of at most 12 cutter entries (defaultCutterEntry)
// with its own Null layer; true when one was made.
bool addCutterShape(const PF_InData* in, PF_OutData* out);
// Clear Cutter Shapes: no cutter entries (the Null layers stay).
void clearCutterShapes(const PF_InData* in, PF_OutData* out);
