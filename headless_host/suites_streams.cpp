// Stream suites: layer, effect and mask streams, the dynamic property tree
// of a layer, and keyframes.
#include "suites_common.h"
#include "host_lock.h"

#include <nmb_os/dialogs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vhost::suites {

using nlohmann::json;

// ------------------------------------------------------------ streams
// A place in a layer's property tree (dynamic streams).
struct DynRef {
  // The kind decides which of the fields below count; the rest keep their defaults, which lets
  // findParent compare two places field by field. An EffectParamLeaf with index 1 and param 2, for
  // example, is parameter 2 of the layer's second effect.
  enum Kind { None, Root, PropGroup, PropLeaf, TransformGroup, TransformLeaf, MaskParade, MaskAtom, MaskShape,
              EffectParade, EffectAtom, EffectParamLeaf } kind = None;
  PropNode* node = nullptr;  // PropGroup, PropLeaf
  int index = -1;            // layer stream (TransformLeaf), mask or effect index
  int param = -1;            // EffectParamLeaf: the control's parameter index
};

// The object behind a stream handle. `which` goes with LayerStream and EffectParam, `effect` with
// EffectParam, `maskIndex` with MaskOutline and `dyn` with Dynamic. It holds a place and no value:
// values are read from the layer or instance at the time of the call, so the layer must outlive
// the stream.
struct Stream {
  enum Kind { LayerStream, EffectParam, MaskOutline, Dynamic } kind;
  Layer* layer = nullptr;
  int which = 0;
  EffectRef effect{};
  int maskIndex = -1;
  DynRef dyn{};
};

AEGP_StreamType layerStreamType(int which) {
  switch (which) {
    case AEGP_LayerStream_ANCHORPOINT:
    case AEGP_LayerStream_POSITION:
    case AEGP_LayerStream_SCALE:
    case AEGP_LayerStream_ORIENTATION: return AEGP_StreamType_ThreeD_SPATIAL;
    case AEGP_LayerStream_COLOR: return AEGP_StreamType_COLOR;
    default: return AEGP_StreamType_OneD;
  }
}
// The transform members are present on any layer. Other streams exist only where something has set
// them, and null stands for unset: stValue then supplies a default and stSetValue creates the
// entry.
const Animated* layerStreamAnim(const Layer& l, int which) {
  switch (which) {
    case AEGP_LayerStream_ANCHORPOINT: return &l.anchor;
    case AEGP_LayerStream_POSITION: return &l.position;
    case AEGP_LayerStream_SCALE: return &l.scale;
    case AEGP_LayerStream_ROTATION: return &l.rotation;
    case AEGP_LayerStream_ROTATE_X: return &l.rotationX;
    case AEGP_LayerStream_ROTATE_Y: return &l.rotationY;
    case AEGP_LayerStream_ORIENTATION: return &l.orientation;
    case AEGP_LayerStream_OPACITY: return &l.opacity;
    default: {
      auto it = l.streams.find(which);
      return it == l.streams.end() ? nullptr : &it->second;
    }
  }
}
// The first test leans on the enumeration's order, with the common transform streams numbered up
// to opacity. Lights accept their whole range, and cameras the zoom, even when the scene sets
// nothing; other kinds accept an extra stream only if it is present.
bool layerStreamLegal(const Layer& l, int which) {
  if (which <= AEGP_LayerStream_OPACITY || which == AEGP_LayerStream_ROTATE_X || which == AEGP_LayerStream_ROTATE_Y ||
      which == AEGP_LayerStream_ORIENTATION)
    return true;
  if (l.kind == LayerKind::Light) return which >= AEGP_LayerStream_INTENSITY && which <= AEGP_LayerStream_LIGHT_FALLOFF_DISTANCE;
  if (l.kind == LayerKind::Camera) return which == AEGP_LayerStream_ZOOM;
  return l.streams.count(which) > 0;
}


// ------------------------------------------------------------ dynamic streams (property trees)
struct TransformProp { const char* match; int stream; };
// The order here is the child order of the transform group, so it fixes the indices that dsByIndex
// and dsIndexInParent work with. Rotate Z is the plain rotation stream.
const TransformProp kTransformProps[] = {
    {"ADBE Anchor Point", AEGP_LayerStream_ANCHORPOINT}, {"ADBE Position", AEGP_LayerStream_POSITION},
    {"ADBE Scale", AEGP_LayerStream_SCALE},              {"ADBE Orientation", AEGP_LayerStream_ORIENTATION},
    {"ADBE Rotate X", AEGP_LayerStream_ROTATE_X},        {"ADBE Rotate Y", AEGP_LayerStream_ROTATE_Y},
    {"ADBE Rotate Z", AEGP_LayerStream_ROTATION},        {"ADBE Opacity", AEGP_LayerStream_OPACITY}};

