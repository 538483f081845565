// A test binary that links whole_second_times.cpp sees every file's times in
// whole seconds.
#pragma once

// True when the file's status shows whole-second times (the shim is linked).
bool fileTimesAreWholeSeconds(const char* path);
