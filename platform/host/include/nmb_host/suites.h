// The host's suites: tables of functions a plug-in acquires by name and
// version through the basic suite. Every table here is the host's contract
// with the plug-ins; a plug-in only calls functions through them.
#pragma once

#include "nmb_host/effect_api.h"

extern "C" {

// Signed status code. The kSPNoError value below is the success case, so callers compare against
// it instead of treating the result as a boolean.
typedef A_long SPErr;
enum : SPErr { kSPNoError = 0 };

// The one suite every host passes in in_data->pica_basicP.
struct SPBasicSuite {
  // A missing suite or version answers A_Err_MISSING_SUITE and leaves *suite null.
  SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
  // Takes the same name and version as the acquire it undoes, which is why SuiteScope stores both.
  // SuiteScope calls it once, and only when it holds a non-null table. Slots in these tables are
  // found by position, so inserting, removing or reordering a pointer breaks plug-ins already
  // built against the layout.
  SPErr (*ReleaseSuite)(const char* name, A_long version);
  // Unlike its neighbours this returns the answer itself, not an error code, so comparing the
  // result with kSPNoError would invert its meaning.
  A_Boolean (*IsEqual)(const char* token1, const char* token2);
  SPErr (*AllocateBlock)(size_t size, void** block);
  SPErr (*FreeBlock)(void* block);
  // The block is passed by value, so the caller's old pointer is not updated. The address to use
  // afterwards is the one written to new_block.
  SPErr (*ReallocateBlock)(void* block, size_t new_size, void** new_block);
  SPErr (*Undefined)(void);
};

// ------------------------------------------------------------ suite names
#define kPFParamUtilsSuite "PF Param Utils Suite"
// Name and version together pick the table, and the trailing digit of the struct name matches the
// version. SuiteScope casts from const void*, so the compiler cannot catch a mismatch:
// PF_ParamUtilsSuite3 must be paired with this name and version 3.
#define kPFParamUtilsSuiteVersion3 3
#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
#define kPFWorldTransformSuite "PF World Transform Suite"
#define kPFWorldTransformSuiteVersion1 1
#define kPFColorParamSuite "PF ColorParamSuite"
#define kPFColorParamSuiteVersion1 1
#define kPFColorSettingsSuite "PF Color Settings Suite"
#define kPFColorSettingsSuiteVersion3 3
// Shares its name string with version 3 above, so the version number alone decides which of the
// two the host is asked for.
#define kPFColorSettingsSuiteVersion6 6
#define kPFGPUDeviceSuite "PF GPU Device Suite"
#define kPFGPUDeviceSuiteVersion1 1
#define kPFEffectCustomUISuite "PF Effect Custom UI Suite"
#define kPFEffectCustomUISuiteVersion1 1
#define kPFEffectUISuite "PF Effect UI Suite"
#define kPFEffectUISuiteVersion1 1
#define kPFEffectSequenceDataSuite "PF Effect Sequence Data Suite"
#define kPFEffectSequenceDataSuiteVersion1 1
#define kPFAppSuite "PF AE App Suite"
#define kPFAppSuiteVersion4 4

#define kAEGPUtilitySuite "AEGP Utility Suite"
#define kAEGPUtilitySuiteVersion13 13
#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1
#define kAEGPLayerSuite "AEGP Layer Suite"
#define kAEGPLayerSuiteVersion15 15
#define kAEGPCompSuite "AEGP Comp Suite"
#define kAEGPCompSuiteVersion25 25
#define kAEGPItemSuite "AEGP Item Suite"
#define kAEGPItemSuiteVersion14 14
#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion11 11
#define kAEGPDynamicStreamSuite "AEGP Dynamic Stream Suite"
#define kAEGPDynamicStreamSuiteVersion5 5
#define kAEGPKeyframeSuite "AEGP Keyframe Suite"
#define kAEGPKeyframeSuiteVersion5 5
#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion4 4
#define kAEGPLightSuite "AEGP Light Suite"
#define kAEGPLightSuiteVersion3 3
#define kAEGPCameraSuite "AEGP Camera Suite"
#define kAEGPCameraSuiteVersion2 2
// The string is not simply the macro name spelled out: it contains the word Layer. Use the macro,
// because a name the host does not know leaves the table pointer null.
#define kAEGPMaskSuite "AEGP Layer Mask Suite"
#define kAEGPMaskSuiteVersion6 6
#define kAEGPMaskOutlineSuite "AEGP Mask Outline Suite"
#define kAEGPMaskOutlineSuiteVersion3 3
#define kAEGPMemorySuite "AEGP Memory Suite"
#define kAEGPMemorySuiteVersion1 1
#define kAEGPRenderSuite "AEGP Render Suite"
#define kAEGPRenderSuiteVersion5 5
#define kAEGPRenderOptionsSuite "AEGP Render Options Suite"
#define kAEGPRenderOptionsSuiteVersion4 4
#define kAEGPWorldSuite "AEGP World Suite"
#define kAEGPWorldSuiteVersion3 3

// The table for this pair is DRAWBOT_DrawbotSuite1, whose struct name does not follow the macro
// name as closely as those of the other three drawing suites.
#define kDRAWBOT_DrawSuite "DRAWBOT Draw Suite"
#define kDRAWBOT_DrawSuite_Version1 1
#define kDRAWBOT_SupplierSuite "DRAWBOT Supplier Suite"
#define kDRAWBOT_SupplierSuite_Version1 1
#define kDRAWBOT_SurfaceSuite "DRAWBOT Surface Suite"
#define kDRAWBOT_SurfaceSuite_Version1 1
#define kDRAWBOT_PathSuite "DRAWBOT Path Suite"
#define kDRAWBOT_PathSuite_Version1 1

// ------------------------------------------------------------ PF suites
struct PF_ParamUtilsSuite3 {
  // Replaces the shown state (flags, ui flags, name) of a parameter.
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* param);
  // Writes a 64-bit state into the caller's variable for the parameter over the span from start
  // through duration. Two such states are meant to be handed to PF_AreStatesIdentical.
  PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, PF_ParamIndex index, const A_Time* start, const A_Time* duration,
                               uint64_t* state);
  // The comparison result arrives in same. The return value only tells whether the question could
  // be answered, so check it before reading same.
  PF_Err (*PF_AreStatesIdentical)(PF_ProgPtr effect_ref, const uint64_t* a, const uint64_t* b, A_Boolean* same);
  // Each moment is a value over its own scale, so raw numbers must not be compared directly: t1 =
  // 1 at scale1 = 24 and t2 = 2 at scale2 = 48 are both 1/24 of a second.
  PF_Err (*PF_IsIdenticalCheckout)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long t1, A_long step1,
                                   A_u_long scale1, A_long t2, A_long step2, A_u_long scale2, A_Boolean* same);
  PF_Err (*PF_GetKeyframeCount)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long* count);
};

