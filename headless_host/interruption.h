// Signals that end a run early. Ctrl-C (SIGINT), SIGTERM and SIGHUP (the
// terminal closed) ask the run to stop: a line says so at once (written by
// the handler itself, so it shows during a long frame), the frame in hand is
// finished or dropped (the plug-in's abort polls answer cancel), never left
// half-written, and the run ends with its summary. A second one ends the
// program at once, after the given clean-up (which must be safe in a signal
// handler) and a last line that says how far the run got.
//
// A file grown past the file-size limit (ulimit -f) raises SIGXFSZ, which
// would end the program without a word: here the write that crossed it fails
// instead (a frame file, or the CPU device layer's memory, which it keeps in
// memory files), and fileSizeLimitText says what happened.
#pragma once

#include <cstddef>
#include <string>

namespace vhost {

void installInterruptHandlers(void (*cleanUpAtOnce)());
// The signal that asked the run to stop; 0 while none has.
int interruptingSignal();
// The exit code of a run ended by that signal: 128 + its number (130 for
// SIGINT, 143 for SIGTERM, 129 for SIGHUP), as a shell reports it.
int interruptedExitCode();
// What the last line after a second signal says: frames of the run finished
// (written or failed) and written, out of its total.
void setRunCounts(int done, int written, int total);
// What that last line says of a press in hand instead of a frame (see
// press_files.h): `say` writes its words into the text (at most capacity
// characters) and returns how many, 0 when no press is in hand; it must be
// safe in a signal handler.
void setPressInHandWords(size_t (*say)(char* text, size_t capacity));

void installFileSizeLimitHandler();
// How many writes crossed the file-size limit so far (0: none).
int fileSizeLimitReached();
// The user's line for it: the limit and what to do.
std::string fileSizeLimitText();

}  // namespace vhost
