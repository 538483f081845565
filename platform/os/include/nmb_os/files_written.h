// The record of the files the plug-ins finished writing in this process: a
// writer reports each file once it is whole under its final name, and any
// thread, or a signal handler, reads the names back. The host counts what a
// button press wrote by it (the frames of an export) rather than by the
// files' times, which a file copied from another machine can carry ahead of
// this clock. Names are kept in the order they were reported, never changed
// once kept.
#pragma once

#include <cstddef>

namespace nmbos {

// Keeps the name of a file finished under it (as the writer named it): false
// when the record is full, when the name is not kept and the record is no
// longer whole.
bool reportFileWritten(const char* path);
// How many names are kept; the names a writer reported since an earlier
// count are those from that count on. Safe in a signal handler.
size_t filesWrittenCount();
// The i-th name kept (below filesWrittenCount()), else null. Safe in a
// signal handler.
const char* fileWritten(size_t i);
// False once a name was not kept: a count of what was written may then miss
// files. Safe in a signal handler.
bool filesWrittenWhole();

}  // namespace nmbos
