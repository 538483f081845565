// Ctrl-C (SIGINT) and SIGTERM during a run. The first asks the run to stop:
// the frame in hand is finished or dropped (the plug-in's abort polls answer
// cancel), never left half-written, and the run ends with its summary. A
// second ends the program at once, after the given clean-up (which must be
// safe in a signal handler).
#pragma once

namespace vhost {

void installInterruptHandlers(void (*cleanUpAtOnce)());
// The signal that asked the run to stop; 0 while none has.
int interruptingSignal();
// The exit code of a run ended by that signal: 128 + its number (130 for
// SIGINT, 143 for SIGTERM), as a shell reports it.
int interruptedExitCode();

}  // namespace vhost
