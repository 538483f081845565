// Drawing of a custom control through the host's DRAWBOT suites during a
// draw event: the suites, the drawing reference of the event's context (from
// the "PF Effect Custom UI Suite"), its supplier and surface, held for the
// canvas's lifetime and released in reverse order. Pens, brushes and paths
// are released right after use. Colours are red, green, blue, alpha in 0..1;
// every fill uses fill type 0.
#pragma once

#include <nmb_host/suite_handler.h>
#include <nmb_host/suites.h>

#include <initializer_list>

class ControlCanvas {
 public:
  // Acquires everything; ready() is false when a suite, the drawing
  // reference, the supplier or the surface cannot be had (what was acquired
  // is released again by the destructor).
  ControlCanvas(const PF_InData* in, const PF_EventExtra* e);
  ControlCanvas(const ControlCanvas&) = delete;
  ControlCanvas& operator=(const ControlCanvas&) = delete;

  bool ready() const { return surface_ != nullptr; }

  void pushState();
  void popState();
  void antiAliasOff();
  // A filled rectangle without a path.
  void paintRect(float left, float top, float width, float height, const DRAWBOT_ColorRGBA& c);

  // A path through points (move to the first, line to the rest), closed when
  // asked; filled and stroked as often as needed, released on destruction.
  class Path {
   public:
    Path(const ControlCanvas& canvas, std::initializer_list<DRAWBOT_PointF32> points, bool closed);
    Path(const ControlCanvas& canvas, const DRAWBOT_PointF32* points, int count, bool closed);
    // A closed circle: an arc around the centre, start 0, sweep 360 degrees.
    Path(const ControlCanvas& canvas, DRAWBOT_PointF32 centre, float radius);
    ~Path();
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    DRAWBOT_PathRef ref() const { return path_; }

   private:
    void build(const DRAWBOT_PointF32* points, int count, bool closed);
    const ControlCanvas& canvas_;
    DRAWBOT_PathRef path_ = nullptr;
  };
  void fill(const Path& path, const DRAWBOT_ColorRGBA& c);
  void stroke(const Path& path, const DRAWBOT_ColorRGBA& c, float width);
  // A rectangle as a closed path through its four corners, filled.
  void fillRectPath(float x0, float y0, float x1, float y1, const DRAWBOT_ColorRGBA& c);

 private:
  SuiteScope<DRAWBOT_DrawbotSuite1> drawbot_;
  SuiteScope<DRAWBOT_SupplierSuite1> supplier_;
  SuiteScope<DRAWBOT_SurfaceSuite1> surfaceSuite_;
  SuiteScope<DRAWBOT_PathSuite1> pathSuite_;
  SuiteScope<PF_EffectCustomUISuite1> customUi_;
  DRAWBOT_SupplierRef supplierRef_ = nullptr;
  DRAWBOT_SurfaceRef surface_ = nullptr;
};