// The list is built anew on each call from the layer's present state, and its order defines the
// child indices: under the root, effects are 0 and masks are 1. Places without children return an
// empty list.
std::vector<DynRef> dynChildren(const Layer& l, const DynRef& r) {
  std::vector<DynRef> out;
  switch (r.kind) {
    case DynRef::Root:
      out.push_back({DynRef::EffectParade});
      out.push_back({DynRef::MaskParade});
      if (l.contents) out.push_back({DynRef::PropGroup, l.contents.get()});
      // A property is a leaf when it has a value and no children. One with neither counts as a
      // group, so it can be walked but has no value to read.
      for (const auto& p : l.properties) out.push_back({p->children.empty() && !p->value.empty() ? DynRef::PropLeaf : DynRef::PropGroup, p.get()});
      out.push_back({DynRef::TransformGroup});
      break;
    case DynRef::PropGroup:
      for (const auto& c : r.node->children)
        out.push_back({c->children.empty() && !c->value.empty() ? DynRef::PropLeaf : DynRef::PropGroup, c.get()});
      break;
    case DynRef::TransformGroup:
      for (const auto& t : kTransformProps) out.push_back({DynRef::TransformLeaf, nullptr, t.stream});
      break;
    case DynRef::MaskParade:
      for (size_t i = 0; i < l.masks.size(); ++i) out.push_back({DynRef::MaskAtom, nullptr, int(i)});
      break;
    // A mask has one child, its shape, which carries the mask's index on so that the value can be
    // found without the parent.
    case DynRef::MaskAtom: out.push_back({DynRef::MaskShape, nullptr, r.index}); break;
    case DynRef::EffectParade:
      for (size_t i = 0; i < l.effects.size(); ++i) out.push_back({DynRef::EffectAtom, nullptr, int(i)});
      break;
    // An effect with no instance in the session has no children. The const_cast is needed because
    // EffectRef holds a plain Layer pointer; pluginInstance merely compares it.
    case DynRef::EffectAtom:
      // The plug-in's controls, from parameter 1 on (0 is the input layer).
      if (EffectInstance* inst = pluginInstance({const_cast<Layer*>(&l), r.index}))
        for (size_t p = 1; p < inst->params.size(); ++p) out.push_back({DynRef::EffectParamLeaf, nullptr, r.index, int(p)});
      break;
    default: break;
  }
  return out;
}

std::string dynMatchName(const Layer& l, const DynRef& r) {
  switch (r.kind) {
    case DynRef::Root: return "ADBE Layer";
    case DynRef::PropGroup:
    case DynRef::PropLeaf: return r.node->matchName;
    case DynRef::TransformGroup: return "ADBE Transform Group";
    case DynRef::TransformLeaf:
      for (const auto& t : kTransformProps)
        if (t.stream == r.index) return t.match;
      return "";
    case DynRef::MaskParade: return "ADBE Mask Parade";
    case DynRef::MaskAtom: return "ADBE Mask Atom";
    case DynRef::MaskShape: return "ADBE Mask Shape";
    case DynRef::EffectParade: return "ADBE Effect Parade";
    case DynRef::EffectAtom: {
      // Effects run by the hosted plug-in answer with its registered match name; the others keep
      // the name from the scene.
      const auto& e = l.effects[size_t(r.index)];
      return e.plugin ? S()->registration().matchName : e.matchName;
    }
    case DynRef::EffectParamLeaf: {
      // The effect's match name, a hyphen and the control's disk id in four digits.
      EffectInstance* inst = pluginInstance({const_cast<Layer*>(&l), r.index});
      if (!inst || r.param < 0 || size_t(r.param) >= inst->params.size()) return "";
      char buf[64];
      // Disk id 7 is written as 0007; four digits is a minimum, so 12345 keeps all five. A result
      // longer than 63 characters is cut to fit the buffer.
      std::snprintf(buf, sizeof buf, "%s-%04d", S()->registration().matchName.c_str(),
                    int(inst->params[size_t(r.param)].def.uu.id));
      return buf;
    }
    default: return "";
  }
}

AEGP_StreamGroupingType dynGrouping(const DynRef& r) {
  switch (r.kind) {
    case DynRef::PropLeaf:
    case DynRef::TransformLeaf:
    case DynRef::EffectParamLeaf:
    case DynRef::MaskShape: return AEGP_StreamGroupingType_LEAF;
    case DynRef::MaskParade:
    case DynRef::EffectParade: return AEGP_StreamGroupingType_INDEXED_GROUP;
    case DynRef::PropGroup: return r.node->indexedGroup ? AEGP_StreamGroupingType_INDEXED_GROUP
                                                        : AEGP_StreamGroupingType_NAMED_GROUP;
    // The root, the transform group and single masks and effects end up here: their children are
    // addressed by match name, while the parades above are counted lists.
    default: return AEGP_StreamGroupingType_NAMED_GROUP;
  }
}

AEGP_StreamType dynStreamType(const Stream& s) {
  switch (s.dyn.kind) {
    case DynRef::PropLeaf: return AEGP_StreamType(s.dyn.node->streamType);
    case DynRef::TransformLeaf: return layerStreamType(s.dyn.index);
    case DynRef::MaskShape: return AEGP_StreamType_MASK;
    case DynRef::EffectParamLeaf: {
      EffectInstance* inst = pluginInstance({s.layer, s.dyn.index});
      // A control that can no longer be found reports no data instead of an error, since this
      // function has no error code to return.
      if (!inst || s.dyn.param < 0 || size_t(s.dyn.param) >= inst->params.size()) return AEGP_StreamType_NO_DATA;
      switch (inst->params[size_t(s.dyn.param)].def.param_type) {
        case PF_Param_COLOR: return AEGP_StreamType_COLOR;
        case PF_Param_ARBITRARY_DATA: return AEGP_StreamType_ARB;
        case PF_Param_LAYER: return AEGP_StreamType_LAYER_ID;
        case PF_Param_GROUP_START:
        case PF_Param_GROUP_END:
        case PF_Param_BUTTON: return AEGP_StreamType_NO_DATA;
        default: return AEGP_StreamType_OneD;
      }
    }
    default: return AEGP_StreamType_NO_DATA;
  }
}

