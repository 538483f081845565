#include "render_effect/frame/load_failure_text.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "volume_io/sequence_paths.h"
#include "volume_io/vdb_adapter.h"

namespace {

// "frames 0 to 47, without 3 and 7" of the frames a folder holds (ascending).
std::string heldFrames(const std::vector<int32_t>& frames) {
  if (frames.size() == 1) return "frame " + std::to_string(frames.front()) + " only";
  std::string text = "frames " + std::to_string(frames.front()) + " to " + std::to_string(frames.back());
  std::string gaps;
  int32_t listed = 0, unlisted = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    for (int64_t f = int64_t(frames[i - 1]) + 1; f < frames[i]; ++f) {
      if (listed < 8) gaps += (listed++ ? ", " : "") + std::to_string(f);
      else ++unlisted;
    }
  }
  if (gaps.empty()) return text;
  return text + ", without " + gaps + (unlisted ? " and " + std::to_string(unlisted) + " more" : "");
}

// The name of the frame's file under the other volume extension (.nvdb for
// a chosen .vdb, or the reverse, in either case) when that file exists;
// empty when none does.
std::string frameUnderOtherExtension(const SequencePath& sequence, int32_t fileFrame) {
  static const char* const kOthers[2][2] = {{".nvdb", ".NVDB"}, {".vdb", ".VDB"}};
  const bool nano = strcasecmp(sequence.extension, ".nvdb") == 0;
  for (const char* ext : kOthers[nano ? 1 : 0]) {
    SequencePath other = sequence;
    std::snprintf(other.extension, sizeof other.extension, "%s", ext);
    char path[sizeof other.directory + sizeof other.stem + 32];
    struct stat st {};
    if (formatFrameName(&other, fileFrame, path, int32_t(sizeof path)) && ::stat(path, &st) == 0)
      return std::string(path + strnlen(other.directory, sizeof other.directory));
  }
  return "";
}

// The sequence's folder and pattern ("/data/smoke/smoke.####.vdb"), escaped.
std::string sequenceShown(const SequencePath& sequence) {
  return printableName(std::string(sequence.directory) + sequence.stem +
                       std::string(size_t(sequence.digitCount), '#') + sequence.extension);
}

// The comp frames that play files past the sequence's last one: from the
// first of them (none before comp frame 0) to the comp's end.
void pastLastFile(const SequencePath& sequence, const std::string& name, int32_t fileFrame, int32_t lastFile,
                  const CompFrameSpan& comp, LoadFailureText* out) {
  const int64_t first = std::max<int64_t>(0, int64_t(comp.frame) - (int64_t(fileFrame) - lastFile - 1));
  const int64_t last = std::max<int64_t>(comp.last, comp.frame);
  char path[sizeof sequence.directory + sizeof sequence.stem + 32];
  const bool named = formatFrameName(&sequence, lastFile, path, int32_t(sizeof path));
  const std::string lastName =
      named ? printableName(path + strnlen(sequence.directory, sizeof sequence.directory)) : std::to_string(lastFile);
  out->key = std::string("past the last file of ") + sequence.directory + name;
  out->shown = sequenceShown(sequence);
  const std::string frames = first == last ? "comp frame " + std::to_string(first) + " lies"
                                           : "comp frames " + std::to_string(first) + " to " + std::to_string(last) +
                                                 " lie";
  const std::string left = first == last ? ": it is left transparent" : ": they are left transparent";
  out->reason = frames + " past the last file of " + name + ", " + lastName + left;
  // The expected end of a sequence, said as what happened, with its folder.
  out->frameText = frames + " past the last file of '" + out->shown + "', " + lastName + left;
}

}  // namespace

bool missingFrameFile(const char* chosenPath, const std::string& framePath, int32_t fileFrame, LoadFailureText* out,
                      const CompFrameSpan* comp) {
  struct stat st {};
  if (::stat(framePath.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  SequencePath sequence{};
  if (!chosenPath || !resolveSequencePath(chosenPath, &sequence)) {
    out->key = framePath;
    out->reason = "the file does not exist";
    return true;
  }
  const std::string name = printableName(std::string(sequence.stem) + std::string(size_t(sequence.digitCount), '#') +
                                         sequence.extension);
  // One line for every missing frame of the sequence: the folder's frames say which others are.
  out->key = std::string("missing frames of ") + sequence.directory + name;
  std::vector<int32_t> frames;
  if (!listSequenceFrames(&sequence, &frames) || frames.empty()) {
    out->reason = "frame " + std::to_string(fileFrame) + " of " + name + " is missing, and so is every other: " +
                  "its folder holds no file of the sequence";
    out->frameText = "load failed '" + sequenceShown(sequence) + "': every frame of " + name +
                     " is missing: its folder holds no file of the sequence";
    return true;
  }
  // A file of the frame's number with the other extension is not read: it
  // is named, as what the user may have taken for the frame.
  const std::string other = frameUnderOtherExtension(sequence, fileFrame);
  if (other.empty() && comp && fileFrame > frames.back()) {
    pastLastFile(sequence, name, fileFrame, frames.back(), *comp, out);
    return true;
  }
  out->reason = "frame " + std::to_string(fileFrame) + " of " + name + " is missing (its folder holds " +
                heldFrames(frames) +
                (other.empty() ? std::string()
                               : "; " + printableName(other) + " is there, but the frames of a sequence all have "
                                 "the chosen file's extension, " + sequence.extension) +
                ")";
  if (other.empty())
    out->frameText = "load failed '" + sequenceShown(sequence) + "': missing frames of " + name +
                     " (its folder holds " + heldFrames(frames) + ")";
  return true;
}

std::string loadFailedLine(const LoadFailureText& failure, const std::string& framePath) {
  const std::string shown = failure.shown.empty() ? printableName(framePath) : failure.shown;
  return "load FAILED '" + shown + "' \xe2\x80\x94 " + failure.reason;
}

std::string frameFailureText(const LoadFailureText& failure, const std::string& framePath) {
  if (!failure.frameText.empty()) return failure.frameText;
  return "load failed '" + printableName(framePath) + "': " + failure.reason;
}

std::string reasonWithoutPath(const std::string& message, const std::string& path) {
  if (path.empty()) return message;
  std::string text = message;
  // The readers name a file by its printable path; a path without escapes
  // reads the same either way.
  const std::string shown = printableName(path);
  for (const std::string& said : {"file " + path, path, "file " + shown, shown}) {
    for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 8))
      text.replace(at, said.size(), "the file");
  }
  return text;
}

LoadFailureText unloadedFrameFile(const char* chosenPath, const std::string& framePath, const char* message,
                                  bool emptyVolume) {
  LoadFailureText out;
  out.key = framePath;
  out.reason = reasonWithoutPath(message && message[0] ? message : "(no msg)", framePath);
  out.emptyVolume = emptyVolume;
  SequencePath sequence{};
  if (chosenPath && resolveSequencePath(chosenPath, &sequence))
    out.frameText = "load failed for frames of '" + sequenceShown(sequence) + "': " + out.reason;
  return out;
}
