/*
 * Reads a shape layer's property tree through the host's suites and turns its shape items into
 * polylines in layer pixels. Both entry points build a ShapeWalker, and walkRootContents checks
 * the layer type and opens the root contents for one of two recursive walks. Each walk goes
 * through a group's children with forEachChild, combines group transforms on the way down and
 * hands shape items to readShapePath, which picks a builder from kShapeItems and flattens the
 * curves. ShapeStream objects keep a reference to the walker's Stream suite, so the walker must
 * outlive them.
 */
#include "effect_kit/shapes/shape_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "effect_kit/shapes/shape_streams.h"

namespace {

// ------------------------------------------------------------ item kinds
enum class ItemKind { Group, Shape, Fill, Modifier, Other };

struct ItemKindRule {
  ItemKind kind;
  const char* matchName;
  bool prefix;  // the match name begins with it (else equals it)
};

// Children of a group's contents by match name; everything else (strokes,
// the group's transform, ...) is passed over.
constexpr ItemKindRule kItemKinds[] = {
    {ItemKind::Group, "ADBE Vector Group", false},
    {ItemKind::Shape, "ADBE Vector Shape - ", true},
    {ItemKind::Fill, "ADBE Vector Graphic - Fill", false},
    {ItemKind::Fill, "ADBE Vector Graphic - G-Fill", false},
    {ItemKind::Modifier, "ADBE Vector Filter - ", true},
};

ItemKind itemKindOf(const char* matchName) {
  for (const ItemKindRule& rule : kItemKinds) {
    const size_t n = std::strlen(rule.matchName);
    // A prefix rule compares just the rule's own length, so "ADBE Vector Shape - Star" matches on
    // its first 20 characters. The other names must be equal in full, which keeps a longer name
    // that starts with "ADBE Vector Group" from being walked as a group.
    if (rule.prefix ? std::strncmp(matchName, rule.matchName, n) == 0 : std::strcmp(matchName, rule.matchName) == 0)
      return rule.kind;
  }
  return ItemKind::Other;
}

// ------------------------------------------------------------ shape items
enum class ShapeBuilder { FreePath, Rect, Ellipse, Star };

struct ShapeValueRule {
  const char* matchName;
  double fallback[2];
};

// The star fills all eight places. A shorter row ends in entries with a null matchName, which
// stops the reading loop in readShapePath.
constexpr int kMaxShapeValues = 8;
struct ShapeItemRule {
  const char* matchName;
  ShapeBuilder builder;
  // readShapePath picks these by position, so reordering a row means changing the indices in its
  // switch as well.
  ShapeValueRule values[kMaxShapeValues];
};

// The values each parametric item reads, in the order its builder takes
// them, with the value it keeps when a stream cannot be read. The host
// spells the star's roundness streams "Roundess".
constexpr ShapeItemRule kShapeItems[] = {
    {"ADBE Vector Shape - Group", ShapeBuilder::FreePath, {}},
    {"ADBE Vector Shape - Rect",
     ShapeBuilder::Rect,
     {{"ADBE Vector Rect Size", {100, 100}},
      {"ADBE Vector Rect Position", {0, 0}},
      {"ADBE Vector Rect Roundness", {0, 0}}}},
    {"ADBE Vector Shape - Ellipse",
     ShapeBuilder::Ellipse,
     {{"ADBE Vector Ellipse Size", {100, 100}}, {"ADBE Vector Ellipse Position", {0, 0}}}},
    {"ADBE Vector Shape - Star",
     ShapeBuilder::Star,
     {{"ADBE Vector Star Position", {0, 0}},
      {"ADBE Vector Star Outer Roundess", {0, 0}},
      {"ADBE Vector Star Inner Roundess", {0, 0}},
      {"ADBE Vector Star Outer Radius", {100, 0}},
      {"ADBE Vector Star Inner Radius", {50, 0}},
      {"ADBE Vector Star Rotation", {0, 0}},
      {"ADBE Vector Star Points", {5, 0}},
      {"ADBE Vector Star Type", {1, 0}}}},
};

const ShapeItemRule* shapeItemRule(const char* matchName) {
  for (const ShapeItemRule& rule : kShapeItems)
    if (std::strcmp(rule.matchName, matchName) == 0) return &rule;
  // A name that passes the prefix test in itemKindOf but has no row here gives null, and
  // readShapePath then refuses the item.
  return nullptr;
}

constexpr const char* kRootVectorsGroup = "ADBE Root Vectors Group";
constexpr const char* kGroupContents = "ADBE Vectors Group";
constexpr const char* kGroupTransform = "ADBE Vector Transform Group";
constexpr const char* kFreePathValue = "ADBE Vector Shape";
constexpr const char* kShapeDirection = "ADBE Vector Shape Direction";
constexpr const char* kFillRule = "ADBE Vector Fill Rule";
// Both walks start at depth 0 and stop above this value, so contents nested up to 16 groups deep
// are read and deeper ones are left out. This bounds the recursion.
constexpr int kMaxGroupDepth = 16;
constexpr int kEvenOddFillRule = 2;
constexpr int kReversedDirection = 3;
// Keeps the skew's tangent bounded: tan of 85 degrees is about 11.4, but it grows without limit
// towards 90.
constexpr double kMaxSkewDegrees = 85.0;
constexpr double kDegrees = 0.017453292519943295;

// A 2x2 matrix, rows first.
struct Mat2 {
  double m[2][2];
  // The product applies o first and this matrix second, so a chain of factors reads from right to
  // left.
  Mat2 operator*(const Mat2& o) const {
    return {{{m[0][0] * o.m[0][0] + m[0][1] * o.m[1][0], m[0][0] * o.m[0][1] + m[0][1] * o.m[1][1]},
             {m[1][0] * o.m[0][0] + m[1][1] * o.m[1][0], m[1][0] * o.m[0][1] + m[1][1] * o.m[1][1]}}};
  }
};
// With y pointing down, a positive angle turns clockwise on screen: 90 degrees takes (1, 0) to (0,
// 1).
Mat2 rotation(double radians) {
  const double c = std::cos(radians), s = std::sin(radians);
  return {{{c, -s}, {s, c}}};
}

// The walk's match-name buffer: the host writes at most 48 bytes.
struct MatchName {
  char text[AEGP_MAX_STREAM_MATCH_NAME_SIZE + 1] = {};
};

}  // namespace