// The caller provides the PF_EffectWorld struct and the host provides the pixels behind it. Each
// world made by PF_NewWorld needs one PF_DisposeWorld, on error paths too, or its pixels leak.
struct PF_WorldSuite2 {
  // With clear false the starting pixels are not defined, so that choice suits callers that write
  // the whole world before reading it.
  PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear, PF_PixelFormat format,
                        PF_EffectWorld* world);
  PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
  // Asks the host for the pixel layout of an existing world. Do this before casting its data to a
  // pixel type, since width and height do not reveal the depth.
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* format);
};

// Source comes before destination for the worlds and again for the rectangles. Both worlds have
// the same non-const type, so swapped arguments compile and overwrite the source.
struct PF_WorldTransformSuite1 {
  // Copies src into dst (same size, format converted); null rects = whole worlds.
  PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                 const PF_Rect* dst_r);
  // Has the same signature as copy, so a caller can choose between the two at run time through one
  // function pointer.
  PF_Err (*copy_hq)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                    const PF_Rect* dst_r);
};

struct PF_ColorParamSuite1 {
  // Reads the colour out of a parameter definition as floating point, so the definition passed in
  // must belong to a colour parameter.
  PF_Err (*PF_GetFloatingPointColorFromColorDef)(PF_ProgPtr effect_ref, const PF_ParamDef* color_param,
                                                 PF_PixelFloat* color);
};

// Colour management of the comp.
struct PF_ColorSettingsSuite3 {
  // Ask this before the two OCIO name queries below, as their answers have meaning only when OCIO
  // management is in use.
  PF_Err (*PF_GetIsOCIOColorManagementUsed)(PF_ProgPtr effect_ref, A_Boolean* used);
  PF_Err (*PF_GetOCIOWorkingColorSpace)(PF_ProgPtr effect_ref, AEGP_MemHandle_Compat* name_mem);
  // Display and view come back as two separate handles, because in OCIO a view is chosen within a
  // display and neither name is sufficient alone.
  PF_Err (*PF_GetOCIODisplayColorSpace)(PF_ProgPtr effect_ref, AEGP_MemHandle_Compat* display_mem,
                                        AEGP_MemHandle_Compat* view_mem);
  // ICC description of the working space; empty when the comp is not colour managed.
  PF_Err (*PF_GetNewWorkingSpaceColorProfileDescription)(PF_ProgPtr effect_ref, A_char* buffer, A_long buffer_size);
  PF_Err (*PF_IsLinearWorkingSpace)(PF_ProgPtr effect_ref, A_Boolean* linear);
  PF_Err (*PF_GetWorkingSpaceGamma)(PF_ProgPtr effect_ref, PF_FpLong* gamma);
};
// An alias, not a copy: versions 3 and 6 are one C++ type with one layout. A slot changed for one
// changes for both, and overloads or template specialisations cannot tell them apart.
typedef PF_ColorSettingsSuite3 PF_ColorSettingsSuite6;

// The A_long underlying type fixes the size of this enum, which matters because it is stored
// inside PF_GPUDeviceInfo and crosses the plug-in boundary.
enum PF_GPU_Framework : A_long { PF_GPU_Framework_NONE = 0, PF_GPU_Framework_OPENCL = 1, PF_GPU_Framework_METAL = 2,
                                 PF_GPU_Framework_CUDA = 3, PF_GPU_Framework_DIRECTX = 4 };
// The void pointers have no type of their own; device_framework decides what to cast them to.
// Check it and compatibleB before using any of them.
struct PF_GPUDeviceInfo {
  PF_GPU_Framework device_framework;
  A_Boolean compatibleB;
  void* platformPV;
  // An ordinal stored in a pointer makes device 0 look like a null pointer, so a null here does
  // not mean that a CUDA device is absent.
  void* devicePV;  // the CUDA device ordinal, for CUDA devices
  void* contextPV;
  void* command_queuePV;
  void* offscreen_opengl_contextPV;
  void* offscreen_opengl_devicePV;
};
// Read the count, then query indices 0 to count - 1; a count of 2 gives 0 and 1. The count is
// unsigned, so with no devices count - 1 wraps to a huge number. Loop with index < count.
struct PF_GPUDeviceSuite1 {
  PF_Err (*GetDeviceCount)(PF_ProgPtr effect_ref, A_u_long* device_count);
  PF_Err (*GetDeviceInfo)(PF_ProgPtr effect_ref, A_u_long device_index, PF_GPUDeviceInfo* info);
};

// Declared ahead of the other drawing types because the custom UI suite just below needs it. The
// struct stays incomplete, so plug-ins can pass the reference around but not look inside.
struct DRAWBOT_DrawRef_;
typedef struct DRAWBOT_DrawRef_* DRAWBOT_DrawRef;
// Starting point for drawing: the event's context yields a draw reference, which
// DRAWBOT_DrawbotSuite1 then turns into a supplier, for making objects, and a surface, for
// painting them.
struct PF_EffectCustomUISuite1 {
  PF_Err (*PF_GetDrawingReference)(PF_ContextH context, DRAWBOT_DrawRef* draw_ref);
};

struct PF_EffectUISuite1 {
  PF_Err (*PF_SetOptionsButtonName)(PF_ProgPtr effect_ref, const A_char* name);
};

// The handle type is not const, so the compiler does not enforce the read-only rule below; callers
// have to respect it themselves.
struct PF_EffectSequenceDataSuite1 {
  // The instance's sequence data, read-only, during a render.
  PF_Err (*PF_GetConstSequenceData)(PF_ProgPtr effect_ref, PF_Handle* sequence_data);
};

// Cancelling the colour picker is reported like any other error, so read result only after a
// successful return and keep the previous colour otherwise.
struct PF_AppSuite4 {
  // Colour picker; an error when the user cancels.
  PF_Err (*PF_AppColorPickerDialog)(const A_char* title, const PF_PixelFloat* sample, PF_Boolean use_ws_to_monitor,
                                    PF_PixelFloat* result);
  PF_Err (*PF_GetCurrentTool)(A_long* tool);
  PF_Err (*PF_InfoDrawText)(const A_char* line1, const A_char* line2);
};

