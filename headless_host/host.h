// The headless host: loads an effect plug-in, sends it the host's commands
// in the host's order and answers its callbacks and suites from a Scene.
#pragma once

#include "image_io.h"
#include "scene.h"

#include <nmb_host/suites.h>
#include <nmb_os/windows.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace vhost {

struct HostHandle;   // a block behind a PF_Handle
struct HostWorld;    // pixels behind a PF_EffectWorld
class HostSession;

// One effect instance of the plug-in on the effect layer.
struct EffectInstance {
  HostSession* session = nullptr;
  Layer* layer = nullptr;
  EffectInstanceDesc* desc = nullptr;
  int indexOnLayer = 0;
  std::string name;  // the instance's name in the effect stack
  PF_OutData out{};
  PF_Handle sequenceData = nullptr;
  // Parameter slots: definitions from params setup, values from the scene.
  struct Slot {
    PF_ParamDef def{};
    std::string name, choices, label;
    Animated value;  // from the scene or --set; empty = the definition's value
    bool readForOutput = false;  // checked out in a smart pre-render or render, or in a button's press
    PF_Handle arbValue = nullptr;
    // Keyframed arbitrary data: values at times, blended by the plug-in's INTERP.
    std::vector<std::pair<double, PF_Handle>> arbKeys;
  };
  std::vector<Slot> params;
};

// Host-side result of one command, with its error code's meaning.
struct CommandResult {
  PF_Err err = PF_Err_NONE;
  bool threw = false;
  // The host refused the value given before the plug-in saw it.
  bool valueRefused = false;
  std::string message;
  // A render that returned no error but left a message in its out data
  // (shown or not): what the plug-in says went wrong with the frame it still
  // made (a volume file that cannot be loaded leaves an empty layer).
  std::string problem;
};

// Meaning of a host error code ("out of memory", "interrupted", ...).
std::string describeError(PF_Err err);

// A value given on the command line (--set) that the plug-in's controls do not
// take: a bad option, where a refused scene value is a refused scene.
struct OptionRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HostOptions {
  std::string pluginPath;
  int bitDepth = 8;  // 8, 16 or 32
  std::vector<std::pair<std::string, std::string>> overrides;  // control key, value text
  std::string scriptAnswer;   // answer to scripts; default "OK|" (or the scene's)
  std::string scriptError;    // when set, scripts fail with this error text and an empty result
  std::optional<bool> scriptingAvailable;  // unset: the scene's, else available
  // Scripts answered one by one: the first reply whose marker the script's
  // text holds, else the first reply without a marker, is used up; with no
  // reply left, scriptAnswer / scriptError answer. Scripts are logged and
  // never evaluated, unless scriptEngine is set.
  struct ScriptReply {
    std::string answer;
    std::string error;   // when set, the script fails with this error text and an empty result
    std::string marker;  // empty: next in line
  };
  std::vector<ScriptReply> scriptReplies;
  // A script engine that evaluates each script in place of the replies (a
  // test running scripts for real): true with the answer, or false with the
  // error text, which leaves an empty result.
  std::function<bool(const std::string& script, std::string& answer, std::string& error)> scriptEngine;
  bool abortRenders = false;  // the abort callback answers "cancel"
  // The abort and progress callbacks answer "cancel" from their N-th poll on
  // (counted over the session, 1 = the first); 0 = never.
  int abortAtPoll = 0;
  // The user asked the run to stop (Ctrl-C): while this answers true every
  // abort and progress poll answers "cancel".
  std::function<bool()> stopRequested;
  bool still = false;                  // render with time step 0 (a still frame)
  // Requests in another time scale and frame duration (0 = the scene's): a
  // frame is at frame x frameDuration, and the time step is the frame
  // duration (0 with still). 1001 over 30000 is 29.97 frames a second.
  A_u_long timeScale = 0;
  A_long frameDuration = 0;
  // The abort callback alone answers "cancel" at exactly its N-th call
  // (counted over the session in abortCalls, 1 = the first); 0 = never.
  int abortAtCall = 0;
  // Commands go to this entry point of the calling process instead of the
  // module's EffectMain (the module is still loaded and registers itself),
  // so a test can look at the effect's own state; null = the module's.
  PF_EffectMainFunc entryPoint = nullptr;
  int downsampleX = 1, downsampleY = 1;  // render at 1/x by 1/y of the full size
  // A partial render: only this rectangle of the (downsampled) frame is
  // asked for, as a host asks for the part of a frame on screen; its pixels
  // are the frame's there. A width or height of 0 asks for the whole frame.
  struct Region {
    int left = 0, top = 0, width = 0, height = 0;
  } region;
  bool renderCache = false;  // a frame whose cache key was rendered before is not rendered again
  double viewZoom = 1.0;     // comp window zoom for the event coordinate callbacks
  size_t maxHandleBytes = size_t(1) << 30;  // larger handle requests fail as out of memory
  // A suite named here is answered for its first N acquisitions over the
  // session, then reported missing (a plug-in's throwing path in the middle
  // of a command).
  std::map<std::string, int> suiteAnswerLimit;
  bool quiet = false;
  bool verbose = false;  // developer lines too (see HostSession::detail)
  // Messages a user would see: the host's warnings (a value clamped to its
  // control's range, a refused option), the plug-in's messages to the user,
  // its dialogs and its debugger output. Each distinct text goes once to this
  // sink; without a sink it is printed to stderr unless quiet. All are kept
  // in userMessages().
  std::function<void(const std::string&)> userMessageSink;
  // The plug-in's progress reports while it works (current of total), as
  // they come; they are counted in progressCalls either way.
  std::function<void(long current, long total)> progressSink;
  // The effect's camera matrix cannot be had (an effect the host renders
  // outside a comp): AEGP_GetEffectCameraMatrix fails.
  bool noCameraMatrix = false;
};