// Expects a JSON object, as value() throws for other types. Without "vertices" the mask comes out
// empty.
Mask maskFromJson(const json& j) {
  Mask m;
  m.open = j.value("open", false);
  if (j.contains("vertices"))
    for (const json& v : j["vertices"]) {
      if (!v.is_array() || v.size() < 2) continue;
      Mask::Vertex mv{v[0].get<double>(), v[1].get<double>(), 0, 0, 0, 0};
      // A vertex is x, y and optionally both tangents. With two to five numbers just the position
      // is used: [10, 20, 5] is a corner at (10, 20) with zero tangents.
      if (v.size() >= 6) {
        mv.inX = v[2].get<double>(); mv.inY = v[3].get<double>();
        mv.outX = v[4].get<double>(); mv.outY = v[5].get<double>();
      }
      m.vertices.push_back(mv);
    }
  return m;
}

// Declared early because stValue and dynValue call each other: stValue passes dynamic streams on,
// and dynValue answers some of them through a temporary stream of a plain kind. That stream is
// never Dynamic, so the recursion stops after one step.
A_Err stValue(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_LTimeMode, const A_Time* t, A_Boolean, AEGP_StreamValue2* v);

A_Err dynValue(const Stream& s, double seconds, AEGP_StreamValue2* v) {
  switch (s.dyn.kind) {
    case DynRef::EffectParamLeaf: {
      Stream es{Stream::EffectParam, s.layer, s.dyn.param, {s.layer, s.dyn.index}, -1};
      // `seconds` is already comp time, so it is passed on in comp mode; layer mode would add the
      // layer's start a second time.
      const A_Time t{A_long(std::lround(seconds * S()->timeScale())), S()->timeScale()};
      const A_Err e = stValue(0, reinterpret_cast<AEGP_StreamRefH>(&es), AEGP_LTimeMode_CompTime, &t, 0, v);
      // An arbitrary value copy stays tracked under the dynamic stream's own dispose.
      v->streamH = reinterpret_cast<AEGP_StreamRefH>(const_cast<Stream*>(&s));
      return e;
    }
    case DynRef::TransformLeaf: {
      Stream ls{Stream::LayerStream, s.layer, s.dyn.index};
      const A_Time t{A_long(std::lround(seconds * S()->timeScale())), S()->timeScale()};
      // stValue points streamH at the stream it was given, here a local that is gone after the
      // return. The caller's own handle is put back, because stDisposeValue follows it.
      AEGP_StreamRefH keep = v->streamH;
      const A_Err e = stValue(0, reinterpret_cast<AEGP_StreamRefH>(&ls), AEGP_LTimeMode_CompTime, &t, 0, v);
      v->streamH = keep;
      return e;
    }
    case DynRef::MaskShape: {
      if (s.dyn.index < 0 || size_t(s.dyn.index) >= s.layer->masks.size()) return PF_Err_INVALID_INDEX;
      // The caller gets a copy of the mask, so later changes to the layer do not reach it.
      // stDisposeValue frees it.
      v->val.mask = reinterpret_cast<AEGP_MaskOutlineValH>(track(new Mask(s.layer->masks[size_t(s.dyn.index)]), "mask outline value"));
      return 0;
    }
    case DynRef::PropLeaf: {
      const PropNode& n = *s.dyn.node;
      if (n.streamType == AEGP_StreamType_MASK) {
        v->val.mask = reinterpret_cast<AEGP_MaskOutlineValH>(track(new Mask(maskFromJson(n.value.at(seconds))), "mask outline value"));
        return 0;
      }
      const json val = n.value.at(seconds);
      if (n.streamType == AEGP_StreamType_COLOR) {
        const auto c = n.value.vec3(seconds, {1, 1, 1});
        // Alpha comes first in the value but last in the scene's array. [0.2, 0.4, 0.6] has no
        // fourth number and gets an alpha of 1.
        v->val.color = {val.is_array() && val.size() > 3 ? val[3].get<double>() : 1.0, c[0], c[1], c[2]};
      } else if (val.is_array()) {
        // For types other than mask and colour, the form of the stored value decides, not the
        // stream type: an array fills three_d and anything else fills one_d.
        const auto p = n.value.vec3(seconds, {0, 0, 0});
        v->val.three_d = {p[0], p[1], p[2]};
      } else {
        v->val.one_d = n.value.number(seconds, 0.0);
      }
      return 0;
    }
    default: return PF_Err_INVALID_CALLBACK;  // groups have no value
  }
}

// Each call makes a new Stream, even for a place that already has one, so the handles must be
// disposed of one by one with stDispose. Comparing handles does not show whether two of them mean
// the same place.
AEGP_StreamRefH newDyn(Layer* l, const DynRef& r) {
  auto* s = new Stream{Stream::Dynamic, l, 0, {}, -1, r};
  return reinterpret_cast<AEGP_StreamRefH>(track(s, "dynamic stream"));
}
// Null answers both a null handle and a stream of another kind, so callers can refuse the two with
// one test.
Stream* dynOf(AEGP_StreamRefH h) {
  Stream* s = reinterpret_cast<Stream*>(h);
  return s && s->kind == Stream::Dynamic ? s : nullptr;
}
// A stream as a place in its layer's tree: dynamic streams are one; an
// effect control's stream is the control's leaf under its effect.
bool treePlace(AEGP_StreamRefH h, Layer*& layer, DynRef& place) {
  const Stream* s = reinterpret_cast<Stream*>(h);
  if (!s) return false;
  if (s->kind == Stream::Dynamic) {
    layer = s->layer;
    place = s->dyn;
    return true;
  }
  if (s->kind == Stream::EffectParam) {
    layer = s->effect.layer;
    place = {DynRef::EffectParamLeaf, nullptr, s->effect.index, s->which};
    return true;
  }
  // Layer streams and mask outline streams have no place here, which is why dsParent and
  // dsIndexInParent refuse them.
  return false;
}

