// The files a button press writes under the name its save dialog was
// answered with: what the host says when a signal stops such a press (an
// export) part way, so the user knows how much of the sequence is there, and
// after a press that wrote its sequence over a longer one from before.
//
// The files the press wrote are those its plug-in reported written whole
// since the press began (nmb_os/files_written.h), not those dated after it:
// a file copied from a machine whose clock runs ahead is no file of the
// press. Its sequence is that of the first frame file it wrote (before one
// is written, the one the answered name stands for: a frame file its
// sequence, else the name without its extension numbered "<stem>.0000.<ext>").
// Files from before are the frames of that sequence a playback of it loads,
// by the playback's own rule (volume_io/sequence_paths.h). Its look file is
// "<stem>.nbrp" beside them, written when a finished export hands its
// sequence on. Read by main.cpp, which follows the press, and by the second
// signal's handler (interruption.h): the stopped line is made with what a
// signal handler may call only.
#pragma once

#include <cstddef>
#include <string>

namespace vhost {

// A press begins (`said` as the user gave it, "Export@5"): files reported
// written from now on are its own. No save name yet: nothing is counted.
void beginPressFiles(const std::string& said);
// Looks for the save dialog answered since the press began (any thread);
// once one is found, its name is the one the press writes under.
void findPressSaveName();
// The press ended: nothing is counted any more.
void endPressFiles();

// "--press Export@5 was stopped part way: 2 files of its sequence
// "out/plume.vdb" were written (numbers 0 to 1), but not its look file
// "out/plume.nbrp"; 22 files of the sequence from before the press (numbers
// 2 to 23) lie past them", written into `text` (at most `capacity`
// characters, no terminating zero); 0 when no press with a save name is in
// hand. A look file from before is said to be so. Files from before are
// those numbered past the last the press wrote (all of them when it wrote
// none). Safe in a signal handler.
size_t stoppedPressLine(char* text, size_t capacity);
// The same line as a string; empty when there is none.
std::string stoppedPressLine();

// After a press no signal stopped: "--press Export@5: 6 files of its
// sequence "out/plume.vdb" were written (numbers 0 to 5); 18 files of the
// sequence from before the press (numbers 6 to 23) lie past them, and a
// playback of the sequence takes them for its own". Empty when the press
// wrote none of the sequence or none from before lies past its files.
std::string pressFilesFromBeforeLine();

}  // namespace vhost
