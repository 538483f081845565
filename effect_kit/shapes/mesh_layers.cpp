/*
 * Turns a layer's stream tree into plain numbers: the kind and half sizes of a parametric mesh
 * layer, and the extrusion depth of any layer. Both entry points build a MeshReadContext with the
 * suites, plugin id and time, then fetch stream references through it and hand each to a
 * ShapeStream wrapper. Mesh kinds are driven by a table that pairs an options group with its
 * dimension streams and a function that sizes the shape from them. The context is declared before
 * the wrappers that use its suite, so it is destroyed after them.
 */
#include "effect_kit/shapes/mesh_layers.h"

#include <nmb_host/suite_handler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "effect_kit/shapes/shape_streams.h"

namespace {

// ------------------------------------------------------------ mesh kinds
struct MeshDimension {
  const char* matchName;
  // Stands in only for a stream that is absent or gives no value; a value that was read as
  // negative becomes 0, not this.
  double fallback;
};

// Half extents and the kind's own radii from the dimension values, in the
// order of the rule's dimensions.
using MeshSizer = void (*)(const double v[3], MeshLayerShape& shape);

// One row of the search table. The size function indexes v in the order of dims, so the two must
// be changed together.
struct MeshOptionsRule {
  MeshLayerKind kind;
  const char* group;
  MeshDimension dims[3];  // unused entries have no match name
  MeshSizer size;
};

// Takes half sizes, so callers halve full widths and heights but pass radii whole: a cube width of
// 200 and a sphere radius of 100 both give 100.
void halfExtents(MeshLayerShape& s, double x, double y, double z) {
  s.halfWidth = x;
  s.halfHeight = y;
  s.halfDepth = z;
}

// The options groups in the order they are searched.
constexpr MeshOptionsRule kMeshOptions[] = {
    {kMeshCube,
     "ADBE CubeMeshOptionsSGrp",
     {{"ADBE CubeWidthStrm", 200}, {"ADBE CubeHeightStrm", 200}, {"ADBE CubeDepthStrm", 200}},
     [](const double v[3], MeshLayerShape& s) { halfExtents(s, v[0] / 2, v[1] / 2, v[2] / 2); }},
    {kMeshSphere,
     "ADBE SphereMeshOptionsSGrp",
     {{"ADBE SphereRadiusStrm", 100}, {}, {}},
     [](const double v[3], MeshLayerShape& s) { halfExtents(s, v[0], v[0], v[0]); }},
    {kMeshPlane,
     "ADBE PlaneMeshOptionsSGrp",
     {{"ADBE PlaneWidthStrm", 200}, {"ADBE PlaneLengthStrm", 200}, {}},
     [](const double v[3], MeshLayerShape& s) { halfExtents(s, v[0] / 2, 0.0, v[1] / 2); }},
    {kMeshTorus,
     "ADBE TorusMeshOptionsSGrp",
     {{"ADBE TorusRingRadiusStrm", 100}, {"ADBE TorusPipeRadiusStrm", 20}, {}},
     [](const double v[3], MeshLayerShape& s) {
       // The ring radius runs to the middle of the pipe, so the outer reach adds the pipe radius:
       // 100 and 20 give half extents of 120, 20 and 120.
       halfExtents(s, v[0] + v[1], v[1], v[0] + v[1]);
       s.torusRingRadius = v[0];
       s.torusPipeRadius = v[1];
     }},
    {kMeshCone,
     "ADBE ConeMeshOptionsSGrp",
     {{"ADBE ConeTopRadiusStrm", 0}, {"ADBE ConeBottomRadiusStrm", 100}, {"ADBE ConeHeightStrm", 200}},
     [](const double v[3], MeshLayerShape& s) {
       // The wider end bounds the cone, whichever end that is: radii 0 and 100 with height 200
       // give 100 in all three half extents.
       const double r = std::max(v[0], v[1]);
       halfExtents(s, r, v[2] / 2, r);
       s.coneTopRadius = v[0];
       s.coneBottomRadius = v[1];
     }},
    {kMeshCylinder,
     "ADBE CylinderMeshOptionsSGrp",
     {{"ADBE CylinderRadiusStrm", 100}, {"ADBE CylinderHeightStrm", 200}, {}},
     [](const double v[3], MeshLayerShape& s) { halfExtents(s, v[0], v[1] / 2, v[0]); }},
};

// Top-level groups of a layer that never hold an extrusion depth.
constexpr const char* kNoExtrusionGroups[] = {"ADBE Root Vectors Group", "ADBE Text Properties", "ADBE Mask Parade",
                                              "ADBE Effect Parade"};

// The host suites of one read, acquired on construction.
struct MeshReadContext {
  MeshReadContext(const SPBasicSuite* basic, AEGP_PluginID id, const A_Time& t)
      : streams(basic, kAEGPStreamSuite, kAEGPStreamSuiteVersion11),
        dynamic(basic, kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5),
        pluginId(id),
        time(t) {}
  SuiteScope<AEGP_StreamSuite11> streams;
  SuiteScope<AEGP_DynamicStreamSuite5> dynamic;
  AEGP_PluginID pluginId;
  A_Time time;

