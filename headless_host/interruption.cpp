/*
 * Turns signals into flags that ordinary code can ask about. The first SIGINT, SIGTERM or SIGHUP
 * is recorded and announced, leaving the run to stop itself; a second one cleans up, reports the
 * counts last given to setRunCounts and ends the process from inside the handler. SIGXFSZ is only
 * counted, so a write past the file-size limit fails with an error instead of killing the process.
 */
#include "interruption.h"

#include "signal_line.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace vhost {
namespace {

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_done = 0, g_written = 0, g_total = 0;
volatile std::sig_atomic_t g_fileSizeLimit = 0;
// Both callbacks run inside the signal handler, so they may use only async-signal-safe calls: no
// allocation, locks or stdio. Either may be null and is then skipped.
void (*g_cleanUp)() = nullptr;
size_t (*g_pressWords)(char*, size_t) = nullptr;
// On a terminal the handler's lines start on a line of their own (after the
// "^C" the terminal echoes, or a progress line being drawn).
bool g_terminal = false;

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

extern "C" void onInterrupt(int sig) {
  // The write below can change errno, which the interrupted code may be about to read.
  const int savedErrno = errno;
  SignalLine line;
  if (g_terminal) line << "\n";
  // Any of the three signals counts as the second: SIGINT followed by SIGTERM ends here, with
  // status 143.
  if (g_signal) {
    if (g_cleanUp) g_cleanUp();
    line << "vortan_host: stopped at once by a second " << signalName(sig);
    char press[sizeof line.text];
    // One byte is held back for the terminator, so the callback must return no more than the
    // capacity it is given.
    const size_t pressSize = g_pressWords ? g_pressWords(press, sizeof press - 1) : 0;
    press[pressSize] = 0;
    if (g_total > 0)
      line << " after frame " << long(g_done) << " of " << long(g_total) << " (" << long(g_written)
           << (pressSize ? " written)" : " written; the frame in hand dropped)");
    if (pressSize) line << "; " << press;
    line << "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.text, line.size);
    ::_exit(128 + sig);
  }
  g_signal = sig;
  // Said at once, however long the frame in hand still takes.
  line << "vortan_host: " << signalName(sig) << ": the run stops after the frame in hand; a second "
       << signalName(sig) << " stops it now\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.text, line.size);
  errno = savedErrno;
}

extern "C" void onFileSizeLimit(int) { g_fileSizeLimit = g_fileSizeLimit + 1; }

}  // namespace

void installInterruptHandlers(void (*cleanUpAtOnce)()) {
  // Set before the handlers are installed, so a signal that arrives at once finds them ready.
  g_cleanUp = cleanUpAtOnce;
  g_terminal = ::isatty(STDERR_FILENO) == 1;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int interruptingSignal() { return g_signal; }

// Follows the shell's convention: 130 after SIGINT (128 + 2), and 0 when no signal came.
int interruptedExitCode() { return g_signal ? 128 + g_signal : 0; }

void setRunCounts(int done, int written, int total) {
  g_done = done;
  g_written = written;
  g_total = total;
}

void setPressInHandWords(size_t (*say)(char* text, size_t capacity)) { g_pressWords = say; }

void installFileSizeLimitHandler() {
  struct sigaction sa {};
  sa.sa_handler = onFileSizeLimit;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGXFSZ, &sa, nullptr);
}

int fileSizeLimitReached() { return g_fileSizeLimit; }

std::string fileSizeLimitText() {
  std::string limit = "ulimit -f";
  rlimit r{};
  if (::getrlimit(RLIMIT_FSIZE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    limit += ": " + std::to_string(static_cast<unsigned long long>(r.rlim_cur)) + " bytes";
  return "a file reached the file-size limit (" + limit +
         ") and could not grow: the frames count against it, and so does the memory of the CPU device layer, "
         "which keeps it in memory files; raise the limit (ulimit -f unlimited) and run again";
}

}  // namespace vhost
