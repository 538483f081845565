// Kernel launches for the CPU backend.
#pragma once
#include "nmb/cpu_defs.h"