// What the plug-in told the host at the end of one command of an instance.
struct CommandOutcome {
  PF_Cmd cmd;
  std::string instance;
  A_long outFlags = 0, outFlags2 = 0;
  std::string returnMessage;
  PF_Err err = PF_Err_NONE;
};

// A layer request the plug-in made in smart pre-render.
struct LayerCheckout {
  PF_ParamIndex index = 0;
  A_long checkoutId = 0;
  double seconds = 0.0;  // layer time of the request
  HostWorld* world = nullptr;  // pixels, once smart render checked them out
};

// A layer's pixels in its own space as a render reads them: footage where it
// is held for the run (a view: nothing copies it whole), or an image drawn
// for this render, or a view of an image its caller keeps.
struct LayerPixels {
  int width = 0, height = 0;
  std::shared_ptr<const Footage> footage;
  std::shared_ptr<const ImageRGBA> image;

  static LayerPixels held(std::shared_ptr<const Footage> footage);
  static LayerPixels drawn(ImageRGBA image);
  static LayerPixels viewOf(const ImageRGBA& image);  // the image outlives the view
  // `count` pixels of row y from x0 on, `step` apart, as straight RGBA floats.
  void readRow(int y, int x0, int step, int count, float* rgba) const;
};

class HostSession {
 public:
  HostSession(Scene scene, HostOptions options);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Loads the plug-in and runs registration, global setup, params setup and
  // sequence setup for every instance. Throws std::runtime_error with the
  // reason when the plug-in cannot be loaded or a setup command fails, and
  // OptionRefused when a --set value is refused.
  void start();
  // Smart pre-render + smart render of one comp frame through the instance chain.
  CommandResult renderFrame(int frame, ImageRGBA& out);
  // Renders frames on several threads at once while userCommands (changes,
  // events) runs on the calling thread, as a host renders ahead while the
  // user works: the plug-in's own locks are what keeps it whole. Results and
  // images are in the order of frames.
  std::vector<CommandResult> renderConcurrently(const std::vector<int>& frames, int threads,
                                                std::vector<ImageRGBA>& images,
                                                const std::function<void()>& userCommands = {});
  // Smart pre-render of a frame through the first active instance only, its
  // check-outs kept (preRenderCheckouts()); then either renderPrepared()
  // renders it or dropPrepared() drops it (the pre-render data goes back
  // through the plug-in's delete callback), as a host does with a frame it
  // no longer needs.
  CommandResult preRenderFrame(int frame);
  CommandResult renderPrepared(ImageRGBA& out);
  // The pre-render data of the prepared frame (what smart render will get);
  // null when none is prepared or the plug-in handed none.
  void* preparedRenderData() const { return prepared_.valid ? prepared_.out.pre_render_data : nullptr; }
  void dropPrepared();
  // Sequence setdown of every instance, then global setdown.
  void finish();

