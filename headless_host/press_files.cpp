#include "press_files.h"

#include "dialog_answers.h"
#include "signal_line.h"
#include "volume_io/sequence_paths.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/files_written.h>
#include <nmb_os/printable.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace vhost {
namespace {

// What the signal handler reads, published by g_state (release) once whole.
enum State { kNone, kBegun, kNamed };
std::atomic<int> g_state{kNone};
char g_said[256];               // the press as given, shown escaped
char g_answer[PATH_MAX];        // the save dialog's answer, shown escaped
SequencePath g_answered{};      // the sequence the answer names, for a press that wrote none of it
size_t g_writtenBefore = 0;     // the files written in the process before the press
size_t g_dialogsBefore = 0;     // the dialogs shown before the press
std::mutex g_mutex;             // between the threads that fill the record

// The look a finished export hands on with its sequence: "<stem>.nbrp"
// beside it, the frames' stem ending in their dot.
constexpr const char* kLookExtension = "nbrp";

void copyText(char* to, size_t capacity, const std::string& from) {
  const size_t n = std::min(capacity - 1, from.size());
  std::memcpy(to, from.data(), n);
  to[n] = 0;
}

bool sameSequence(const SequencePath& a, const SequencePath& b) {
  return std::strcmp(a.directory, b.directory) == 0 && std::strcmp(a.stem, b.stem) == 0 &&
         std::strcmp(a.extension, b.extension) == 0;
}

// The look file beside a sequence, as the sequence names its folder.
void lookPath(const SequencePath& sequence, SignalLine& path) {
  path << sequence.directory << sequence.stem << kLookExtension;
}

// A regular file, a link followed (a playback loads through one).
bool regularFile(int folder, const char* name) {
  struct stat st {};
  return ::fstatat(folder, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

// The record getdents64 fills, as the kernel lays it out.
struct DirectoryEntry {
  uint64_t inode;
  int64_t next;
  unsigned short size;
  unsigned char type;
  char name[1];
};

// Calls see(folder, name) for each entry of the sequence's folder, read
// with system calls alone.
template <typename See>
void forEachEntry(const SequencePath& sequence, See see) {
  const int folder = ::open(sequence.directory[0] ? sequence.directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  SequencePath sequence{};  // the sequence of the files written, else the one answered
};

void widen(long n, long& count, long& first, long& last) {
  ++count;
  if (first < 0 || n < first) first = n;
  if (n > last) last = n;
}

// The files the press reported written whole: the frames of the sequence
// of the first of them, and its look file.
void countWritten(SequenceFiles& f) {
  bool found = false;
  SignalLine look;
  for (size_t i = g_writtenBefore, n = nmbos::filesWrittenCount(); i < n; ++i) {
    const char* name = nmbos::fileWritten(i);
    SequencePath frame;
    if (!name || !parseSequencePath(name, &frame)) continue;
    if (!found) f.sequence = frame, found = true, lookPath(frame, look);
    if (sameSequence(frame, f.sequence)) widen(frame.frameNumber, f.written, f.firstWritten, f.lastWritten);
  }
  if (!found) return;
  look.text[look.size] = 0;
  for (size_t i = g_writtenBefore, n = nmbos::filesWrittenCount(); i < n; ++i)
    if (const char* name = nmbos::fileWritten(i); name && std::strcmp(name, look.text) == 0) f.lookWritten = true;
}

// The files of the sequence a playback of it loads (its own rule: the names
// it makes of the frame numbers its scan finds), numbered past those the
// press wrote (all of them when it wrote none): from before the press. A
// record of files written that lost names tells nothing of them.
void countFromBefore(SequenceFiles& f) {
  if (!nmbos::filesWrittenWhole()) return;
  SignalLine look;
  lookPath(f.sequence, look);
  look.text[look.size] = 0;
  const char* lookName = look.text + std::strlen(f.sequence.directory);
  forEachEntry(f.sequence, [&](int folder, const char* name) {
    int32_t n = 0;
    char played[NAME_MAX + 1];
    if (!f.lookWritten && std::strcmp(name, lookName) == 0 && regularFile(folder, name)) f.lookFromBefore = true;
    if (sequenceFrameOfName(&f.sequence, name, &n) && n > f.lastWritten &&
        frameFileName(&f.sequence, n, played, sizeof played) && std::strcmp(played, name) == 0 &&
        regularFile(folder, name))
      widen(n, f.before, f.firstBefore, f.lastBefore);
  });
}

SequenceFiles countSequenceFiles() {
  SequenceFiles f;
  f.sequence = g_answered;
  countWritten(f);
  countFromBefore(f);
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

// The look file's name, escaped as printableName escapes it.
void sayLook(SignalLine& line, const SequencePath& sequence) {
  SignalLine look;
  lookPath(sequence, look);
  char shown[5];
  for (size_t i = 0; i < look.size; ++i) {
    nmbos::printableByte(look.text[i], shown);
    line << shown;
  }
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
  g_writtenBefore = nmbos::filesWrittenCount();
  g_dialogsBefore = nmbos::dialogHistory().size();
  g_state.store(kBegun, std::memory_order_release);
}

namespace {
// The sequence an answered name stands for: a frame file its sequence (as
// a playback takes one), else the frames "<stem>.0000.<ext>" numbered
// after the name without its extension.
SequencePath answeredSequence(const std::string& path) {
  SequencePath sequence{};
  if (parseSequencePath(path.c_str(), &sequence) && sequence.stem[0] && std::strchr(sequence.stem, 0)[-1] == '.')
    return sequence;
  sequence = SequencePath{};
  const size_t name = path.find_last_of('/') + 1;  // 0 without a folder
  const size_t dot = path.rfind('.');
  const size_t stemEnd = dot != std::string::npos && dot >= name ? dot : path.size();
  copyText(sequence.directory, sizeof sequence.directory, path.substr(0, name));
  copyText(sequence.stem, sizeof sequence.stem, path.substr(name, stemEnd - name) + ".");
  copyText(sequence.extension, sizeof sequence.extension, path.substr(stemEnd));
  sequence.digitCount = 4;
  return sequence;
}
}  // namespace

void findPressSaveName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_state.load() != kBegun) return;
  const std::vector<nmbos::DialogRecord> dialogs = nmbos::dialogHistory();
  for (size_t i = dialogs.size(); i > (dialogs.size() < g_dialogsBefore ? 0 : g_dialogsBefore); --i) {
    const nmbos::DialogRecord& d = dialogs[i - 1];
    if (d.kind != nmbos::DialogKind::SaveFile || d.answer.empty() || d.answer == "cancel") continue;
    const std::string path = saveAnswerPath(d.answer);
    copyText(g_answer, sizeof g_answer, nmbos::printableName(path));
    g_answered = answeredSequence(path);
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
  line << (f.lookWritten ? ", and its look file \"" : f.written == 0 ? ", nor its look file \"" : ", but not its look file \"");
  sayLook(line, f.sequence);
  line << "\"" << (f.lookFromBefore ? " (the one there is from before the press)" : "");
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
