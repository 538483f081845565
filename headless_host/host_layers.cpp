// Layers as the host sees them: transforms to the comp, and the pixels of
// each kind of layer.
#include "host_internal.h"

#include <nmb_os/printable.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vhost {

namespace {

using M4 = A_Matrix4;
M4 identity() {
  M4 m{};
  for (int i = 0; i < 4; ++i) m.mat[i][i] = 1.0;
  return m;
}
M4 mul(const M4& a, const M4& b) {
  M4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r.mat[i][j] += a.mat[i][k] * b.mat[k][j];
  return r;
}
M4 translate(double x, double y, double z) {
  M4 m = identity();
  m.mat[3][0] = x; m.mat[3][1] = y; m.mat[3][2] = z;
  return m;
}
M4 scaleM(double x, double y, double z) {
  M4 m = identity();
  m.mat[0][0] = x; m.mat[1][1] = y; m.mat[2][2] = z;
  return m;
}
// Rotations in degrees for row vectors, y down (clockwise on screen for positive z).
M4 rotX(double d) {
  const double r = d * M_PI / 180, c = std::cos(r), s = std::sin(r);
  M4 m = identity();
  m.mat[1][1] = c; m.mat[1][2] = s; m.mat[2][1] = -s; m.mat[2][2] = c;
  return m;
}
M4 rotY(double d) {
  const double r = d * M_PI / 180, c = std::cos(r), s = std::sin(r);
  M4 m = identity();
  m.mat[0][0] = c; m.mat[0][2] = -s; m.mat[2][0] = s; m.mat[2][2] = c;
  return m;
}
M4 rotZ(double d) {
  const double r = d * M_PI / 180, c = std::cos(r), s = std::sin(r);
  M4 m = identity();
  m.mat[0][0] = c; m.mat[0][1] = s; m.mat[1][0] = -s; m.mat[1][1] = c;
  return m;
}

bool invert2D(const M4& m, double inv[6]) {
  // The xy part: [a b; c d] with translation (e, f): p' = (x a + y c + e, x b + y d + f).
  const double a = m.mat[0][0], b = m.mat[0][1], c = m.mat[1][0], d = m.mat[1][1];
  const double det = a * d - b * c;
  if (std::fabs(det) < 1e-12) return false;
  inv[0] = d / det; inv[1] = -b / det; inv[2] = -c / det; inv[3] = a / det;
  inv[4] = m.mat[3][0];
  inv[5] = m.mat[3][1];
  return true;
}

}  // namespace

