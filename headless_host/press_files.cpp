#include "press_files.h"

#include "dialog_answers.h"
#include "signal_line.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

namespace vhost {
namespace {

// What the signal handler reads, published by g_state (release) once whole.
enum State { kNone, kBegun, kNamed };
std::atomic<int> g_state{kNone};
char g_said[256];             // the press as given, shown escaped
char g_answer[PATH_MAX];      // the save dialog's answer, shown escaped
char g_folder[PATH_MAX];      // its folder ("." for a bare name)
char g_stem[NAME_MAX + 1];    // its name without the extension
timespec g_since{};           // the press's start, on the clock file times are taken from
size_t g_dialogsBefore = 0;   // the dialogs shown before the press
std::mutex g_mutex;           // between the threads that fill the record

void copyText(char* to, size_t capacity, const std::string& from) {
  const size_t n = std::min(capacity - 1, from.size());
  std::memcpy(to, from.data(), n);
  to[n] = 0;
}

bool startsWith(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

bool endsWith(const char* s, const char* end) {
  const size_t n = std::strlen(s), m = std::strlen(end);
  return n >= m && std::strcmp(s + n - m, end) == 0;
}

// A file of the press: "<stem>.*", regular, changed since the press began,
// not a frame's temporary.
bool pressFile(int folder, const char* name) {
  const size_t stem = std::strlen(g_stem);
  if (!startsWith(name, g_stem) || name[stem] != '.' || endsWith(name, ".partial")) return false;
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_mtim.tv_sec > g_since.tv_sec ||
         (st.st_mtim.tv_sec == g_since.tv_sec && st.st_mtim.tv_nsec >= g_since.tv_nsec);
}

// The record getdents64 fills, as the kernel lays it out.
struct DirectoryEntry {
  uint64_t inode;
  int64_t next;
  unsigned short size;
  unsigned char type;
  char name[1];
};

// The press's files in its folder, read with system calls alone.
long countPressFiles() {
  const int folder = ::open(g_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  alignas(8) char entries[8192];
  long count = 0;
  for (long got; (got = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;)
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const DirectoryEntry*>(entries + at);
      at += e->size;
      count += pressFile(folder, e->name) ? 1 : 0;
    }
  ::close(folder);
  return count;
}

}  // namespace

void beginPressFiles(const std::string& said) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.store(kNone);
  copyText(g_said, sizeof g_said, nmbos::printableName(said));
  ::clock_gettime(CLOCK_REALTIME_COARSE, &g_since);
  g_dialogsBefore = nmbos::dialogHistory().size();
  g_state.store(kBegun, std::memory_order_release);
}

void findPressSaveName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_state.load() != kBegun) return;
  const std::vector<nmbos::DialogRecord> dialogs = nmbos::dialogHistory();
  for (size_t i = dialogs.size(); i > (dialogs.size() < g_dialogsBefore ? 0 : g_dialogsBefore); --i) {
    const nmbos::DialogRecord& d = dialogs[i - 1];
    if (d.kind != nmbos::DialogKind::SaveFile || d.answer.empty() || d.answer == "cancel") continue;
    const std::filesystem::path path = saveAnswerPath(d.answer);
    const std::filesystem::path folder = path.parent_path();
    copyText(g_answer, sizeof g_answer, nmbos::printableName(path.string()));
    copyText(g_folder, sizeof g_folder, folder.empty() ? "." : folder.string());
    copyText(g_stem, sizeof g_stem, path.filename().replace_extension().string());
    g_state.store(kNamed, std::memory_order_release);
    return;
  }
}

void endPressFiles() { g_state.store(kNone); }

size_t stoppedPressLine(char* text, size_t capacity) {
  if (g_state.load(std::memory_order_acquire) != kNamed || capacity == 0) return 0;
  const long files = countPressFiles();
  SignalLine line;
  line << "--press " << g_said << " was stopped part way: " << files << (files == 1 ? " file" : " files")
       << " of its sequence \"" << g_answer << "\"" << (files == 1 ? " was" : " were")
       << " written, and the sequence is incomplete";
  const size_t n = std::min(capacity, line.size);
  std::memcpy(text, line.text, n);
  return n;
}

std::string stoppedPressLine() {
  char text[sizeof SignalLine::text];
  return std::string(text, stoppedPressLine(text, sizeof text));
}

}  // namespace vhost
