// Effect-host interface: the records, codes and callbacks through which a
// compositing host drives an effect plug-in. Both plug-ins and the headless
// host program build against this one header, so the layouts here are the
// contract between them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// C linkage keeps the exported name unmangled, so a host can look up an entry point by its plain
// name.
#define NMB_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
// Keeps the symbol exported even when the plug-in is built with hidden visibility as the default.
#define NMB_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

extern "C" {

// ---------------------------------------------------------------- basics
typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint16_t A_u_short;
typedef uint8_t A_u_char;
typedef char A_char;
typedef double A_FpLong;
typedef float A_FpShort;
typedef uint8_t A_Boolean;
// A_Err and PF_Err are the same integer type, which is why one enum below can hold codes with both
// prefixes.
typedef int32_t A_Err;
typedef int32_t PF_Err;
typedef int32_t PF_Fixed;   // 16.16 fixed point
typedef uint8_t PF_Boolean;
typedef int32_t PF_ParamIndex;
typedef double PF_FpLong;
typedef float PF_FpShort;

inline constexpr PF_Fixed PF_FIXED_ONE = 0x10000;
// The cast truncates toward zero, so half a unit is added away from zero first: 1.5 gives 98304
// and -0.25 gives -16384. The value must lie within about -32768 to 32768, since converting a
// double that does not fit the integer is undefined.
inline PF_Fixed PF_DoubleToFixed(double v) { return static_cast<PF_Fixed>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
// Exact for every input, because a double holds any 32-bit integer and dividing by a power of two
// loses nothing: 98304 gives 1.5.
inline double PF_FixedToDouble(PF_Fixed v) { return static_cast<double>(v) / 65536.0; }

// Four-character code, first character in the most significant byte.
constexpr uint32_t NMB_FOURCC(char a, char b, char c, char d) {
  // Each character passes through uint8_t so that a negative char is not sign-extended over the
  // bytes above it. 'a', 'e', '0', '8' gives 0x61653038.
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

struct A_Time { A_long value; A_u_long scale; };
struct A_Ratio { A_long num; A_u_long den; };
struct A_FloatPoint { A_FpLong x, y; };
struct A_FloatPoint3 { A_FpLong x, y, z; };
struct A_FloatRect { A_FpLong left, top, right, bottom; };
// With row vectors an affine translation sits in mat[3][0] to mat[3][2], and in a product A B the
// transform A is applied first.
struct A_Matrix4 { A_FpLong mat[4][4]; };  // row vectors: p' = p M
struct A_LRect { A_long left, top, right, bottom; };
struct PF_Rect { A_long left, top, right, bottom; };
typedef PF_Rect PF_LRect;
struct PF_Point { A_long h, v; };
struct PF_RationalScale { A_long num; A_u_long den; };

// ---------------------------------------------------------------- errors
enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  A_Err_MISSING_SUITE = 13,  // the host has no such suite (or version)
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  // Not a failure, but nonzero and in the same range as the errors, so code that stops on any
  // nonzero result also stops on a cancel. Compare with this value where the two must be told
  // apart.
  PF_Interrupt_CANCEL = 517,
  PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518,
};

// ---------------------------------------------------------------- commands
enum PF_Cmd : A_long {
  // The numbers are part of the binary contract. They are written out so that adding a command
  // cannot shift the others, and the unused and reserved entries hold their places.
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_UNUSED_0 = 2,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_DO_DIALOG = 9,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
  PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_AUDIO_RENDER = 19,
  PF_Cmd_AUDIO_SETUP = 20,
  PF_Cmd_AUDIO_SETDOWN = 21,
  PF_Cmd_ARBITRARY_CALLBACK = 22,
  // Works as a pair with the next command: the pointer left in PF_PreRenderOutput::pre_render_data
  // here reappears in PF_SmartRenderInput there.
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
  PF_Cmd_RESERVED1 = 25,
  PF_Cmd_RESERVED2 = 26,
  PF_Cmd_RESERVED3 = 27,
  PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
};

// ---------------------------------------------------------------- flags
enum : A_long {
  // Single bits to be combined with OR into PF_OutData::out_flags. The numbering has gaps, such as
  // bit 3, so a value cannot be derived from its position in the list.
  PF_OutFlag_NONE = 0,
  PF_OutFlag_KEEP_RESOURCE_OPEN = 1 << 0,
  PF_OutFlag_WIDE_TIME_INPUT = 1 << 1,
  PF_OutFlag_NON_PARAM_VARY = 1 << 2,
  PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 1 << 4,
  PF_OutFlag_I_DO_DIALOG = 1 << 5,
  PF_OutFlag_USE_OUTPUT_EXTENT = 1 << 6,
  PF_OutFlag_SEND_DO_DIALOG = 1 << 7,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1 << 8,
  PF_OutFlag_I_EXPAND_BUFFER = 1 << 9,
  PF_OutFlag_PIX_INDEPENDENT = 1 << 10,
  PF_OutFlag_I_WRITE_INPUT_BUFFER = 1 << 11,
  PF_OutFlag_I_SHRINK_BUFFER = 1 << 12,
  PF_OutFlag_WORKS_IN_PLACE = 1 << 13,
  PF_OutFlag_CUSTOM_UI = 1 << 15,
  PF_OutFlag_REFRESH_UI = 1 << 17,
  PF_OutFlag_NOP_RENDER = 1 << 18,
  PF_OutFlag_I_USE_SHUTTER_ANGLE = 1 << 19,
  PF_OutFlag_I_USE_AUDIO = 1 << 20,
  PF_OutFlag_I_AM_OBSOLETE = 1 << 21,
  PF_OutFlag_FORCE_RERENDER = 1 << 22,
  PF_OutFlag_PiPL_OVERRIDES_OUTDATA_OUTFLAGS = 1 << 23,
  PF_OutFlag_I_HAVE_EXTERNAL_DEPENDENCIES = 1 << 24,
  PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
};

enum : A_long {
  // A separate word, out_flags2, that reuses the same bits. 1 << 10 is smart render here but
  // PF_OutFlag_PIX_INDEPENDENT in the first word, so the two sets must not be mixed.
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1 << 0,
  PF_OutFlag2_I_USE_3D_CAMERA = 1 << 1,
  PF_OutFlag2_I_USE_3D_LIGHTS = 1 << 2,
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1 << 3,
  PF_OutFlag2_I_AM_THREADSAFE = 1 << 4,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
  PF_OutFlag2_I_MIX_GUID_DEPENDENCIES = 1 << 21,
  PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA = 1 << 23,
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
};

// In-data flags the host sets.
enum : A_long { PF_InFlag_NONE = 0, PF_InFlag_PROJECT_IS_RENDERING = 1 << 1 };

// Effect version packing: major << 19, minor << 15, patch << 11, stage << 9, build.
enum PF_Stage : A_long { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };
// The fields take 13, 4, 4, 2 and 9 bits, 32 in all. Version 1.2.3, release stage, build 4 packs
// to 524288 + 65536 + 6144 + 1536 + 4 = 597508. A field that is too large is masked and not
// refused, so a minor of 16 becomes 0.
constexpr A_u_long PF_VERSION(A_u_long major, A_u_long minor, A_u_long patch, A_u_long stage, A_u_long build) {
  return ((major & 0x1fff) << 19) | ((minor & 0xf) << 15) | ((patch & 0xf) << 11) | ((stage & 0x3) << 9) |
         (build & 0x1ff);
}

// ---------------------------------------------------------------- handles
// A host handle: a pointer to the host's pointer to the block. Lock it to
// get the block; the block may move while the handle is unlocked.
typedef void** PF_Handle;
// The same type as PF_Handle, so arbitrary data follows the same rule: lock it before reading and
// do not keep the block's address after unlocking.
typedef PF_Handle PF_ArbitraryH;
typedef PF_Handle AEGP_MemHandle_Compat;

// Declared but not defined in this header, so a plug-in can only store the pointer and pass it
// back to the callbacks.
struct _PF_ProgPtr;
typedef struct _PF_ProgPtr* PF_ProgPtr;  // the instance's reference inside the host

// ---------------------------------------------------------------- pixels and worlds
struct PF_Pixel8 { A_u_char alpha, red, green, blue; };
// Alpha comes first in memory at every depth, so code that expects RGBA order has to swizzle.
typedef PF_Pixel8 PF_Pixel;
struct PF_Pixel16 { A_u_short alpha, red, green, blue; };
struct PF_PixelFloat { PF_FpShort alpha, red, green, blue; };
typedef PF_PixelFloat PF_Pixel32;

inline constexpr A_long PF_MAX_CHAN8 = 255;
// White is 32768 and not 65535, so half is exactly 16384, and converting from 8 bits means v *
// 32768 / 255. A product of two channels needs more than 16 bits.
inline constexpr A_long PF_MAX_CHAN16 = 32768;

typedef uint32_t PF_PixelFormat;
// The codes are compared as whole integers, so they do not depend on the byte order of the
// machine.
enum : PF_PixelFormat {
  PF_PixelFormat_ARGB32 = NMB_FOURCC('a', 'e', '0', '8'),   // 8 bits a channel
  PF_PixelFormat_ARGB64 = NMB_FOURCC('a', 'e', '1', '6'),   // 16 bits, white 32768
  PF_PixelFormat_ARGB128 = NMB_FOURCC('a', 'e', '3', '2'),  // 32-bit float
  PF_PixelFormat_INVALID = NMB_FOURCC('b', 'a', 'd', 'f'),
};

enum : A_long {
  PF_WorldFlag_DEEP = 1 << 0,       // 16 bits a channel
  PF_WorldFlag_WRITEABLE = 1 << 1,
  PF_WorldFlag_FLOAT = 1 << 2,      // 32-bit float a channel (the host's own marker)
};

// A world: the pixels of a layer or an output. Rows are rowbytes apart.
struct PF_LayerDef {
  void* reserved0;
  void* reserved1;
  void* data;              // first pixel of row 0 (the top row)
  // The step between rows in bytes, which need not equal width times the pixel size. Row y starts
  // at data + y * rowbytes, computed on a byte pointer and not on a pixel pointer.
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_Rect extent_hint;
  A_long world_flags;
  PF_PixelFormat pix_format;  // the host's format of the pixels
  PF_RationalScale pix_aspect_ratio;
  A_long origin_x, origin_y;
  A_long dephault;  // layer parameters: PF_LayerDefault_*
  void* platform_ref;
};
// Three names for one struct, so the same accessors serve input layers, the output and layer
// parameters.
typedef PF_LayerDef PF_EffectWorld;
typedef PF_LayerDef PF_World;

enum : A_long { PF_LayerDefault_MYSELF = -1, PF_LayerDefault_NONE = 0 };

// Looks at the 16-bit marker alone. False does not mean 8 bits, because a float world has its own
// flag and must be tested for separately.
inline bool PF_WORLD_IS_DEEP(const PF_EffectWorld* w) { return (w->world_flags & PF_WorldFlag_DEEP) != 0; }

// ---------------------------------------------------------------- parameters
enum PF_ParamType : A_long {
  PF_Param_RESERVED = -1,
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_CUSTOM = 8,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_ARBITRARY_DATA = 11,
  PF_Param_PATH = 12,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14,
  PF_Param_BUTTON = 15,
  // The numbering jumps from 15 to 18, so a table indexed by type needs room for the gap and a
  // check for values that have no entry.
  PF_Param_POINT_3D = 18,
};

enum : A_long {
  PF_ParamFlag_RESERVED1 = 1 << 0,
  PF_ParamFlag_CANNOT_TIME_VARY = 1 << 1,
  PF_ParamFlag_CANNOT_INTERP = 1 << 2,
  PF_ParamFlag_COLLAPSE_TWIRLY = 1 << 5,
  // An alias for the same bit, so setting both names is the same as setting one.
  PF_ParamFlag_START_COLLAPSED = PF_ParamFlag_COLLAPSE_TWIRLY,
  PF_ParamFlag_SUPERVISE = 1 << 6,
  PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS = 1 << 7,
  PF_ParamFlag_EXCLUDE_FROM_HAVE_INPUTS_CHANGED = 1 << 8,
  PF_ParamFlag_SKIP_REVEAL_WHEN_UNHIDDEN = 1 << 9,
};

enum : A_long {
  // Bits for the look of a control, numbered independently of the PF_ParamFlag_* set: 1 << 1 is
  // PF_PUI_CONTROL here and PF_ParamFlag_CANNOT_TIME_VARY there.
  PF_PUI_NONE = 0,
  PF_PUI_TOPIC = 1 << 0,
  PF_PUI_CONTROL = 1 << 1,
  PF_PUI_STD_CONTROL_ONLY = 1 << 2,
  PF_PUI_NO_ECW_UI = 1 << 3,
  PF_PUI_ECW_SEPARATOR = 1 << 4,
  PF_PUI_DISABLED = 1 << 5,
  PF_PUI_DONT_ERASE_TOPIC = 1 << 6,
  PF_PUI_DONT_ERASE_CONTROL = 1 << 7,
  PF_PUI_RADIO_BUTTON = 1 << 8,
  PF_PUI_INVISIBLE = 1 << 9,
};

enum : A_long {
  PF_ChangeFlag_NONE = 0,
  PF_ChangeFlag_CHANGED_VALUE = 1 << 0,
  PF_ChangeFlag_SET_TO_VARY = 1 << 1,
  PF_ChangeFlag_SET_TO_CONSTANT = 1 << 2,
};

enum : A_short { PF_ValueDisplayFlag_NONE = 0, PF_ValueDisplayFlag_PERCENT = 1 << 0, PF_ValueDisplayFlag_PIXEL = 1 << 1 };

// Leaves room for the terminator in the 32-byte name fields; a longer name has to be cut before it
// is copied in.
inline constexpr int PF_MAX_EFFECT_PARAM_NAME_LEN = 31;
inline constexpr int PF_MAX_EFFECT_MSG_LEN = 255;

struct PF_SliderDef {
  A_long value;
  // Spelled `dephault` here and in the other definitions because `default` is a C++ keyword and
  // cannot name a member.
  A_long valid_min, valid_max, slider_min, slider_max, dephault;
};

struct PF_FixedSliderDef {
  // The value and its bounds are all 16.16, so a setting of 50 is stored as 3276800. Convert with
  // PF_FixedToDouble before doing arithmetic with plain numbers.
  PF_Fixed value;
  PF_Fixed valid_min, valid_max, slider_min, slider_max, dephault;
  A_short precision;
  A_short display_flags;
};

struct PF_FloatSliderDef {
  // The value is a double but the limits are floats. 0.1f is slightly above 0.1, so a value of
  // exactly 0.1 compares as below a valid_min of 0.1f; compare in float or allow for the
  // difference.
  PF_FpLong value;
  PF_FpLong phase;
  PF_FpShort valid_min, valid_max, slider_min, slider_max, dephault;
  A_short precision;
  A_short display_flags;
  A_long fs_flags;
  PF_FpShort curve_tolerance;
  PF_Boolean useExponent;
  PF_FpShort exponent;
};

struct PF_AngleDef {
  // 90 degrees is 5898240. The 16.16 range ends just below 32768 degrees, about 91 full turns.
  PF_Fixed value;     // degrees, 16.16
  PF_Fixed dephault;
  PF_Fixed valid_min, valid_max;
};

struct PF_CheckBoxDef {
  A_long value;  // 0 off, 1 on
  PF_Boolean dephault;
  // Only the pointer is stored in the definition, so the text must stay valid for as long as the
  // host may read it.
  const A_char* nameptr;  // the label next to the box
};

struct PF_ColorDef {
  // Always 8 bits a channel, whatever the depth of the render, so deep and float code has to scale
  // it up.
  PF_Pixel8 value;
  PF_Pixel8 dephault;
};

struct PF_PointDef {
  PF_Fixed x_value, y_value;
  PF_Fixed x_dephault, y_dephault;
  PF_Boolean restrict_bounds;
};

struct PF_PopupDef {
  // Subtract 1 before using it as an array index. With "Low|Mid|High" num_choices is 3 and Mid has
  // the value 2.
  A_long value;  // 1 = first choice
  A_short num_choices;
  A_short dephault;
  const A_char* namesptr;  // choices joined by '|'
};

struct PF_ArbitraryDef {
  A_short id;
  A_short pad;
  PF_ArbitraryH dephault;
  PF_ArbitraryH value;
  void* refconPV;
};

struct PF_ButtonDef {
  A_long value;
  const A_char* namesptr;  // the label on the button
};

// The parameter's type says which member is valid; reading another one reinterprets its bytes.
// Some types, such as the group markers, have no member here. The largest member sets the size, so
// growing one can change PF_ParamDef for both sides of the contract.
union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FixedSliderDef fd;
  PF_AngleDef ad;
  PF_CheckBoxDef bd;
  PF_ColorDef cd;
  PF_PointDef td;
  PF_PopupDef pd;
  PF_FloatSliderDef fs_d;
  PF_ArbitraryDef arb_d;
  PF_ButtonDef button_d;
};

struct PF_ParamDef {
  // The two share storage, so storing change flags overwrites the id. Which one is meant depends
  // on the command being handled.
  union {
    A_long id;            // disk id, at definition
    A_long change_flags;  // PF_ChangeFlag_*, at user changed param
  } uu;
  A_long ui_flags;
  A_short ui_width;
  A_short ui_height;
  // Tells which member of `u` is in use; check it before touching the union.
  PF_ParamType param_type;
  A_char name[32];
  A_long flags;
  A_long unused;
  PF_ParamDefUnion u;
};
// An array of pointers, not of structs: parameter i is params[i]->u, and the definitions need not
// be adjacent in memory.
typedef PF_ParamDef* PF_ParamList[];
typedef PF_ParamDef** PF_ParamListPtr;

// ---------------------------------------------------------------- arbitrary data
enum PF_FunctionSelector : A_long {
  // Each selector goes with the member of PF_ArbParamsExtra::u that has the matching name.
  PF_Arbitrary_NEW_FUNC = 0,
  PF_Arbitrary_DISPOSE_FUNC = 1,
  PF_Arbitrary_COPY_FUNC = 2,
  PF_Arbitrary_FLAT_SIZE_FUNC = 3,
  PF_Arbitrary_FLATTEN_FUNC = 4,
  PF_Arbitrary_UNFLATTEN_FUNC = 5,
  PF_Arbitrary_INTERP_FUNC = 6,
  PF_Arbitrary_COMPARE_FUNC = 7,
  PF_Arbitrary_PRINT_SIZE_FUNC = 8,
  PF_Arbitrary_PRINT_FUNC = 9,
  PF_Arbitrary_SCAN_FUNC = 10,
};

enum PF_ArbCompareResult : A_long {
  // Not the sign convention of strcmp: LESS is 1 and not negative, so compare with the names and
  // not with zero.
  PF_ArbCompare_EQUAL = 0,
  PF_ArbCompare_LESS = 1,
  PF_ArbCompare_MORE = 2,
  PF_ArbCompare_NOT_EQUAL = 3,
};

// The argument block for arbitrary-data requests. Read which_function first, then only the union
// member that belongs to it; results go out through the pointer members.
struct PF_ArbParamsExtra {
  A_long id;
  A_long padding;
  PF_FunctionSelector which_function;
  union {
    // arbPH points to a handle variable: the plug-in allocates the data and stores the new handle
    // through it.
    struct { void* refconPV; PF_ArbitraryH* arbPH; } new_func_params;
    struct { void* refconPV; PF_ArbitraryH arbH; } dispose_func_params;
    struct { void* refconPV; PF_ArbitraryH src_arbH; PF_ArbitraryH* dst_arbPH; } copy_func_params;
    // Asked for the number of bytes that the flatten request needs, so the two must agree on the
    // layout.
    struct { PF_ArbitraryH arbH; A_u_long* flat_data_sizePLu; } flat_size_func_params;
    // buf_sizeLu is the room in flat_dataPV, and writing must stay within it. Flat data has to
    // stand alone, as a pointer inside it would mean nothing when it is read back later.
    struct { PF_ArbitraryH arbH; A_u_long buf_sizeLu; void* flat_dataPV; } flatten_func_params;
    // The reverse of flatten: builds a new handle from bytes it may only read. Check buf_sizeLu
    // before reading a field, since the data may be shorter than the current layout.
    struct { A_u_long buf_sizeLu; const void* flat_dataPV; PF_ArbitraryH* arbPH; } unflatten_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH left_arbH;
      PF_ArbitraryH right_arbH;
      PF_FpLong tF;
      // The blend goes into a handle of its own; left and right are inputs and should be left
      // unchanged.
      PF_ArbitraryH* interpPH;
    } interp_func_params;
    struct { PF_ArbitraryH a_arbH; PF_ArbitraryH b_arbH; PF_ArbCompareResult* compareP; } compare_func_params;
    struct { A_long print_flags; PF_ArbitraryH arbH; A_u_long* print_sizePLu; } print_size_func_params;
    struct { A_long print_flags; PF_ArbitraryH arbH; A_u_long print_sizeLu; A_char* print_bufferPC; } print_func_params;
    // The text comes with its length, so parse by bytes_to_scanLu and do not count on a
    // terminator.
    struct { void* refconPV; const A_char* bufPC; A_u_long bytes_to_scanLu; PF_ArbitraryH* arbPH; } scan_func_params;
  } u;
};

