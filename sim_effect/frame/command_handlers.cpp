// The handlers each command reaches beyond the ones of the entry itself.
// Entries stay null until their subsystem provides them.
#include "sim_effect/frame/effect_main.h"

EffectHandlers& effectHandlers() {
  static EffectHandlers handlers;
  return handlers;
}