// ------------------------------------------------------------ AEGP types
typedef A_long AEGP_PluginID;
// Lengths count units, not characters: a character beyond U+FFFF takes two. A text of 5 units
// needs 6 with its terminator, or 12 bytes. Do not cast to wchar_t, which is 4 bytes on macOS.
typedef uint16_t A_UTF16Char;  // UTF-16 code unit; texts end with a 0 unit
// An ID is a plain number, not a handle. Layer and mask IDs share the same underlying type, so the
// compiler will not notice one passed for the other.
typedef A_u_long AEGP_LayerIDVal;
typedef A_u_long AEGP_MaskIDVal;
typedef A_long AEGP_ItemID;
// Each handle points to its own incomplete struct. Mixing up two kinds, such as a layer and a
// comp, therefore fails to compile, and plug-ins cannot dereference them.
struct _AEGP_Layer; typedef struct _AEGP_Layer* AEGP_LayerH;
struct _AEGP_Comp; typedef struct _AEGP_Comp* AEGP_CompH;
struct _AEGP_Item; typedef struct _AEGP_Item* AEGP_ItemH;
struct _AEGP_Effect; typedef struct _AEGP_Effect* AEGP_EffectRefH;
struct _AEGP_Stream; typedef struct _AEGP_Stream* AEGP_StreamRefH;
struct _AEGP_Mask; typedef struct _AEGP_Mask* AEGP_MaskRefH;
struct _AEGP_MaskOutline; typedef struct _AEGP_MaskOutline* AEGP_MaskOutlineValH;
struct _AEGP_Mem; typedef struct _AEGP_Mem* AEGP_MemHandle;
struct _AEGP_RenderOptions; typedef struct _AEGP_RenderOptions* AEGP_RenderOptionsH;
struct _AEGP_FrameReceipt; typedef struct _AEGP_FrameReceipt* AEGP_FrameReceiptH;
struct _AEGP_World; typedef struct _AEGP_World* AEGP_WorldH;
struct _AEGP_TextDocument; typedef struct _AEGP_TextDocument* AEGP_TextDocumentH;
// Identifies an installed effect, not one instance on a layer. AEGP_EffectSuite4 goes from an
// instance to this key, and from the key to the match name.
typedef A_long AEGP_InstalledEffectKey;
typedef A_long AEGP_KeyframeIndex;

// The values are not consecutive: 1 is not defined here. The mode states which timeline an
// accompanying A_Time is measured on, so the two must be chosen together.
enum AEGP_LTimeMode : A_long { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 2 };

// Starts at -1 and jumps from 4 to 7, so it cannot index an array directly, and a switch over it
// needs a default case.
enum AEGP_ObjectType : A_long {
  AEGP_ObjectType_NONE = -1,
  AEGP_ObjectType_AV = 0,
  AEGP_ObjectType_LIGHT = 1,
  AEGP_ObjectType_CAMERA = 2,
  AEGP_ObjectType_TEXT = 3,
  AEGP_ObjectType_VECTOR = 4,
  AEGP_ObjectType_3D_MODEL = 7,
};

// Zero is a real type here, the parallel light. A zeroed variable therefore reads as a valid
// light, so initialise with AEGP_LightType_NONE. In AEGP_ItemType below, by contrast, NONE is 0.
enum AEGP_LightType : A_long {
  AEGP_LightType_NONE = -1,
  AEGP_LightType_PARALLEL = 0,
  AEGP_LightType_SPOT = 1,
  AEGP_LightType_POINT = 2,
  AEGP_LightType_AMBIENT = 3,
  AEGP_LightType_ENVIRONMENT = 4,
};

enum AEGP_ItemType : A_long {
  AEGP_ItemType_NONE = 0,
  AEGP_ItemType_FOLDER = 1,
  AEGP_ItemType_COMP = 2,
  AEGP_ItemType_SOLID = 3,
  AEGP_ItemType_FOOTAGE = 4,
};
// Bits that combine, to be tested with & and not ==. A value of 0x50, for instance, is HAS_VIDEO
// (0x10) plus STILL (0x40).
enum : A_long {
  AEGP_ItemFlag_MISSING = 0x1,
  AEGP_ItemFlag_HAS_PROXY = 0x2,
  AEGP_ItemFlag_USING_PROXY = 0x4,
  AEGP_ItemFlag_MISSING_PROXY = 0x8,
  AEGP_ItemFlag_HAS_VIDEO = 0x10,
  AEGP_ItemFlag_HAS_AUDIO = 0x20,
  AEGP_ItemFlag_STILL = 0x40,
};

// Combinable bits with gaps between them. For example, 0x805 means video active (0x1), effects
// active (0x4) and 3D (0x800). NULL_LAYER is bit 16, so storing the flags in a 16-bit integer
// would lose it.
enum : A_long {
  AEGP_LayerFlag_NONE = 0,
  AEGP_LayerFlag_VIDEO_ACTIVE = 0x1,
  AEGP_LayerFlag_AUDIO_ACTIVE = 0x2,
  AEGP_LayerFlag_EFFECTS_ACTIVE = 0x4,
  AEGP_LayerFlag_LOCKED = 0x20,
  AEGP_LayerFlag_SHY = 0x40,
  AEGP_LayerFlag_ADJUSTMENT_LAYER = 0x200,
  AEGP_LayerFlag_LAYER_IS_3D = 0x800,
  AEGP_LayerFlag_NULL_LAYER = 0x10000,
};

// Which of these exist depends on the kind of layer; zoom belongs to cameras and cone angle to
// lights, for example. Ask AEGP_IsStreamLegal before requesting one with AEGP_GetNewLayerStream.
enum AEGP_LayerStream : A_long {
  AEGP_LayerStream_ANCHORPOINT = 0,
  AEGP_LayerStream_POSITION = 1,
  AEGP_LayerStream_SCALE = 2,
  AEGP_LayerStream_ROTATION = 3,
  // Same value as ROTATION, 3, so a switch that lists both names as cases does not compile.
  AEGP_LayerStream_ROTATE_Z = AEGP_LayerStream_ROTATION,
  AEGP_LayerStream_OPACITY = 4,
  AEGP_LayerStream_ROTATE_X = 8,
  AEGP_LayerStream_ROTATE_Y = 9,
  AEGP_LayerStream_ORIENTATION = 10,
  AEGP_LayerStream_ZOOM = 11,
  AEGP_LayerStream_INTENSITY = 16,
  AEGP_LayerStream_COLOR = 17,
  AEGP_LayerStream_CONE_ANGLE = 18,
  AEGP_LayerStream_CONE_FEATHER = 19,
  AEGP_LayerStream_SHADOW_DARKNESS = 20,
  AEGP_LayerStream_SHADOW_DIFFUSION = 21,
  AEGP_LayerStream_CASTS_SHADOWS = 28,
  AEGP_LayerStream_LIGHT_FALLOFF_TYPE = 40,
  AEGP_LayerStream_LIGHT_FALLOFF_START = 41,
  AEGP_LayerStream_LIGHT_FALLOFF_DISTANCE = 42,
  AEGP_LayerStream_EXTRUSION_DEPTH = 53,
};