// ---------------------------------------------------------------- custom UI events
enum PF_EventType : A_long {
  PF_Event_NEW_CONTEXT = 0,
  PF_Event_ACTIVATE = 1,
  PF_Event_DO_CLICK = 2,
  PF_Event_DRAG = 3,
  PF_Event_DRAW = 4,
  PF_Event_DEACTIVATE = 5,
  PF_Event_CLOSE_CONTEXT = 6,
  PF_Event_IDLE = 7,
  PF_Event_UNUSED_0 = 8,  // no longer sent
  PF_Event_ADJUST_CURSOR = 9,
  PF_Event_KEYDOWN = 10,
  PF_Event_MOUSE_EXITED = 11,
};

// NONE is -1, so a zeroed PF_WindowType means the composition window and not "no window".
enum PF_WindowType : A_long { PF_Window_COMP = 0, PF_Window_LAYER = 1, PF_Window_EFFECT = 2, PF_Window_NONE = -1 };

enum PF_EffectArea : A_long { PF_EA_NONE = 0, PF_EA_PARAM_TITLE = 1, PF_EA_CONTROL = 2 };

enum : A_long {
  PF_EO_NONE = 0,
  PF_EO_HANDLED_EVENT = 1 << 0,
  PF_EO_ALWAYS_UPDATE = 1 << 1,
  PF_EO_NEVER_UPDATE = 1 << 2,
  PF_EO_UPDATE_NOW = 1 << 3,
};

