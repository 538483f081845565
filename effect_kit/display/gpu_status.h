// Whether this machine can run the effect's GPU work, probed once per
// process, and the one message that tells the user when it cannot.
#pragma once

#include <cstdint>
#include <string>

#include "effect_kit/display/notice_card.h"

// 0 usable, 1 driver too old for CUDA 13.2, 2 no NVIDIA GPU, 3 GPU older
// than Turing. The first call in the process runs the renderer's capability
// probe (thread-safe); the answer never changes afterwards.
int32_t gpuStatus();

// The caption and text of the problem message of a status; false (nothing
// to show) for 0 and any status other than 1 to 3.
bool gpuProblemMessage(int32_t status, std::string& caption, std::string& text);

// Whether an executable path names the headless renderer: its last path
// component (after the last backslash or slash) is "aerender.exe" in any
// letter case. The whole path is read, however long.
bool isHeadlessRendererPath(const std::string& executablePath);

// Tells the user about a status: nothing for a usable GPU; under the headless
// renderer one debugger line and no window (a render farm must not wait on a
// modal box); otherwise a topmost warning box owned by the active window.
void presentGpuProblem(int32_t status);

// Called at the start of every smart pre-render: acts on the first call in
// the process only (claimed atomically, as several host threads pre-render),
// with gpuStatus().
void showGpuProblemDialog();

// The three notice lines a frame shows for a status (title 0xffffff, then
// 0xe6e6eb and 0xb4b4be); false for 0 and any status other than 1 to 3.
bool gpuNoticeLines(int32_t status, NoticeLine out[3]);
