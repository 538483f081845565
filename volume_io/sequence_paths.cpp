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

bool endsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

void copyTruncated(char* dst, size_t dstSize, const std::string& src) {
  const size_t n = std::min(src.size(), dstSize - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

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

bool resolveSequencePath(const char* path, SequencePath* out) {
  if (!path || !out) return false;
  std::memset(out, 0, sizeof(*out));
  const std::string full(path);
  const size_t sep = full.find_last_of("/\\");
  const std::string dir = sep == std::string::npos ? std::string() : full.substr(0, sep + 1);
  const std::string name = sep == std::string::npos ? full : full.substr(sep + 1);

  size_t extLen = 0;
  if (name.size() >= 5 && endsWithNoCase(name, ".nvdb")) {
    extLen = 5;
  } else if (name.size() >= 4 && endsWithNoCase(name, ".vdb")) {
    extLen = 4;
  } else {
    return false;
  }
  if (name.size() == extLen) return false;
  const size_t digitsEnd = name.size() - extLen;
  if (!isDigit(name[digitsEnd - 1])) return false;
  size_t digitsBegin = digitsEnd;
  while (digitsBegin > 0 && isDigit(name[digitsBegin - 1])) --digitsBegin;
  const size_t digits = digitsEnd - digitsBegin;
  // A run longer than nine digits overflows an int32 frame number.
  if (digits > static_cast<size_t>(kMaxFrameDigits)) {
    sayFrameFieldTooLong(name, digits);
    return false;
  }

  copyTruncated(out->directory, sizeof(out->directory), dir);
  copyTruncated(out->stem, sizeof(out->stem), name.substr(0, digitsBegin));
  copyTruncated(out->extension, sizeof(out->extension), name.substr(digitsEnd));
  out->digitCount = static_cast<int32_t>(digits);
  out->frameNumber = digitValue(name.data() + digitsBegin, digits);
  return true;
}

bool formatFrameName(const SequencePath* sequence, int32_t frame, char* buffer, int32_t bufferSize) {
  if (!buffer || bufferSize <= 0 || !sequence) return false;
  // The digit count of a parsed path is 1..9; anything else makes no pattern.
  if (sequence->digitCount < 1 || sequence->digitCount > kMaxFrameDigits) {
    buffer[0] = '\0';
    return false;
  }
  char pattern[32];
  std::snprintf(pattern, sizeof(pattern), "%%s%%s%%0%dd%%s", sequence->digitCount);
  // The three texts are bounded by their arrays even when a caller filled
  // them without a terminator.
  const std::string dir(sequence->directory, strnlen(sequence->directory, sizeof(sequence->directory)));
  const std::string stem(sequence->stem, strnlen(sequence->stem, sizeof(sequence->stem)));
  const std::string ext(sequence->extension, strnlen(sequence->extension, sizeof(sequence->extension)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(buffer, static_cast<size_t>(bufferSize), pattern, dir.c_str(), stem.c_str(), frame,
                              ext.c_str());
#pragma GCC diagnostic pop
  return n > 0 && n < bufferSize;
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
  const std::string stem(sequence->stem, strnlen(sequence->stem, sizeof(sequence->stem)));
  std::string ext(sequence->extension, strnlen(sequence->extension, sizeof(sequence->extension)));
  if (ext.empty()) return false;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string folder(sequence->directory, strnlen(sequence->directory, sizeof(sequence->directory)));
  if (folder.empty()) folder = "./";

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statEc;
    if (!it->is_regular_file(statEc) || statEc) continue;  // follows links
    const std::string name = it->path().filename().string();
    if (name.size() < stem.size() + ext.size() + 1) continue;
    if (name.compare(0, stem.size(), stem) != 0) continue;
    if (!endsWithNoCase(name, ext.c_str())) continue;
    const size_t digits = name.size() - stem.size() - ext.size();
    // Frame numbers past nine digits would overflow; such names are not frames.
    if (digits > static_cast<size_t>(kMaxFrameDigits)) continue;
    bool allDigits = true;
    for (size_t i = 0; i < digits; ++i) allDigits = allDigits && isDigit(name[stem.size() + i]);
    if (!allDigits) continue;
    frames->push_back(digitValue(name.data() + stem.size(), digits));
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