A_Err dsForLayer(AEGP_PluginID, AEGP_LayerH layer, AEGP_StreamRefH* root) {
  if (!layer || !root) return PF_Err_BAD_CALLBACK_PARAM;
  *root = newDyn(L(layer), {DynRef::Root});
  return 0;
}
// The walk starts at the mask itself, not at the layer's root; its single child is the outline.
A_Err dsForMask(AEGP_PluginID, AEGP_MaskRefH mask, AEGP_StreamRefH* root) {
  if (!mask || !root) return PF_Err_BAD_CALLBACK_PARAM;
  const auto* m = reinterpret_cast<MaskRef*>(mask);
  *root = newDyn(m->layer, {DynRef::MaskAtom, nullptr, m->index});
  return 0;
}
A_Err dsGrouping(AEGP_StreamRefH h, AEGP_StreamGroupingType* t) {
  Stream* s = dynOf(h);
  if (!t) return PF_Err_BAD_CALLBACK_PARAM;
  if (!s) {  // streams from the Stream suite are leaves
    if (!h) return PF_Err_BAD_CALLBACK_PARAM;
    *t = AEGP_StreamGroupingType_LEAF;
    return 0;
  }
  *t = dynGrouping(s->dyn);
  return 0;
}
A_Err dsNum(AEGP_StreamRefH h, A_long* n) {
  Stream* s = dynOf(h);
  if (!s || !n) return PF_Err_BAD_CALLBACK_PARAM;
  *n = A_long(dynChildren(*s->layer, s->dyn).size());
  return 0;
}
A_Err dsFlags(AEGP_StreamRefH h, A_long* f) {
  Stream* s = dynOf(h);
  if (!f || !h) return PF_Err_BAD_CALLBACK_PARAM;
  *f = AEGP_DynStreamFlag_ACTIVE_EYEBALL;
  // Only property nodes carry a node pointer with enabled and hidden states. Other places, and
  // streams from the Stream suite, report themselves as active.
  if (s && s->dyn.node) {
    if (!s->dyn.node->enabled) *f &= ~AEGP_DynStreamFlag_ACTIVE_EYEBALL;
    if (s->dyn.node->hidden) *f |= AEGP_DynStreamFlag_HIDDEN;
  }
  return 0;
}
A_Err dsByIndex(AEGP_PluginID, AEGP_StreamRefH h, A_long i, AEGP_StreamRefH* child) {
  Stream* s = dynOf(h);
  if (!s || !child) return PF_Err_BAD_CALLBACK_PARAM;
  // The children are listed afresh, so an index obtained earlier may mean another child once
  // effects or masks have changed.
  const auto kids = dynChildren(*s->layer, s->dyn);
  if (i < 0 || size_t(i) >= kids.size()) return PF_Err_INVALID_INDEX;
  *child = newDyn(s->layer, kids[size_t(i)]);
  return 0;
}
// Looks at direct children and takes the first match, so of two effects with the same match name
// the second can be reached only by index. The result is nulled beforehand and stays null when
// nothing matches.
A_Err dsByMatch(AEGP_PluginID, AEGP_StreamRefH h, const A_char* name, AEGP_StreamRefH* child) {
  Stream* s = dynOf(h);
  if (!s || !name || !child) return PF_Err_BAD_CALLBACK_PARAM;
  *child = nullptr;
  for (const DynRef& k : dynChildren(*s->layer, s->dyn))
    if (dynMatchName(*s->layer, k) == name) {
      *child = newDyn(s->layer, k);
      return 0;
    }
  return PF_Err_INVALID_INDEX;
}
A_Err dsMatchName(AEGP_StreamRefH h, A_char* name) {
  Stream* s = dynOf(h);
  if (!h || !name) return PF_Err_BAD_CALLBACK_PARAM;
  std::string n;
  Layer* layer = nullptr;
  DynRef place;
  if (treePlace(h, layer, place)) n = dynMatchName(*layer, place);
  else {
    const Stream* st = reinterpret_cast<Stream*>(h);
    // Layer streams outside the transform table, and mask outline streams, leave the name empty
    // and still succeed.
    if (st->kind == Stream::LayerStream)
      for (const auto& t : kTransformProps)
        if (t.stream == st->which) n = t.match;
  }
  // The caller's buffer must hold AEGP_MAX_STREAM_MATCH_NAME_SIZE bytes. A longer name is cut and
  // still terminated.
  std::snprintf(name, AEGP_MAX_STREAM_MATCH_NAME_SIZE, "%s", n.c_str());
  return 0;
}
// The parent of a place in the tree: searched from the root.
bool findParent(const Layer& l, const DynRef& from, const DynRef& target, DynRef& parent, int& index) {
  // Depth first, comparing all four fields, since a kind and index alone would not separate two
  // controls of one effect. The outputs are written only on a match. The root is nobody's child,
  // so a search for it fails and dsParent reports an invalid index.
  const auto kids = dynChildren(l, from);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].kind == target.kind && kids[i].node == target.node && kids[i].index == target.index &&
        kids[i].param == target.param) {
      parent = from;
      index = int(i);
      return true;
    }
    if (findParent(l, kids[i], target, parent, index)) return true;
  }
  return false;
}
A_Err dsParent(AEGP_PluginID, AEGP_StreamRefH h, AEGP_StreamRefH* parent) {
  Layer* layer = nullptr;
  DynRef place;
  if (!parent || !treePlace(h, layer, place)) return PF_Err_BAD_CALLBACK_PARAM;
  DynRef p;
  int index = -1;
  if (!findParent(*layer, {DynRef::Root}, place, p, index)) return PF_Err_INVALID_INDEX;
  *parent = newDyn(layer, p);
  return 0;
}
// The index is a position among the siblings, not the parameter number. Controls are listed from
// parameter 1 on, so parameter 3 of an effect has index 2.
A_Err dsIndexInParent(AEGP_StreamRefH h, A_long* i) {
  Layer* layer = nullptr;
  DynRef place;
  if (!i || !treePlace(h, layer, place)) return PF_Err_BAD_CALLBACK_PARAM;
  DynRef p;
  int index = -1;
  if (!findParent(*layer, {DynRef::Root}, place, p, index)) return PF_Err_INVALID_INDEX;
  *i = index;
  return 0;
}
AEGP_DynamicStreamSuite5 g_dynamic = {NMB_LOCKED(dsForLayer), NMB_LOCKED(dsForMask), NMB_LOCKED(dsGrouping),
                                      NMB_LOCKED(dsNum), NMB_LOCKED(dsFlags), NMB_LOCKED(dsByIndex),
                                      NMB_LOCKED(dsByMatch), NMB_LOCKED(dsMatchName), NMB_LOCKED(dsParent),
                                      NMB_LOCKED(dsIndexInParent)};