// Selectors for AEGP_GetNewMaskStream. They start at 400, clear of the AEGP_LayerStream values,
// and being a separate enum they cannot be passed as layer streams without a cast.
enum AEGP_MaskStream : A_long { AEGP_MaskStream_OUTLINE = 400, AEGP_MaskStream_OPACITY = 401,
                                AEGP_MaskStream_FEATHER = 402, AEGP_MaskStream_EXPANSION = 403 };

// Tells which member of AEGP_StreamVal2 holds the value: both ThreeD types use three_d, both TwoD
// types two_d, OneD one_d, COLOR color, ARB arbH, and MASK mask. NO_DATA and MARKER have no member
// in that union, so handle them before reading a value.
enum AEGP_StreamType : A_long {
  AEGP_StreamType_NO_DATA = 0,
  AEGP_StreamType_ThreeD_SPATIAL = 1,
  AEGP_StreamType_ThreeD = 2,
  AEGP_StreamType_TwoD_SPATIAL = 3,
  AEGP_StreamType_TwoD = 4,
  AEGP_StreamType_OneD = 5,
  AEGP_StreamType_COLOR = 6,
  AEGP_StreamType_ARB = 7,
  AEGP_StreamType_MARKER = 8,
  AEGP_StreamType_LAYER_ID = 9,
  AEGP_StreamType_MASK_ID = 10,
  AEGP_StreamType_MASK = 11,
  AEGP_StreamType_TEXT_DOCUMENT = 12,
};

// Decides how to go on when walking a stream tree: a leaf may carry a value, while the two group
// types have children to visit instead.
enum AEGP_StreamGroupingType : A_long {
  AEGP_StreamGroupingType_NONE = -1,
  AEGP_StreamGroupingType_LEAF = 0,
  AEGP_StreamGroupingType_NAMED_GROUP = 1,
  AEGP_StreamGroupingType_INDEXED_GROUP = 2,
};

// Bits that may be set together: 9 is ACTIVE_EYEBALL (1) plus ELIDED (8). Test each with &.
enum : A_long {
  AEGP_DynStreamFlag_NONE = 0,
  AEGP_DynStreamFlag_ACTIVE_EYEBALL = 1 << 0,
  AEGP_DynStreamFlag_HIDDEN = 1 << 1,
  AEGP_DynStreamFlag_DISABLED = 1 << 2,
  AEGP_DynStreamFlag_ELIDED = 1 << 3,
};

// Alpha comes first here, whereas DRAWBOT_ColorRGBA puts it last and uses float. Convert between
// them by field name; copying by position would put alpha into red.
struct AEGP_ColorVal { A_FpLong alphaF, redF, greenF, blueF; };
struct AEGP_TwoDVal { A_FpLong x, y; };
struct AEGP_ThreeDVal { A_FpLong x, y, z; };
struct AEGP_FourDVal { A_FpLong v[4]; };
typedef A_FpLong AEGP_OneDVal;
// The members share the same storage, so read only the one that matches the stream's
// AEGP_StreamType. Reading another, say mask when one_d was written, would turn a number's bits
// into a bogus handle.
union AEGP_StreamVal2 {
  AEGP_FourDVal four_d;
  AEGP_ThreeDVal three_d;
  AEGP_TwoDVal two_d;
  AEGP_OneDVal one_d;
  AEGP_ColorVal color;
  PF_Handle arbH;
  AEGP_LayerIDVal layer_id;
  AEGP_MaskIDVal mask_id;
  AEGP_MaskOutlineValH mask;
  AEGP_TextDocumentH text_documentH;
};
// Keeps the value together with its stream. Since val may hold a handle and not just numbers,
// release a fetched value with AEGP_DisposeStreamValue instead of merely dropping the struct.
struct AEGP_StreamValue2 {
  AEGP_StreamRefH streamH;
  AEGP_StreamVal2 val;
};

// The tangents are offsets, so add them to the vertex to get Bezier control points: x = 100 with
// tan_out_x = 20 puts the control point at 120. A segment from a to b uses a, a + a's out tangent,
// b + b's in tangent, and b.
struct AEGP_MaskVertex {
  A_FpLong x, y;            // layer pixels
  A_FpLong tan_in_x, tan_in_y;    // relative to the vertex
  A_FpLong tan_out_x, tan_out_y;  // relative to the vertex
};

// The enum values are 1, 2 and 3, not the bit depths in the names, so they cannot be used directly
// in size calculations.
enum AEGP_WorldType : A_long { AEGP_WorldType_NONE = 0, AEGP_WorldType_8 = 1, AEGP_WorldType_16 = 2,
                               AEGP_WorldType_32 = 3 };

enum AEGP_KeyInterp : A_long { AEGP_KeyInterp_NONE = 0, AEGP_KeyInterp_LINEAR = 1, AEGP_KeyInterp_BEZIER = 2,
                               AEGP_KeyInterp_HOLD = 3 };

// Called by the host during a render, with the cancel_refcon given to AEGP_RenderAndCheckoutFrame.
// Whatever refcon points to must stay alive until that call returns, and the callback answers by
// setting cancel.
typedef A_Err (*AEGP_RenderCancelFunc)(void* refcon, A_Boolean* cancel);

// ------------------------------------------------------------ AEGP suites
struct AEGP_UtilitySuite13 {
  A_Err (*AEGP_ReportInfo)(AEGP_PluginID plugin_id, const A_char* info);
  // Yields the plugin_id that many functions in these suites take as their first argument, so
  // register before calling those and keep the ID.
  A_Err (*AEGP_RegisterWithAEGP)(void* global_refcon, const A_char* plugin_name, AEGP_PluginID* plugin_id);
  A_Err (*AEGP_IsScriptingAvailable)(A_Boolean* available);
  // Runs script text in the host. result and error are host memory (free them).
  A_Err (*AEGP_ExecuteScript)(AEGP_PluginID plugin_id, const A_char* script, A_Boolean platform_encoding,
                              AEGP_MemHandle* result, AEGP_MemHandle* error);
  // Changes made between this and AEGP_EndUndoGroup become one undo step for the user. Close the
  // group on error paths as well, or later changes would be drawn into it.
  A_Err (*AEGP_StartUndoGroup)(const A_char* name);
  A_Err (*AEGP_EndUndoGroup)(void);
  // The parameter is an untyped output: pass the address of a window handle variable, not the
  // handle itself.
  A_Err (*AEGP_GetMainHWND)(void* hwnd);
};

