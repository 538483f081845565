// Pieces of the headless host shared between its source files: the host
// callbacks a plug-in receives in its in-data, parameter value filling and
// value texts. Not part of the host's library interface.
#pragma once

#include "host.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vhost::detail {

const char* commandName(PF_Cmd cmd);
// The command being sent now ("" between commands), for handle reports.
extern const char* g_commandInProgress;
// A button's press is being sent: what the plug-in reads meanwhile serves
// what the press makes (an export's files), as a render's reads serve frames.
extern bool g_pressInHand;

// The callback tables handed to the plug-in.
extern PF_UtilCallbacks g_utils;
extern PF_PreRenderCallbacks g_preCbs;
extern PF_SmartRenderCallbacks g_smartCbs;
PF_InteractCallbacks interactCallbacks();

PF_Err cbAddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def);
// Registration callbacks fill this record while the entry points run.
extern HostSession::Registration* g_registering;
A_Err cbPluginData(void*, const A_char* name, const A_char* matchName, const A_char* category, const A_char* entry,
                   A_long kind, A_long major, A_long minor, A_long, const A_char*);
A_Err cbPluginData2(void* in, const A_char* name, const A_char* matchName, const A_char* category,
                    const A_char* entry, A_long kind, A_long major, A_long minor, A_long reserved, const A_char* url,
                    const A_char* keywords, const A_char* description);

// Fills a parameter's value fields at a time (comp seconds) from its slot.
void fillValue(HostSession& s, EffectInstance::Slot& slot, double t, PF_ParamDef& p);
// "hex:0011..." (or bare hex digits) as bytes; throws std::runtime_error on a bad digit.
std::vector<uint8_t> hexBytes(const std::string& s);
// The bytes of a scene's stored sequence data: "hex:..." or {"file": name}
// (a file beside the scene, or an absolute path). Throws with the file's
// escaped path and the reason for a file that cannot be opened, is not a
// regular file (never waited on) or is larger than 1 MiB (not read).
std::vector<uint8_t> storedSequenceBytes(const nlohmann::json& value, const std::string& baseDir);
// The value text of --set or --change: a JSON value when it parses, else the
// text itself. Throws std::runtime_error, its reason led by `where`, for a
// text nested deeper than any control takes (json_depth.h).
nlohmann::json parseValueText(const std::string& text, const std::string& where);
std::string valueText(const PF_ParamDef& p);
// A colour control's value as the scene and --set take it: [r,g,b] from 0 to 1.
std::string colourText(const PF_Pixel& c);
// A slider's valid range ("0 to 100 (slider 0 to 10)"); "" for other kinds.
std::string describeRange(const PF_ParamDef& def);
// A value given for a control (a constant or keys), checked against its
// definition: the wrong kind, an unknown popup choice, a missing layer or a
// value for a button throws std::runtime_error naming path; a slider number
// beyond the valid range (or a colour beyond 0..1) is clamped, with a warning.
Animated checkControlValue(HostSession& session, const EffectInstance::Slot& slot, int index, const Animated& value,
                           const std::string& path);
const char* typeName(PF_ParamType t);

// The stored bytes of a readable arbitrary-data value ({"stops": ...},
// {"kelvin": ...}, {"points": ...}) or of a hex text; throws
// std::runtime_error naming what is wrong.
std::vector<uint8_t> arbitraryBytes(const nlohmann::json& value, const std::string& what);
// What an arbitrary-data control whose value is storedSize bytes takes, in
// words: the readable form of that size (ramp, Kelvin range, curve) and its
// stored bytes; any form when the size is not known (0).
std::string arbitraryForm(size_t storedSize);
// The stored bytes of a value given for an arbitrary-data control (control:
// its name as messages show it) whose value is storedSize bytes (0: not
// known). What is no form of a value, a readable form of another kind, bytes
// of another size, or a Kelvin range or a curve outside its rules throws
// std::runtime_error naming path, the control and the form it takes; a number
// a 32-bit float cannot hold is no form either.
std::vector<uint8_t> arbitraryControlBytes(const nlohmann::json& value, const std::string& control,
                                           size_t storedSize, const std::string& path);
// The value of --set or --change text for an arbitrary-data control:
// "hex:..." stored bytes as they stand, anything else as JSON; text that is
// not JSON throws std::runtime_error naming path, the control, the form it
// takes and where and how the text stops being JSON, and so does text nested
// deeper than any control takes (json_depth.h).
nlohmann::json arbitraryValueText(const std::string& text, const std::string& control, size_t storedSize,
                                  const std::string& path);
// The rule of its kind (ramp, Kelvin range, curve, by their sizes) a stored
// value breaks, in words: "" within them or for bytes of no readable kind.
std::string arbitraryValueProblem(const std::vector<uint8_t>& bytes);
// Stored bytes as a value is given: the readable form that gives exactly
// these bytes back, else "hex:...".
nlohmann::json readableArbitrary(const std::vector<uint8_t>& bytes);

// Layer geometry: outlines of a shape or text layer in layer pixels (the
// readable ones, or the paths of its contents tree), and their fill.
std::vector<Outline> layerOutlines(const Layer& l);
// Even-odd scanline fill of outlines into a straight RGBA image (pixel centres).
void fillOutlines(const std::vector<Outline>& outlines, const std::array<double, 4>& colour, ImageRGBA& img);

}  // namespace vhost::detail
