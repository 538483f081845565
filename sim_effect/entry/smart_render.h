// Smart render of the simulation effect (command 24): the catch-up brings the
// simulation to the requested frame (sim_catch_up.h), then the drawing half
// writes the output world. The FrameRecord that smart pre-render handed over
// stays locked for the whole command and is unlocked at its end, on every
// path; the host disposes of it through pre-render's delete callback.
#pragma once

#include <nmb_host/effect_api.h>

struct FrameRecord;
class FrameTimer;

// The command: the catch-up's non-zero result ends it without touching the
// output world; otherwise the drawing half's result.
PF_Err smartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra);

// The drawing half: copies the input into the output world, then (unless
// Pass Through is on) renders the simulation into it by bit depth, or draws
// the GPU notice or the stopped-simulation notice in its place. `record` is
// null when pre-render made none (Pass Through) or its handle could not be
// read. The stages after the catch-up go into `timer`. A renderer abort
// returns 517 once the frame is drawn.
PF_Err drawSimFrame(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra, FrameRecord* record,
                    FrameTimer& timer);
