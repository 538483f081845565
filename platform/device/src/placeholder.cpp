#include "nmb/cpu_runtime.h"
