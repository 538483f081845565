// The render effect's side of the export hand-off: when its Export Handoff
// control changes (a script the simulation effect logged sets it to the
// export's token), the instance whose control holds the token takes the
// volume and the preset that VORTAN_EXPORT_HANDOFF names.
#pragma once

#include <nmb_host/effect_api.h>

#include "effect_kit/state/render_effect_link.h"

// The buffer the variable is read into; a longer value is not taken.
inline constexpr size_t kExportHandoffBufferBytes = kExportHandoffMaxChars + 1;

// Reads the variable; when the control's token (its value + 0.5, truncated)
// is at least 1 and the text parses (parseExportHandoff: strict token,
// paths within 1,023 characters, existing volume and preset files) with the
// same token, deletes the variable, loads the volume (onVolumeFileChosen,
// not interactive), applies the preset when one is named (a failure is not
// reported) and forces a re-render. Otherwise changes nothing and sets no
// flag; the variable stays for the instance that holds its token. A token
// whose hand-off is not taken is said with the reason: the variable unset,
// overlong or not a hand-off, another token's, or its files not there.
void pickUpExportHandoff(PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);
