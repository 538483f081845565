// The render effect's cutters in the comp window: each cutter of the
// instance drawn as a wireframe through the comp camera (ellipsoids as three
// rings, boxes, cylinders, anything else a rectangle), and Ctrl-clicks that
// edit the cutter nearest the pointer (a click cycles its kind, Shift flips
// its mode, a double click deletes it).
#pragma once

#include <nmb_host/effect_api.h>

#include <atomic>
#include <cstdint>

#include "render_effect/frame/render_sequence_data.h"
#include "effect_kit/display/overlay_camera.h"

// The cutter clicked last: its instance's layer id (0 none) and index (-1 none).
extern std::atomic<uint32_t> g_selectedCutterLayerId;
extern std::atomic<int32_t> g_selectedCutterIndex;

// What the overlay draws and picks: a copy of the instance's cutters with
// the layer's cutter placement (a cutter-box point c lies at
// origin + K (c - 0.5) of the volume's voxel space) and the comp camera.
struct OverlayCutters {
  CutterEntry cutters[kMaxCutterEntries] = {};
  int32_t count = 0;
  uint32_t layerId = 0;
  float k = 0.0f;
  float origin[3] = {0.0f, 0.0f, 0.0f};
  OverlayCamera camera;
};

// Fills the record from the sequence data, the layer's placement and the
// comp camera: false when there is no sequence data, no layer id, no
// placement (K not above 0) or no camera.
bool collectOverlayCutters(PF_InData* in, PF_ParamDef* params[], OverlayCutters& out);

// The wireframe lines of every cutter, each with its pen: the selected one
// white (width 2.5), mode 1 orange, others cyan (width 1.5).
OverlayLines cutterOverlayLines(const OverlayCutters& cutters, uint32_t selectedLayerId, int32_t selectedIndex);

// The cutter a click at comp point (cx, cy) reaches: the nearest projected
// centre within max(20, the screen radius) + 15 pixels, the lower index on a
// tie; -1 for none.
int32_t pickOverlayCutter(const OverlayCutters& cutters, float cx, float cy);

// Edits cutter `index` of the sequence data for a click: a double click
// deletes it (the later ones move down, the last entry is zeroed), Shift
// flips its mode, otherwise its kind cycles 0 -> 1 -> 4 -> 0 (others -> 0).
// True when the index named a cutter of the data.
bool editCutterForClick(RenderSequenceData& data, int32_t index, A_long clicks, bool shift);

// Draws the instance's cutters over the comp window; 0.
PF_Err drawCutterOverlay(PF_InData* in, PF_ParamDef* params[], PF_EventExtra* event);
// A Ctrl-click in the comp window: picks and edits a cutter, selects it, and
// makes the host save the sequence data and render again; 0.
PF_Err cutterClick(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_EventExtra* event);

// The comp-window event handler of the render effect: clicks go to
// cutterClick, draw events to drawCutterOverlay (then flagged handled);
// anything thrown inside is swallowed (0).
PF_Err renderEffectCustomUiEvent(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                                 PF_EventExtra* event);