  // Sends a control change as the user would (value set, then user changed
  // param) to one instance: the named one, or the first.
  CommandResult changeControl(const std::string& key, const std::string& value, const std::string& instance = "");
  // Presses a button control.
  CommandResult pressButton(const std::string& key, const std::string& instance = "");
  // Why pressButton would not find a button under `key` (name, label,
  // #index or match name, as it takes them): the nearest button by name or
  // label for a slip, never a heading or another kind of control. Empty when
  // it names one button.
  std::string buttonKeyProblem(const std::string& key, const std::string& instance = "");
  // Why a user could not click the button `key` now: the effect's current
  // look hides it, or a group it sits in. Empty when it shows it, and when
  // `key` names no button.
  std::string hiddenButtonProblem(const std::string& key, const std::string& instance = "");
  // Control list: index, type, name, match name, value, then what a value
  // takes (default, range, choices; an arbitrary-data control's form).
  std::string describeControls() const;
  // Whether the plug-in checked a control out while rendering a frame or
  // during a button's press (its value can have made a difference to the
  // frames, or to what the press made: an export's files); unset when there
  // is no such control.
  std::optional<bool> controlReadForOutput(const std::string& key, const std::string& instance = "");
  CommandResult about();
  // Saves and reopens the project: each instance's sequence data is flattened,
  // the instance set down and set up again from the flat data (resetup); every
  // arbitrary-data value goes through the plug-in's flatten and unflatten and
  // is compared with the value before.
  CommandResult reopenProject();
  // The same, but the project holds these bytes as the sequence data of the
  // instances in order (a project saved by another version, of any size); an
  // instance beyond the list, or given no bytes, reopens from its own flat data.
  CommandResult reopenProject(const std::vector<std::vector<uint8_t>>& storedSequenceData);
  // Hands an arbitrary-data control stored bytes as a project would: they go
  // through the plug-in's unflatten. On failure the control keeps its value.
  CommandResult loadArbitraryBytes(const std::string& key, const std::vector<uint8_t>& bytes,
                                   const std::string& instance = "");
  // The stored (flattened) bytes of an arbitrary-data control, through the plug-in.
  CommandResult flattenArbitrary(const std::string& key, std::vector<uint8_t>& bytes, const std::string& instance = "");
  // A custom-UI event for a control (effect window) or the comp window
  // (paramIndex < 0), sent to the event target (setEventTarget; the first
  // instance unless told). evtOutFlags receives the plug-in's event out flags.
  // A click starts a mouse interaction; the drags after it carry the event's
  // continuation data that the plug-in left in the click and earlier drags.
  // modifiers are PF_Mod_* bits; clicks is the click count (2 = double-click).
  CommandResult sendEvent(PF_EventType type, PF_ParamIndex paramIndex, PF_Point point, A_long* evtOutFlags,
                          bool lastDrag = true, A_long modifiers = 0, A_long clicks = 1);
  // Where a control's frame begins in the effect controls window: a host
  // lays the controls out one below the other, so a control's frame rarely
  // starts at (0, 0). Events for a control carry its frame from here.
  PF_Point controlFrameOrigin{0, 0};
  // The instance that events go to, by name ("" = the first). False when none has that name.
  bool setEventTarget(const std::string& instance);
  // Whether the plug-in asked for drag events in the last click or drag.
  bool dragsRequested() const { return dragsRequested_; }
  // The continuation data the last click or drag left.
  const intptr_t* eventContinuation() const { return eventContinuation_; }
  // What the plug-in drew during events: one line per drawing call.
  std::vector<std::string>& drawLog() { return drawLog_; }
  // Parameters the plug-in marked changed during the last event, in index order.
  std::vector<PF_ParamIndex> eventChangedParams;
  // The instance of a name ("" = the first); null when none.
  EffectInstance* findInstance(const std::string& name);

