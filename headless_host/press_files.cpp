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
char g_nameExt[NAME_MAX + 1]; // the extension of that name, without its dot
char g_look[PATH_MAX];        // the look file beside the sequence, as the answer names its folder, shown escaped
timespec g_since{};           // the press's start, on the clock file times are taken from
size_t g_dialogsBefore = 0;   // the dialogs shown before the press
std::mutex g_mutex;           // between the threads that fill the record

// The look a finished export hands on with its sequence: "<stem>.nbrp".
constexpr const char* kLookExtension = "nbrp";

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

// A file of the sequence: "<stem>.<digits>.<ext>", its number (at most nine
// digits) and its extension (no dot in it: a frame's temporary ends in
// ".partial" after the extension).
bool numberedName(const char* name, long& number, const char*& ext) {
  const size_t stem = std::strlen(g_stem);
  if (!startsWith(name, g_stem) || name[stem] != '.') return false;
  const char* p = name + stem + 1;
  number = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) number = number * 10 + (*p - '0');
  if (digits == 0 || digits > 9 || *p != '.' || p[1] == 0 || std::strchr(p + 1, '.')) return false;
  ext = p + 1;
  return true;
}

// A regular file (no link followed); `changed` when changed since the press began.
bool regularFile(int folder, const char* name, bool& changed) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  changed = st.st_mtim.tv_sec > g_since.tv_sec ||
            (st.st_mtim.tv_sec == g_since.tv_sec && st.st_mtim.tv_nsec >= g_since.tv_nsec);
  return true;
}

// The record getdents64 fills, as the kernel lays it out.
struct DirectoryEntry {
  uint64_t inode;
  int64_t next;
  unsigned short size;
  unsigned char type;
  char name[1];
};

// Calls see(folder, name) for each entry of the press's folder, read with
// system calls alone.
template <typename See>
void forEachEntry(See see) {
  const int folder = ::open(g_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  alignas(8) char entries[8192];
  for (long got; (got = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;)
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const DirectoryEntry*>(entries + at);
      at += e->size;
      see(folder, e->name);
    }
  ::close(folder);
}

// What lies in the press's folder under its sequence's name.
struct SequenceFiles {
  long written = 0, firstWritten = -1, lastWritten = -1;  // files of the sequence the press wrote
  long before = 0, firstBefore = -1, lastBefore = -1;     // from before the press, past those
  bool lookWritten = false, lookFromBefore = false;
};

void widen(long n, long& count, long& first, long& last) {
  ++count;
  if (first < 0 || n < first) first = n;
  if (n > last) last = n;
}

// The files of the sequence the press wrote, and those of its pattern from
// before it numbered past them (all of them when it wrote none). The
// pattern's extension is that of the files written, else the answer's.
SequenceFiles countSequenceFiles() {
  SequenceFiles f;
  char ext[NAME_MAX + 1];
  copyText(ext, sizeof ext, g_nameExt);
  bool extFound = false;
  forEachEntry([&](int folder, const char* name) {
    long n = 0;
    const char* e = nullptr;
    bool changed = false;
    const bool look = startsWith(name, g_stem) && name[std::strlen(g_stem)] == '.' &&
                      std::strcmp(name + std::strlen(g_stem) + 1, kLookExtension) == 0;
    if (look && regularFile(folder, name, changed)) (changed ? f.lookWritten : f.lookFromBefore) = true;
    if (!numberedName(name, n, e) || !regularFile(folder, name, changed) || !changed) return;
    widen(n, f.written, f.firstWritten, f.lastWritten);
    if (!extFound) copyText(ext, sizeof ext, e), extFound = true;
  });
  forEachEntry([&](int folder, const char* name) {
    long n = 0;
    const char* e = nullptr;
    bool changed = false;
    if (numberedName(name, n, e) && std::strcmp(e, ext) == 0 && n > f.lastWritten &&
        regularFile(folder, name, changed) && !changed)
      widen(n, f.before, f.firstBefore, f.lastBefore);
  });
  return f;
}

// " (number 3)" or " (numbers 3 to 23)".
void sayNumbers(SignalLine& line, long first, long last) {
  if (first == last) line << " (number " << first << ")";
  else line << " (numbers " << first << " to " << last << ")";
}

// "N files of the sequence from before the press (numbers A to B) lie past
// them", or "... are there" when the press wrote none.
void sayBefore(SignalLine& line, const SequenceFiles& f) {
  const bool one = f.before == 1;
  line << f.before << (one ? " file" : " files") << " of the sequence from before the press";
  sayNumbers(line, f.firstBefore, f.lastBefore);
  if (f.written == 0) line << (one ? " is there" : " are there");
  else line << (one ? " lies past " : " lie past ") << (f.written == 1 ? "it" : "them");
}

// "N files of its sequence "ANSWER" were written (numbers A to B)", or "no
// file of its sequence "ANSWER" was written".
void sayWritten(SignalLine& line, const SequenceFiles& f) {
  if (f.written == 0) {
    line << "no file of its sequence \"" << g_answer << "\" was written";
    return;
  }
  line << f.written << (f.written == 1 ? " file" : " files") << " of its sequence \"" << g_answer << "\""
       << (f.written == 1 ? " was" : " were") << " written";
  sayNumbers(line, f.firstWritten, f.lastWritten);
}

size_t copyLine(const SignalLine& line, char* text, size_t capacity) {
  const size_t n = std::min(capacity, line.size);
  std::memcpy(text, line.text, n);
  return n;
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
    const std::filesystem::path stem = path.filename().replace_extension();
    copyText(g_stem, sizeof g_stem, stem.string());
    const std::string ext = path.extension().string();
    copyText(g_nameExt, sizeof g_nameExt, ext.empty() ? ext : ext.substr(1));
    copyText(g_look, sizeof g_look, nmbos::printableName((folder / stem).string() + "." + kLookExtension));
    g_state.store(kNamed, std::memory_order_release);
    return;
  }
}

void endPressFiles() { g_state.store(kNone); }

size_t stoppedPressLine(char* text, size_t capacity) {
  if (g_state.load(std::memory_order_acquire) != kNamed || capacity == 0) return 0;
  const SequenceFiles f = countSequenceFiles();
  SignalLine line;
  line << "--press " << g_said << " was stopped part way: ";
  sayWritten(line, f);
  line << (f.lookWritten ? ", and its look file \"" : f.written == 0 ? ", nor its look file \"" : ", but not its look file \"")
       << g_look << "\"" << (f.lookFromBefore ? " (the one there is from before the press)" : "");
  if (f.before > 0) sayBefore(line << "; ", f);
  return copyLine(line, text, capacity);
}

std::string stoppedPressLine() {
  char text[sizeof SignalLine::text];
  return std::string(text, stoppedPressLine(text, sizeof text));
}

std::string pressFilesFromBeforeLine() {
  findPressSaveName();
  if (g_state.load(std::memory_order_acquire) != kNamed) return "";
  const SequenceFiles f = countSequenceFiles();
  if (f.written == 0 || f.before == 0) return "";
  SignalLine line;
  line << "--press " << g_said << ": ";
  sayWritten(line, f);
  sayBefore(line << "; ", f);
  line << ", and a playback of the sequence takes " << (f.before == 1 ? "it" : "them") << " for its own";
  return std::string(line.text, line.size);
}

}  // namespace vhost
