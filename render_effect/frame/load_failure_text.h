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
};

// Checked before any read: true with the text when the frame's file does not
// exist. chosenPath is the file the user chose (a frame of the sequence when
// it parses as one), framePath the file of this frame.
bool missingFrameFile(const char* chosenPath, const std::string& framePath, int32_t fileFrame, LoadFailureText* out);
// The loader's message with the path, where it repeats it, said as "the file".
std::string reasonWithoutPath(const std::string& message, const std::string& path);