// ------------------------------------------------------------ suites
const AEGP_StreamSuite11& ShapeWalker::streams() {
  // The first call acquires the suite and the optional keeps it, so the returned reference stays
  // valid as long as the walker. The three accessors below work the same way.
  if (!streams_) streams_.emplace(basic_, kAEGPStreamSuite, kAEGPStreamSuiteVersion11);
  return *streams_->get();
}
const AEGP_DynamicStreamSuite5& ShapeWalker::dynamic() {
  if (!dynamic_) dynamic_.emplace(basic_, kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5);
  return *dynamic_->get();
}
const AEGP_LayerSuite15& ShapeWalker::layers() {
  if (!layers_) layers_.emplace(basic_, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  return *layers_->get();
}
const AEGP_MaskOutlineSuite3& ShapeWalker::outlines() {
  if (!outlines_) outlines_.emplace(basic_, kAEGPMaskOutlineSuite, kAEGPMaskOutlineSuiteVersion3);
  return *outlines_->get();
}

// ------------------------------------------------------------ readers
AEGP_StreamRefH ShapeWalker::findStreamByMatchName(AEGP_StreamRefH parent, const char* matchName) {
  // A null parent gives null, so a lookup may follow a failed one without a check in between.
  if (!parent) return nullptr;
  AEGP_StreamRefH child = nullptr;
  if (dynamic().AEGP_GetNewStreamRefByMatchname(pluginId_, parent, matchName, &child) != 0) {
    // A reference handed out together with an error is still given back here, because the caller
    // sees only null.
    if (child) streams().AEGP_DisposeStream(child);
    return nullptr;
  }
  return child;
}

// Callers load value with a default and ignore the result. That works because value is written
// only after the stream, its type and its value have all been read.
bool ShapeWalker::readShapeStreamValue(AEGP_StreamRefH parent, const char* matchName, double value[2]) {
  const AEGP_StreamSuite11& suite = streams();
  const ShapeStream stream(suite, findStreamByMatchName(parent, matchName));
  if (!stream) return false;
  AEGP_StreamType type = AEGP_StreamType_NO_DATA;
  if (suite.AEGP_GetStreamType(stream.get(), &type) != 0) return false;
  // The type decides which member of the host's value holds the data, so kinds without a number or
  // vector are refused before a value is fetched. The test relies on the accepted types being
  // numbered in one run.
  if (type < AEGP_StreamType_ThreeD_SPATIAL || type > AEGP_StreamType_OneD) return false;
  const ShapeStreamValue v(suite, pluginId_, stream.get(), time_);
  if (!v) return false;
  switch (type) {
    case AEGP_StreamType_ThreeD_SPATIAL:
    case AEGP_StreamType_ThreeD: value[0] = v.val().three_d.x; value[1] = v.val().three_d.y; break;
    case AEGP_StreamType_TwoD_SPATIAL:
    case AEGP_StreamType_TwoD: value[0] = v.val().two_d.x; value[1] = v.val().two_d.y; break;
    default: value[0] = v.val().one_d; value[1] = 0.0; break;
  }
  return true;
}

Affine2D ShapeWalker::readShapeTransformGroup(AEGP_StreamRefH group) {
  const ShapeStream xf(streams(), findStreamByMatchName(group, kGroupTransform));
  if (!xf) return Affine2D::identity();
  // Together these defaults place the contents unchanged, and a stream that cannot be read keeps
  // its own default while the others still apply. Scale is a percentage, so 100 means full size.
  double anchor[2] = {0, 0}, position[2] = {0, 0}, scale[2] = {100, 100};
  double skew[2] = {0, 0}, skewAxis[2] = {0, 0}, angle[2] = {0, 0};
  readShapeStreamValue(xf.get(), "ADBE Vector Anchor", anchor);
  readShapeStreamValue(xf.get(), "ADBE Vector Position", position);
  readShapeStreamValue(xf.get(), "ADBE Vector Scale", scale);
  readShapeStreamValue(xf.get(), "ADBE Vector Skew", skew);
  readShapeStreamValue(xf.get(), "ADBE Vector Skew Axis", skewAxis);
  readShapeStreamValue(xf.get(), "ADBE Vector Rotation", angle);

  Mat2 shear{{{1, 0}, {0, 1}}};
  if (skew[0] != 0.0) {
    const double s = std::clamp(skew[0], -kMaxSkewDegrees, kMaxSkewDegrees) * kDegrees;
    const double axis = skewAxis[0] * kDegrees;
    // Turns the skew axis onto x, shears along x and turns back. With a skew of 45 and an axis of
    // 0, the point (0, 10) moves to (-10, 10).
    shear = rotation(-axis) * Mat2{{{1, -std::tan(s)}, {0, 1}}} * rotation(axis);
  }
  // Scale acts first, then skew, then rotation. Changing the order of the factors changes the
  // result whenever the scale is uneven or a skew is set.
  const Mat2 linear = rotation(angle[0] * kDegrees) * shear * Mat2{{{scale[0] / 100.0, 0}, {0, scale[1] / 100.0}}};
  Affine2D m;
  // The affine form stores the matrix by columns: (a, b) is where the x axis goes and (c, d) where
  // the y axis goes.
  m.a = linear.m[0][0];
  m.b = linear.m[1][0];
  m.c = linear.m[0][1];
  m.d = linear.m[1][1];
  // T(position) L T(-anchor): the anchor lands on the position.
  m.tx = position[0] - (m.a * anchor[0] + m.c * anchor[1]);
  // For example, anchor (10, 0), position (100, 50) and scale 200 give a = 2 and a translation of
  // (80, 50), which takes the anchor to 2 * 10 + 80 = 100 and 50.
  m.ty = position[1] - (m.b * anchor[0] + m.d * anchor[1]);
  return m;
}

bool ShapeWalker::readShapePath(AEGP_StreamRefH item, const char* matchName, const Affine2D& transform,
                                Polyline& polyline, bool& closed) {
  // Parametric shapes are closed outlines and keep this value; a free path has it passed to
  // readMaskOutline along with the vertices.
  closed = true;
  const ShapeItemRule* rule = shapeItemRule(matchName);
  if (!rule) return false;

  std::vector<BezierVertex> vertices;
  if (rule->builder == ShapeBuilder::FreePath) {
    const AEGP_StreamSuite11& suite = streams();
    const ShapeStream path(suite, findStreamByMatchName(item, kFreePathValue));
    AEGP_StreamType type = AEGP_StreamType_NO_DATA;
    // The value is read as a mask below, so any other stream type must be turned away first.
    if (!path || suite.AEGP_GetStreamType(path.get(), &type) != 0 || type != AEGP_StreamType_MASK) return false;
    const ShapeStreamValue v(suite, pluginId_, path.get(), time_);
    if (!v) return false;
    readMaskOutline(outlines(), v.val().mask, vertices, closed);
  } else {
    double values[kMaxShapeValues][2];
    // The bound is needed as well as the null test, since the star's row has no empty entry to end
    // on.
    for (int i = 0; i < kMaxShapeValues && rule->values[i].matchName; ++i) {
      values[i][0] = rule->values[i].fallback[0];
      values[i][1] = rule->values[i].fallback[1];
      readShapeStreamValue(item, rule->values[i].matchName, values[i]);
    }
    switch (rule->builder) {
      case ShapeBuilder::Rect:
        // The indices follow the kShapeItems rows: for a rectangle, 0 is the size, 1 the position
        // and 2 the roundness, and the builder takes the position first.
        roundedRectPolygon(values[1][0], values[1][1], values[0][0], values[0][1], values[2][0], vertices);
        break;
      case ShapeBuilder::Ellipse: rectEllipsePath(values[1][0], values[1][1], values[0][0], values[0][1], vertices); break;
      case ShapeBuilder::Star:
        // Type and point count stand last in the star's row but come first here, and each inner
        // value is passed before its outer one.
        starPolygon(roundedSetting(values[7][0]), values[6][0], values[0][0], values[0][1], values[5][0],
                    values[4][0], values[3][0], values[2][0], values[1][0], vertices);
        break;
      case ShapeBuilder::FreePath: break;
    }
  }
  // A single vertex has no segment to flatten.
  if (vertices.size() < 2) return false;
  flattenBezierPath(vertices, closed, transform, polyline);

  double direction[2] = {1, 0};
  readShapeStreamValue(item, kShapeDirection, direction);
  // Reversal works on the flattened points, so it serves all builders alike. Direction matters to
  // non-zero winding, where an inner path running the opposite way cuts a hole.
  if (roundedSetting(direction[0]) == kReversedDirection) reversePolyline(polyline, closed);
  return polyline.size() >= 2;
}

// ------------------------------------------------------------ walks
namespace {

// Each child of a group in order, with its match name and its eyeball; a
// child whose reference or match name cannot be had is skipped.
template <typename Visit>
void forEachChild(ShapeWalker& w, AEGP_PluginID pluginId, AEGP_StreamRefH group, Visit&& visit) {
  const AEGP_DynamicStreamSuite5& ds = w.dynamic();
  const AEGP_StreamSuite11& suite = w.streams();
  A_long count = 0;
  // A missing group or a failed count leaves the walk with no children rather than an error.
  if (!group || ds.AEGP_GetNumStreamsInGroup(group, &count) != 0) return;
  for (A_long i = 0; i < count; ++i) {
    AEGP_StreamRefH raw = nullptr;
    const A_Err err = ds.AEGP_GetNewStreamRefByIndex(pluginId, group, i, &raw);
    // Wrapped before the error is tested, so the reference is given back on the skip paths too.
    // Its scope is one turn of the loop, so visit must not keep the stream.
    const ShapeStream child(suite, raw);
    if (err != 0 || !child) continue;
    MatchName name;
    if (ds.AEGP_GetMatchName(child.get(), name.text) != 0) continue;
    // Ends the text in the extra byte, so the string comparisons stop even when a name fills the
    // whole buffer.
    name.text[AEGP_MAX_STREAM_MATCH_NAME_SIZE] = 0;
    A_long flags = 0;
    // Flags that cannot be read count as switched off, which hides the child from both walks.
    const bool on = ds.AEGP_GetDynamicStreamFlags(child.get(), &flags) == 0 &&
                    (flags & AEGP_DynStreamFlag_ACTIVE_EYEBALL) != 0;
    // A visitor returns true to end the loop early; the outline walk uses this once it has its
    // shape.
    if (visit(child.get(), name.text, itemKindOf(name.text), on)) return;
  }
}

// The placement of a group's contents and the contents stream itself.
struct GroupContents {
  Affine2D transform;
  // A plain reference that this struct does not dispose of. Both walks put it in a ShapeStream
  // right after openGroup returns.
  AEGP_StreamRefH contents;
};
GroupContents openGroup(ShapeWalker& w, AEGP_StreamRefH group, const Affine2D& outer) {
  return {outer.after(w.readShapeTransformGroup(group)), w.findStreamByMatchName(group, kGroupContents)};
}

// Runs a walk on the layer's root contents. False when the layer is missing,
// not a shape layer, or has no contents group. The root is disposed of last.
template <typename Walk>
bool walkRootContents(ShapeWalker& w, AEGP_PluginID pluginId, AEGP_LayerH layer, Walk&& walk) {
  if (!layer) return false;
  AEGP_ObjectType type = AEGP_ObjectType_NONE;
  // The type is tested before any stream is taken, so other layers are turned away early.
  if (w.layers().AEGP_GetLayerObjectType(layer, &type) != 0 || type != AEGP_ObjectType_VECTOR) return false;
  AEGP_StreamRefH rawRoot = nullptr;
  const A_Err err = w.dynamic().AEGP_GetNewStreamRefForLayer(pluginId, layer, &rawRoot);
  const ShapeStream root(w.streams(), rawRoot);
  if (err != 0 || !root) return false;
  // Declared after root, so it is destroyed before it, which keeps the root the last stream to go.
  const ShapeStream contents(w.streams(), w.findStreamByMatchName(root.get(), kRootVectorsGroup));
  if (!contents) return false;
  return walk(contents.get());
}

}  // namespace

void ShapeWalker::collectShapeFills(AEGP_StreamRefH group, const Affine2D& transform, std::vector<PaintedPath>& paths,
                                    int depth) {
  if (depth > kMaxGroupDepth) return;
  forEachChild(*this, pluginId_, group, [&](AEGP_StreamRefH child, const char* name, ItemKind kind, bool on) {
    // A hidden group is dropped here before it is opened, so its whole subtree, fills and
    // modifiers included, has no effect.
    if (!on) return false;
    switch (kind) {
      case ItemKind::Group: {
        const GroupContents g = openGroup(*this, child, transform);
        const ShapeStream contents(streams(), g.contents);
        // The same paths vector goes down to every level, so a fill placed after a group can paint
        // paths collected inside it.
        if (contents) collectShapeFills(contents.get(), g.transform, paths, depth + 1);
        break;
      }
      case ItemKind::Shape: {
        PaintedPath path;
        bool closed = true;
        // A fill needs an area, so a path of two points is dropped here although readShapePath
        // accepts it.
        if (readShapePath(child, name, transform, path.points, closed) && path.points.size() >= 3)
          paths.push_back(std::move(path));
        break;
      }
      case ItemKind::Fill: {
        double rule[2] = {1, 0};
        readShapeStreamValue(child, kFillRule, rule);
        // The index the rule will get if this fill paints something. It is taken before the push,
        // so the first painting fill gets 0.
        const int32_t k = receiver_ ? int32_t(receiver_->fillRules.size()) : 0;
        bool painted = false;
        for (PaintedPath& p : paths)
          if (p.fillIndex < 0) {
            p.fillIndex = k;
            painted = true;
          }
        // A fill that found nothing unpainted adds no rule, which keeps fillIndex and fillRules in
        // step: if the second of three fills paints nothing, the third still gets index 1. An
        // unreadable rule stays 1 and is stored as 0, winding.
        if (painted && receiver_) receiver_->fillRules.push_back(roundedSetting(rule[0]) == kEvenOddFillRule ? 1 : 0);
        break;
      }
      case ItemKind::Modifier:
        if (receiver_) receiver_->hasModifier = true;
        break;
      case ItemKind::Other: break;
    }
    return false;
  });
}

// Searches depth first in child order. A shape that cannot be read leaves found false, so the
// search goes on with the next sibling; a success stops the loop at every level above.
bool ShapeWalker::collectShapePaths(AEGP_StreamRefH group, const Affine2D& transform, Polyline& polyline,
                                    bool& closed, int depth) {
  if (depth > kMaxGroupDepth) return false;
  bool found = false;
  forEachChild(*this, pluginId_, group, [&](AEGP_StreamRefH child, const char* name, ItemKind kind, bool on) {
    if (kind == ItemKind::Group && on) {
      const GroupContents g = openGroup(*this, child, transform);
      const ShapeStream contents(streams(), g.contents);
      found = contents && collectShapePaths(contents.get(), g.transform, polyline, closed, depth + 1);
    } else if (kind == ItemKind::Shape && on) {
      found = readShapePath(child, name, transform, polyline, closed);
    }
    return found;
  });
  return found;
}

bool describeShapeLayer(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                        ShapeLayerPaths& result) {
  // Cleared before any test, so a caller that gets false never sees paths from an earlier call.
  result.clear();
  if (!layer) return false;
  ShapeWalker walker(basic, pluginId, compTime, &result);
  std::vector<PaintedPath> collected;
  // The return value is not needed: a layer that cannot be walked leaves collected empty, and the
  // function then ends with false. The modifier flag may be set even then.
  walkRootContents(walker, pluginId, layer, [&](AEGP_StreamRefH contents) {
    walker.collectShapeFills(contents, Affine2D::identity(), collected, 0);
    return true;
  });
  // Unpainted paths are dropped only now, because a later fill could still have claimed them.
  // Indices stay valid since fillRules is left as it is.
  for (PaintedPath& p : collected)
    if (p.fillIndex >= 0) result.paths.push_back(std::move(p));
  bool first = true;
  for (const PaintedPath& p : result.paths)
    for (const PathPoint& q : p.points) {
      // The first point seeds the bounds. Starting from the cleared zeros would pull the origin
      // in, so points from x = 50 to 80 would get a minX of 0.
      if (first) {
        result.minX = result.maxX = q.x;
        result.minY = result.maxY = q.y;
        first = false;
      }
      result.minX = std::min(result.minX, q.x);
      result.minY = std::min(result.minY, q.y);
      result.maxX = std::max(result.maxX, q.x);
      result.maxY = std::max(result.maxY, q.y);
    }
  return !result.paths.empty();
}

bool walkShapeLayerContents(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer,
                            const A_Time& compTime, Polyline& polyline, bool& closed) {
  polyline.clear();
  closed = false;
  if (!layer) return false;
  ShapeWalker walker(basic, pluginId, compTime);
  const bool found = walkRootContents(walker, pluginId, layer, [&](AEGP_StreamRefH contents) {
    return walker.collectShapePaths(contents, Affine2D::identity(), polyline, closed, 0);
  });
  if (found && polyline.size() >= 2) return true;
  // A failed read may already have set closed to true or put a point into the polyline, so both
  // outputs are reset.
  polyline.clear();
  closed = false;
  return false;
}
