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

// Fills `shape` from a parametric mesh layer; true when a kind was found,
// false (and an all-zero shape) otherwise.
bool readMeshLayerShape(AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime, MeshLayerShape& shape);

// The layer's extrusion depth at the comp time; 0 when it has none.
double layerExtrusionDepth(AEGP_PluginID pluginId, AEGP_LayerH layer, const A_Time& compTime);