// Keyframes of effect controls and layer streams.
const Animated* streamAnim(const Stream* s) {
  // Null means there is no animation to show, not a failure: kfNum then reports 0 keys and
  // stExprState no expression. The pointer leads into the layer or instance and is not the
  // caller's to free.
  if (s->kind == Stream::Dynamic && s->dyn.kind == DynRef::EffectParamLeaf) {
    EffectInstance* inst = pluginInstance({s->layer, s->dyn.index});
    if (inst && s->dyn.param >= 0 && size_t(s->dyn.param) < inst->params.size()) return &inst->params[size_t(s->dyn.param)].value;
    return nullptr;
  }
  if (s->kind == Stream::Dynamic && s->dyn.kind == DynRef::PropLeaf) return &s->dyn.node->value;
  if (s->kind == Stream::LayerStream) return layerStreamAnim(*s->layer, s->which);
  if (s->kind == Stream::EffectParam)
    if (EffectInstance* inst = pluginInstance(s->effect))
      if (s->which >= 0 && size_t(s->which) < inst->params.size()) return &inst->params[size_t(s->which)].value;
  return nullptr;
}
A_Err stLegal(AEGP_LayerH layer, AEGP_LayerStream which, A_Boolean* legal) {
  if (!layer || !legal) return PF_Err_BAD_CALLBACK_PARAM;
  *legal = layerStreamLegal(*L(layer), which);
  return 0;
}
A_Err stNewLayer(AEGP_PluginID, AEGP_LayerH layer, AEGP_LayerStream which, AEGP_StreamRefH* out) {
  if (!layer || !out) return PF_Err_BAD_CALLBACK_PARAM;
  *out = nullptr;
  // The handle was set to null before this test, so a refused stream leaves the caller with null
  // and not with an old value.
  if (!layerStreamLegal(*L(layer), which)) return PF_Err_INVALID_INDEX;
  auto* s = new Stream{Stream::LayerStream, L(layer), which, {}, -1};
  *out = reinterpret_cast<AEGP_StreamRefH>(track(s, "layer stream"));
  return 0;
}
A_Err stNewEffect(AEGP_PluginID, AEGP_EffectRefH effect, PF_ParamIndex index, AEGP_StreamRefH* out) {
  if (!effect || !out) return PF_Err_BAD_CALLBACK_PARAM;
  auto* e = reinterpret_cast<EffectRef*>(effect);
  // The effect reference is copied, so the stream does not depend on the caller's reference
  // staying alive. The parameter index is not checked here; one out of range shows up as an
  // invalid index when the value is read or set.
  auto* s = new Stream{Stream::EffectParam, e->layer, index, *e, -1};
  *out = reinterpret_cast<AEGP_StreamRefH>(track(s, "effect stream"));
  return 0;
}
A_Err stNewMask(AEGP_PluginID, AEGP_MaskRefH mask, AEGP_MaskStream which, AEGP_StreamRefH* out) {
  if (!mask || !out) return PF_Err_BAD_CALLBACK_PARAM;
  // The outline is the one mask stream on offer. Others are refused before anything is allocated.
  if (which != AEGP_MaskStream_OUTLINE) return PF_Err_INVALID_INDEX;
  auto* m = reinterpret_cast<MaskRef*>(mask);
  auto* s = new Stream{Stream::MaskOutline, m->layer, which, {}, m->index};
  *out = reinterpret_cast<AEGP_StreamRefH>(track(s, "mask stream"));
  return 0;
}
// Values read from a stream must go through stDisposeValue first, because that function looks at
// the stream to learn what the value holds.
A_Err stDispose(AEGP_StreamRefH s) {
  if (!s || !untrack(s)) return PF_Err_BAD_CALLBACK_PARAM;
  delete reinterpret_cast<Stream*>(s);
  return 0;
}
A_Err stType(AEGP_StreamRefH sh, AEGP_StreamType* t) {
  if (!sh || !t) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  if (s->kind == Stream::Dynamic) *t = dynStreamType(*s);
  else if (s->kind == Stream::MaskOutline) *t = AEGP_StreamType_MASK;
  else if (s->kind == Stream::LayerStream) *t = layerStreamType(s->which);
  else *t = AEGP_StreamType_OneD;
  return 0;
}