// Bridges the two sides of the API: it turns the effect's PF_ProgPtr into the layer, effect and
// time values that the AEGP suites work with.
struct AEGP_PFInterfaceSuite1 {
  A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layer);
  // Hands out a new reference, which the caller gives back with AEGP_DisposeEffect from
  // AEGP_EffectSuite4.
  A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID plugin_id, PF_ProgPtr effect_ref, AEGP_EffectRefH* effect);
  // The effect's time is what_time over time_scale on its layer's timeline. Convert it here before
  // calling the camera functions below, which expect comp time; a layer that starts late in the
  // comp would otherwise be evaluated at the wrong moment.
  A_Err (*AEGP_ConvertEffectToCompTime)(PF_ProgPtr effect_ref, A_long what_time, A_u_long time_scale, A_Time* comp_time);
  A_Err (*AEGP_GetEffectCamera)(PF_ProgPtr effect_ref, const A_Time* comp_time, AEGP_LayerH* camera_layer);
  // The camera as the effect layer sees it: matrix, distance to the image plane, plane size.
  A_Err (*AEGP_GetEffectCameraMatrix)(PF_ProgPtr effect_ref, const A_Time* comp_time, A_Matrix4* camera_matrix,
                                      A_FpLong* dist_to_image_plane, A_short* image_plane_width,
                                      A_short* image_plane_height);
};

struct AEGP_LayerSuite15 {
  A_Err (*AEGP_GetCompNumLayers)(AEGP_CompH comp, A_long* num_layers);
  // Indices run from 0 to one less than AEGP_GetCompNumLayers reports, although the timeline
  // numbers layers from 1.
  A_Err (*AEGP_GetCompLayerByIndex)(AEGP_CompH comp, A_long index, AEGP_LayerH* layer);
  // Returns two separate host memory handles, the layer's own name and that of its source. Free
  // both, even if just one is used.
  A_Err (*AEGP_GetLayerName)(AEGP_PluginID plugin_id, AEGP_LayerH layer, AEGP_MemHandle* name,
                             AEGP_MemHandle* source_name);
  A_Err (*AEGP_GetLayerSourceItem)(AEGP_LayerH layer, AEGP_ItemH* item);
  A_Err (*AEGP_GetLayerParentComp)(AEGP_LayerH layer, AEGP_CompH* comp);
  A_Err (*AEGP_GetLayerIndex)(AEGP_LayerH layer, A_long* index);
  // Prefer the ID to the index when remembering a layer: reordering layers changes the index but
  // not the ID. AEGP_GetLayerFromLayerID needs the comp as well, because the ID is looked up
  // within it.
  A_Err (*AEGP_GetLayerID)(AEGP_LayerH layer, AEGP_LayerIDVal* id);
  A_Err (*AEGP_GetLayerFlags)(AEGP_LayerH layer, A_long* flags);
  // Sets or clears a flag according to value, so there is no need to read the flags, change a bit
  // and write them all back.
  A_Err (*AEGP_SetLayerFlag)(AEGP_LayerH layer, A_long flag, A_Boolean value);
  A_Err (*AEGP_GetLayerObjectType)(AEGP_LayerH layer, AEGP_ObjectType* type);
  A_Err (*AEGP_IsLayer3D)(AEGP_LayerH layer, A_Boolean* is_3d);
  A_Err (*AEGP_ConvertCompToLayerTime)(AEGP_LayerH layer, const A_Time* comp_time, A_Time* layer_time);
  A_Err (*AEGP_GetLayerToWorldXform)(AEGP_LayerH layer, const A_Time* comp_time, A_Matrix4* transform);
  // The time is interpreted according to mode. Passing comp time together with LayerTime measures
  // the bounds at a different moment if the layer is offset or stretched.
  A_Err (*AEGP_GetLayerMaskedBounds)(AEGP_LayerH layer, AEGP_LTimeMode mode, const A_Time* time, A_FloatRect* bounds);
  A_Err (*AEGP_GetLayerParent)(AEGP_LayerH layer, AEGP_LayerH* parent);
  A_Err (*AEGP_SetLayerParent)(AEGP_LayerH layer, AEGP_LayerH parent);
  A_Err (*AEGP_GetLayerFromLayerID)(AEGP_CompH comp, AEGP_LayerIDVal id, AEGP_LayerH* layer);
};

struct AEGP_CompSuite25 {
  // A comp is also an item, and this call and the next convert between the two handles. Name,
  // dimensions and duration are available through AEGP_ItemSuite14, so get the item first when
  // starting from a comp.
  A_Err (*AEGP_GetCompFromItem)(AEGP_ItemH item, AEGP_CompH* comp);
  A_Err (*AEGP_GetItemFromComp)(AEGP_CompH comp, AEGP_ItemH* item);
  A_Err (*AEGP_GetCompFramerate)(AEGP_CompH comp, A_FpLong* fps);
  A_Err (*AEGP_GetCompWorkAreaStart)(AEGP_CompH comp, A_Time* start);
  A_Err (*AEGP_GetCompWorkAreaDuration)(AEGP_CompH comp, A_Time* duration);
  // The new Null is the comp's top layer; name is UTF-16; a null duration = the comp's.
  A_Err (*AEGP_CreateNullInComp)(const A_UTF16Char* name, AEGP_CompH comp, const A_Time* duration, AEGP_LayerH* layer);
  A_Err (*AEGP_GetMostRecentlyUsedComp)(AEGP_CompH* comp);
};

struct AEGP_ItemSuite14 {
  A_Err (*AEGP_GetItemID)(AEGP_ItemH item, AEGP_ItemID* id);
  A_Err (*AEGP_GetItemType)(AEGP_ItemH item, AEGP_ItemType* type);
  A_Err (*AEGP_GetItemFlags)(AEGP_ItemH item, A_long* flags);
  A_Err (*AEGP_GetItemDimensions)(AEGP_ItemH item, A_long* width, A_long* height);
  A_Err (*AEGP_GetItemDuration)(AEGP_ItemH item, A_Time* duration);
  // The name as UTF-16 in host memory (ending with a 0 unit).
  A_Err (*AEGP_GetItemName)(AEGP_PluginID plugin_id, AEGP_ItemH item, AEGP_MemHandle* name);
};

