// __half and __half2 for the CPU backend.
#pragma once
#include "nmb/cpu_defs.h"