  // A child of a group by match name; none when absent.
  AEGP_StreamRefH child(AEGP_StreamRefH parent, const char* matchName) const {
    AEGP_StreamRefH ref = nullptr;
    if (dynamic->AEGP_GetNewStreamRefByMatchname(pluginId, parent, matchName, &ref) != 0) {
      // A failed call may still have set the reference; it is released here because the caller
      // sees only null.
      if (ref) streams->AEGP_DisposeStream(ref);
      return nullptr;
    }
    // The caller now owns the reference and must wrap or dispose of it.
    return ref;
  }
  AEGP_StreamRefH childAt(AEGP_StreamRefH parent, A_long index) const {
    AEGP_StreamRefH ref = nullptr;
    if (dynamic->AEGP_GetNewStreamRefByIndex(pluginId, parent, index, &ref) != 0) {
      if (ref) streams->AEGP_DisposeStream(ref);
      return nullptr;
    }
    return ref;
  }
  A_long childCount(AEGP_StreamRefH group) const {
    A_long n = 0;
    // A failed query or a negative count becomes 0, so loops over the children simply do not run.
    return dynamic->AEGP_GetNumStreamsInGroup(group, &n) == 0 ? std::max<A_long>(n, 0) : 0;
  }
  // A named or indexed group; a failed query is no group.
  bool isGroup(AEGP_StreamRefH s) const {
    AEGP_StreamGroupingType g = AEGP_StreamGroupingType_NONE;
    return dynamic->AEGP_GetStreamGroupingType(s, &g) == 0 &&
           (g == AEGP_StreamGroupingType_NAMED_GROUP || g == AEGP_StreamGroupingType_INDEXED_GROUP);
  }
  // The stream's match name; empty when the host cannot give it.
  void matchName(AEGP_StreamRefH s, char (&name)[AEGP_MAX_STREAM_MATCH_NAME_SIZE]) const {
    name[0] = '\0';
    // Emptied again on failure, in case the call wrote part of a name. The last byte is then
    // forced to zero so that the string searches on this buffer always stop inside it.
    if (dynamic->AEGP_GetMatchName(s, name) != 0) name[0] = '\0';
    name[AEGP_MAX_STREAM_MATCH_NAME_SIZE - 1] = '\0';
  }
  // The one-dimensional value of a stream; false when it is not
  // one-dimensional or cannot be read.
  bool oneDValue(AEGP_StreamRefH s, double& value) const {
    AEGP_StreamType type = AEGP_StreamType_NO_DATA;
    // The type is checked before the value is fetched, because one_d holds the value only for a
    // one-dimensional stream. On false, value is left as the caller had it.
    if (streams->AEGP_GetStreamType(s, &type) != 0 || type != AEGP_StreamType_OneD) return false;
    const ShapeStreamValue v(*streams.get(), pluginId, s, time);
    if (!v) return false;
    value = v.val().one_d;
    return true;
  }

  // A named child's one-dimensional value, never below 0: the fallback when
  // the child is absent or unreadable; NaN reads as 0.
  double namedStreamValueAt(AEGP_StreamRefH parent, const char* matchName, double fallback) const {
    double result = fallback;
    const ShapeStream stream(*streams.get(), child(parent, matchName));
    if (stream) {
      const ShapeStreamValue v(*streams.get(), pluginId, stream.get(), time);
      if (v) result = v.val().one_d;
    }
    // NaN fails this comparison and so becomes 0; std::max(result, 0.0) would let it through.
    return result > 0.0 ? result : 0.0;
  }
};

// Compares whole names, so a group whose name came back empty matches nothing here and is still
// searched.
bool noExtrusionGroup(const char* name) {
  return std::any_of(std::begin(kNoExtrusionGroups), std::end(kNoExtrusionGroups),
                     [&](const char* skip) { return std::strcmp(name, skip) == 0; });
}

// The first leaf whose match name holds "Extr" among the children of the
// layer's top-level groups; its value replaces depth when it is
// one-dimensional and readable.
void searchExtrusionStream(const MeshReadContext& ctx, AEGP_StreamRefH root, double& depth) {
  // Looks exactly two levels deep: the children of each top-level group, without going into groups
  // nested below them.
  const A_long groups = ctx.childCount(root);
  for (A_long g = 0; g < groups; ++g) {
    const ShapeStream group(*ctx.streams.get(), ctx.childAt(root, g));
    if (!group) continue;
    char name[AEGP_MAX_STREAM_MATCH_NAME_SIZE];
    ctx.matchName(group.get(), name);
    if (noExtrusionGroup(name) || !ctx.isGroup(group.get())) continue;
    const A_long children = ctx.childCount(group.get());
    for (A_long c = 0; c < children; ++c) {
      const ShapeStream child(*ctx.streams.get(), ctx.childAt(group.get(), c));
      if (!child) continue;
      // Reuses the buffer; the group's own name is not needed after the test above.
      ctx.matchName(child.get(), name);
      if (!std::strstr(name, "Extr") || ctx.isGroup(child.get())) continue;
      // Only the first match counts. When it cannot be read, depth keeps the caller's value and no
      // later stream is tried.
      ctx.oneDValue(child.get(), depth);
      return;
    }
  }
}

}  // namespace

