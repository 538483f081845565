#include "volume_io/sequence_paths.h"

#include "core/debug_log.h"

#include <algorithm>
#include <vector>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Value of an all-digit run of at most nine digits (fits int32).
int32_t digitValue(const char* p, size_t n) {
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// A name whose frame field is too long to be a frame number is read as a
// file of its own: said once a name, since the user numbered it as a frame.
void sayFrameFieldTooLong(const std::string& name, size_t digits) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(name).second) return;
  }
  logWarning("%s: the frame number field has %zu digits, more than the %d a frame number may have: the file "
             "is read alone, not as a frame of a sequence",
             name.c_str(), digits, int(kMaxFrameDigits));
}

}  // namespace

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The length of the extension ".nvdb" or ".vdb" (any case) that ends the
// name of `n` bytes, the longer first; 0 for another ending.
size_t extensionLength(const char* name, size_t n) {
  for (const char* ext : {".nvdb", ".vdb"}) {
    const size_t e = std::strlen(ext);
    bool same = n >= e;
    for (size_t i = 0; same && i < e; ++i) same = lowerAscii(name[n - e + i]) == ext[i];
    if (same) return e;
  }
  return 0;
}

void copyBounded(char* dst, size_t dstSize, const char* src, size_t n) {
  n = std::min(n, dstSize - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The parse of a frame path, with no allocation: `digits` is the length of
// the run before the extension even when it is too long to be a frame.
bool splitFramePath(const char* path, SequencePath* out, size_t& digits) {
  digits = 0;
  std::memset(out, 0, sizeof(*out));
  const size_t length = std::strlen(path);
  size_t nameBegin = length;
  while (nameBegin > 0 && path[nameBegin - 1] != '/' && path[nameBegin - 1] != '\\') --nameBegin;
  const char* name = path + nameBegin;
  const size_t nameLength = length - nameBegin;
  const size_t extLen = extensionLength(name, nameLength);
  if (extLen == 0 || nameLength == extLen) return false;
  const size_t digitsEnd = nameLength - extLen;
  size_t digitsBegin = digitsEnd;
  while (digitsBegin > 0 && isDigit(name[digitsBegin - 1])) --digitsBegin;
  digits = digitsEnd - digitsBegin;
  // No run, or one longer than nine digits, which overflows an int32 frame number.
  if (digits == 0 || digits > static_cast<size_t>(kMaxFrameDigits)) return false;
  copyBounded(out->directory, sizeof(out->directory), path, nameBegin);
  copyBounded(out->stem, sizeof(out->stem), name, digitsBegin);
  copyBounded(out->extension, sizeof(out->extension), name + digitsEnd, extLen);
  out->digitCount = static_cast<int32_t>(digits);
  out->frameNumber = digitValue(name + digitsBegin, digits);
  return true;
}

// Writes `text` of `n` bytes at `at` when it fits before `end`.
bool put(char*& at, const char* end, const char* text, size_t n) {
  if (static_cast<size_t>(end - at) < n) return false;
  std::memcpy(at, text, n);
  at += n;
  return true;
}

// The frame as "%0*d" writes it: at least `width` characters, a minus sign
// inside the field, zeros after it.
bool putFrameNumber(char*& at, const char* end, int32_t frame, int32_t width) {
  char digits[16];
  int n = 0;
  for (int64_t v = frame < 0 ? -int64_t(frame) : frame; n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
  if (frame < 0 && !put(at, end, "-", 1)) return false;
  for (int pad = width - n - (frame < 0 ? 1 : 0); pad > 0; --pad)
    if (!put(at, end, "0", 1)) return false;
  for (; n > 0; --n)
    if (!put(at, end, &digits[n - 1], 1)) return false;
  return true;
}

size_t fieldLength(const char* field, size_t capacity) { return strnlen(field, capacity); }

}  // namespace

bool parseSequencePath(const char* path, SequencePath* out) {
  if (!path || !out) return false;
  size_t digits = 0;
  if (splitFramePath(path, out, digits)) return true;
  std::memset(out, 0, sizeof(*out));
  return false;
}

bool resolveSequencePath(const char* path, SequencePath* out) {
  if (!path || !out) return false;
  size_t digits = 0;
  if (splitFramePath(path, out, digits)) return true;
  std::memset(out, 0, sizeof(*out));
  // A run longer than nine digits overflows an int32 frame number.
  if (digits > static_cast<size_t>(kMaxFrameDigits)) {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* name = std::max(slash, backslash);
    sayFrameFieldTooLong(name ? name + 1 : path, digits);
  }
  return false;
}

bool frameFileName(const SequencePath* sequence, int32_t frame, char* buffer, int32_t bufferSize) {
  if (!buffer || bufferSize <= 0 || !sequence) return false;
  buffer[0] = '\0';
  // The digit count of a parsed path is 1..9; anything else makes no name.
  if (sequence->digitCount < 1 || sequence->digitCount > kMaxFrameDigits) return false;
  char* at = buffer;
  const char* end = buffer + bufferSize - 1;  // room for the terminator
  // The texts are bounded by their arrays even when a caller filled them
  // without a terminator.
  const bool fits = put(at, end, sequence->stem, fieldLength(sequence->stem, sizeof(sequence->stem))) &&
                    putFrameNumber(at, end, frame, sequence->digitCount) &&
                    put(at, end, sequence->extension, fieldLength(sequence->extension, sizeof(sequence->extension)));
  *at = '\0';
  return fits;
}

bool formatFrameName(const SequencePath* sequence, int32_t frame, char* buffer, int32_t bufferSize) {
  if (!buffer || bufferSize <= 0 || !sequence) return false;
  char* at = buffer;
  buffer[0] = '\0';
  const size_t dir = fieldLength(sequence->directory, sizeof(sequence->directory));
  if (!put(at, buffer + bufferSize - 1, sequence->directory, dir)) {
    buffer[0] = '\0';
    return false;
  }
  if (frameFileName(sequence, frame, at, bufferSize - static_cast<int32_t>(dir))) return true;
  buffer[0] = '\0';
  return false;
}

bool sequenceFrameOfName(const SequencePath* sequence, const char* name, int32_t* frame) {
  if (!sequence || !name) return false;
  const size_t stem = fieldLength(sequence->stem, sizeof(sequence->stem));
  const size_t ext = fieldLength(sequence->extension, sizeof(sequence->extension));
  const size_t n = std::strlen(name);
  if (ext == 0 || n < stem + ext + 1 || std::memcmp(name, sequence->stem, stem) != 0) return false;
  for (size_t i = 0; i < ext; ++i)
    if (lowerAscii(name[n - ext + i]) != lowerAscii(sequence->extension[i])) return false;
  const size_t digits = n - stem - ext;
  // Frame numbers past nine digits would overflow; such names are not frames.
  if (digits > static_cast<size_t>(kMaxFrameDigits)) return false;
  for (size_t i = 0; i < digits; ++i)
    if (!isDigit(name[stem + i])) return false;
  if (frame) *frame = digitValue(name + stem, digits);
  return true;
}

std::string framePathOf(const char* path, int32_t frame) {
  SequencePath sequence{};
  char name[1024];
  if (resolveSequencePath(path, &sequence) && formatFrameName(&sequence, frame, name, sizeof name)) return name;
  return std::string(path, strnlen(path, 1023));
}

bool listSequenceFrames(const SequencePath* sequence, std::vector<int32_t>* frames) {
  if (!sequence || !frames) return false;
  frames->clear();
  if (sequence->extension[0] == '\0') return false;
  std::string folder(sequence->directory, strnlen(sequence->directory, sizeof(sequence->directory)));
  if (folder.empty()) folder = "./";

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statEc;
    if (!it->is_regular_file(statEc) || statEc) continue;  // follows links
    int32_t frame = 0;
    if (sequenceFrameOfName(sequence, it->path().filename().c_str(), &frame)) frames->push_back(frame);
  }
  std::sort(frames->begin(), frames->end());
  frames->erase(std::unique(frames->begin(), frames->end()), frames->end());
  return !frames->empty();
}

bool findSequenceFrameRange(const SequencePath* sequence, int32_t* firstFrame, int32_t* lastFrame) {
  std::vector<int32_t> frames;
  if (!listSequenceFrames(sequence, &frames)) return false;
  const int32_t lo = frames.front(), hi = frames.back();
  if (static_cast<int64_t>(hi) - lo + 1 > kMaxFrameSpan) return false;
  if (firstFrame) *firstFrame = lo;
  if (lastFrame) *lastFrame = hi;
  return true;
}
