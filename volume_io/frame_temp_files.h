// The hidden temporary names a frame file is written under before it is put
// in place of its final name, and the removal of those an export that was
// killed part way left behind. Read by the frame writer
// (vdb_adapter_write.cpp) and the sequence export; the name's form is what
// both agree on and must not change without the other.
//
// A frame "dir/shot.0007.vdb" is written as "dir/.shot.0007.vdb.<pid>-<n>.partial"
// (<pid> the writing process, <n> a serial of that process): hidden, and
// ending in ".partial", so no sequence listing takes it for a frame.
#pragma once

#include <cstdint>
#include <string>

// The temporary name of this process with the serial for the final path.
std::string frameTempName(const std::string& finalPath, uint32_t serial);

// Removes the temporary files of the frames "<stem>.<digits>.<ext>" of one
// sequence whose writing process is no longer running (a process that runs
// may still be writing its own). Nothing else is touched: not the frames,
// not another sequence's (another stem or extension) temporary files, not a
// name of any other form. Returns how many were removed.
int removeStaleFrameTemps(const std::string& stem, const std::string& ext);