namespace {

// Rows of an aim at a point: z toward the target, x and y across it (y down).
bool aimRows(const std::array<double, 3>& from, const std::array<double, 3>& to, M4& aim) {
  double z[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  const double zl = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
  if (zl < 1e-9) return false;
  for (double& c : z) c /= zl;
  // x = down x z, y = z x x.
  double x[3] = {z[2], 0.0, -z[0]};
  const double xl = std::sqrt(x[0] * x[0] + x[2] * x[2]);
  if (xl < 1e-9) { x[0] = 1; x[2] = 0; } else { x[0] /= xl; x[2] /= xl; }
  const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
  aim = identity();
  for (int i = 0; i < 3; ++i) {
    aim.mat[0][i] = x[i];
    aim.mat[1][i] = y[i];
    aim.mat[2][i] = z[i];
  }
  return true;
}

}  // namespace

A_Matrix4 layerToWorld(const Scene& scene, const Layer& l, double t) {
  const auto a = l.anchor.vec3(t, {l.width / 2.0, l.height / 2.0, 0});
  const auto p = l.position.vec3(t, {scene.width / 2.0, scene.height / 2.0, 0});
  const auto s = l.scale.vec3(t, {100, 100, 100});
  const auto o = l.orientation.vec3(t, {0, 0, 0});
  M4 m = translate(-a[0], -a[1], -a[2]);
  m = mul(m, scaleM(s[0] / 100, s[1] / 100, s[2] / 100));
  m = mul(m, rotX(l.rotationX.number(t, 0)));
  m = mul(m, rotY(l.rotationY.number(t, 0)));
  m = mul(m, rotZ(l.rotation.number(t, 0)));
  m = mul(m, mul(mul(rotX(o[0]), rotY(o[1])), rotZ(o[2])));
  // A camera or light with a point of interest turns to face it.
  M4 aim;
  if (!l.pointOfInterest.empty() && aimRows(p, l.pointOfInterest.vec3(t, p), aim)) m = mul(m, aim);
  m = mul(m, translate(p[0], p[1], p[2]));
  if (const Layer* parent = scene.layerById(l.parentId)) m = mul(m, layerToWorld(scene, *parent, t));
  return m;
}

namespace detail {

// The paths of a contents tree: every "ADBE Vector Shape" leaf of an enabled group.
void collectPaths(const PropNode& n, std::vector<Outline>& out) {
  if (!n.enabled) return;
  if (n.matchName == "ADBE Vector Shape" && n.value.constant.is_object() && n.value.constant.contains("vertices")) {
    const nlohmann::json& j = n.value.constant;
    Outline o;
    o.closed = !j.value("open", false);
    for (const auto& v : j["vertices"])
      if (v.is_array() && v.size() >= 2 && v[0].is_number() && v[1].is_number())
        o.points.push_back({v[0].get<double>(), v[1].get<double>()});
    if (!o.points.empty()) out.push_back(std::move(o));
  }
  for (const auto& c : n.children) collectPaths(*c, out);
}

std::vector<Outline> layerOutlines(const Layer& l) {
  if (!l.outlines.empty()) return l.outlines;
  std::vector<Outline> out;
  if (l.contents) collectPaths(*l.contents, out);
  return out;
}

void fillOutlines(const std::vector<Outline>& outlines, const std::array<double, 4>& colour, ImageRGBA& img) {
  std::vector<double> xs;
  for (int y = 0; y < img.height; ++y) {
    const double cy = y + 0.5;
    xs.clear();
    // Crossings of the row's centre line with every edge (an open path is closed for filling).
    for (const Outline& o : outlines) {
      const size_t n = o.points.size();
      for (size_t i = 0; i < n && n >= 3; ++i) {
        const auto& a = o.points[i];
        const auto& b = o.points[(i + 1) % n];
        if ((a[1] <= cy) == (b[1] <= cy)) continue;
        xs.push_back(a[0] + (cy - a[1]) * (b[0] - a[0]) / (b[1] - a[1]));
      }
    }
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      const int x0 = std::max(0, int(std::ceil(xs[k] - 0.5)));
      const int x1 = std::min(img.width - 1, int(std::ceil(xs[k + 1] - 0.5)) - 1);
      for (int x = x0; x <= x1; ++x)
        for (int c = 0; c < 4; ++c) img.pixels[(size_t(y) * img.width + x) * 4 + c] = float(colour[c]);
    }
  }
}

}  // namespace detail

LayerPixels HostSession::layerPixels(const Layer& l, double t) { return layerPixelsIn(scene_, l, t); }

namespace {

// A layer's footage, read on first use and held for the run; a file that
// cannot be read leaves the layer without pixels, said once.
const std::shared_ptr<const Footage>& footageOf(HostSession& s, const Scene& scene, const Layer& l) {
  auto& mut = const_cast<Layer&>(l);
  if (!mut.sourceLoaded) {
    std::string err;
    const std::string path = (!l.sourcePath.empty() && l.sourcePath[0] == '/') ? l.sourcePath
                                                                                : scene.baseDir + "/" + l.sourcePath;
    mut.footage = readFootage(path, err);
    if (mut.footage) {
      mut.width = mut.footage->width();
      mut.height = mut.footage->height();
    } else {
      s.note("footage of layer \"" + nmbos::printableName(l.name) + "\": " + err);
    }
    mut.sourceLoaded = true;
  }
  return l.footage;
}

}  // namespace

