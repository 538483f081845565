// The drawing half of smart render: the input copy, Pass Through, the volume
// render written by bit depth, the point guides, and the notices of a frame
// without a simulation.
#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/sim_solver.h"
#include "renderer/render_frame.h"
#include "renderer/renderer_context.h"
#include "effect_kit/display/colour_blits.h"
#include "sim_effect/controls/control_readers.h"
#include "effect_kit/state/effect_state.h"
#include "sim_effect/record/frame_record.h"
#include "effect_kit/display/frame_timer.h"
#include "effect_kit/display/gpu_status.h"
#include "sim_effect/overlays/point_guides.h"
#include "sim_effect/entry/render_input_fill.h"
#include "sim_effect/simulation/sim_registry.h"
#include "sim_effect/entry/smart_render.h"
#include "sim_effect/overlays/stopped_notice.h"

namespace {

// Value of guideDisplay that suppresses the volume render. Anything above 1 draws the point
// guides, so 3 leaves guides over the input copy.
constexpr int32_t kGuidePointsOnly = 3;

// Bits per channel of the output: 8 and 16 stay as they are, any other value is handled as 32-bit
// float.
int32_t depthOf(const PF_SmartRenderExtra* extra) {
  const A_short bits = extra->input->bitdepth;
  return bits == 8 || bits == 16 ? bits : 32;
}

// The layer at the current downsampling, as the renderer sees the frame.
float scaled(A_long size, const PF_RationalScale& s) {
  // A width of 1920 at a downsampling of 1/2 gives 960. A zero denominator leaves the size
  // unscaled rather than dividing by zero.
  return s.den ? float(size) * float(s.num) / float(s.den) : float(size);
}

// The render image into the output world by depth. Data passes go out
// unconverted over a transparent background.
void writeImage(const float* image, const RenderFrameInput& input, const RendererContext& renderer,
                const FrameRecord& record, const PF_EffectWorld* inWorld, PF_EffectWorld* outWorld, int32_t depth) {
  const bool dataPass = isGeometryPass(record.outputPass);
  const bool transparent = dataPass || record.transparentBackground != 0;
  // A null colour pointer is how the blits are told to leave the values of a data pass
  // unconverted.
  const ColourSettings* colour = dataPass ? nullptr : &record.colourSettings;
  const int32_t w = input.width, h = input.height;
  // The row shortcut needs a flag for each of the h rows, because the loop below indexes rowFlags
  // by y. Only float output qualifies, since the rows are copied byte for byte.
  if (depth == 32 && renderer.rowFlagsValid && renderer.rowFlags.size() >= size_t(h)) {
    // The GPU composited the rows; a flagged row needs the host's care.
    const int32_t rows = std::min<int32_t>(h, outWorld->height);
    // Four float channels make 16 bytes a pixel. Taking the narrower of image and output keeps the
    // copy inside both rows.
    const size_t bytes = size_t(std::min<int32_t>(w, outWorld->width)) * 16;
    for (int32_t y = 0; y < rows; ++y) {
      if (renderer.rowFlags[size_t(y)]) {
        // The row range is half open, so y to y + 1 blits just this flagged row.
        blitRenderFloat(image, w, h, inWorld, outWorld, transparent, colour, y, y + 1);
      } else {
        // The two strides differ: the image is tightly packed at w * 4 floats a row, while output
        // rows are rowbytes apart and may carry padding.
        std::memcpy(static_cast<char*>(outWorld->data) + size_t(y) * outWorld->rowbytes, image + size_t(y) * w * 4,
                    bytes);
      }
    }
    return;
  }
  if (depth == 8) {
    // The local keeps the tables alive until the blit that borrows the raw pointer has returned.
    auto tables = dataPass ? nullptr : getIntTables(record.colourSettings, 255);
    blitRender8(image, w, h, inWorld, outWorld, 255.0f, transparent, colour, tables.get());
  } else if (depth == 16) {
    // Full scale in the host's 16-bit pixels is 32768, not 65535.
    auto tables = dataPass ? nullptr : getIntTables(record.colourSettings, 32768);
    blitRender16(image, w, h, inWorld, outWorld, 32768.0f, transparent, colour, tables.get());
  } else {
    blitRenderFloat(image, w, h, inWorld, outWorld, transparent, colour, 0, 2147483647);
  }
}

}  // namespace

