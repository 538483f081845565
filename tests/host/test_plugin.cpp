// A small effect plug-in that exercises the host: one control of each kind,
// and an output filled from them.
//
// Output of smart render, per pixel (straight colour):
//   Mode 1 "Fill":  colour = Colour x Gain, alpha = Opaque ? 1 : 0.5, red
//                   replaced by Angle / 360 when Use Angle is on.
//   Mode 2 "Layer": the pixels of the Source layer (checked out at the same time).
//   Mode 3 "Throw": throws std::runtime_error.
//   Mode 4 "Suite": acquires a suite the host does not have (missing-suite error).
//   Mode 5 "Abort": returns the abort callback's answer.
//   Mode 6 "Memory": asks the host for a huge handle (out of memory).
//   Mode 7 "Progress": reports progress 1..10 of 10, stopping at the first cancel.
//   Mode 8 "Half": fills only the top half of the output (the rest is the host's).
//   Mode 9 "Null": the button makes a 3D Null "Floor" and moves it to (1, 2, 3).
//   Mode 10 "Modal": the button shows a progress window "Host Test Modal" and
//                    pumps messages until it is cancelled (at most 50 rounds).
// Arbitrary data "Blob" (and "Spare", which has no default and which no frame
// reads, only its own change): 8 bytes, the first float scales the output's green;
// keyframed Blobs blend linearly (INTERP); its flat form is the same 8 bytes,
// and unflatten refuses any other size or a green scale that is not finite.
// A change of Opaque shows the group Settings (and the button in it) while
// Opaque is on and hides it while it is off (the group's UI flags), as an
// effect shows only the controls of its look.
// Sequence data: 16 bytes, int32 at 0 counts button presses; kept through a
// flatten and resetup. A press runs a script and returns "pressed N: result|error"
// as its message, with a forced re-render. A draw event on Blob draws a
// rectangle and a label; clicks and drags on Blob record themselves in the
// continuation data; a click in the comp window records the point in layer
// space and back in comp space. Pre-render data: the frame's time, freed by
// the delete callback (counted in HostTestPlugin_PreRenderFrees).
// The plug-in declares itself safe for threaded rendering; the partner does
// not, and fails a smart render that starts while another one runs.
// HOST_TEST_KEEP in the environment names host objects each smart render
// takes and never gives back, for the host's report of them: "param" (Gain
// checked out), "stream" (the layer's position stream), "mask" (the layer's
// first mask), "value" (Blob's value through its effect stream), "memory"
// (a memory handle); any of them, in any order.
#include <nmb_host/suite_handler.h>

#include <nmb_os/dialogs.h>
#include <nmb_os/module.h>
#include <nmb_os/pump.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

enum { kInput, kGroup, kGain, kAngle, kUseAngle, kOpaque, kColour, kMode, kSource, kBlob, kButton, kGroupEnd, kSpare,
       kCount };

struct Blob {
  float greenScale;
  int32_t presses;
};

std::atomic<int> g_preRenderFrees{0};  // freed on whichever thread the host drops a frame