  // Everything the plug-in registered through its registration entry points.
  struct Registration {
    std::string name, matchName, category, entryPoint, keywords, description;
    A_long kind = 0;
    int apiMajor = 0, apiMinor = 0;
    bool called2 = false, called3 = false;
  };
  const Registration& registration() const { return registration_; }
  A_long globalOutFlags() const { return globalOut_.out_flags; }
  A_long globalOutFlags2() const { return globalOut_.out_flags2; }
  A_u_long pluginVersion() const { return globalOut_.my_version; }

  const Scene& scene() const { return scene_; }
  Scene& scene() { return scene_; }
  const HostOptions& options() const { return options_; }
  HostOptions& options() { return options_; }
  std::vector<std::unique_ptr<EffectInstance>>& instances() { return instances_; }

  // What tests look at: cache key bytes of the last pre-render, scripts run,
  // progress calls (current, total), abort polls, the outcome of each
  // instance command, update-param-UI calls ("index name ui_flags"), the
  // layer check-outs of the last pre-render, frames served from the cache.
  const std::vector<uint8_t>& lastCacheKey() const { return lastCacheKey_; }
  const std::vector<std::string>& scriptLog() const { return scripts_; }
  std::vector<std::string>& scriptLog() { return scripts_; }
  std::vector<std::pair<A_long, A_long>> progressCalls;
  int abortPolls = 0;
  int abortCalls = 0;  // calls of the abort callback alone
  std::vector<CommandOutcome> outcomes;
  std::vector<std::string> paramUiUpdates;
  const std::vector<LayerCheckout>& preRenderCheckouts() const { return preRenderCheckouts_; }
  int cacheHits = 0;
  std::map<std::string, int> suiteAcquisitions;  // answered acquisitions by suite name
  // Renders of a layer's source item through the Render suite, in call order.
  struct ItemRender {
    unsigned layerId;
    double seconds;
    int dx, dy;
  };
  std::vector<ItemRender> itemRenders;
  int preRenderDeletes = 0;  // pre-render data given back through the plug-in's delete callback
  // Host objects a plug-in took and did not give back (streams, values, masks, handles).
  std::vector<std::string> outstandingReferences() const;
  // Host handles still alive that the host does not hold itself (leaked by
  // the plug-in), and handles left locked; one line each.
  std::vector<std::string> handleReport() const;
  const std::vector<std::string>& log() const { return log_; }
  void note(const std::string& line);
  // A developer's line (what the plug-in registered): logged, and printed
  // only when verbose.
  void detail(const std::string& line);
  // A message for the user (see HostOptions::userMessageSink); also a log line.
  void warn(const std::string& line);
  const std::vector<std::string>& userMessages() const { return userMessages_; }
  // Hands what the plug-in showed since the last call (dialogs, debugger
  // output) to the user: each becomes a user message. Runs after every command.
  void forwardPluginOutput();
  // How many frames may render at once: one unless the plug-in declared
  // itself safe for threaded rendering, as a real host decides.
  int renderThreadsAllowed(int requested) const;