// The usual path is to check that the stream is legal, get a new reference, read its type, fetch a
// value and use the matching union member. Then release in reverse: the value first, the stream
// reference after it.
struct AEGP_StreamSuite11 {
  A_Err (*AEGP_IsStreamLegal)(AEGP_LayerH layer, AEGP_LayerStream which, A_Boolean* legal);
  A_Err (*AEGP_GetNewLayerStream)(AEGP_PluginID plugin_id, AEGP_LayerH layer, AEGP_LayerStream which,
                                  AEGP_StreamRefH* stream);
  A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID plugin_id, AEGP_EffectRefH effect, PF_ParamIndex index,
                                          AEGP_StreamRefH* stream);
  A_Err (*AEGP_GetNewMaskStream)(AEGP_PluginID plugin_id, AEGP_MaskRefH mask, AEGP_MaskStream which,
                                 AEGP_StreamRefH* stream);
  A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH stream);
  A_Err (*AEGP_GetStreamType)(AEGP_StreamRefH stream, AEGP_StreamType* type);
  // A true pre_expression gives the value before the expression is applied; false gives the final
  // result. Each value obtained here needs AEGP_DisposeStreamValue.
  A_Err (*AEGP_GetNewStreamValue)(AEGP_PluginID plugin_id, AEGP_StreamRefH stream, AEGP_LTimeMode mode,
                                  const A_Time* time, A_Boolean pre_expression, AEGP_StreamValue2* value);
  A_Err (*AEGP_DisposeStreamValue)(AEGP_StreamValue2* value);
  // Takes no time argument, so it sets the stream's constant value and is not a way to write a
  // keyframe.
  A_Err (*AEGP_SetStreamValue)(AEGP_PluginID plugin_id, AEGP_StreamRefH stream, AEGP_StreamValue2* value);
  // Display names vary with the host's language unless force_english is set. To identify a stream,
  // use AEGP_GetMatchName, which is not localised.
  A_Err (*AEGP_GetStreamName)(AEGP_PluginID plugin_id, AEGP_StreamRefH stream, A_Boolean force_english,
                              AEGP_MemHandle* name);
  // The enabled state and the text are separate queries because a stream can keep its expression
  // text while the expression is switched off.
  A_Err (*AEGP_GetExpressionState)(AEGP_PluginID plugin_id, AEGP_StreamRefH stream, A_Boolean* enabled);
  A_Err (*AEGP_GetExpression)(AEGP_PluginID plugin_id, AEGP_StreamRefH stream, AEGP_MemHandle* expression);
  // Whether the stream may hold keyframes (false for controls that cannot vary over time).
  A_Err (*AEGP_CanVaryOverTime)(AEGP_StreamRefH stream, A_Boolean* can_vary);
};

// Walks a layer's or mask's properties as a tree: get the root, check its grouping type, count the
// children and fetch each by index or match name. The references returned are new, so dispose of
// each with AEGP_DisposeStream, including those for intermediate groups.
struct AEGP_DynamicStreamSuite5 {
  A_Err (*AEGP_GetNewStreamRefForLayer)(AEGP_PluginID plugin_id, AEGP_LayerH layer, AEGP_StreamRefH* root);
  A_Err (*AEGP_GetNewStreamRefForMask)(AEGP_PluginID plugin_id, AEGP_MaskRefH mask, AEGP_StreamRefH* root);
  A_Err (*AEGP_GetStreamGroupingType)(AEGP_StreamRefH stream, AEGP_StreamGroupingType* type);
  A_Err (*AEGP_GetNumStreamsInGroup)(AEGP_StreamRefH group, A_long* count);
  A_Err (*AEGP_GetDynamicStreamFlags)(AEGP_StreamRefH stream, A_long* flags);
  A_Err (*AEGP_GetNewStreamRefByIndex)(AEGP_PluginID plugin_id, AEGP_StreamRefH group, A_long index,
                                       AEGP_StreamRefH* child);
  A_Err (*AEGP_GetNewStreamRefByMatchname)(AEGP_PluginID plugin_id, AEGP_StreamRefH group, const A_char* match_name,
                                           AEGP_StreamRefH* child);
  // No buffer size is passed, so the host cannot limit what it writes. Size the buffer with
  // AEGP_MAX_STREAM_MATCH_NAME_SIZE.
  A_Err (*AEGP_GetMatchName)(AEGP_StreamRefH stream, A_char* match_name /* at least 48 bytes */);
  // Together with AEGP_GetStreamIndexInParent this allows walking upwards, recording the index at
  // each level to build a path back to the stream. Each parent is another new reference to dispose
  // of.
  A_Err (*AEGP_GetNewParentStreamRef)(AEGP_PluginID plugin_id, AEGP_StreamRefH stream, AEGP_StreamRefH* parent);
  A_Err (*AEGP_GetStreamIndexInParent)(AEGP_StreamRefH stream, A_long* index);
};
inline constexpr int AEGP_MAX_STREAM_MATCH_NAME_SIZE = 48;

struct AEGP_KeyframeSuite5 {
  A_Err (*AEGP_GetStreamNumKFs)(AEGP_StreamRefH stream, A_long* num_kfs);
  A_Err (*AEGP_GetKeyframeTime)(AEGP_StreamRefH stream, AEGP_KeyframeIndex index, AEGP_LTimeMode mode, A_Time* time);
  A_Err (*AEGP_GetNewKeyframeValue)(AEGP_PluginID plugin_id, AEGP_StreamRefH stream, AEGP_KeyframeIndex index,
                                    AEGP_StreamValue2* value);
  // Each key has two sides. The stretch between keys 2 and 3 is shaped by the out interpolation of
  // 2 and the in interpolation of 3, so reading one key is not enough.
  A_Err (*AEGP_GetKeyframeInterpolation)(AEGP_StreamRefH stream, AEGP_KeyframeIndex index, AEGP_KeyInterp* in_interp,
                                         AEGP_KeyInterp* out_interp);
};

