// Smart pre-render of the simulation effect (command 23): the CUDA device
// chosen once per process, the frame's FrameRecord built in a host handle and
// handed to smart render, the instance bound to its simulation with the scene
// captured, the layers the frame depends on announced, and the render-cache
// key mixed in. With "Pass Through" on only the input is checked out and a
// 12-byte key mixed in.
#pragma once

#include <nmb_host/effect_api.h>

// 0 on success; 4 without memory for the record, 512 when its handle cannot
// be locked, or the host's error of a failed input check-out. An error
// leaves no record behind (the output's pre-render data is none); a record
// handed over is disposed of by the host through the delete callback set
// beside it.
PF_Err smartPreRender(PF_InData* in, PF_OutData* out, PF_PreRenderExtra* extra);
