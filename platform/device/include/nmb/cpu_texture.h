// Mipmapped 3D arrays, texture and surface objects for the CPU backend.
#pragma once
#include "nmb/cpu_defs.h"