// Several keys may be held at once, so test with & and not with ==. Ctrl and Shift together give
// 256 + 512 = 768.
enum : A_long { PF_Mod_NONE = 0, PF_Mod_CMD_CTRL_KEY = 1 << 8, PF_Mod_SHIFT_KEY = 1 << 9, PF_Mod_OPT_ALT_KEY = 1 << 11 };

struct PF_Context {
  A_u_long magic;
  PF_WindowType w_type;
  A_long reserved_flt;
  void* reserved_drawing;  // the host's drawing reference of this context
};
// In spite of the H this is a plain pointer and not a pointer to a pointer like PF_Handle, so it
// is used without locking.
typedef PF_Context* PF_ContextH;

struct PF_EffectWindowInfo {
  PF_ParamIndex index;       // the parameter the event is for
  PF_EffectArea area;
  PF_Rect current_frame;     // the control's rectangle
  PF_Rect param_title_frame;
  A_long horiz_offset;
};

struct PF_DoClickEventInfo {
  A_u_long when;
  PF_Point screen_point;
  A_long num_clicks;
  A_long modifiers;
  // Each slot is as wide as a pointer, so it can hold either a number or an address. What a click
  // stores here, such as the starting value, can be read again in its drags.
  intptr_t continue_refcon[4];  // carried from a click to its drags
  PF_Boolean send_drag;         // the plug-in asks for drag events
  PF_Boolean last_time;         // the last drag event of the interaction
};