struct AEGP_EffectSuite4 {
  A_Err (*AEGP_GetLayerNumEffects)(AEGP_LayerH layer, A_long* num_effects);
  A_Err (*AEGP_GetLayerEffectByIndex)(AEGP_PluginID plugin_id, AEGP_LayerH layer, A_long index,
                                      AEGP_EffectRefH* effect);
  // First of two steps to an instance's match name: this gives the key, and
  // AEGP_GetEffectMatchName turns the key into text.
  A_Err (*AEGP_GetInstalledKeyFromLayerEffect)(AEGP_EffectRefH effect, AEGP_InstalledEffectKey* key);
  A_Err (*AEGP_GetEffectMatchName)(AEGP_InstalledEffectKey key, A_char* match_name /* at least 48 bytes */);
  // A copy of a control's value at a time (the effect's own view of it).
  A_Err (*AEGP_GetEffectParamUnionByIndex)(AEGP_PluginID plugin_id, AEGP_EffectRefH effect, PF_ParamIndex index,
                                           PF_ParamType* type, PF_ParamDefUnion* value);
  A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect);
  // Sends a command (e.g. PF_Cmd_COMPLETELY_GENERAL) to another effect instance.
  A_Err (*AEGP_EffectCallGeneric)(AEGP_PluginID plugin_id, AEGP_EffectRefH effect, const A_Time* time,
                                  PF_Cmd cmd, void* extra);
  A_Err (*AEGP_GetEffectFlags)(AEGP_EffectRefH effect, A_long* flags);
  // The mask chooses which bits change and flags supplies their new values. To switch an effect
  // off, pass ACTIVE as mask and NONE as flags; a mask of 0 would change nothing.
  A_Err (*AEGP_SetEffectFlags)(AEGP_EffectRefH effect, A_long mask, A_long flags);
};
enum : A_long { AEGP_EffectFlags_NONE = 0, AEGP_EffectFlags_ACTIVE = 1 << 0 };

struct AEGP_LightSuite3 {
  // Meaningful for light layers, so first check that AEGP_GetLayerObjectType reports
  // AEGP_ObjectType_LIGHT.
  A_Err (*AEGP_GetLightType)(AEGP_LayerH light_layer, AEGP_LightType* type);
};

struct AEGP_CameraSuite2 {
  A_Err (*AEGP_GetCamera)(PF_ProgPtr effect_ref, const A_Time* comp_time, AEGP_LayerH* camera_layer);
  // Depends on the comp alone and not on a camera layer, which makes it the distance to use when
  // the comp has no camera.
  A_Err (*AEGP_GetDefaultCameraDistanceToImagePlane)(AEGP_CompH comp, A_FpLong* distance);
};

// Leads to a mask's shape in several steps: take the mask by index, get its OUTLINE stream, fetch
// the value, and pass the union's mask member to AEGP_MaskOutlineSuite3. Mask references are given
// back with AEGP_DisposeMask.
struct AEGP_MaskSuite6 {
  A_Err (*AEGP_GetLayerNumMasks)(AEGP_LayerH layer, A_long* num_masks);
  A_Err (*AEGP_GetLayerMaskByIndex)(AEGP_LayerH layer, A_long index, AEGP_MaskRefH* mask);
  A_Err (*AEGP_DisposeMask)(AEGP_MaskRefH mask);
  A_Err (*AEGP_GetMaskInvert)(AEGP_MaskRefH mask, A_Boolean* invert);
};

struct AEGP_MaskOutlineSuite3 {
  A_Err (*AEGP_IsMaskOutlineOpen)(AEGP_MaskOutlineValH outline, A_Boolean* open);
  // Counts segments, not points. An open outline with 3 segments has 4 vertices, 0 to 3; a closed
  // one with 3 segments has 3 distinct vertices, its last segment returning to the first.
  A_Err (*AEGP_GetMaskOutlineNumSegments)(AEGP_MaskOutlineValH outline, A_long* num_segments);
  // Vertex 0 .. num_segments (an open outline has one vertex more than segments).
  A_Err (*AEGP_GetMaskOutlineVertexInfo)(AEGP_MaskOutlineValH outline, A_long which, AEGP_MaskVertex* vertex);
};

// Gives access to host memory such as names and expression text: lock the handle for a pointer,
// copy out what is needed, unlock, then free. The pointer must not be used after the unlock.
struct AEGP_MemorySuite1 {
  A_Err (*AEGP_NewMemHandle)(AEGP_PluginID plugin_id, const A_char* what, A_u_long size, A_long flags,
                             AEGP_MemHandle* mem);
  A_Err (*AEGP_FreeMemHandle)(AEGP_MemHandle mem);
  A_Err (*AEGP_LockMemHandle)(AEGP_MemHandle mem, void** ptr);
  A_Err (*AEGP_UnlockMemHandle)(AEGP_MemHandle mem);
  // The size is in bytes, so divide by 2 for UTF-16 units; 12 bytes hold 5 units and the
  // terminator.
  A_Err (*AEGP_GetMemHandleSize)(AEGP_MemHandle mem, A_u_long* size);
};

// Describes a frame before it is rendered: create the options from an item, set time, depth and
// downsampling, pass them to AEGP_RenderSuite5, and finally dispose of them.
struct AEGP_RenderOptionsSuite4 {
  A_Err (*AEGP_NewFromItem)(AEGP_PluginID plugin_id, AEGP_ItemH item, AEGP_RenderOptionsH* options);
  // Takes the time by value, unlike most time parameters in these suites, which are pointers.
  A_Err (*AEGP_SetTime)(AEGP_RenderOptionsH options, A_Time time);
  A_Err (*AEGP_SetWorldType)(AEGP_RenderOptionsH options, AEGP_WorldType type);
  // Factors divide each axis: 2 and 2 turn a 1920 x 1080 frame into 960 x 540, a quarter of the
  // pixels.
  A_Err (*AEGP_SetDownsampleFactor)(AEGP_RenderOptionsH options, A_short x, A_short y);
  A_Err (*AEGP_Dispose)(AEGP_RenderOptionsH options);
};

// A render yields a receipt, and the receipt yields the world with the pixels. The world belongs
// to the receipt, so finish reading or copy the pixels before AEGP_CheckinFrame, and check in each
// receipt once.
struct AEGP_RenderSuite5 {
  A_Err (*AEGP_RenderAndCheckoutFrame)(AEGP_RenderOptionsH options, AEGP_RenderCancelFunc cancel, void* cancel_refcon,
                                       AEGP_FrameReceiptH* receipt);
  A_Err (*AEGP_CheckinFrame)(AEGP_FrameReceiptH receipt);
  A_Err (*AEGP_GetReceiptWorld)(AEGP_FrameReceiptH receipt, AEGP_WorldH* world);
};