  // Shared with the callback and suite implementations.
  double secondsAt(A_long time, A_u_long scale) const { return scale ? double(time) / double(scale) : 0.0; }
  A_u_long timeScale() const { return options_.timeScale ? options_.timeScale : scene_.timeScale; }
  A_long timeStep() const { return options_.still ? 0 : frameDuration(); }
  A_long frameDuration() const { return options_.frameDuration ? options_.frameDuration : scene_.frameDuration; }
  // The effect layer's time of a comp frame, in the time scale.
  A_long layerTimeOfFrame(const EffectInstance& inst, int frame) const;
  PF_InData makeInData(EffectInstance& inst, A_long layerTime);
  CommandResult call(EffectInstance& inst, PF_Cmd cmd, PF_InData& in, PF_OutData& out, PF_LayerDef* output,
                     void* extra);
  // Sends an arbitrary-data callback for parameter index of an instance.
  PF_Err arbCall(EffectInstance& inst, PF_ParamIndex index, PF_ArbParamsExtra& extra);
  // A layer's pixels at a time (comp seconds) in its own source space: held
  // footage read where it lies (loaded on first use), anything else drawn.
  LayerPixels layerPixels(const Layer& layer, double seconds);
  LayerPixels layerPixelsIn(const Scene& scene, const Layer& layer, double seconds);
  // The layer in the comp's space: its transform, opacity and times applied.
  ImageRGBA layerInComp(const Scene& scene, const Layer& layer, double seconds);
  // A world of the depth holding every dx-th column and dy-th row of a
  // layer's pixels, as a host renders at reduced resolution.
  HostWorld* newWorldOf(const LayerPixels& pixels, int dx, int dy, int bits);
  // A world of the size and depth; garbage = filled with noise, as fresh host memory is.
  HostWorld* newWorld(int width, int height, int bits, bool garbage = false);
  void disposeWorld(HostWorld* w);
  // What the render or command in progress on this thread works with: renders
  // of different frames may run on several threads at once.
  struct ThreadState {
    int currentBits = 8;
    ImageRGBA currentInput;            // the input of the instance rendering now
    PF_Rect requestRect{};             // the part of the frame asked for (the whole frame unless a region)
    EffectInstance* current = nullptr;
    double nowSeconds = 0.0;           // comp time of the command in progress
    std::map<A_long, LayerCheckout> checkouts;
    std::vector<uint8_t> cacheKey;
    HostWorld* outputWorld = nullptr;  // the world smart render checks out
  };
  static ThreadState& ts();
  std::map<void*, std::string> liveRefs;  // host objects handed out, by address
  std::map<PF_ParamDef*, PF_Handle> interpolatedArbs;  // made for a checkout, freed at checkin
  // The host replaced an arbitrary value of an instance (a stream set by the
  // plug-in) while a command of that instance runs on this thread: the
  // command's parameter array shows the new handle, so the old one (given
  // back already, its address free for reuse) is never taken at the end of
  // the command for a value the plug-in put there.
  void arbValueReplaced(EffectInstance& inst, PF_ParamIndex index, PF_Handle old, PF_Handle now);
  // Gives an arbitrary value back through the plug-in (DISPOSE); null is ignored.
  void disposeArb(EffectInstance& inst, PF_ParamIndex index, PF_Handle h);
  // Blends two arbitrary values through the plug-in (INTERP); null when it cannot.
  PF_Handle interpolateArb(EffectInstance& inst, PF_ParamIndex index, PF_Handle left, PF_Handle right, double t);
  std::vector<std::unique_ptr<HostWorld>> worlds;
  // Installed effects by match name: the key of the AEGP effect suite.
  std::vector<std::string> installedEffects;

  static HostSession* active();  // the session whose suites answer now

  // The host's main window: active on the thread that made the session, as
  // a real host's is while it calls the plug-in, so the plug-in's windows
  // find it as their owner and disable it while they are up.
  nmbos::Window mainWindow() const { return mainWindow_; }

 private:
  struct Prepared {
    bool valid = false;
    int frame = 0;
    EffectInstance* inst = nullptr;
    PF_PreRenderInput in{};
    PF_PreRenderOutput out{};
    std::vector<uint8_t> key;
  };
  void loadPlugin();
  void setupInstance(EffectInstance& inst);
  void applyOverrides();
  void prepareInput(int frame);
  CommandResult preRender(EffectInstance& inst, int frame, Prepared& p);
  CommandResult smartRender(Prepared& p);
  void releasePrepared(Prepared& p);
  PF_Handle unflatten(EffectInstance& inst, PF_ParamIndex index, const std::vector<uint8_t>& bytes, CommandResult& r);
  bool flatten(EffectInstance& inst, PF_ParamIndex index, PF_Handle h, std::vector<uint8_t>& bytes, CommandResult& r);
  // The flat size of an arbitrary-data control's value (0 when it has none).
  size_t arbitraryStoredSize(EffectInstance& inst, int index);
  // Gives an arbitrary-data control a value as the scene, --set and --change
  // give one (a constant, or keys): each in a form the control takes, through
  // the plug-in's unflatten. A value that is no such form, or that the
  // plug-in refuses, throws std::runtime_error naming path, and the control
  // keeps its value; a value the plug-in keeps otherwise than given is warned
  // of, with the rule of its kind it broke. A null value (without an
  // expression) is no form.
  void setArbitraryValue(EffectInstance& inst, int index, const Animated& value, const std::string& path);
  // The same for the text of --set or --change ("hex:..." or JSON; text that
  // is not JSON is refused with where and how it stops being JSON).
  void setArbitraryText(EffectInstance& inst, int index, const std::string& text, const std::string& path);
  // An arbitrary value as it is given (readable, or "hex:..."); "" when the
  // plug-in cannot flatten it. The default: the definition's, else the
  // plug-in's new value.
  std::string arbitraryText(EffectInstance& inst, int index, PF_Handle h);
  std::string arbitraryDefaultText(EffectInstance& inst, int index);
  EffectInstance::Slot* findSlot(EffectInstance& inst, const std::string& key, int* index);
  // Why a key picks no control: a name several controls share (with their
  // match names and indices) or no control's (with the nearest name).
  std::string controlKeyProblem(EffectInstance& inst, const std::string& key);
  std::string buttonKeyProblem(EffectInstance& inst, const std::string& key);
  // Where a control sits: the groups it is in, outermost first ("A > B", or
  // "no group"), and whether the look hides it or any of them.
  struct ControlPlace {
    std::string groups;
    bool hidden = false;
  };
  static ControlPlace placeOf(const EffectInstance& inst, size_t index);
  std::string controlMatchName(const EffectInstance& inst, size_t index) const;  // "" for the input