struct PF_DrawEventInfo { PF_Rect update_rect; A_long depth; };
struct PF_AdjustCursorEventInfo { PF_Point screen_point; A_long modifiers; A_long set_cursor; };
struct PF_KeyDownEvent { A_u_long when; PF_Point screen_point; A_long char_code; A_long modifiers; };

// Coordinate conversions the host offers during an event.
struct PF_EventCallbacks {
  // Opaque to the plug-in; pass it back unchanged as the first argument of the functions below.
  void* refcon;
  // Converts in place: pt is both the input and the result, so copy the point first if the
  // original is still needed.
  PF_Err (*layer_to_comp)(void* refcon, PF_ContextH context, A_long curr_time, A_long time_scale, A_FloatPoint* pt);
  PF_Err (*comp_to_layer)(void* refcon, PF_ContextH context, A_long curr_time, A_long time_scale, A_FloatPoint* pt);
  PF_Err (*source_to_frame)(void* refcon, PF_ContextH context, A_FloatPoint* pt);
  PF_Err (*frame_to_source)(void* refcon, PF_ContextH context, A_FloatPoint* pt);
  PF_Err (*info_draw_text)(void* refcon, const A_char* text1, const A_char* text2);
};

struct PF_EventExtra {
  PF_ContextH contextH;
  PF_EventType e_type;
  // e_type selects the member. do_click serves clicks and the drags that follow them; events such
  // as idle have no data here, so the union must not be read for them.
  union {
    PF_DoClickEventInfo do_click;
    PF_DrawEventInfo draw;
    PF_AdjustCursorEventInfo adjust_cursor;
    PF_KeyDownEvent key_down;
  } u;
  PF_EffectWindowInfo effect_win;
  PF_EventCallbacks cbs;
  // The plug-in's answer to the event, a combination of PF_EO_* bits.
  A_long evt_out_flags;
};

