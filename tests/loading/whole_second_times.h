// A test binary that links whole_second_times.cpp sees every file's times in
// whole seconds, its status change time the same as its modification time.
#pragma once

// True when the file's status shows whole-second times (the shim is linked).
bool fileTimesAreWholeSeconds(const char* path);
