// What the user reads when the file of a frame did not load: a frame file
// that does not exist is named as a missing frame of its sequence (or a
// missing file), and the loader's reason is said without the path it
// repeats (the line names the path once).
#pragma once

#include <cstdint>
#include <string>

struct LoadFailureText {
  std::string key;     // failures with the same key in a row are said once
  std::string reason;  // what went wrong, without the frame's path
  // The path the line names, shown escaped: empty for the frame's file; the
  // sequence's (its folder and pattern) for frames past its last file, whose
  // files never existed.
  std::string shown;
  // What each frame of the failure reports, the same for every frame that
  // fails for the same cause (the frames past the last file, the frames
  // missing inside the sequence, the files of a sequence that fail to load
  // for one reason), so that a host counts frames by cause; empty (a file
  // of no sequence): "load failed '<frame's file>': <reason>".
  std::string frameText;
  // The file was read whole and holds no active voxel: the frame is an
  // empty volume, drawn transparent, which is no problem of the frame; the
  // line goes to the log only.
  bool emptyVolume = false;
};

// The line said once for a failure's key: "load FAILED '<path>' -- <reason>".
std::string loadFailedLine(const LoadFailureText& failure, const std::string& framePath);
// What the frame reports of the failure (frameText, or the frame's own text).
std::string frameFailureText(const LoadFailureText& failure, const std::string& framePath);

// The comp frame being rendered and the comp's last frame, given when each
// comp frame plays its own file of the sequence (Time Override off).
struct CompFrameSpan {
  int32_t frame = 0;
  int32_t last = 0;
};

// Checked before any read: true with the text when the frame's file does not
// exist. chosenPath is the file the user chose (a frame of the sequence when
// it parses as one), framePath the file of this frame. With the comp's
// frames given, a frame past the sequence's last file (and not there under
// the other volume extension) is said with every other comp frame past it,
// from the first to the comp's end, and that last file: one text for them all.
bool missingFrameFile(const char* chosenPath, const std::string& framePath, int32_t fileFrame, LoadFailureText* out,
                      const CompFrameSpan* comp = nullptr);
// The loader's message with the path, where it repeats it, said as "the file".
std::string reasonWithoutPath(const std::string& message, const std::string& path);
// A frame file that is there but did not load, with the loader's message:
// keyed by the file, its reason without the path. For a frame of a sequence
// the frame's text names the sequence, not the file, so that the frames of
// files that fail for the same reason count as one cause.
LoadFailureText unloadedFrameFile(const char* chosenPath, const std::string& framePath, const char* message,
                                  bool emptyVolume);