// What the plug-in's custom UI wants to receive (register UI callback).
enum : A_long {
  PF_CustomEFlag_NONE = 0,
  PF_CustomEFlag_COMP = 1 << 0,
  PF_CustomEFlag_LAYER = 1 << 1,
  PF_CustomEFlag_EFFECT = 1 << 2,
};
// These bits overlap with the window bits above: 1 << 0 is drawing here and the composition window
// there. PF_CustomUIInfo::events takes the window set.
enum : A_long { PF_CustomEventFlag_NONE = 0, PF_CustomEventFlag_DRAW = 1 << 0, PF_CustomEventFlag_MOUSE = 1 << 1,
                PF_CustomEventFlag_KEYBOARD = 1 << 2 };
struct PF_CustomUIInfo {
  A_long reserved;
  A_long comp_ui_width, comp_ui_height, comp_ui_alignment;
  A_long layer_ui_width, layer_ui_height, layer_ui_alignment;
  A_long preview_ui_width, preview_ui_height, preview_ui_alignment;
  A_long events;  // PF_CustomEFlag_* of the windows
};

// ---------------------------------------------------------------- host callbacks
struct PF_InteractCallbacks {
  // Reads a parameter's value at a time. The host owns what it fills in
  // (layer pixels, arbitrary-data handles) until checkin_param.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_ParamDef* param);
  // Balances a checkout with the same definition. Copy out what is needed before calling it,
  // because pixels and handles from the checkout must not be used afterwards.
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  // Appends a parameter definition during params setup (index -1 = next).
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def);
  // Returns PF_Interrupt_CANCEL when the user has asked to stop.
  PF_Err (*abort)(PF_ProgPtr effect_ref);
  PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
  PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* info);
};

