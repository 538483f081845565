/*
 * Keeps debug text in memory under one mutex and hands out copies, echoing to stderr when
 * NMB_DEBUG_OUTPUT is set.
 */
#include "nmb_os/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nmbos {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
}  // namespace

void outputDebugString(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(text);
  // Only the variable's presence counts, and no newline is added.
  if (std::getenv("NMB_DEBUG_OUTPUT")) std::fprintf(stderr, "[debug] %s", text);
}

std::vector<std::string> debugOutput() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

void clearDebugOutput() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace nmbos
