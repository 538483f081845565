// The notice of a simulation whose fault is latched: where it stopped, why,
// the last change that restarted it and what to do, drawn as a notice card
// over a blackened frame.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>
#include <vector>

#include "effect_kit/display/notice_card.h"

struct SimEntry;

// Three lines, or four when the last change is known. Texts are cut at 95
// (title) and 159 (last change) characters.
std::vector<NoticeLine> simStoppedNoticeLines(const SimEntry& entry);

// Builds the lines and draws them with drawNoticeText.
void drawSimStoppedNotice(PF_EffectWorld* world, int32_t depth, const SimEntry& entry);
