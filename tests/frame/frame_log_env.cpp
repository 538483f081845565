// The program's debug log goes to a folder of its own at level 2, so the
// driver's lines (the frame-0 dump, the failure messages) can be read back.
// Set before the first log line: the log builds its path and reads its level
// once per process.
#include "frame_log.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace frame_test {
namespace {

std::string makeLogFolder() {
  char tmpl[] = "/tmp/vortan_frame_log_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  const std::string base = dir ? dir : "/tmp";
  setenv("APPDATA", base.c_str(), 1);
  setenv("NIMBRA_LOG", "2", 1);
  return base + "/Vortan/nb_debug.txt";
}

const std::string& logPath() {
  static const std::string path = makeLogFolder();
  return path;
}
const bool g_logReady = !logPath().empty();

}  // namespace

std::vector<std::string> logLines() {
  std::ifstream in(logPath(), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // "[HH:MM:SS] message"
    const size_t start = line.find("] ");
    lines.push_back(start == std::string::npos ? line : line.substr(start + 2));
  }
  return lines;
}

size_t logLineCount() { return logLines().size(); }

std::vector<std::string> logLinesSince(size_t first) {
  std::vector<std::string> all = logLines();
  if (first >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

}  // namespace frame_test