void addParams(PF_InData* in, PF_OutData* out) {
  PF_ParamDef d;
  auto reset = [&](PF_ParamType t, const char* name, A_long id) {
    std::memset(&d, 0, sizeof d);
    d.param_type = t;
    std::strncpy(d.name, name, sizeof d.name - 1);
    d.uu.id = id;
  };
  reset(PF_Param_GROUP_START, "Settings", 1);
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_FLOAT_SLIDER, "Gain", 2);
  d.flags = PF_ParamFlag_SUPERVISE;
  d.u.fs_d.value = d.u.fs_d.dephault = 1.0f;
  d.u.fs_d.valid_min = d.u.fs_d.slider_min = 0;
  d.u.fs_d.valid_max = d.u.fs_d.slider_max = 2;
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_ANGLE, "Angle", 3);
  d.u.ad.value = d.u.ad.dephault = PF_DoubleToFixed(90.0);
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_CHECKBOX, "Use Angle", 4);
  d.u.bd.nameptr = "";
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_CHECKBOX, "Opaque", 5);
  d.u.bd.value = d.u.bd.dephault = 1;
  d.u.bd.nameptr = "";
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_COLOR, "Colour", 6);
  d.u.cd.value = d.u.cd.dephault = PF_Pixel8{255, 255, 128, 0};
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_POPUP, "Mode", 7);
  d.u.pd.value = d.u.pd.dephault = 1;
  d.u.pd.num_choices = 10;
  d.u.pd.namesptr = "Fill|Layer|Throw|Suite|Abort|Memory|Progress|Half|Null|Modal";
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_LAYER, "Source", 8);
  d.u.ld.dephault = PF_LayerDefault_NONE;
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_ARBITRARY_DATA, "Blob", 2001);
  d.u.arb_d.id = 2001;
  d.u.arb_d.dephault = in->utils->host_new_handle(sizeof(Blob));
  if (!d.u.arb_d.dephault) throw PF_Err(PF_Err_OUT_OF_MEMORY);
  auto* b = static_cast<Blob*>(in->utils->host_lock_handle(d.u.arb_d.dephault));
  b->greenScale = 1.0f;
  b->presses = 0;
  in->utils->host_unlock_handle(d.u.arb_d.dephault);
  // The default is the host's from here; it gives it back through the dispose event.
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_BUTTON, "Press", 9);
  d.flags = PF_ParamFlag_SUPERVISE;
  d.u.button_d.namesptr = "Press Me";
  PF_ADD_PARAM(in, -1, &d);
  reset(PF_Param_GROUP_END, "", 10);
  PF_ADD_PARAM(in, -1, &d);
  // A second Blob without a default: the host asks the plug-in for a new value.
  reset(PF_Param_ARBITRARY_DATA, "Spare", 2002);
  d.u.arb_d.id = 2002;
  PF_ADD_PARAM(in, -1, &d);
  out->num_params = kCount;
}

template <typename Pixel>
void fill(PF_EffectWorld* w, float a, float r, float g, float b, float white) {
  for (A_long y = 0; y < w->height; ++y) {
    auto* row = reinterpret_cast<Pixel*>(static_cast<char*>(w->data) + size_t(y) * w->rowbytes);
    for (A_long x = 0; x < w->width; ++x) {
      if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
        row[x] = {a, r, g, b};
      } else {
        using C = decltype(row[x].alpha);
        auto q = [&](float v) { return C(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * white)); };
        row[x] = {q(a), q(r), q(g), q(b)};
      }
    }
  }
}

PF_Err checkoutValue(PF_InData* in, A_long index, PF_ParamDef* p) {
  return PF_CHECKOUT_PARAM(in, index, in->current_time, in->time_step, in->time_scale, p);
}

PF_Err smartPreRender(PF_InData* in, PF_PreRenderExtra* extra) {
  PF_CheckoutResult res{};
  PF_Err err = extra->cb->checkout_layer(in->effect_ref, kInput, kInput, &extra->input->output_request,
                                         in->current_time, in->time_step, in->time_scale, &res);
  if (err) return err;
  PF_ParamDef mode{};
  if ((err = checkoutValue(in, kMode, &mode))) return err;
  if (mode.u.pd.value == 2) {
    PF_CheckoutResult src{};
    err = extra->cb->checkout_layer(in->effect_ref, kSource, kSource, &extra->input->output_request,
                                    in->current_time, in->time_step, in->time_scale, &src);
    if (err) return err;
  }
  PF_CHECKIN_PARAM(in, &mode);
  const A_long key[2] = {in->current_time, 42};
  extra->cb->GuidMixInPtr(in->effect_ref, sizeof key, key);
  extra->output->result_rect = res.result_rect;
  extra->output->max_result_rect = res.max_result_rect;
  extra->output->pre_render_data = new A_long(in->current_time);
  extra->output->delete_pre_render_data_func = [](void* p) {
    delete static_cast<A_long*>(p);
    ++g_preRenderFrees;
  };
  return PF_Err_NONE;
}

#ifdef HOST_TEST_PARTNER
std::atomic<int> g_rendersRunning{0};
#endif

PF_Err smartRenderFrame(PF_InData* in, PF_ParamDef* params[], PF_SmartRenderExtra* extra);