LayerPixels HostSession::layerPixelsIn(const Scene& scene, const Layer& l, double t) {
  if (l.kind == LayerKind::Footage) {
    const std::shared_ptr<const Footage>& footage = footageOf(*this, scene, l);
    return footage ? LayerPixels::held(footage) : LayerPixels{};
  }
  ImageRGBA src;
  if (l.kind == LayerKind::Solid) {
    src.width = l.width;
    src.height = l.height;
    src.pixels.resize(size_t(l.width) * l.height * 4);
    for (size_t i = 0; i < src.pixels.size(); i += 4)
      for (int c = 0; c < 4; ++c) src.pixels[i + c] = float(l.colour[c]);
  } else if (l.kind == LayerKind::Shape || l.kind == LayerKind::Text) {
    // The fill of the layer's paths (a text layer's box stands for its glyphs).
    src.width = l.width;
    src.height = l.height;
    src.pixels.assign(size_t(l.width) * l.height * 4, 0.0f);
    detail::fillOutlines(detail::layerOutlines(l), l.colour, src);
  } else if (l.kind == LayerKind::Precomp) {
    // The precomp's layers composited bottom to top at the layer's own time.
    auto it = scene.precomps.find(l.precomp);
    if (it != scene.precomps.end()) {
      const Scene& sub = *it->second;
      src.width = sub.width;
      src.height = sub.height;
      src.pixels.assign(size_t(sub.width) * sub.height * 4, 0.0f);
      for (auto li = sub.layers.rbegin(); li != sub.layers.rend(); ++li) {
        const ImageRGBA top = layerInComp(sub, **li, t - l.startTime);
        for (size_t i = 0; i + 3 < src.pixels.size(); i += 4) {
          const float a = top.pixels[i + 3], b = src.pixels[i + 3], out = a + b * (1 - a);
          for (int c = 0; c < 3; ++c)
            src.pixels[i + c] = out > 0 ? (top.pixels[i + c] * a + src.pixels[i + c] * b * (1 - a)) / out : 0.0f;
          src.pixels[i + 3] = out;
        }
      }
    }
  }
  // Nulls, lights, cameras and mesh layers have no pixels of their own here.
  return src.width > 0 && src.pixels.size() == size_t(src.width) * src.height * 4 ? LayerPixels::drawn(std::move(src))
                                                                                 : LayerPixels{};
}

ImageRGBA HostSession::layerInComp(const Scene& scene, const Layer& l, double t) {
  const LayerPixels src = layerPixelsIn(scene, l, t);
  ImageRGBA out;
  out.width = scene.width;
  out.height = scene.height;
  out.pixels.assign(size_t(out.width) * out.height * 4, 0.0f);
  if (src.width <= 0 || !l.visible || t < l.inPoint || t >= l.outPoint) return out;
  double inv[6];
  const A_Matrix4 m = layerToWorld(scene, l, t);
  if (!invert2D(m, inv)) return out;
  const float opacity = float(std::clamp(l.opacity.number(t, 100) / 100.0, 0.0, 1.0));
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Sample at pixel centres, nearest source pixel.
      const double cx = x + 0.5 - inv[4], cy = y + 0.5 - inv[5];
      const double lx = cx * inv[0] + cy * inv[2], ly = cx * inv[1] + cy * inv[3];
      const int sx = int(std::floor(lx)), sy = int(std::floor(ly));
      if (sx < 0 || sy < 0 || sx >= src.width || sy >= src.height) continue;
      float* d = &out.pixels[(size_t(y) * out.width + x) * 4];
      src.readRow(sy, sx, 1, 1, d);
      d[3] *= opacity;
    }
  }
  return out;
}

}  // namespace vhost
