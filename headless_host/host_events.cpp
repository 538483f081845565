// Custom-UI events: clicks, drags, drawing and keys sent to one instance,
// with the coordinate conversions the host offers during an event.
#include "host_internal.h"
#include "host_lock.h"

#include <algorithm>
#include <cmath>

namespace vhost {

namespace {

struct EventRefcon {
  HostSession* session;
  EffectInstance* inst;
};

// The effect layer's matrix (layer pixels -> comp pixels) at a layer time.
A_Matrix4 effectLayerMatrix(const EventRefcon& rc, A_long t, A_long scale) {
  const Layer& l = *rc.inst->layer;
  const double seconds = l.startTime + (scale ? double(t) / double(scale) : 0.0);
  return layerToWorld(rc.session->scene(), l, seconds);
}

PF_Err evLayerToComp(void* refcon, PF_ContextH, A_long t, A_long scale, A_FloatPoint* pt) {
  if (!refcon || !pt) return PF_Err_BAD_CALLBACK_PARAM;
  const A_Matrix4 m = effectLayerMatrix(*static_cast<EventRefcon*>(refcon), t, scale);
  const double x = pt->x, y = pt->y;
  pt->x = x * m.mat[0][0] + y * m.mat[1][0] + m.mat[3][0];
  pt->y = x * m.mat[0][1] + y * m.mat[1][1] + m.mat[3][1];
  return PF_Err_NONE;
}

PF_Err evCompToLayer(void* refcon, PF_ContextH, A_long t, A_long scale, A_FloatPoint* pt) {
  if (!refcon || !pt) return PF_Err_BAD_CALLBACK_PARAM;
  const A_Matrix4 m = effectLayerMatrix(*static_cast<EventRefcon*>(refcon), t, scale);
  const double a = m.mat[0][0], b = m.mat[0][1], c = m.mat[1][0], d = m.mat[1][1];
  const double det = a * d - b * c;
  if (std::fabs(det) < 1e-12) return PF_Err_BAD_CALLBACK_PARAM;  // the layer is flat to the view
  const double x = pt->x - m.mat[3][0], y = pt->y - m.mat[3][1];
  pt->x = (x * d - y * c) / det;
  pt->y = (y * a - x * b) / det;
  return PF_Err_NONE;
}

// The comp window shows the comp at the view zoom, its top-left corner at the window's.
PF_Err evSourceToFrame(void* refcon, PF_ContextH, A_FloatPoint* pt) {
  if (!refcon || !pt) return PF_Err_BAD_CALLBACK_PARAM;
  const double z = static_cast<EventRefcon*>(refcon)->session->options().viewZoom;
  pt->x *= z;
  pt->y *= z;
  return PF_Err_NONE;
}

PF_Err evFrameToSource(void* refcon, PF_ContextH, A_FloatPoint* pt) {
  if (!refcon || !pt) return PF_Err_BAD_CALLBACK_PARAM;
  const double z = static_cast<EventRefcon*>(refcon)->session->options().viewZoom;
  if (!(z > 0)) return PF_Err_BAD_CALLBACK_PARAM;
  pt->x /= z;
  pt->y /= z;
  return PF_Err_NONE;
}

PF_Err evInfoText(void* refcon, const A_char* a, const A_char* b) {
  if (!refcon) return PF_Err_BAD_CALLBACK_PARAM;
  static_cast<EventRefcon*>(refcon)->session->note(std::string("info: ") + (a ? a : "") + " " + (b ? b : ""));
  return PF_Err_NONE;
}

}  // namespace

CommandResult HostSession::sendEvent(PF_EventType type, PF_ParamIndex paramIndex, PF_Point point, A_long* evtOutFlags,
                                     bool lastDrag, A_long modifiers, A_long clicks) {
  HostLockScope lock;
  eventChangedParams.clear();
  EffectInstance& inst = eventTarget_ ? *eventTarget_ : *instances_.front();
  static int drawing;  // marks a context that can be drawn into
  PF_Context context{NMB_FOURCC('c', 'n', 't', 'x'), paramIndex >= 0 ? PF_Window_EFFECT : PF_Window_COMP, 0, &drawing};
  EventRefcon refcon{this, &inst};
  PF_EventExtra e{};
  e.contextH = &context;
  e.e_type = type;
  e.effect_win.index = paramIndex;
  e.effect_win.area = PF_EA_CONTROL;
  e.cbs = {&refcon,          NMB_LOCKED(evLayerToComp),   NMB_LOCKED(evCompToLayer),
           NMB_LOCKED(evSourceToFrame), NMB_LOCKED(evFrameToSource), NMB_LOCKED(evInfoText)};
  if (paramIndex >= 0 && size_t(paramIndex) < inst.params.size()) {
    const auto& def = inst.params[size_t(paramIndex)].def;
    const A_long left = controlFrameOrigin.h, top = controlFrameOrigin.v;
    e.effect_win.current_frame = {left, top, left + (def.ui_width ? def.ui_width : 300),
                                  top + (def.ui_height ? def.ui_height : 50)};
  } else {
    e.effect_win.current_frame = {0, 0, scene_.width, scene_.height};
  }
  const bool mouse = type == PF_Event_DO_CLICK || type == PF_Event_DRAG;
  if (mouse) {
    // A click begins a new interaction; its drags continue the click's.
    if (type == PF_Event_DO_CLICK) std::fill(std::begin(eventContinuation_), std::end(eventContinuation_), 0);
    e.u.do_click.screen_point = point;
    e.u.do_click.num_clicks = clicks;
    e.u.do_click.modifiers = modifiers;
    std::copy(std::begin(eventContinuation_), std::end(eventContinuation_), e.u.do_click.continue_refcon);
    e.u.do_click.last_time = type == PF_Event_DRAG && lastDrag;
  } else if (type == PF_Event_DRAW) {
    e.u.draw.update_rect = e.effect_win.current_frame;
  } else if (type == PF_Event_ADJUST_CURSOR) {
    e.u.adjust_cursor.screen_point = point;
    e.u.adjust_cursor.modifiers = modifiers;
  } else if (type == PF_Event_KEYDOWN) {
    e.u.key_down.screen_point = point;
    e.u.key_down.modifiers = modifiers;
  }
  PF_InData in = makeInData(inst, A_long(std::lround((ts().nowSeconds - inst.layer->startTime) * timeScale())));
  CommandResult r = call(inst, PF_Cmd_EVENT, in, inst.out, nullptr, &e);
  if (mouse) {
    std::copy(std::begin(e.u.do_click.continue_refcon), std::end(e.u.do_click.continue_refcon), eventContinuation_);
    dragsRequested_ = e.u.do_click.send_drag != 0 && !e.u.do_click.last_time;
  }
  if (inst.out.sequence_data) inst.sequenceData = inst.out.sequence_data;
  if (evtOutFlags) *evtOutFlags = e.evt_out_flags;
  return r;
}

}  // namespace vhost
