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

// The stage names of a FRAMETIME line ("... | sim=.. wait=.. | ..."), in order.
inline std::vector<std::string> frameTimeStages(const std::string& line) {
  std::vector<std::string> names;
  const size_t open = line.find('|'), close = line.find('|', open + 1);
  if (open == std::string::npos || close == std::string::npos) return names;
  const std::string stages = line.substr(open + 1, close - open - 1);
  for (size_t p = 0; (p = stages.find(' ', p)) != std::string::npos; ++p) {
    const size_t eq = stages.find('=', p);
    if (eq == std::string::npos) break;
    names.push_back(stages.substr(p + 1, eq - p - 1));
  }
  return names;
}
}  // namespace frame_test
