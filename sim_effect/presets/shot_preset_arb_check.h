// The check an arbitrary-data value from a shot preset must pass before it
// is written into a ramp, kelvin-range or curve control: exactly the size of
// its kind and kept by that kind's reader of stored values.
#pragma once

#include <cstdint>
#include <vector>

// True when bytes are a value the control of arbitrary-data id `arbId` may
// hold; bytes then hold the value as that reader leaves it (control state
// brought into range). False for an unknown id, a wrong size or a value the
// reader would replace by its default.
bool isStorableArbValue(int32_t arbId, std::vector<uint8_t>& bytes);
