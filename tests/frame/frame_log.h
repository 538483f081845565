// Reading back the debug log of the test program (level 2, a folder of its own).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace frame_test {
// Every message of the log so far, without the time stamps.
std::vector<std::string> logLines();
size_t logLineCount();
// The messages written after the first `first` ones.
std::vector<std::string> logLinesSince(size_t first);
}  // namespace frame_test