// Goes from the layer's type to its root stream, then through the table until one options group is
// accepted.
bool readMeshLayerShape(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                        MeshLayerShape& shape) {
  // Reset before the first check, so every return of false leaves kMeshNone and zero sizes.
  shape = MeshLayerShape{};
  if (!layer) return false;
  SuiteScope<AEGP_LayerSuite15> layers(basic, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  AEGP_ObjectType type = AEGP_ObjectType_NONE;
  if (layers->AEGP_GetLayerObjectType(layer, &type) != 0 || type != AEGP_ObjectType_3D_MODEL) return false;

  const MeshReadContext ctx(basic, pluginId, compTime);
  AEGP_StreamRefH rootRef = nullptr;
  if (ctx.dynamic->AEGP_GetNewStreamRefForLayer(pluginId, layer, &rootRef) != 0) rootRef = nullptr;
  const ShapeStream root(*ctx.streams.get(), rootRef);
  if (!root) return false;

  // Table order decides when more than one options group is present and visible.
  for (const MeshOptionsRule& rule : kMeshOptions) {
    const ShapeStream group(*ctx.streams.get(), ctx.child(root.get(), rule.group));
    if (!group) continue;
    A_long flags = 0;
    // A failed flags query counts as not hidden, so the group is still accepted.
    if (ctx.dynamic->AEGP_GetDynamicStreamFlags(group.get(), &flags) != 0) flags = 0;
    if (flags & AEGP_DynStreamFlag_HIDDEN) continue;
    // Entries without a match name stay 0; the size functions do not read them.
    double v[3] = {0.0, 0.0, 0.0};
    for (int d = 0; d < 3; ++d)
      if (rule.dims[d].matchName) v[d] = ctx.namedStreamValueAt(group.get(), rule.dims[d].matchName, rule.dims[d].fallback);
    shape.kind = rule.kind;
    rule.size(v, shape);
    return true;
  }
  return false;
}

// Tries the dedicated layer stream first and falls back to a search by match name. Both write to
// the same depth, and the last line turns whatever is left into a usable number.
double layerExtrusionDepth(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer,
                           const A_Time& compTime) {
  if (!layer) return 0.0;
  const MeshReadContext ctx(basic, pluginId, compTime);
  double depth = 0.0;
  bool read = false;
  A_Boolean legal = 0;
  // The host is asked whether this layer has the stream at all before a reference to it is
  // requested.
  if (ctx.streams->AEGP_IsStreamLegal(layer, AEGP_LayerStream_EXTRUSION_DEPTH, &legal) == 0 && legal) {
    AEGP_StreamRefH ref = nullptr;
    if (ctx.streams->AEGP_GetNewLayerStream(pluginId, layer, AEGP_LayerStream_EXTRUSION_DEPTH, &ref) != 0)
      ref = nullptr;
    const ShapeStream stream(*ctx.streams.get(), ref);
    read = stream && ctx.oneDValue(stream.get(), depth);
  }
  // Written as a negation so that NaN also leads to the search, as do an unread stream and a depth
  // of 0 or less.
  if (!(read && depth > 0.0)) {
    AEGP_StreamRefH rootRef = nullptr;
    if (ctx.dynamic->AEGP_GetNewStreamRefForLayer(pluginId, layer, &rootRef) != 0) rootRef = nullptr;
    const ShapeStream root(*ctx.streams.get(), rootRef);
    if (root) searchExtrusionStream(ctx, root.get(), depth);
  }
  // Depth may still hold a negative or NaN first reading if the search found nothing. An infinite
  // first reading skips the search and also ends as 0 here.
  return std::isfinite(depth) && depth > 0.0 ? depth : 0.0;
}
