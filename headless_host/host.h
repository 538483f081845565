// The headless host: loads an effect plug-in, sends it the host's commands
// in the host's order and answers its callbacks and suites from a Scene.
#pragma once

#include "image_io.h"
#include "scene.h"

#include <nmb_host/suites.h>

#include <functional>
#include <map>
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
  PF_OutData out{};
  PF_Handle sequenceData = nullptr;
  // Parameter slots: definitions from params setup, values from the scene.
  struct Slot {
    PF_ParamDef def{};
    std::string name, choices, label;
    Animated value;  // from the scene or --set; empty = the definition's value
    PF_Handle arbValue = nullptr;
    // Keyframed arbitrary data: values at times, blended by the plug-in's INTERP.
    std::vector<std::pair<double, PF_Handle>> arbKeys;
  };
  std::vector<Slot> params;
  std::vector<PF_ParamDef> liveDefs;  // what EffectMain receives
  std::vector<PF_ParamDef*> livePtrs;
  int callDepth = 0;  // commands of this instance in progress (nested calls reuse the array)
};

// Host-side result of one command, with its error code's meaning.
struct CommandResult {
  PF_Err err = PF_Err_NONE;
  bool threw = false;
  std::string message;
};

// Meaning of a host error code ("out of memory", "interrupted", ...).
std::string describeError(PF_Err err);

struct HostOptions {
  std::string pluginPath;
  int bitDepth = 8;  // 8, 16 or 32
  std::vector<std::pair<std::string, std::string>> overrides;  // control key, value text
  std::string scriptAnswer;   // answer to scripts; default "OK|"
  bool abortRenders = false;  // the abort callback answers "cancel"
  size_t maxHandleBytes = size_t(1) << 30;  // larger handle requests fail as out of memory
  bool quiet = false;
};

class HostSession {
 public:
  HostSession(Scene scene, HostOptions options);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Loads the plug-in and runs registration, global setup, params setup and
  // sequence setup for every instance. Throws std::runtime_error with the
  // reason when the plug-in cannot be loaded or a setup command fails.
  void start();
  // Smart pre-render + smart render of one frame through the instance chain.
  CommandResult renderFrame(int frame, ImageRGBA& out);
  // Sequence setdown of every instance, then global setdown.
  void finish();

  // Sends a control change as the user would (value set, then user changed param).
  CommandResult changeControl(const std::string& key, const std::string& value);
  // Presses a button control.
  CommandResult pressButton(const std::string& key);
  // Control list: index, type, name, match name, value.
  std::string describeControls() const;
  CommandResult about();
  // Saves and reopens the project: each instance's sequence data is flattened,
  // the instance set down and set up again from the flat data (resetup).
  CommandResult reopenProject();
  // A custom-UI event for a control (effect window) or the comp window
  // (paramIndex < 0). evtOutFlags receives the plug-in's event out flags.
  // A click starts a mouse interaction; the drags after it carry the event's
  // continuation data that the plug-in left in the click and earlier drags.
  // modifiers are PF_Mod_* bits; clicks is the click count (2 = double-click).
  CommandResult sendEvent(PF_EventType type, PF_ParamIndex paramIndex, PF_Point point, A_long* evtOutFlags,
                          bool lastDrag = true, A_long modifiers = 0, A_long clicks = 1);
  // Whether the plug-in asked for drag events in the last click or drag.
  bool dragsRequested() const { return dragsRequested_; }
  // The continuation data the last click or drag left.
  const intptr_t* eventContinuation() const { return eventContinuation_; }
  // What the plug-in drew during events: one line per drawing call.
  std::vector<std::string>& drawLog() { return drawLog_; }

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

  // Render-cache key bytes the last pre-render mixed in, and the scripts run.
  const std::vector<uint8_t>& lastCacheKey() const { return lastCacheKey_; }
  const std::vector<std::string>& scriptLog() const { return scripts_; }
  std::vector<std::string>& scriptLog() { return scripts_; }
  // Host objects a plug-in took and did not give back (streams, values, masks, handles).
  std::vector<std::string> outstandingReferences() const;
  const std::vector<std::string>& log() const { return log_; }
  void note(const std::string& line);

  // Shared with the callback and suite implementations.
  double secondsAt(A_long time, A_u_long scale) const { return scale ? double(time) / double(scale) : 0.0; }
  A_u_long timeScale() const;
  A_long timeStep() const { return 100; }
  PF_InData makeInData(EffectInstance& inst, A_long frameTime);
  CommandResult call(EffectInstance& inst, PF_Cmd cmd, PF_InData& in, PF_OutData& out, PF_LayerDef* output,
                     void* extra);
  // A layer's pixels at a time: comp-space (with its transform) or its own source space.
  ImageRGBA renderLayer(const Layer& layer, double seconds, bool compSpace);
  HostWorld* newWorld(int width, int height, int bits);
  void disposeWorld(HostWorld* w);
  int currentBits = 8;
  ImageRGBA currentInput;           // the input of the instance rendering now
  EffectInstance* current = nullptr;
  struct Checkout {
    PF_ParamIndex index;
    double seconds;
    HostWorld* world = nullptr;
  };
  std::map<A_long, Checkout> checkouts;
  std::vector<uint8_t> cacheKey;
  std::map<void*, std::string> liveRefs;  // host objects handed out, by address
  std::map<PF_ParamDef*, PF_Handle> interpolatedArbs;  // made for a checkout, freed at checkin
  // Blends two arbitrary values through the plug-in (INTERP); null when it cannot.
  PF_Handle interpolateArb(EffectInstance& inst, PF_ParamIndex index, PF_Handle left, PF_Handle right, double t);
  std::vector<std::unique_ptr<HostWorld>> worlds;

  static HostSession* active();  // the session whose suites answer now

 private:
  void loadPlugin();
  void setupInstance(EffectInstance& inst);
  void applyOverrides();
  EffectInstance::Slot* findSlot(EffectInstance& inst, const std::string& key, int* index);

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
  std::vector<std::string> drawLog_;
  intptr_t eventContinuation_[4] = {0, 0, 0, 0};
  bool dragsRequested_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// Handles and worlds, shared with the suite implementations.
struct HostHandle {
  void* ptr = nullptr;  // first member: a PF_Handle points here
  size_t size = 0;
  int locks = 0;
};
struct HostWorld {
  PF_EffectWorld world{};
  std::vector<uint8_t> pixels;
};
PF_Handle newHostHandle(size_t size);
void disposeHostHandle(PF_Handle h);
HostHandle* hostHandleOf(PF_Handle h);
// Converts between float RGBA (straight) and a world of 8, 16 or 32 bits (ARGB).
void imageToWorld(const ImageRGBA& img, PF_EffectWorld& w);
ImageRGBA worldToImage(const PF_EffectWorld& w);
int worldBits(const PF_EffectWorld& w);
// The host's suite table and basic suite.
SPBasicSuite* hostBasicSuite();
// Layer matrix (row vectors, layer pixels -> comp) at a time, parents included.
A_Matrix4 layerToWorld(const Scene& scene, const Layer& layer, double seconds);

}  // namespace vhost
