// OpenVDB's own file writer on float grids, the reference of the export
// bench (library headers stay out of the bench's .cu).
#pragma once

#include <string>

// Builds five float grids ("density", "temperature", "velocity.x/y/z") from
// the callbacks over [0, edge)^3, keeping voxels whose density is above
// 1e-4, and writes them `repeat` times with openvdb::io::File; returns the
// best time in seconds and the file's size in MB.
double writeWithOpenVdbFile(const std::string& path, int edge, int repeat, float (*density)(int, int, int),
                            double* megabytes);
