#include "sim_effect/entry/smart_render.h"

#include "effect_kit/controls/host_handle.h"
#include "sim_effect/entry/effect_main.h"
#include "sim_effect/record/frame_record.h"
#include "effect_kit/display/frame_timer.h"
#include "sim_effect/simulation/sim_catch_up.h"

namespace {

// The record handle of this render: locked while the command runs and
// unlocked when it leaves, also by an exception. The host disposes of it
// afterwards through the pre-render's delete callback.
class RenderRecord {
 public:
  RenderRecord(PF_InData* in, PF_Handle h) : lock_(in, h, sizeof(FrameRecord)) {}
  RenderRecord(const RenderRecord&) = delete;
  RenderRecord& operator=(const RenderRecord&) = delete;
  FrameRecord* record() const { return lock_.as<FrameRecord>(); }

 private:
  HostHandleLock lock_;
};

}  // namespace

PF_Err smartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra) {
  if (!in || !extra || !extra->input || !extra->cb) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // Declared first so that it logs after the record's handle is unlocked, on
  // every path out of the command.
  FrameTimer timer(kEffectName, in);
  RenderRecord held(in, static_cast<PF_Handle>(extra->input->pre_render_data));
  FrameRecord* record = held.record();
  timer.arm(record && in->time_step > 0 && !record->noSimulation);
  if (PF_Err err = catchUpSimulation(in, record)) return err;
  return drawSimFrame(in, out, extra, record, timer);
}