struct AEGP_WorldSuite3 {
  A_Err (*AEGP_GetType)(AEGP_WorldH world, AEGP_WorldType* type);
  A_Err (*AEGP_GetSize)(AEGP_WorldH world, A_long* width, A_long* height);
  // Fills the caller's struct so that it describes the same pixels, without copying them. It
  // becomes invalid along with the AEGP world and must not go to PF_DisposeWorld.
  A_Err (*AEGP_FillOutPFEffectWorld)(AEGP_WorldH world, PF_EffectWorld* effect_world);
};

// ------------------------------------------------------------ drawing
struct _DRAWBOT_Supplier; typedef struct _DRAWBOT_Supplier* DRAWBOT_SupplierRef;
struct _DRAWBOT_Surface; typedef struct _DRAWBOT_Surface* DRAWBOT_SurfaceRef;
struct _DRAWBOT_Path; typedef struct _DRAWBOT_Path* DRAWBOT_PathRef;
struct _DRAWBOT_Pen; typedef struct _DRAWBOT_Pen* DRAWBOT_PenRef;
struct _DRAWBOT_Brush; typedef struct _DRAWBOT_Brush* DRAWBOT_BrushRef;
struct _DRAWBOT_Font; typedef struct _DRAWBOT_Font* DRAWBOT_FontRef;
// Generic type taken by ReleaseObject. Pens, brushes, paths and fonts are unrelated struct
// pointers in C++, so each needs an explicit cast to this type.
typedef struct _DRAWBOT_Object* DRAWBOT_ObjectRef;
struct DRAWBOT_ColorRGBA { float red, green, blue, alpha; };
struct DRAWBOT_PointF32 { float x, y; };
// Holds a size, not a right and bottom edge: a span from x = 10 to x = 50 has left 10 and width
// 40.
struct DRAWBOT_RectF32 { float left, top, width, height; };
// Matters for overlapping or nested outlines: two nested rectangles drawn in the same direction
// leave a hole with EvenOdd but fill solid with Winding.
enum DRAWBOT_FillType : A_long { kDRAWBOT_FillType_EvenOdd = 0, kDRAWBOT_FillType_Winding = 1 };
enum DRAWBOT_AntiAliasPolicy : A_long { kDRAWBOT_AntiAliasPolicy_None = 0, kDRAWBOT_AntiAliasPolicy_Medium = 1,
                                         kDRAWBOT_AntiAliasPolicy_High = 2 };
enum DRAWBOT_TextAlignment : A_long { kDRAWBOT_TextAlignment_Left = 0, kDRAWBOT_TextAlignment_Center = 1,
                                       kDRAWBOT_TextAlignment_Right = 2 };

struct DRAWBOT_DrawbotSuite1 {
  A_Err (*GetSupplier)(DRAWBOT_DrawRef draw_ref, DRAWBOT_SupplierRef* supplier);
  A_Err (*GetSurface)(DRAWBOT_DrawRef draw_ref, DRAWBOT_SurfaceRef* surface);
};

// Objects made by the New functions belong to the caller, who releases each with ReleaseObject.
// The supplier itself comes from the draw reference and is not released this way.
struct DRAWBOT_SupplierSuite1 {
  A_Err (*NewPen)(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* colour, float size, DRAWBOT_PenRef* pen);
  A_Err (*NewBrush)(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* colour, DRAWBOT_BrushRef* brush);
  A_Err (*NewPath)(DRAWBOT_SupplierRef supplier, DRAWBOT_PathRef* path);
  A_Err (*NewDefaultFont)(DRAWBOT_SupplierRef supplier, float size, DRAWBOT_FontRef* font);
  // Gives the size to pass to NewDefaultFont when text should match the host's own interface.
  A_Err (*GetDefaultFontSize)(DRAWBOT_SupplierRef supplier, float* size);
  A_Err (*ReleaseObject)(DRAWBOT_ObjectRef object);
};

struct DRAWBOT_PathSuite1 {
  A_Err (*MoveTo)(DRAWBOT_PathRef path, float x, float y);
  A_Err (*LineTo)(DRAWBOT_PathRef path, float x, float y);
  // The curve starts at the path's current point, so MoveTo or an earlier segment must come first.
  // c1 and c2 are absolute positions, which means mask tangents must be added to their vertices
  // beforehand.
  A_Err (*BezierTo)(DRAWBOT_PathRef path, const DRAWBOT_PointF32* c1, const DRAWBOT_PointF32* c2,
                    const DRAWBOT_PointF32* p);
  A_Err (*AddRect)(DRAWBOT_PathRef path, const DRAWBOT_RectF32* rect);
  // Angles are in degrees, and the last argument is the extent of the arc, not its end angle: from
  // 90 to 180 is start 90, sweep 90.
  A_Err (*AddArc)(DRAWBOT_PathRef path, const DRAWBOT_PointF32* centre, float radius, float start_deg, float sweep_deg);
  A_Err (*Close)(DRAWBOT_PathRef path);
};

// Clipping and smoothing last until the state is popped, so surround them with PushStateStack and
// PopStateStack. An unbalanced pair would let these settings affect later drawing on the same
// surface.
struct DRAWBOT_SurfaceSuite1 {
  A_Err (*PushStateStack)(DRAWBOT_SurfaceRef surface);
  A_Err (*PopStateStack)(DRAWBOT_SurfaceRef surface);
  A_Err (*PaintRect)(DRAWBOT_SurfaceRef surface, const DRAWBOT_ColorRGBA* colour, const DRAWBOT_RectF32* rect);
  A_Err (*FillPath)(DRAWBOT_SurfaceRef surface, DRAWBOT_BrushRef brush, DRAWBOT_PathRef path, DRAWBOT_FillType type);
  A_Err (*StrokePath)(DRAWBOT_SurfaceRef surface, DRAWBOT_PenRef pen, DRAWBOT_PathRef path);
  A_Err (*Clip)(DRAWBOT_SurfaceRef surface, DRAWBOT_SupplierRef supplier, const DRAWBOT_RectF32* rect);
  // Text is A_char here, so names obtained as A_UTF16Char must be converted first; a cast would
  // misread them.
  A_Err (*DrawString)(DRAWBOT_SurfaceRef surface, DRAWBOT_BrushRef brush, DRAWBOT_FontRef font, const A_char* text,
                      const DRAWBOT_PointF32* origin, DRAWBOT_TextAlignment alignment);
  A_Err (*Flush)(DRAWBOT_SurfaceRef surface);
  // Smoothing of the edges drawn after it, until the state stack is popped.
  A_Err (*SetAntiAliasPolicy)(DRAWBOT_SurfaceRef surface, DRAWBOT_AntiAliasPolicy policy);
};

}  // extern "C"
