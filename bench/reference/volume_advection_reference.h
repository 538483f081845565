// OpenVDB's tools::VolumeAdvection as the reference of the advection bench:
// MacCormack with the trilinear (box) sampler and the clamp limiter, one time
// step of 1 on a dense, fully active cube. Built on its own as C++17: OpenVDB
// 10's reductions do not meet oneTBB's C++20 concept checks.
#pragma once

struct VolumeAdvectionFigures {
  double density = 0.0;      // seconds for one advection of the density grid
  double temperature = 0.0;  // the temperature grid
  double velocity = 0.0;     // the velocity grid by itself
};

using VolumeAdvectionField = float (*)(float x, float y, float z);

// Fields are evaluated at voxel centres (index + 0.5) of an edge^3 cube.
VolumeAdvectionFigures runVolumeAdvectionReference(int edge, VolumeAdvectionField density,
                                                   VolumeAdvectionField temperature, VolumeAdvectionField u,
                                                   VolumeAdvectionField v, VolumeAdvectionField w);
