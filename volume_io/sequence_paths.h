// Sequence paths: a volume sequence is one file per frame in one folder,
// named stem + frame digits + ".vdb" or ".nvdb" (smoke.0012.vdb). A chosen
// frame path is parsed into a SequencePath, the name of any other frame is
// built from it, and the folder is scanned for the lowest and highest frame.
// The rule of which names are a sequence's frames, and which of them a
// playback loads, is here once: the render effect's sequence scan, the
// export's choice of a frame file as its sequence and the host's count of
// the files a press left past its own go by it. The functions that say
// "safe in a signal handler" allocate nothing and call nothing that could.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SequencePath {
  char directory[1024];  // folder with its trailing separator; empty without one
  char stem[256];        // name before the frame digits (may be empty)
  char extension[64];    // ".vdb" or ".nvdb" as written
  int32_t digitCount;    // frame digits in the chosen name (1..9)
  int32_t frameNumber;   // their decimal value
};

// Most frame digits a name may carry: more could not be an int32 frame.
constexpr int32_t kMaxFrameDigits = 9;
// Longest frame range a folder scan accepts (last - first + 1): a stray file
// numbered far away from the rest must not make callers walk a billion frames.
constexpr int64_t kMaxFrameSpan = 1000000;

// True when the file name ends in decimal digits followed by ".vdb" or
// ".nvdb" (any case) and the digit run is at most nine long; out is then
// filled, otherwise zeroed (untouched for a null argument). A longer run
// makes the file one of its own, and a warning says so once per name.
bool resolveSequencePath(const char* path, SequencePath* out);
// The same parse without the warning. Safe in a signal handler.
bool parseSequencePath(const char* path, SequencePath* out);
// Full path of `frame` into buffer; true only when the whole name fitted.
bool formatFrameName(const SequencePath* sequence, int32_t frame, char* buffer, int32_t bufferSize);
// The file name of `frame` alone (stem, the number padded with zeros to the
// digit count, a minus sign inside the field, extension): the name a
// playback loads for that frame. True only when the whole name fitted. Safe
// in a signal handler.
bool frameFileName(const SequencePath* sequence, int32_t frame, char* buffer, int32_t bufferSize);
// True when the file name (no folder) belongs to the sequence: the stem
// (case-sensitive), one to nine digits, the extension (any case); *frame
// (may be null) is then the number. The digit count may differ from the
// sequence's: such a name counts in the frame range, while the playback
// loads the name frameFileName gives. Safe in a signal handler.
bool sequenceFrameOfName(const SequencePath* sequence, const char* name, int32_t* frame);
// The file of `frame`: its name in the sequence when the path parses as one
// and the name fits, else the path itself (up to its 1,023rd byte).
std::string framePathOf(const char* path, int32_t frame);
// Every frame number of the files in the folder that belong to the sequence
// (names as for findSequenceFrameRange), ascending, each once; false when
// none does.
bool listSequenceFrames(const SequencePath* sequence, std::vector<int32_t>* frames);
// Lowest and highest frame of the files in the folder whose names are the
// stem (case-sensitive), one to nine digits and the extension (any case).
// True when one matched and the range spans at most kMaxFrameSpan frames;
// the outputs (either may be null) are written only then.
bool findSequenceFrameRange(const SequencePath* sequence, int32_t* firstFrame, int32_t* lastFrame);
