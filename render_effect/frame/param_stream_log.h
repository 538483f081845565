// A verbose log of control streams: which layer each listed layer control of
// the calling effect instance points at.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

// One level-2 log line per listed control of the calling instance (and no
// other effect on its layer), read at the comp time of the in-data's current
// time:
//   "<deliverable>: param stream <name> (control <index>): layer <id>"
// with the layer id the control holds (0: none), or, when the stream cannot
// be read, "<deliverable>: param stream <name> (control <index>): unreadable".
// Nothing below log level 2, without in-data, or without a plug-in id.
void logParamStreams(const PF_InData* in, uint32_t pluginId, const int32_t* indices, const char* const* names,
                     int32_t count, const char* deliverableName);