struct PF_UtilCallbacks {
  // Handles follow a fixed cycle: create, lock to reach the block, unlock, dispose. Test the
  // result before locking it.
  PF_Handle (*host_new_handle)(A_u_long size);  // null when the host has no memory
  void* (*host_lock_handle)(PF_Handle h);       // null when it cannot be locked
  void (*host_unlock_handle)(PF_Handle h);
  void (*host_dispose_handle)(PF_Handle h);
  A_u_long (*host_get_handle_size)(PF_Handle h);
  // Takes the address of the handle so that the host can replace it. Use the updated handle
  // afterwards and lock it again, since an address from before the resize may be stale.
  PF_Err (*host_resize_handle)(A_u_long new_size, PF_Handle* h);
  struct {
    // printf into a buffer of at least PF_MAX_EFFECT_MSG_LEN + 1 bytes.
    A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
  } ansi;
};

struct SPBasicSuite;

// Everything the host tells the plug-in with each command.
struct PF_InData {
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  A_long quality;
  A_u_long version_major, version_minor;
  A_long serial_num;
  A_long appl_id;
  A_long num_params;
  A_long reserved;
  A_long what_cpu, what_fpu;
  A_long current_time;
  A_long time_step;
  A_long total_time;
  A_long local_time_step;
  // Units per second of the time fields above. With a scale of 30 a current_time of 45 is 1.5
  // seconds; it must not be 0 when used as a divisor.
  A_u_long time_scale;
  A_long field;
  PF_Fixed shutter_angle;
  A_long width, height;  // the effect layer's size
  PF_Rect extent_hint;
  A_long output_origin_x, output_origin_y;
  // Ratios of the render size to full size, one per axis. At 1/2 a distance of 100 full-size
  // pixels covers 50 rendered ones, so lengths set by the user need scaling.
  PF_RationalScale downsample_x, downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  A_long in_flags;
  // The counterparts of these three handles in PF_OutData are how a plug-in hands a new one to the
  // host.
  PF_Handle global_data;
  PF_Handle sequence_data;
  PF_Handle frame_data;
  A_long start_sampL, dur_sampL, total_sampL;
  // Test for null before asking for a suite, so that a plug-in can fall back on a host that has
  // none.
  SPBasicSuite* pica_basicP;  // null on a host without suites
  A_long pre_effect_source_origin_x, pre_effect_source_origin_y;
  PF_Fixed shutter_phase;
};

