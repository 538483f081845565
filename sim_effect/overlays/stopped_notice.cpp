/*
 * Turns the latched fault of a simulation entry into coloured text lines and hands them to the
 * notice card drawing. The text is built without touching the frame; drawing only passes the
 * finished lines on.
 */
#include "sim_effect/overlays/stopped_notice.h"

#include <cstdio>

#include "sim_effect/record/sim_entry.h"

std::vector<NoticeLine> simStoppedNoticeLines(const SimEntry& entry) {
  std::vector<NoticeLine> lines;
  char title[96];
  std::snprintf(title, sizeof title, "Vortan: the simulation stopped at frame %d", entry.failedFrame);
  lines.push_back({title, true, 0xffffff});
  // Every fault kind other than the two GPU ones gets the instability text, so a new kind needs
  // its own case here.
  const char* why = entry.faultKind == kSimFaultOutOfVram ? "It ran out of GPU memory."
                    : entry.faultKind == kSimFaultGpuError ? "The GPU reported an error."
                                                           : "It became unstable (values ran away).";
  lines.push_back({why, false, 0xe6e6eb});
  // Without a recorded edit there is nothing to undo, so the advice changes along with the missing
  // line.
  if (!entry.lastEditName.empty()) {
    char change[160];
    std::snprintf(change, sizeof change, "Last change: %s", entry.lastEditName.c_str());
    lines.push_back({change, false, 0xb4b4be});
    lines.push_back({"Undo that change, or press Reset to try again.", false, 0xb4b4be});
  } else {
    lines.push_back({"Change a setting, or press Reset to try again.", false, 0xb4b4be});
  }
  return lines;
}

void drawSimStoppedNotice(PF_EffectWorld* world, int32_t depth, const SimEntry& entry) {
  const std::vector<NoticeLine> lines = simStoppedNoticeLines(entry);
  drawNoticeText(world, depth, lines.data(), int32_t(lines.size()));
}
