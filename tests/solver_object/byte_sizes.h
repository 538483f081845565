// Memory sizes the solver tests give devices and budgets in.
#pragma once

#include <cstdint>

inline constexpr uint64_t kGiB = 1ull << 30;
inline constexpr uint64_t kMiB = 1ull << 20;