// What the plug-in tells the host back.
struct PF_OutData {
  A_u_long my_version;
  A_char name[32];
  PF_Handle global_data;
  A_long num_params;
  PF_Handle sequence_data;
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width, height;
  PF_Point origin;
  A_long out_flags;
  // Holds 255 characters and a terminator, exactly the minimum size that the host's sprintf
  // callback demands of its buffer.
  A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
  A_long start_sampL, dur_sampL;
  A_long out_flags2;
};

// ---------------------------------------------------------------- smart pre-render and render
enum : A_short { PF_Field_FRAME = 0, PF_Field_UPPER = 1, PF_Field_LOWER = 2 };
// The ARGB mask is the sum of the four channel bits, 1 + 2 + 4 + 8 = 15.
enum : A_long { PF_ChannelMask_ALPHA = 1, PF_ChannelMask_RED = 2, PF_ChannelMask_GREEN = 4, PF_ChannelMask_BLUE = 8,
                PF_ChannelMask_ARGB = 15 };

struct PF_RenderRequest {
  PF_LRect rect;
  A_long field;
  A_long channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;  // keep the colour of fully transparent pixels
  A_char unused[3];
  A_long reserved[4];
};

struct PF_CheckoutResult {
  // The area the checkout yields, which need not be the rectangle that was requested, so derive
  // pixel offsets from this one.
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_RationalScale par;
  A_long solid;
  PF_Boolean reservedB[3];
  A_long ref_width;
  A_long ref_height;
  A_long reserved[6];
};

enum : A_long { PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1, PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 2 };

// Receives the same pointer that was stored in pre_render_data.
typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  // Bits a channel and not a pixel: a pixel has four channels, so 8, 16 and 32 mean 4, 8 and 16
  // bytes.
  A_short bitdepth;  // 8, 16 or 32
  const void* gpu_data;
  A_long what_gpu;
  A_u_long device_index;
};

struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_Boolean reserved;
  A_short flags;
  void* pre_render_data;  // handed to smart render
  // Lets the host have the data freed by the module that allocated it, which matters because a
  // host and a plug-in may use different heaps.
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
  // Asks for a layer parameter's pixels at a time; checkout_id names the
  // request for smart render's checkout_layer_pixels.
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id,
                           const PF_RenderRequest* req, A_long what_time, A_long time_step, A_u_long time_scale,
                           PF_CheckoutResult* checkout_result);
  // Mixes bytes into the host's render-cache key of this frame.
  PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, A_u_long buf_size, const void* buf);
};

// Bundles what the host supplies, the record the plug-in fills in, and the callbacks that are
// valid for the command.
struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  // The pointer stored during pre-render, passed on untyped. Both commands must agree on the
  // struct behind it, since nothing checks the cast.
  void* pre_render_data;
  const void* gpu_data;
  A_long what_gpu;
  A_u_long device_index;
};

struct PF_SmartRenderCallbacks {
  // checkout_id must be one that was used with checkout_layer during pre-render. The world is the
  // host's; hand it back by the same id and do not use the pointer after that.
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id, PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id);
  // Has no matching check-in among these callbacks, unlike the layer pixels.
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
};

// The extra of user changed param: which control changed.
struct PF_UserChangedParamExtra {
  PF_ParamIndex param_index;
};

// ---------------------------------------------------------------- entry points
typedef PF_Err (*PF_EffectMainFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra);

// Registration: the plug-in calls the host's callback once with its identity.
typedef A_Err (*PF_PluginDataCB)(void* inPtr, const A_char* name, const A_char* match_name,
                                 const A_char* category, const A_char* entry_point_name, A_long kind,
                                 A_long api_major, A_long api_minor, A_long reserved_info, const A_char* support_url);
// The same as the first callback with two strings added at the end. It is a different function
// type, so the two cannot be exchanged.
typedef A_Err (*PF_PluginDataCB2)(void* inPtr, const A_char* name, const A_char* match_name,
                                  const A_char* category, const A_char* entry_point_name, A_long kind,
                                  A_long api_major, A_long api_minor, A_long reserved_info,
                                  const A_char* support_url, const A_char* keywords, const A_char* description);
typedef A_Err (*PF_PluginDataEntryFunction2Func)(void* inPtr, PF_PluginDataCB cb, void* basic, const A_char* host_name,
                                                 const A_char* host_version);
// Takes the longer callback, while the version 2 entry takes the shorter one. Casting between them
// would make the call undefined.
typedef A_Err (*PF_PluginDataEntryFunction3Func)(void* inPtr, PF_PluginDataCB2 cb, void* basic, const A_char* host_name,
                                                 const A_char* host_version);

// Works out to 0x65464B54. The top byte is below 0x80, so the value stays positive as a signed
// 32-bit number.
inline constexpr A_long PF_Kind_EFFECT = static_cast<A_long>(NMB_FOURCC('e', 'F', 'K', 'T'));

}  // extern "C"

// Convenience wrappers over the interaction callbacks.
inline PF_Err PF_CHECKOUT_PARAM(PF_InData* in_data, PF_ParamIndex index, A_long t, A_long step, A_u_long scale,
                                PF_ParamDef* param) {
  // Adds the instance reference and forwards the call. Neither in_data nor the callback is tested
  // for null here, so both must be set.
  return in_data->inter.checkout_param(in_data->effect_ref, index, t, step, scale, param);
}
inline PF_Err PF_CHECKIN_PARAM(PF_InData* in_data, PF_ParamDef* param) {
  return in_data->inter.checkin_param(in_data->effect_ref, param);
}
// Pass -1 as the index to append after the parameters added so far; the order of these calls then
// fixes the indices used in checkouts.
inline PF_Err PF_ADD_PARAM(PF_InData* in_data, PF_ParamIndex index, PF_ParamDef* def) {
  return in_data->inter.add_param(in_data->effect_ref, index, def);
}
// Any nonzero result means stop. A long loop should poll this now and then and return the code
// unchanged, so that the host sees the cancel.
inline PF_Err PF_ABORT(PF_InData* in_data) { return in_data->inter.abort(in_data->effect_ref); }
inline PF_Err PF_PROGRESS(PF_InData* in_data, A_long current, A_long total) {
  // The result must be looked at like that of PF_ABORT, as it is a PF_Err and can carry a nonzero
  // code back from the host.
  return in_data->inter.progress(in_data->effect_ref, current, total);
}