// Copies the input to the output first, then lets the render, the guides and the notices draw over
// it. A step that is skipped or fails therefore leaves the unchanged input on screen, and only an
// interrupted render or a failing host call returns an error.
PF_Err drawSimFrame(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra, FrameRecord* record,
                    FrameTimer& timer) {
  PF_EffectWorld* inWorld = nullptr;
  PF_EffectWorld* outWorld = nullptr;
  if (PF_Err err = extra->cb->checkout_layer_pixels(in->effect_ref, 0, &inWorld)) return err;
  if (PF_Err err = extra->cb->checkout_output(in->effect_ref, &outWorld)) return err;
  if (!inWorld || !outWorld) return PF_Err_NONE;
  {
    // The scope limits how long the transform suite is held to this one copy.
    SuiteScope<PF_WorldTransformSuite1> transform(in->pica_basicP, kPFWorldTransformSuite,
                                                  kPFWorldTransformSuiteVersion1);
    if (PF_Err err = transform->copy(in->effect_ref, inWorld, outWorld, nullptr, nullptr)) return err;
  }
  if (isPassThroughAt(in, in->current_time)) {
    extra->cb->checkin_layer_pixels(in->effect_ref, 0);
    return PF_Err_NONE;
  }

  timer.addStage("sim");
  // Held until the function returns: the entry, its solver and the shared renderer are all used
  // below, and global setdown destroys them under the same mutex.
  std::lock_guard<std::mutex> lock(g_effectMutex);
  // A null record gives a null entry. The later uses of record are guarded by simulates, which is
  // false in that case.
  SimEntry* entry = record ? findSim(simRegistry(), record->simId) : nullptr;
  timer.addStage("wait");

  const int32_t status = gpuStatus();
  const int32_t depth = depthOf(extra);
  const bool simulates = record && !record->noSimulation;
  const bool pointsOnly = record && record->guideDisplay == kGuidePointsOnly;
  PF_Err result = PF_Err_NONE;
  // When one of these conditions fails, the frame keeps the input copy; the branches at the end
  // report a GPU problem, a latched fault or a missing solver.
  if (status == 0 && simulates && entry && entry->solver && g_sharedRenderer && !entry->faultLatched && !pointsOnly) {
    RenderHostFrame host;
    host.outputWidth = outWorld->width;
    host.outputHeight = outWorld->height;
    host.outputFloat = depth == 32;
    host.layerWidth = scaled(in->width, in->downsample_x);
    host.layerHeight = scaled(in->height, in->downsample_y);
    host.requestLeft = extra->input->output_request.rect.left;
    host.requestTop = extra->input->output_request.rect.top;
    host.input = inWorld;
    host.hostContext = in;
    RenderFrameInput input;
    fillRenderFrameInput(input, *record, entry->solver, host);
    timer.addStage("setup");

    // Lends scratch memory of the solver to the renderer. This has to happen before renderFrame,
    // and the loan lives in this block so that the pointer stays valid throughout the call.
    ScratchLoan loan{};
    if (fillScratchLoan(entry->solver, &loan)) setRendererScratchLoan(g_sharedRenderer, &loan);
    float* image = nullptr;
    const RenderResult rendered = renderFrame(g_sharedRenderer, &input, &image);
    timer.addStage("render");
    timer.setRenderFigures(readSimActiveCount(entry->solver), uint64_t(simVramBytes(entry->solver)),
                           getRendererVramBytes(g_sharedRenderer));
    // The image is written only after a complete render; a partial or aborted one never reaches
    // the output.
    if (rendered == RenderResult::kRendered && image && !g_sharedRenderer->aborted)
      writeImage(image, input, *g_sharedRenderer, *record, inWorld, outWorld, depth);
    // An abort counts as an interruption even if the render reported success. The cancel code
    // tells the host that the frame is unfinished, and it also keeps the guides from being drawn.
    if (rendered == RenderResult::kInterrupted || g_sharedRenderer->aborted) result = PF_Interrupt_CANCEL;
  }

  // Point guides over the render, or over the input copy with Points Only.
  if (result == PF_Err_NONE && simulates && record->guideDisplay > 1 && entry && entry->solver && !entry->faultLatched)
    drawPointGuides(record, entry, outWorld, depth);

  // One notice at most, in order of precedence: a GPU problem, then a latched fault, then a solver
  // that does not exist. With a GPU problem on a simulating frame, the other two are not looked
  // at.
  if (status != 0 && simulates) {
    NoticeLine lines[3];
    if (gpuNoticeLines(status, lines)) {
      drawNoticeText(outWorld, depth, lines, 3);
      reportFrameProblem(out, noticeSentences(lines, 3));
    }
  } else if (entry && entry->faultLatched) {
    drawSimStoppedNotice(outWorld, depth, *entry);
    const std::vector<NoticeLine> lines = simStoppedNoticeLines(*entry);
    reportFrameProblem(out, noticeSentences(lines.data(), lines.size()));
  } else if (simulates && entry && !entry->solver) {
    // Unlike the two cases above, this problem is only reported to the host; nothing is drawn on
    // the frame.
    reportFrameProblem(out, entry->solverProblem);
  }
  return result;
}
