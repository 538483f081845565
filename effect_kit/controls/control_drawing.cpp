/*
 * Draws custom-control graphics through the host's DRAWBOT suites. The constructor acquires the
 * suites, then goes from the event's context to a drawing reference and from that to supplier and
 * surface. The drawing methods use these directly, so a caller must see ready() return true before
 * calling them or building a Path. Fill and stroke combine a Path with a brush or pen that lives
 * only for the call.
 */
#include "effect_kit/controls/control_drawing.h"

namespace {

// A null in-data becomes a null basic suite here, so the constructor's initialisers can run before
// anything has been checked.
const SPBasicSuite* basicOf(const PF_InData* in) { return in ? in->pica_basicP : nullptr; }

}  // namespace

ControlCanvas::ControlCanvas(const PF_InData* in, const PF_EventExtra* e)
    : drawbot_(basicOf(in), kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1, nullptr),
      supplier_(basicOf(in), kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1, nullptr),
      surfaceSuite_(basicOf(in), kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version1, nullptr),
      pathSuite_(basicOf(in), kDRAWBOT_PathSuite, kDRAWBOT_PathSuite_Version1, nullptr),
      customUi_(basicOf(in), kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1, nullptr) {
  if (!drawbot_.get() || !supplier_.get() || !surfaceSuite_.get() || !pathSuite_.get() || !customUi_.get()) return;
  if (!e || !e->contextH) return;
  DRAWBOT_DrawRef drawRef = nullptr;
  if (customUi_->PF_GetDrawingReference(e->contextH, &drawRef) != PF_Err_NONE || !drawRef) return;
  DRAWBOT_SupplierRef supplier = nullptr;
  DRAWBOT_SurfaceRef surface = nullptr;
  if (drawbot_->GetSupplier(drawRef, &supplier) != 0 || !supplier) return;
  if (drawbot_->GetSurface(drawRef, &surface) != 0 || !surface) return;
  // Both members are set only after both lookups succeeded, so ready(), which tests the surface
  // alone, vouches for the supplier too.
  supplierRef_ = supplier;
  surface_ = surface;
}

void ControlCanvas::pushState() { surfaceSuite_->PushStateStack(surface_); }
void ControlCanvas::popState() { surfaceSuite_->PopStateStack(surface_); }
void ControlCanvas::antiAliasOff() { surfaceSuite_->SetAntiAliasPolicy(surface_, kDRAWBOT_AntiAliasPolicy_None); }

void ControlCanvas::paintRect(float left, float top, float width, float height, const DRAWBOT_ColorRGBA& c) {
  const DRAWBOT_RectF32 r{left, top, width, height};
  surfaceSuite_->PaintRect(surface_, &c, &r);
}

ControlCanvas::Path::Path(const ControlCanvas& canvas, std::initializer_list<DRAWBOT_PointF32> points, bool closed)
    : canvas_(canvas) {
  build(points.begin(), int(points.size()), closed);
}

ControlCanvas::Path::Path(const ControlCanvas& canvas, const DRAWBOT_PointF32* points, int count, bool closed)
    : canvas_(canvas) {
  build(points, count, closed);
}

ControlCanvas::Path::Path(const ControlCanvas& canvas, DRAWBOT_PointF32 centre, float radius) : canvas_(canvas) {
  // A failed call may not leave path_ null by itself; resetting it keeps ref() and the destructor
  // from using a bad reference.
  if (canvas_.supplier_->NewPath(canvas_.supplierRef_, &path_) != 0) path_ = nullptr;
  if (!path_) return;
  canvas_.pathSuite_->AddArc(path_, &centre, radius, 0.0f, 360.0f);
  canvas_.pathSuite_->Close(path_);
}

void ControlCanvas::Path::build(const DRAWBOT_PointF32* points, int count, bool closed) {
  if (canvas_.supplier_->NewPath(canvas_.supplierRef_, &path_) != 0) path_ = nullptr;
  // With no points the path object still exists but stays empty, and the destructor releases it as
  // usual.
  if (!path_ || count <= 0) return;
  canvas_.pathSuite_->MoveTo(path_, points[0].x, points[0].y);
  for (int i = 1; i < count; ++i) canvas_.pathSuite_->LineTo(path_, points[i].x, points[i].y);
  if (closed) canvas_.pathSuite_->Close(path_);
}

// Releases through the canvas's supplier suite, so a Path must be destroyed before the canvas it
// was built on.
ControlCanvas::Path::~Path() {
  if (path_) canvas_.supplier_->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(path_));
}

void ControlCanvas::fill(const Path& path, const DRAWBOT_ColorRGBA& c) {
  if (!path.ref()) return;
  DRAWBOT_BrushRef brush = nullptr;
  if (supplier_->NewBrush(supplierRef_, &c, &brush) != 0 || !brush) return;
  surfaceSuite_->FillPath(surface_, brush, path.ref(), kDRAWBOT_FillType_EvenOdd);
  supplier_->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(brush));
}

void ControlCanvas::stroke(const Path& path, const DRAWBOT_ColorRGBA& c, float width) {
  if (!path.ref()) return;
  DRAWBOT_PenRef pen = nullptr;
  if (supplier_->NewPen(supplierRef_, &c, width, &pen) != 0 || !pen) return;
  surfaceSuite_->StrokePath(surface_, pen, path.ref());
  supplier_->ReleaseObject(reinterpret_cast<DRAWBOT_ObjectRef>(pen));
}

void ControlCanvas::fillRectPath(float x0, float y0, float x1, float y1, const DRAWBOT_ColorRGBA& c) {
  // The corners run round the rectangle from (x0, y0), and closing adds the fourth edge. The path
  // is released when the function returns, after the fill.
  const Path path(*this, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, true);
  fill(path, c);
}
