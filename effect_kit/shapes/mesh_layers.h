// Mesh layers and extrusion: the host's parametric 3D mesh layers read as a
// kind with half extents, and the extrusion depth of layers the host's 3D
// renderer extrudes. Sizes are comp pixels at one comp time.
#pragma once

#include <nmb_host/suites.h>

#include <cstdint>

enum MeshLayerKind : int32_t {
  kMeshNone = 0,
  kMeshCube = 1,
  kMeshSphere = 2,
  kMeshPlane = 3,
  kMeshTorus = 4,
  kMeshCone = 5,
  kMeshCylinder = 6,
};

struct MeshLayerShape {
  int32_t kind = kMeshNone;
  double halfWidth = 0.0, halfHeight = 0.0, halfDepth = 0.0;
  double coneTopRadius = 0.0, coneBottomRadius = 0.0;      // cone only
  double torusRingRadius = 0.0, torusPipeRadius = 0.0;     // torus only
};

// Fills `shape` from a parametric mesh layer (object type 7): the first
// options group of the kind order that is present and not hidden gives the
// kind, and its dimension streams the sizes (a stream that is missing or
// unreadable keeps its default; values below 0 and NaN read as 0). True when
// a kind was found, false (and an all-zero shape) otherwise.
bool readMeshLayerShape(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime,
                        MeshLayerShape& shape);

// The layer's extrusion depth at the comp time: its extrusion-depth stream
// when that reads above 0, else the first one-dimensional stream whose match
// name holds "Extr" among the children of the layer's top-level groups
// (contents, text, masks and effects passed over). 0 when it has none or the
// depth is not finite and above 0.
double layerExtrusionDepth(const SPBasicSuite* basic, AEGP_PluginID pluginId, AEGP_LayerH layer,
                           const A_Time& compTime);