// Matches on the layer pointer and the effect's index on that layer. The instance stays owned by
// the session, and null means the effect has none there, which callers have to handle.
EffectInstance* pluginInstance(const EffectRef& e) {
  for (auto& inst : S()->instances())
    if (inst->layer == e.layer && inst->indexOnLayer == e.index) return inst.get();
  return nullptr;
}

// Comp seconds of a stream time given in `mode`: layer time 0 is the start
// of the stream's layer; comp time is taken as it is.
double streamCompSeconds(const Stream& s, AEGP_LTimeMode mode, const A_Time* t) {
  // In layer mode, 0.5 s on a layer that starts at 2 s is 2.5 s in the comp.
  const double seconds = compSeconds(t);
  return mode == AEGP_LTimeMode_LayerTime && s.layer ? seconds + s.layer->startTime : seconds;
}

A_Err stValue(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_LTimeMode mode, const A_Time* t, A_Boolean, AEGP_StreamValue2* v) {
  if (!sh || !v) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  // Cleared first, so types without a case below read as zero and stDisposeValue finds null
  // handles where nothing was allocated. streamH is set next because disposal depends on it.
  std::memset(v, 0, sizeof *v);
  v->streamH = sh;
  const double seconds = streamCompSeconds(*s, mode, t);
  if (s->kind == Stream::Dynamic) return dynValue(*s, seconds, v);
  if (s->kind == Stream::MaskOutline) {
    if (s->maskIndex < 0 || size_t(s->maskIndex) >= s->layer->masks.size()) return PF_Err_INVALID_INDEX;
    v->val.mask = reinterpret_cast<AEGP_MaskOutlineValH>(track(new Mask(s->layer->masks[size_t(s->maskIndex)]), "mask outline value"));
    return 0;
  }
  if (s->kind == Stream::LayerStream) {
    const Layer& l = *s->layer;
    const Animated* a = layerStreamAnim(l, s->which);
    if (s->which == AEGP_LayerStream_COLOR) {
      const auto c = a ? a->vec3(seconds, {1, 1, 1}) : std::array<double, 3>{1, 1, 1};
      v->val.color = {1.0, c[0], c[1], c[2]};
    } else if (layerStreamType(s->which) == AEGP_StreamType_ThreeD_SPATIAL) {
      // Defaults for streams the scene left unset: the anchor is the middle of the layer, the
      // position the middle of the comp, (960, 540, 0) at 1920 x 1080, and the scale is 100 on all
      // axes.
      std::array<double, 3> fb{0, 0, 0};
      if (s->which == AEGP_LayerStream_ANCHORPOINT) fb = {l.width / 2.0, l.height / 2.0, 0};
      if (s->which == AEGP_LayerStream_POSITION) fb = {S()->scene().width / 2.0, S()->scene().height / 2.0, 0};
      if (s->which == AEGP_LayerStream_SCALE) fb = {100, 100, 100};
      const auto p = a ? a->vec3(seconds, fb) : fb;
      v->val.three_d = {p[0], p[1], p[2]};
    } else {
      // Scalar streams without a case below default to 0. The fallback is also handed to number()
      // when the stream exists.
      double fb = 0;
      if (s->which == AEGP_LayerStream_OPACITY || s->which == AEGP_LayerStream_INTENSITY ||
          s->which == AEGP_LayerStream_SHADOW_DARKNESS)
        fb = 100;
      if (s->which == AEGP_LayerStream_CONE_ANGLE) fb = 90;
      if (s->which == AEGP_LayerStream_CONE_FEATHER) fb = 50;
      if (s->which == AEGP_LayerStream_LIGHT_FALLOFF_TYPE) fb = 1;
      v->val.one_d = a ? a->number(seconds, fb) : fb;
    }
    return 0;
  }
  // An effect control: the plug-in's own instances answer with their values.
  EffectInstance* inst = pluginInstance(s->effect);
  if (!inst || s->which < 0 || size_t(s->which) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  // The checkout takes the instance's layer time.
  PF_ParamDef p{};
  // `seconds` is comp time, so the layer's start comes off before the conversion to time units. A
  // comp time of 2.5 s on a layer starting at 2 s is checked out at 0.5 s.
  const A_long layerTime = A_long(std::lround((seconds - inst->layer->startTime) * S()->timeScale()));
  PF_Err err = inst->session->makeInData(*inst, 0).inter.checkout_param(
      reinterpret_cast<PF_ProgPtr>(inst), s->which, layerTime, S()->timeStep(), S()->timeScale(), &p);
  // Leaves before the check-in, which belongs to a checkout that succeeded.
  if (err) return err;
  switch (p.param_type) {
    case PF_Param_FLOAT_SLIDER: v->val.one_d = p.u.fs_d.value; break;
    case PF_Param_ANGLE: v->val.one_d = PF_FixedToDouble(p.u.ad.value); break;
    case PF_Param_CHECKBOX: v->val.one_d = p.u.bd.value; break;
    case PF_Param_POPUP: v->val.one_d = p.u.pd.value; break;
    case PF_Param_COLOR:
      // The control's 8-bit channels become fractions: 255 gives 1.0 and 51 gives 0.2.
      v->val.color = {p.u.cd.value.alpha / 255.0, p.u.cd.value.red / 255.0, p.u.cd.value.green / 255.0,
                      p.u.cd.value.blue / 255.0};
      break;
    case PF_Param_LAYER: v->val.layer_id = p.u.ld.dephault > 0 ? AEGP_LayerIDVal(p.u.ld.dephault) : 0; break;
    case PF_Param_ARBITRARY_DATA: {
      HostHandle* src = hostHandleOf(p.u.arb_d.value);
      if (src) {
        // The bytes are copied into a handle of their own before the parameter is checked in, so
        // the caller's value does not depend on the checkout. If the control holds no host handle,
        // arbH stays null.
        v->val.arbH = newHostHandle(src->size);
        std::memcpy(*v->val.arbH, src->ptr, src->size);
        track(v->val.arbH, "arbitrary stream value");
      }
      break;
    }
    default: break;
  }
  // Must come after the last read of p, and the cases above break instead of returning so that it
  // is reached.
  inst->session->makeInData(*inst, 0).inter.checkin_param(reinterpret_cast<PF_ProgPtr>(inst), &p);
  return 0;
}
A_Err stDisposeValue(AEGP_StreamValue2* v) {
  if (!v) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(v->streamH);
  // The value does not say what it holds, so the stream's kind and type decide which member to
  // free. The stream must therefore still exist at this point.
  const bool outline = s && (s->kind == Stream::MaskOutline ||
                              (s->kind == Stream::Dynamic && dynStreamType(*s) == AEGP_StreamType_MASK));
  if (outline && v->val.mask) {
    untrack(v->val.mask);
    delete reinterpret_cast<Mask*>(v->val.mask);
    v->val.mask = nullptr;
  } else if (s && (s->kind == Stream::EffectParam || (s->kind == Stream::Dynamic && dynStreamType(*s) == AEGP_StreamType_ARB)) &&
             v->val.arbH && untrack(v->val.arbH)) {
    // An effect stream gets this far whatever its control type, so untrack in the condition makes
    // the decision: only a handle it accepts is disposed of. Nulling the member makes a second
    // call harmless.
    disposeHostHandle(v->val.arbH);
    v->val.arbH = nullptr;
  }
  return 0;
}
// Layer streams a plug-in may set, and the value form of each.
Animated* layerStreamSlot(Layer& l, int which) { return const_cast<Animated*>(layerStreamAnim(l, which)); }

A_Err stSetValue(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_StreamValue2* v) {
  if (!sh || !v) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  HostSession& host = *S();
  // A keyframed stream gets a key at the time of the command in progress; its other keys stay.
  const double now = HostSession::ts().nowSeconds;
  if (s->kind == Stream::LayerStream) {
    Layer& l = *s->layer;
    Animated* a = layerStreamSlot(l, s->which);
    if (!a) a = &l.streams[s->which];  // a legal stream the scene did not set
    // The type picks which member of the value is read. A colour is stored as red, green and blue;
    // its alpha is dropped.
    const AEGP_StreamType type = layerStreamType(s->which);
    if (type == AEGP_StreamType_ThreeD_SPATIAL) a->set(now, {v->val.three_d.x, v->val.three_d.y, v->val.three_d.z});
    else if (type == AEGP_StreamType_COLOR) a->set(now, {v->val.color.redF, v->val.color.greenF, v->val.color.blueF});
    else a->set(now, v->val.one_d);
    return 0;
  }
  // Dynamic streams and mask outlines can be read but not set through this call.
  if (s->kind != Stream::EffectParam) return PF_Err_INVALID_CALLBACK;
  EffectInstance* inst = pluginInstance(s->effect);
  if (!inst || s->which < 0 || size_t(s->which) >= inst->params.size()) return PF_Err_INVALID_INDEX;
  auto& slot = inst->params[size_t(s->which)];
  if (slot.def.param_type == PF_Param_ARBITRARY_DATA) {
    // Tested before anything is changed, so a handle that is not the host's leaves the control as
    // it was.
    if (!hostHandleOf(v->val.arbH)) return PF_Err_BAD_CALLBACK_PARAM;
    // The host keeps its own copy, made by the plug-in.
    PF_Handle copy = host.interpolateArb(*inst, s->which, v->val.arbH, nullptr, 0.0);
    if (!copy) return PF_Err_OUT_OF_MEMORY;
    // The order matters. The copy already exists, so a failed copy has left the old value in
    // place; arbValueReplaced sees the old and new values while both are alive; only then is the
    // old one disposed of and the slot switched over.
    host.arbValueReplaced(*inst, s->which, slot.arbValue, copy);
    host.disposeArb(*inst, s->which, slot.arbValue);
    slot.arbValue = copy;
  } else if (slot.def.param_type == PF_Param_COLOR) {
    slot.value.set(now, {v->val.color.redF, v->val.color.greenF, v->val.color.blueF});
  } else if (slot.def.param_type == PF_Param_LAYER) {
    slot.value.set(now, v->val.layer_id);
  } else {
    slot.value.set(now, v->val.one_d);
  }
  return 0;
}
A_Err stName(AEGP_PluginID, AEGP_StreamRefH sh, A_Boolean, AEGP_MemHandle* name) {
  if (!sh || !name) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  // A stand-by name from the stream number, which remains when the stream is not an effect control
  // or its instance or parameter cannot be found.
  std::string n = "stream " + std::to_string(s->which);
  if (s->kind == Stream::EffectParam)
    if (EffectInstance* inst = pluginInstance(s->effect))
      if (s->which >= 0 && size_t(s->which) < inst->params.size()) n = inst->params[size_t(s->which)].name;
  *name = newMem(n);
  return 0;
}
A_Err stExprState(AEGP_PluginID, AEGP_StreamRefH sh, A_Boolean* enabled) {
  if (!sh || !enabled) return PF_Err_BAD_CALLBACK_PARAM;
  const Animated* a = streamAnim(reinterpret_cast<Stream*>(sh));
  *enabled = a && !a->expression.empty();  // shown, never evaluated
  return 0;
}
// A stream without an expression gets a block with an empty string, not a null handle, so the
// caller has something to free either way.
A_Err stExpr(AEGP_PluginID, AEGP_StreamRefH sh, AEGP_MemHandle* e) {
  if (!sh || !e) return PF_Err_BAD_CALLBACK_PARAM;
  const Animated* a = streamAnim(reinterpret_cast<Stream*>(sh));
  *e = newMem(a ? a->expression : std::string());
  return 0;
}
// Effect controls vary over time unless they carry no value or the plug-in
// defined them as unable to; layer streams and tree leaves always may.
A_Err stCanVary(AEGP_StreamRefH sh, A_Boolean* canVary) {
  if (!sh || !canVary) return PF_Err_BAD_CALLBACK_PARAM;
  Layer* layer = nullptr;
  DynRef place;
  *canVary = 1;
  // treePlace turns both forms of an effect control, the plain effect stream and the dynamic leaf,
  // into the same place, so one test covers them. For layer and mask streams it returns false and
  // the default of 1 stands.
  if (treePlace(sh, layer, place) && place.kind == DynRef::EffectParamLeaf) {
    EffectInstance* inst = pluginInstance({layer, place.index});
    if (!inst || place.param < 0 || size_t(place.param) >= inst->params.size()) return PF_Err_INVALID_INDEX;
    const PF_ParamDef& def = inst->params[size_t(place.param)].def;
    const bool noValue = def.param_type == PF_Param_GROUP_START || def.param_type == PF_Param_GROUP_END ||
                         def.param_type == PF_Param_BUTTON || def.param_type == PF_Param_NO_DATA;
    *canVary = !noValue && !(def.flags & PF_ParamFlag_CANNOT_TIME_VARY);
  }
  return 0;
}
AEGP_StreamSuite11 g_stream = {NMB_LOCKED(stLegal), NMB_LOCKED(stNewLayer), NMB_LOCKED(stNewEffect),
                               NMB_LOCKED(stNewMask), NMB_LOCKED(stDispose), NMB_LOCKED(stType), NMB_LOCKED(stValue),
                               NMB_LOCKED(stDisposeValue), NMB_LOCKED(stSetValue), NMB_LOCKED(stName),
                               NMB_LOCKED(stExprState), NMB_LOCKED(stExpr), NMB_LOCKED(stCanVary)};

A_Err kfNum(AEGP_StreamRefH sh, A_long* n) {
  if (!sh || !n) return PF_Err_BAD_CALLBACK_PARAM;
  const Animated* a = streamAnim(reinterpret_cast<Stream*>(sh));
  *n = a ? A_long(a->keys.size()) : 0;
  return 0;
}
// A key at 3 s on a layer starting at 2 s is reported as 3 s in comp mode and as 1 s in layer
// mode. A stream without animation has no valid index and gives an invalid index error.
A_Err kfTime(AEGP_StreamRefH sh, AEGP_KeyframeIndex i, AEGP_LTimeMode mode, A_Time* t) {
  if (!sh || !t) return PF_Err_BAD_CALLBACK_PARAM;
  const Stream* s = reinterpret_cast<Stream*>(sh);
  const Animated* a = streamAnim(s);
  if (!a || i < 0 || size_t(i) >= a->keys.size()) return PF_Err_INVALID_INDEX;
  // Keys are held in comp time; in layer time they count from the layer's start.
  const double start = mode == AEGP_LTimeMode_LayerTime && s->layer ? s->layer->startTime : 0.0;
  *t = {A_long(std::lround((a->keys[size_t(i)].time - start) * S()->timeScale())), S()->timeScale()};
  return 0;
}
// Reads the stream at the key's own time instead of the stored key, so the value takes the form
// stValue gives that type and may need stDisposeValue. kfTime also does the checks on the handle
// and index.
A_Err kfValue(AEGP_PluginID id, AEGP_StreamRefH sh, AEGP_KeyframeIndex i, AEGP_StreamValue2* v) {
  A_Time t{};
  if (A_Err e = kfTime(sh, i, AEGP_LTimeMode_CompTime, &t)) return e;
  return stValue(id, sh, AEGP_LTimeMode_CompTime, &t, 0, v);
}
A_Err kfInterp(AEGP_StreamRefH sh, AEGP_KeyframeIndex i, AEGP_KeyInterp* in, AEGP_KeyInterp* out) {
  if (!sh) return PF_Err_BAD_CALLBACK_PARAM;
  const Animated* a = streamAnim(reinterpret_cast<Stream*>(sh));
  if (!a || i < 0 || size_t(i) >= a->keys.size()) return PF_Err_INVALID_INDEX;
  const Animated::Key& key = a->keys[size_t(i)];
  // A key stores one interpolation, reported for both its incoming and outgoing side. The hold
  // flag wins over interp, so a Bezier key with hold set reads as hold.
  const AEGP_KeyInterp k = key.hold || key.interp == Animated::Interp::Hold ? AEGP_KeyInterp_HOLD
                           : key.interp == Animated::Interp::Bezier         ? AEGP_KeyInterp_BEZIER
                                                                            : AEGP_KeyInterp_LINEAR;
  if (in) *in = k;
  if (out) *out = k;
  return 0;
}
AEGP_KeyframeSuite5 g_keyframe = {NMB_LOCKED(kfNum), NMB_LOCKED(kfTime), NMB_LOCKED(kfValue), NMB_LOCKED(kfInterp)};
}  // namespace vhost::suites