PF_Err smartRender(PF_InData* in, PF_ParamDef* params[], PF_SmartRenderExtra* extra) {
#ifdef HOST_TEST_PARTNER
  struct Running {
    bool alone = ++g_rendersRunning == 1;
    ~Running() { --g_rendersRunning; }
  } running;
  // Long enough that a host rendering frames at once is caught at it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!running.alone) return PF_Err_INTERNAL_STRUCT_DAMAGED;
#endif
  return smartRenderFrame(in, params, extra);
}

// The host objects HOST_TEST_KEEP names, taken and left with the host.
PF_Err keepHostObjects(PF_InData* in) {
  const char* keep = std::getenv("HOST_TEST_KEEP");
  if (!keep) return PF_Err_NONE;
  const std::string kinds = keep;
  auto wants = [&](const char* kind) { return kinds.find(kind) != std::string::npos; };
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_StreamSuite11> ss(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  const AEGP_PluginID id = 7;
  AEGP_LayerH self = nullptr;
  if (A_Err err = pf->AEGP_GetEffectLayer(in->effect_ref, &self)) return err;
  if (wants("param"))
    if (PF_Err err = checkoutValue(in, kGain, new PF_ParamDef{})) return err;
  if (wants("stream")) {
    AEGP_StreamRefH stream = nullptr;
    if (A_Err err = ss->AEGP_GetNewLayerStream(id, self, AEGP_LayerStream_POSITION, &stream)) return err;
  }
  if (wants("mask")) {
    SuiteScope<AEGP_MaskSuite6> ms(in->pica_basicP, kAEGPMaskSuite, kAEGPMaskSuiteVersion6);
    AEGP_MaskRefH mask = nullptr;
    if (A_Err err = ms->AEGP_GetLayerMaskByIndex(self, 0, &mask)) return err;
  }
  if (wants("value")) {
    SuiteScope<AEGP_EffectSuite4> es(in->pica_basicP, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
    AEGP_EffectRefH effect = nullptr;
    AEGP_StreamRefH stream = nullptr;
    if (A_Err err = pf->AEGP_GetNewEffectForEffect(id, in->effect_ref, &effect)) return err;
    A_Err err = ss->AEGP_GetNewEffectStreamByIndex(id, effect, kBlob, &stream);
    const A_Time t{in->current_time, A_u_long(in->time_scale)};
    AEGP_StreamValue2 value{};
    if (!err) err = ss->AEGP_GetNewStreamValue(id, stream, AEGP_LTimeMode_LayerTime, &t, 0, &value);
    if (stream) ss->AEGP_DisposeStream(stream);
    es->AEGP_DisposeEffect(effect);
    if (err) return err;
    if (!value.val.arbH) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  if (wants("memory")) {
    SuiteScope<AEGP_MemorySuite1> mem(in->pica_basicP, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
    AEGP_MemHandle h = nullptr;
    if (A_Err err = mem->AEGP_NewMemHandle(id, "kept", 16, 0, &h)) return err;
  }
  return PF_Err_NONE;
}

PF_Err smartRenderFrame(PF_InData* in, PF_ParamDef* params[], PF_SmartRenderExtra* extra) {
  if (PF_Err err = keepHostObjects(in)) return err;
  PF_EffectWorld* out = nullptr;
  PF_Err err = extra->cb->checkout_output(in->effect_ref, &out);
  if (err || !out) return err;
  // The pre-render data of this frame comes back.
  if (!extra->input->pre_render_data || *static_cast<A_long*>(extra->input->pre_render_data) != in->current_time)
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  PF_ParamDef p[kCount]{};
  for (A_long i = kGain; i <= kBlob; ++i)
    if ((err = checkoutValue(in, i, &p[i]))) return err;
  const A_long mode = p[kMode].u.pd.value;
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  {
    SuiteScope<PF_WorldSuite2> world(in->pica_basicP, kPFWorldSuite, kPFWorldSuiteVersion2);
    world->PF_GetPixelFormat(out, &format);
  }
  switch (mode) {
    case 3: throw std::runtime_error("test plug-in asked to throw");
    case 4: {
      SuiteScope<PF_WorldSuite2> missing(in->pica_basicP, "No Such Suite", 1, A_Err_MISSING_SUITE);
      break;
    }
    case 5:
      if ((err = PF_ABORT(in))) return err;
      break;
    case 6: {
      PF_Handle h = in->utils->host_new_handle(0x7fffffffu);
      if (!h) return PF_Err_OUT_OF_MEMORY;
      in->utils->host_dispose_handle(h);
      break;
    }
    case 7:
      for (A_long i = 1; i <= 10; ++i)
        if ((err = PF_PROGRESS(in, i, 10))) return err;
      break;
    default: break;
  }
  if (mode == 2) {
    fill<PF_Pixel8>(out, 0, 0, 0, 0, 0);  // clears any depth: zero bytes are zero in every format
    PF_EffectWorld* src = nullptr;
    if ((err = extra->cb->checkout_layer_pixels(in->effect_ref, kSource, &src))) return err;
    if (src) {
      SuiteScope<PF_WorldTransformSuite1> wt(in->pica_basicP, kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1);
      wt->copy(in->effect_ref, src, out, nullptr, nullptr);
    }
    extra->cb->checkin_layer_pixels(in->effect_ref, kSource);
  } else {
    PF_PixelFloat c{};
    {
      SuiteScope<PF_ColorParamSuite1> cs(in->pica_basicP, kPFColorParamSuite, kPFColorParamSuiteVersion1);
      cs->PF_GetFloatingPointColorFromColorDef(in->effect_ref, &p[kColour], &c);
    }
    float greenScale = 1.0f;
    if (p[kBlob].u.arb_d.value) {
      auto* b = static_cast<Blob*>(in->utils->host_lock_handle(p[kBlob].u.arb_d.value));
      if (b) greenScale = b->greenScale;
      in->utils->host_unlock_handle(p[kBlob].u.arb_d.value);
    }
    // The host's parameter array holds the same values as a checkout at the current time.
    if (params) return PF_Err_INTERNAL_STRUCT_DAMAGED;  // smart render gets no parameter array
    const float gain = float(p[kGain].u.fs_d.value);
    float r = c.red * gain, g = c.green * gain * greenScale, b = c.blue * gain;
    if (p[kUseAngle].u.bd.value) r = float(PF_FixedToDouble(p[kAngle].u.ad.value) / 360.0);
    const float a = p[kOpaque].u.bd.value ? 1.0f : 0.5f;
    PF_EffectWorld whole = *out;
    if (mode == 8) out->height /= 2;
    if (format == PF_PixelFormat_ARGB128) fill<PF_PixelFloat>(out, a, r, g, b, 1.0f);
    else if (format == PF_PixelFormat_ARGB64) fill<PF_Pixel16>(out, a, r, g, b, float(PF_MAX_CHAN16));
    else fill<PF_Pixel8>(out, a, r, g, b, float(PF_MAX_CHAN8));
    *out = whole;
  }
  for (A_long i = kGain; i <= kBlob; ++i) PF_CHECKIN_PARAM(in, &p[i]);
  return PF_Err_NONE;
}

PF_Err arbCallback(PF_InData* in, PF_ArbParamsExtra* e) {
  auto* u = in->utils;
  auto copyOf = [&](PF_ArbitraryH src, PF_ArbitraryH* dst) -> PF_Err {
    *dst = u->host_new_handle(sizeof(Blob));
    if (!*dst) return PF_Err_OUT_OF_MEMORY;
    std::memcpy(u->host_lock_handle(*dst), u->host_lock_handle(src), sizeof(Blob));
    u->host_unlock_handle(src);
    u->host_unlock_handle(*dst);
    return PF_Err_NONE;
  };
  switch (e->which_function) {
    case PF_Arbitrary_NEW_FUNC: {
      *e->u.new_func_params.arbPH = u->host_new_handle(sizeof(Blob));
      if (!*e->u.new_func_params.arbPH) return PF_Err_OUT_OF_MEMORY;
      static_cast<Blob*>(u->host_lock_handle(*e->u.new_func_params.arbPH))->greenScale = 1.0f;
      u->host_unlock_handle(*e->u.new_func_params.arbPH);
      return PF_Err_NONE;
    }
    case PF_Arbitrary_DISPOSE_FUNC:
      if (e->u.dispose_func_params.arbH) u->host_dispose_handle(e->u.dispose_func_params.arbH);
      return PF_Err_NONE;
    case PF_Arbitrary_COPY_FUNC:
      return copyOf(e->u.copy_func_params.src_arbH, e->u.copy_func_params.dst_arbPH);
    case PF_Arbitrary_FLAT_SIZE_FUNC:
      *e->u.flat_size_func_params.flat_data_sizePLu = sizeof(Blob);
      return PF_Err_NONE;
    case PF_Arbitrary_FLATTEN_FUNC: {
      auto& f = e->u.flatten_func_params;
      if (f.buf_sizeLu < sizeof(Blob)) return PF_Err_BAD_CALLBACK_PARAM;
      std::memcpy(f.flat_dataPV, u->host_lock_handle(f.arbH), sizeof(Blob));
      u->host_unlock_handle(f.arbH);
      return PF_Err_NONE;
    }
    case PF_Arbitrary_UNFLATTEN_FUNC: {
      auto& f = e->u.unflatten_func_params;
      Blob b{};
      if (f.buf_sizeLu != sizeof(Blob) || !f.flat_dataPV) return PF_Err_INTERNAL_STRUCT_DAMAGED;
      std::memcpy(&b, f.flat_dataPV, sizeof b);
      if (!std::isfinite(b.greenScale)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
      *f.arbPH = u->host_new_handle(sizeof(Blob));
      if (!*f.arbPH) return PF_Err_OUT_OF_MEMORY;
      std::memcpy(u->host_lock_handle(*f.arbPH), &b, sizeof b);
      u->host_unlock_handle(*f.arbPH);
      return PF_Err_NONE;
    }
    case PF_Arbitrary_COMPARE_FUNC: {
      auto& c = e->u.compare_func_params;
      const bool same = std::memcmp(u->host_lock_handle(c.a_arbH), u->host_lock_handle(c.b_arbH), sizeof(Blob)) == 0;
      u->host_unlock_handle(c.a_arbH);
      u->host_unlock_handle(c.b_arbH);
      *c.compareP = same ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
      return PF_Err_NONE;
    }
    case PF_Arbitrary_INTERP_FUNC: {
      auto& ip = e->u.interp_func_params;
      if (PF_Err err = copyOf(ip.left_arbH, ip.interpPH)) return err;
      auto* out = static_cast<Blob*>(u->host_lock_handle(*ip.interpPH));
      const auto* l = static_cast<const Blob*>(u->host_lock_handle(ip.left_arbH));
      const auto* r = static_cast<const Blob*>(u->host_lock_handle(ip.right_arbH));
      out->greenScale = l->greenScale + float(ip.tF) * (r->greenScale - l->greenScale);
      u->host_unlock_handle(ip.right_arbH);
      u->host_unlock_handle(ip.left_arbH);
      u->host_unlock_handle(*ip.interpPH);
      return PF_Err_NONE;
    }
    default:
      return PF_Err_NONE;
  }
}

// A click on Blob keeps its click count and modifiers in the continuation
// data and asks for drags; each drag counts itself there and asks for more
// until the last one.
PF_Err mouse(PF_EventExtra* e) {
  auto& c = e->u.do_click;
  if (e->e_type == PF_Event_DO_CLICK) {
    c.continue_refcon[0] = c.num_clicks;
    c.continue_refcon[1] = c.modifiers;
  } else {
    ++c.continue_refcon[2];
  }
  c.send_drag = e->e_type == PF_Event_DO_CLICK || !c.last_time;
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

// A click in the comp window: the point in layer space (words 0, 1) and
// back in comp space (words 2, 3), in hundredths of a pixel.
PF_Err compClick(PF_InData* in, PF_EventExtra* e) {
  A_FloatPoint p{double(e->u.do_click.screen_point.h), double(e->u.do_click.screen_point.v)};
  PF_Err err = e->cbs.frame_to_source(e->cbs.refcon, e->contextH, &p);
  if (!err) err = e->cbs.comp_to_layer(e->cbs.refcon, e->contextH, in->current_time, in->time_scale, &p);
  if (err) return err;
  e->u.do_click.continue_refcon[0] = std::lround(p.x * 100);
  e->u.do_click.continue_refcon[1] = std::lround(p.y * 100);
  if ((err = e->cbs.layer_to_comp(e->cbs.refcon, e->contextH, in->current_time, in->time_scale, &p))) return err;
  e->u.do_click.continue_refcon[2] = std::lround(p.x * 100);
  e->u.do_click.continue_refcon[3] = std::lround(p.y * 100);
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

PF_Err event(PF_InData* in, PF_EventExtra* e) {
  if (e && e->contextH && e->contextH->w_type == PF_Window_COMP && e->e_type == PF_Event_DO_CLICK)
    return compClick(in, e);
  if (e && e->effect_win.index == kBlob && (e->e_type == PF_Event_DO_CLICK || e->e_type == PF_Event_DRAG))
    return mouse(e);
  if (!e || e->e_type != PF_Event_DRAW || e->effect_win.index != kBlob) return PF_Err_NONE;
  SuiteScope<PF_EffectCustomUISuite1> ui(in->pica_basicP, kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1);
  SuiteScope<DRAWBOT_DrawbotSuite1> db(in->pica_basicP, kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1);
  SuiteScope<DRAWBOT_SupplierSuite1> sup(in->pica_basicP, kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1);
  SuiteScope<DRAWBOT_SurfaceSuite1> surf(in->pica_basicP, kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version1);
  SuiteScope<DRAWBOT_PathSuite1> path(in->pica_basicP, kDRAWBOT_PathSuite, kDRAWBOT_PathSuite_Version1);
  DRAWBOT_DrawRef ref = nullptr;
  if (ui->PF_GetDrawingReference(e->contextH, &ref) || !ref) return PF_Err_NONE;
  DRAWBOT_SupplierRef supplier = nullptr;
  DRAWBOT_SurfaceRef surface = nullptr;
  db->GetSupplier(ref, &supplier);
  db->GetSurface(ref, &surface);
  const DRAWBOT_ColorRGBA red{1, 0, 0, 1};
  DRAWBOT_BrushRef brush = nullptr;
  DRAWBOT_PathRef p = nullptr;
  DRAWBOT_FontRef font = nullptr;
  sup->NewBrush(supplier, &red, &brush);
  sup->NewPath(supplier, &p);
  sup->NewDefaultFont(supplier, 11.0f, &font);
  surf->SetAntiAliasPolicy(surface, kDRAWBOT_AntiAliasPolicy_None);
  const PF_Rect& f = e->effect_win.current_frame;
  const DRAWBOT_RectF32 r{float(f.left), float(f.top), float(f.right - f.left), float(f.bottom - f.top)};
  path->AddRect(p, &r);
  surf->FillPath(surface, brush, p, kDRAWBOT_FillType_Winding);
  const DRAWBOT_PointF32 at{4, 12};
  surf->DrawString(surface, brush, font, "Blob", &at, kDRAWBOT_TextAlignment_Left);
  sup->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(font));
  sup->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(p));
  sup->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(brush));
  e->evt_out_flags |= PF_EO_HANDLED_EVENT;
  return PF_Err_NONE;
}

PF_Err copySequence(PF_InData* in, PF_Handle from, PF_Handle* to) {
  *to = in->utils->host_new_handle(16);
  if (!*to) return PF_Err_OUT_OF_MEMORY;
  void* dst = in->utils->host_lock_handle(*to);
  if (from) {
    std::memcpy(dst, in->utils->host_lock_handle(from), 16);
    in->utils->host_unlock_handle(from);
  }
  in->utils->host_unlock_handle(*to);
  return PF_Err_NONE;
}

// The Null button: a 3D Null named "Floor", moved to (1, 2, 3).
PF_Err makeFloor(PF_InData* in) {
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in->pica_basicP, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> ls(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_CompSuite25> cs(in->pica_basicP, kAEGPCompSuite, kAEGPCompSuiteVersion25);
  SuiteScope<AEGP_StreamSuite11> ss(in->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  AEGP_LayerH self = nullptr, floor = nullptr;
  AEGP_CompH comp = nullptr;
  pf->AEGP_GetEffectLayer(in->effect_ref, &self);
  ls->AEGP_GetLayerParentComp(self, &comp);
  const A_UTF16Char name[] = {'F', 'l', 'o', 'o', 'r', 0};
  if (A_Err err = cs->AEGP_CreateNullInComp(name, comp, nullptr, &floor)) return err;
  ls->AEGP_SetLayerFlag(floor, AEGP_LayerFlag_LAYER_IS_3D, 1);
  AEGP_StreamRefH pos = nullptr;
  if (A_Err err = ss->AEGP_GetNewLayerStream(7, floor, AEGP_LayerStream_POSITION, &pos)) return err;
  AEGP_StreamValue2 v{};
  v.streamH = pos;
  v.val.three_d = {1, 2, 3};
  const A_Err err = ss->AEGP_SetStreamValue(7, pos, &v);
  ss->AEGP_DisposeStream(pos);
  return err;
}

// Host memory as text.
std::string memText(const AEGP_MemorySuite1& mem, AEGP_MemHandle h) {
  if (!h) return "";
  void* p = nullptr;
  mem.AEGP_LockMemHandle(h, &p);
  std::string s = p ? static_cast<const char*>(p) : "";
  mem.AEGP_UnlockMemHandle(h);
  return s;
}

// Use Angle greys Angle out while it is off.
PF_Err showAngle(PF_InData* in, PF_ParamDef* params[]) {
  if (!params) return PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef angle = *params[kAngle];
  angle.ui_flags = params[kUseAngle]->u.bd.value ? angle.ui_flags & ~PF_PUI_DISABLED : angle.ui_flags | PF_PUI_DISABLED;
  SuiteScope<PF_ParamUtilsSuite3> pu(in->pica_basicP, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
  return pu->PF_UpdateParamUI(in->effect_ref, kAngle, &angle);
}

// Opaque shows the group Settings while it is on.
PF_Err showSettings(PF_InData* in, PF_ParamDef* params[]) {
  if (!params) return PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef group = *params[kGroup];
  group.ui_flags = params[kOpaque]->u.bd.value ? group.ui_flags & ~PF_PUI_INVISIBLE : group.ui_flags | PF_PUI_INVISIBLE;
  SuiteScope<PF_ParamUtilsSuite3> pu(in->pica_basicP, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
  return pu->PF_UpdateParamUI(in->effect_ref, kGroup, &group);
}

// A change of Spare reads it back, as a plug-in reads a control when the
// user changes it (no frame reads Spare).
PF_Err readSpare(PF_InData* in) {
  PF_ParamDef spare{};
  if (PF_Err err = checkoutValue(in, kSpare, &spare)) return err;
  return PF_CHECKIN_PARAM(in, &spare);
}

// The button counts its presses in the sequence data and runs a script.
PF_Err userChangedParam(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_UserChangedParamExtra* extra) {
  if (extra && extra->param_index == kSpare) return readSpare(in);
  if (extra && extra->param_index == kUseAngle) return showAngle(in, params);
  if (extra && extra->param_index == kOpaque) return showSettings(in, params);
  if (!extra || extra->param_index != kButton) return PF_Err_NONE;
  int32_t presses = 0;
  if (in->sequence_data) {
    presses = ++*static_cast<int32_t*>(in->utils->host_lock_handle(in->sequence_data));
    in->utils->host_unlock_handle(in->sequence_data);
    out->sequence_data = in->sequence_data;
  }
  PF_ParamDef mode{};
  if (PF_Err err = checkoutValue(in, kMode, &mode)) return err;
  PF_CHECKIN_PARAM(in, &mode);
  if (mode.u.pd.value == 9) return makeFloor(in);
  if (mode.u.pd.value == 10) {
    const int window = nmbos::progressOpen("Host Test Modal", "Working");
    int rounds = 0;
    for (; rounds < 50 && !nmbos::progressCancelled(window); ++rounds) {
      nmbos::pumpMessages();
      nmbos::progressUpdate(window, rounds / 50.0, "");
    }
    nmbos::progressClose(window);
    in->utils->ansi.sprintf(out->return_msg, "modal rounds %d", rounds);
    return PF_Err_NONE;
  }
  SuiteScope<AEGP_UtilitySuite13> util(in->pica_basicP, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
  A_Boolean scripting = 0;
  util->AEGP_IsScriptingAvailable(&scripting);
  std::string answer = "no scripting";
  if (scripting) {
    AEGP_MemHandle result = nullptr, error = nullptr;
    util->AEGP_ExecuteScript(7, "app.project.activeItem.name", 0, &result, &error);
    SuiteScope<AEGP_MemorySuite1> mem(in->pica_basicP, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
    answer = memText(*mem.get(), result) + "|" + memText(*mem.get(), error);
    if (result) mem->AEGP_FreeMemHandle(result);
    if (error) mem->AEGP_FreeMemHandle(error);
  }
  in->utils->ansi.sprintf(out->return_msg, "pressed %d: %s", int(presses), answer.c_str());
  out->out_flags |= PF_OutFlag_FORCE_RERENDER;
  return PF_Err_NONE;
}

}  // namespace

NMB_PLUGIN_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra) {
  (void)output;
  switch (cmd) {
    case PF_Cmd_ABOUT: {
#ifdef HOST_TEST_PARTNER
      // The partner finds the other plug-in's export among the loaded modules.
      using AnswerFunc = int (*)();
      void* other = nmbos::getModuleHandle("host_test_plugin");
      auto answer = reinterpret_cast<AnswerFunc>(nmbos::getProcAddress(other, "HostTestPlugin_Answer"));
      in->utils->ansi.sprintf(out->return_msg, "partner: %d", answer ? answer() : -1);
#else
      in->utils->ansi.sprintf(out->return_msg, "%s v%d.%d.%d", "Host Test", 1, 0, 2);
#endif
      return PF_Err_NONE;
    }
    case PF_Cmd_GLOBAL_SETUP:
      out->my_version = PF_VERSION(1, 0, 2, PF_Stage_RELEASE, 1);
      out->out_flags = PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_PIX_INDEPENDENT;
      out->out_flags2 = PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
                        PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA;
#ifndef HOST_TEST_PARTNER
      out->out_flags2 |= PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
#endif
      return PF_Err_NONE;
    case PF_Cmd_PARAMS_SETUP:
      addParams(in, out);
      return PF_Err_NONE;
    case PF_Cmd_SEQUENCE_SETUP:
      out->sequence_data = in->utils->host_new_handle(16);
      return out->sequence_data ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
    case PF_Cmd_SEQUENCE_SETDOWN:
      if (in->sequence_data) in->utils->host_dispose_handle(in->sequence_data);
      out->sequence_data = nullptr;
      return PF_Err_NONE;
    case PF_Cmd_USER_CHANGED_PARAM:
      return userChangedParam(in, out, params, static_cast<PF_UserChangedParamExtra*>(extra));
    case PF_Cmd_ARBITRARY_CALLBACK:
      return arbCallback(in, static_cast<PF_ArbParamsExtra*>(extra));
    case PF_Cmd_EVENT:
      return event(in, static_cast<PF_EventExtra*>(extra));
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA:
      return copySequence(in, in->sequence_data, &out->sequence_data);
    case PF_Cmd_SEQUENCE_RESETUP:
      return copySequence(in, in->sequence_data, &out->sequence_data);
    case PF_Cmd_SMART_PRE_RENDER:
      return smartPreRender(in, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
      return smartRender(in, params, static_cast<PF_SmartRenderExtra*>(extra));
    default:
      return PF_Err_NONE;
  }
}

NMB_PLUGIN_EXPORT A_Err PluginDataEntryFunction2(void* inPtr, PF_PluginDataCB cb, void*, const A_char*, const A_char*) {
#ifdef HOST_TEST_PARTNER
  return cb(inPtr, "Host Partner", "NMBT Host Partner", "Tessaline", "EffectMain", PF_Kind_EFFECT, 13, 29, 8, "");
#else
  return cb(inPtr, "Host Test", "NMBT Host Test", "Tessaline", "EffectMain", PF_Kind_EFFECT, 13, 29, 8, "");
#endif
}

// What tests read from the plug-in itself, and an export for its partner.
NMB_PLUGIN_EXPORT int HostTestPlugin_PreRenderFrees() { return g_preRenderFrees; }
#ifndef HOST_TEST_PARTNER
NMB_PLUGIN_EXPORT int HostTestPlugin_Answer() { return 42; }
#endif
