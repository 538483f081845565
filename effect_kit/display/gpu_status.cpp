/*
 * Turns the result of one CUDA capability probe into words for the user. The status selects an
 * entry from one of two tables: a caption and text for the message box, or three lines to be drawn
 * on a frame. The box is claimed once per process and is replaced by a debugger line under the
 * headless renderer, while the frame lines can be fetched any number of times. A status without a
 * table entry, such as 0, produces nothing.
 */
#include "effect_kit/display/gpu_status.h"

#include <nmb_os/debug_output.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/module.h>

#include <cctype>
#include <cstdio>

#include "renderer/gpu_probe.h"
#include "effect_kit/state/effect_state.h"

namespace {

// A macro rather than a constant, so that the compiler can join it with the string literals around
// it.
#define NMB_DRIVER_PAGE "https://www.nvidia.com/drivers"

struct GpuProblemMessage {
  int32_t status;
  const char* caption;
  const char* text;
};

// Looked up by status, not by position. A new status needs an entry here and in kGpuNoticeTexts,
// otherwise one of the two displays stays silent.
const GpuProblemMessage kGpuProblemMessages[] = {
    {kGpuDriverTooOld, "Vortan: NVIDIA driver update required",
     "Vortan needs a newer NVIDIA driver than the one on this system. It requires a driver that supports CUDA "
     "13.2 - NVIDIA driver version 595 or newer.\n\nUpdate your driver at " NMB_DRIVER_PAGE
     ", then restart After Effects. Vortan can't simulate or render until then."},
    {kGpuMissing, "Vortan: no NVIDIA GPU found",
     "Vortan runs on NVIDIA GPUs (CUDA) and couldn't find one on this system.\n\nMake sure this machine has an "
     "NVIDIA GPU with its driver installed (get it at " NMB_DRIVER_PAGE
     "), then restart After Effects. Vortan can't simulate or render without a CUDA-capable NVIDIA GPU."},
    {kGpuTooOld, "Vortan: unsupported GPU",
     "This NVIDIA GPU is older than Vortan supports. Vortan needs a Turing-generation GPU or newer - GeForce RTX "
     "20-series / GTX 16-series and up. A driver update won't help; this is a hardware requirement."},
};

// The three lines a frame shows for a status: title, reason, what to do.
struct GpuNoticeText {
  int32_t status;
  const char* lines[3];
};

const GpuNoticeText kGpuNoticeTexts[] = {
    {kGpuDriverTooOld,
     {"Vortan needs a newer NVIDIA driver",
      "Your graphics driver is a little behind - Vortan needs version 595 or newer (the one that brings CUDA 13.2).",
      "Update it at " NMB_DRIVER_PAGE " and restart After Effects, and you'll be ready to go."}},
    {kGpuMissing,
     {"Vortan couldn't find an NVIDIA GPU",
      "Vortan runs its simulation on an NVIDIA graphics card (CUDA), and there doesn't seem to be one on this "
      "machine.",
      "If this machine does have an NVIDIA card, install its driver from " NMB_DRIVER_PAGE
      " and restart After Effects."}},
    {kGpuTooOld,
     {"Vortan needs a newer GPU",
      "This NVIDIA card is from before the Turing generation, which is where Vortan starts - RTX 20 or GTX 16 "
      "series and up.",
      "A driver update won't help here, as it comes down to the hardware itself."}},
};

// Must stay lower case, because isHeadlessRendererPath lowers only the letters of the path it
// compares.
constexpr const char* kHeadlessRenderer = "aerender.exe";

}  // namespace

int32_t gpuStatus() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for the one
  // probe and then share its result.
  static const int32_t status = probeCudaCapability();
  return status;
}

bool gpuProblemMessage(int32_t status, std::string& caption, std::string& text) {
  for (const GpuProblemMessage& m : kGpuProblemMessages)
    if (m.status == status) {
      caption = m.caption;
      text = m.text;
      return true;
    }
  return false;
}

bool isHeadlessRendererPath(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  // With no separator the whole string is the name. "D:\Apps\AERender.exe" leaves "AERender.exe",
  // whose 12 characters match in length and then letter by letter.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string wanted = kHeadlessRenderer;
  if (name.size() != wanted.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  return true;
}

void presentGpuProblem(int32_t status) {
  std::string caption, text;
  if (!gpuProblemMessage(status, caption, text)) return;
  if (isHeadlessRendererPath(nmbos::executableFileName())) {
    char line[512];
    // The caption is limited to 255 characters so that the sentence after it still fits in the
    // 512-byte line.
    std::snprintf(line, sizeof line,
                  "Vortan: CUDA unusable (status %d: %.255s). Popup suppressed on headless host (aerender); render "
                  "will fail rather than hang.\n",
                  int(status), caption.c_str());
    nmbos::outputDebugString(line);
    return;
  }
  nmbos::messageBox(text, caption, nmbos::MB_OK | nmbos::MB_ICONWARNING | nmbos::MB_TOPMOST,
                    nmbos::getActiveWindow());
}

void showGpuProblemDialog() {
  // The claim comes before the box opens, so other threads pre-rendering meanwhile return at once
  // and do not open a second one.
  if (!claimOnce(g_gpuProblemShown)) return;
  presentGpuProblem(gpuStatus());
}

// Only the first line is marked as the title. When no entry matches, out is left untouched, so the
// caller must check the result before reading it.
bool gpuNoticeLines(int32_t status, NoticeLine out[3]) {
  static constexpr uint32_t kColours[3] = {0xffffff, 0xe6e6eb, 0xb4b4be};
  for (const GpuNoticeText& n : kGpuNoticeTexts) {
    if (n.status != status) continue;
    for (int i = 0; i < 3; ++i) out[i] = NoticeLine{n.lines[i], i == 0, kColours[i]};
    return true;
  }
  return false;
}