  Scene scene_;
  HostOptions options_;
  void* module_ = nullptr;
  PF_EffectMainFunc main_ = nullptr;
  Registration registration_;
  PF_OutData globalOut_{};
  PF_Handle globalData_ = nullptr;
  std::vector<std::unique_ptr<EffectInstance>> instances_;
  std::vector<uint8_t> lastCacheKey_;
  std::vector<std::string> scripts_;
  std::vector<std::string> log_;
  std::vector<std::string> userMessages_;
  std::set<std::string> shownMessages_;
  size_t dialogsSeen_ = 0, debugLinesSeen_ = 0;
  std::vector<std::string> drawLog_;
  std::vector<LayerCheckout> preRenderCheckouts_;
  Prepared prepared_;
  std::map<std::vector<uint8_t>, ImageRGBA> renderCache_;
  EffectInstance* eventTarget_ = nullptr;
  intptr_t eventContinuation_[4] = {0, 0, 0, 0};
  bool dragsRequested_ = false;
  bool started_ = false;
  bool finished_ = false;
  nmbos::Window mainWindow_ = nullptr;
  nmbos::Window previousActiveWindow_ = nullptr;
};

// Handles and worlds, shared with the suite implementations.
struct HostHandle {
  void* ptr = nullptr;  // first member: a PF_Handle points here
  size_t size = 0;
  int locks = 0;
  unsigned long serial = 0;  // order of making, for reports
  std::string madeDuring;    // the command in progress when it was made
};
struct HostWorld {
  PF_EffectWorld world{};
  std::vector<uint8_t> pixels;
};
// Every handle is registered while it lives: a handle the host does not know
// (disposed already, or never made) is refused instead of read.
PF_Handle newHostHandle(size_t size);
void disposeHostHandle(PF_Handle h);
HostHandle* hostHandleOf(PF_Handle h);  // null for a handle that is not live
std::vector<const HostHandle*> liveHostHandles();
// Converts between float RGBA (straight) and a world of 8, 16 or 32 bits
// (ARGB); a layer's pixels go in as every dx-th column and dy-th row, over
// as much of the world as they cover.
void pixelsToWorld(const LayerPixels& pixels, int dx, int dy, PF_EffectWorld& w);
void imageToWorld(const ImageRGBA& img, PF_EffectWorld& w);
ImageRGBA worldToImage(const PF_EffectWorld& w);
// The pixels of one world into another of any depth, over the part both cover.
void copyWorld(const PF_EffectWorld& src, PF_EffectWorld& dst);
int worldBits(const PF_EffectWorld& w);
// A side of `side` pixels at a reduced resolution of one in `factor`.
int downsampledSide(int side, int factor);
// Every dx-th column and dy-th row (nearest sample), as a host renders at reduced resolution.
ImageRGBA downsample(const LayerPixels& pixels, int dx, int dy);
ImageRGBA downsample(const ImageRGBA& img, int dx, int dy);
// The host's suite table and basic suite.
SPBasicSuite* hostBasicSuite();
// Layer matrix (row vectors, layer pixels -> comp) at a time, parents included.
A_Matrix4 layerToWorld(const Scene& scene, const Layer& layer, double seconds);

}  // namespace vhost
