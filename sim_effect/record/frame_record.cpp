/*
 * Restores defaults member by member, for records that did not start as ordinary objects.
 */
#include "sim_effect/record/frame_record.h"

void resetFrameRecordDefaults(FrameRecord& r) {
  // The member initialisers are the one statement of the defaults.
  static const FrameRecord fresh{};
// A member given a new initialiser needs a line here too, or a record begun as zero bytes keeps 0
// in it.
#define NMB_RESET(field) r.field = fresh.field
  NMB_RESET(velocityOperation);
  NMB_RESET(pullStrength);
  NMB_RESET(directionBlend);
  NMB_RESET(spin);
  NMB_RESET(densityOperation);
  NMB_RESET(temperatureOperation);
  NMB_RESET(flameOperation);
  NMB_RESET(fuelOperation);
  NMB_RESET(fuelFixedA);
  NMB_RESET(ignitionSpeed);
  NMB_RESET(disturbanceSize);
  NMB_RESET(actsOn);
  NMB_RESET(heatFromFlame);
  NMB_RESET(dissipationRemap);
  NMB_RESET(turbulenceRemap);
  NMB_RESET(heatTurbulenceRemap);
  NMB_RESET(disturbanceRemap);
  NMB_RESET(shreddingRemap);
  NMB_RESET(sootFlameRemap);
  NMB_RESET(heatFlameRemap);
#undef NMB_RESET
}
