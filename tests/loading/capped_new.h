// A hard cap on the test program's allocations through operator new: a
// request above the cap throws bad_alloc (as a machine without that memory
// would), and the largest request and the sum of all requests since the last
// reset are kept, so that a test can show a damaged file was refused without
// asking for more.
#pragma once

#include <cstddef>

namespace cappednew {

constexpr std::size_t kCap = std::size_t(64) << 20;

void reset();
// The largest single request since reset(), granted or not.
std::size_t largestRequest();
// The bytes of every request since reset(), granted or not.
std::size_t totalRequested();

}  // namespace cappednew
