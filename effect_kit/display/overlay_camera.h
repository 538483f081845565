// OverlayCamera: the comp camera seen from an overlay's space, and the
// wireframe lines drawn through it over the comp window. The simulation
// effect's collider overlay places the comp in simulation voxels of base
// resolution R; the render effect's cutter overlay places it by a scale and
// an origin. Lines are projected into comp-plane coordinates first and
// stroked through the host's drawing suites afterwards.
#pragma once

#include <nmb_host/suites.h>

#include <cstdint>
#include <vector>

struct OverlayCamera {
  bool valid = false;  // the camera could be read; nothing is drawn otherwise
  float position[3] = {0, 0, 0};  // in overlay space
  float rows[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // camera x axis, y axis, viewing direction
  float planeDistance = 0;  // camera to image plane, comp pixels
  float planeWidth = 0, planeHeight = 0;
  float scale = 0;           // overlay units per comp pixel
  float halfResolution = 0;  // R / 2 (collider overlay)
  int32_t resolution = 128;  // R (collider overlay)
};

// Base resolution of a Voxel Scale code: 2: 384, 3: 512, 4: 640, 5: 1024,
// any other 256.
int32_t overlayResolution(int32_t voxelCode);

// The camera from its matrix (row vectors, translation in row 3), distance
// to the image plane and plane size, with the comp placed at s = K / max(W, H)
// and the comp point (x, y, z) at ((x - W/2) s + ox, (H/2 - y) s + oy, z s + oz).
// Not valid unless W, H, distance and K are above 0.
OverlayCamera overlayCameraFromMatrix(const A_Matrix4& m, double distance, int32_t width, int32_t height, float k,
                                      float ox, float oy, float oz);

// The comp camera of the effect at effect time `time` in simulation voxels of
// the code's base resolution (origin R / 2 on every axis). Not valid without
// the host's basic suite or a usable camera; throws the host error 516
// (PF_Err) when the PF Interface suite cannot be had.
OverlayCamera initOverlayCameraProjection(const PF_InData* in, A_long time, int32_t voxelCode);
// The same camera placed by a scale K and an origin (render effect); not
// valid when K is not above 0.
OverlayCamera initOverlayCameraPlacement(const PF_InData* in, A_long time, float k, float ox, float oy, float oz);

// Projects an overlay-space point onto the comp plane: false when it lies
// behind the camera or within 0.001 of it, or projects to no finite point.
bool projectOverlayPoint(const OverlayCamera& camera, const float p[3], float& sx, float& sy);

struct OverlayPen {
  float red, green, blue, alpha;
  float width;
};

struct OverlayLine {
  int32_t pen;  // index into OverlayLines::pens
  float x0, y0, x1, y1;  // comp-plane coordinates
};

// Wireframe lines of one overlay, pens in drawing order.
struct OverlayLines {
  std::vector<OverlayPen> pens;
  std::vector<OverlayLine> lines;
  // Makes pen the one later edges use.
  void usePen(const OverlayPen& pen) { pens.push_back(pen); }
  // One 3D segment: dropped whole when either end does not project.
  void edge(const OverlayCamera& camera, const float a[3], const float b[3]);
};

// Strokes the lines over the event's window through the host's drawing
// suites (each end through the event's source-to-frame conversion, in 16.16
// fixed point, when it offers one): false, drawing nothing, when a suite or
// the drawing reference is missing.
bool strokeOverlayLines(const PF_InData* in, PF_EventExtra* event, const OverlayLines& lines);
