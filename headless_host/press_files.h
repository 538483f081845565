// The files a button press writes under the name its save dialog was
// answered with: what the host says when a signal stops such a press (an
// export) part way, so the user knows how much of the sequence is there.
//
// The files counted are those beside the answered name whose names begin
// with its stem and a dot ("out/plume.vdb": out/plume.0000.vdb, ...),
// regular files changed since the press began, not a temporary of a frame
// being written (hidden, ending in ".partial"). Read by main.cpp, which
// follows the press, and by the second signal's handler (interruption.h):
// the line is made with what a signal handler may call only.
#pragma once

#include <cstddef>
#include <string>

namespace vhost {

// A press begins (`said` as the user gave it, "Export@5"): files changed
// from now on are its own. No save name yet: nothing is counted.
void beginPressFiles(const std::string& said);
// Looks for the save dialog answered since the press began (any thread);
// once one is found, its name is the one the press writes under.
void findPressSaveName();
// The press ended: nothing is counted any more.
void endPressFiles();

// "--press Export@5 was stopped part way: 2 files of its sequence
// "out/plume.vdb" were written, and the sequence is incomplete", written into
// `text` (at most `capacity` characters, no terminating zero); 0 when no press
// with a save name is in hand. Safe in a signal handler.
size_t stoppedPressLine(char* text, size_t capacity);
// The same line as a string; empty when there is none.
std::string stoppedPressLine();

}  // namespace vhost
