/*
 * Runs an effect plug-in through its whole life: loads the library, sends setup commands, renders
 * frames, plays user actions and tears everything down. start() comes before rendering or user
 * actions, and finish() sends the closing commands once. Commands go through call(), which
 * publishes the current session and instance, builds the parameter array, turns exceptions into a
 * CommandResult and collects what the plug-in said. Images travel in the per-thread state behind
 * ts(): prepareInput() fills currentInput, and each active instance replaces it with its own
 * output for the next. Session entry points hold the host lock, which is given up while plug-in
 * code runs.
 */
#include "host_internal.h"
#include "host_lock.h"
#include "nearest_name.h"

#include <nmb_os/debug_output.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>
#include <nmb_os/windows.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <new>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace vhost {

using nlohmann::json;
using namespace detail;

namespace {
// The session whose suites answer: the one whose command this thread is in,
// else the one last made active (a test calling suites directly).
std::atomic<HostSession*> g_active{nullptr};
// call() sets this for the length of a command and then puts the previous value back, so a nested
// command hands the thread back to the outer session.
thread_local HostSession* t_active = nullptr;

// The parameter array of each instance's commands in progress on this
// thread: a nested command of the same instance reuses the outer one's.
struct LiveParams {
  std::vector<PF_ParamDef> defs;  // what EffectMain receives
  // These point into defs, so defs may be resized only while no command of the instance is running
  // on this thread.
  std::vector<PF_ParamDef*> ptrs;
  // How many call() frames of this instance are on this thread's stack. The array is rebuilt only
  // when it is 0.
  int depth = 0;
};
thread_local std::map<const EffectInstance*, LiveParams> t_live;
}  // namespace

// The state belongs to the thread, not to the session: two sessions used on one thread share it,
// and work begun on one thread cannot be continued from another.
HostSession::ThreadState& HostSession::ts() {
  thread_local ThreadState state;
  return state;
}

// ------------------------------------------------------------ session
std::string describeError(PF_Err err) {
  switch (err) {
    case PF_Err_NONE: return "no error";
    case PF_Err_OUT_OF_MEMORY: return "out of memory";
    case A_Err_MISSING_SUITE: return "missing suite";
    case PF_Err_INTERNAL_STRUCT_DAMAGED: return "internal structure damaged";
    case PF_Err_INVALID_INDEX: return "invalid index";
    case PF_Err_UNRECOGNIZED_PARAM_TYPE: return "unrecognized parameter type";
    case PF_Err_INVALID_CALLBACK: return "invalid callback";
    case PF_Err_BAD_CALLBACK_PARAM: return "bad callback parameter or missing suite";
    case PF_Interrupt_CANCEL: return "interrupted";
    case PF_Err_CANNOT_PARSE_KEYFRAME_TEXT: return "cannot parse keyframe text";
    // A code without a name here keeps its number, so a value of the plug-in's own can still be
    // recognised in the log.
    default: return "error " + std::to_string(err);
  }
}

HostSession* HostSession::active() { return t_active ? t_active : g_active.load(); }

// The scene's script answer and scripting setting fill in only what the options left unset, so
// options win over the scene.
HostSession::HostSession(Scene scene, HostOptions options) : scene_(std::move(scene)), options_(std::move(options)) {
  g_active = this;
  if (options_.scriptAnswer.empty() && scene_.scriptAnswer) options_.scriptAnswer = *scene_.scriptAnswer;
  if (!options_.scriptingAvailable && scene_.scriptingAvailable) options_.scriptingAvailable = scene_.scriptingAvailable;
  // A factor is a divisor and the denominator of the ratio given to the plug-in, so 0 or a
  // negative number becomes 1, full size.
  options_.downsampleX = std::max(1, options_.downsampleX);
  options_.downsampleY = std::max(1, options_.downsampleY);
  // What was shown before this session is not this plug-in's.
  dialogsSeen_ = nmbos::dialogHistory().size();
  debugLinesSeen_ = nmbos::debugOutput().size();
  // Kept so that the destructor can give activation back to the window that had it.
  previousActiveWindow_ = nmbos::getActiveWindow();
  mainWindow_ = nmbos::createWindow("HostMainWindow", "Untitled Project", 1920, 1080, nullptr);
  nmbos::setActiveWindow(mainWindow_);
}

// Ends a session that was started and not finished, then frees what is still held. The order
// matters: plug-in calls first, host handles and window next, the library after them.
HostSession::~HostSession() {
  HostLockScope lock;
  g_active = this;
  if (started_ && !finished_) {
    // An exception leaving a destructor would end the process, so a failing teardown is dropped
    // here and the host's own cleanup below still runs.
    try { finish(); } catch (...) {}
  }
  releasePrepared(prepared_);
  for (auto& inst : instances_)
    for (auto& slot : inst->params) {
      // After a complete finish() these are already null. What remains belongs to a session that
      // never got that far, and is freed directly as host memory without asking the plug-in.
      disposeHostHandle(slot.arbValue);
      for (auto& k : slot.arbKeys) disposeHostHandle(k.second);
      slot.arbValue = nullptr;
      slot.arbKeys.clear();
    }
  // Activation is given back only if the host's window still has it; if another window took over
  // meanwhile, that choice stands.
  if (nmbos::getActiveWindow() == mainWindow_) nmbos::setActiveWindow(previousActiveWindow_);
  nmbos::destroyWindow(mainWindow_);
  // The plug-in's code must stay mapped while anything of it may run; close last.
  if (module_) dlclose(module_);
  HostSession* self = this;
  // Cleared only if it still names this session: another session may have made itself active
  // since, and must stay so.
  g_active.compare_exchange_strong(self, nullptr);
  if (t_active == this) t_active = nullptr;
}

void HostSession::note(const std::string& line) {
  log_.push_back(line);
  if (!options_.quiet) std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
}

// Logged like note(), but printed only when verbose output is on and quiet is off.
void HostSession::detail(const std::string& line) {
  log_.push_back(line);
  if (options_.verbose && !options_.quiet) std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
}

// For what the user should see. log_ and userMessages_ record every occurrence, while showing
// happens once per distinct text. A sink receives the line even when quiet is set; quiet silences
// only the printing to stderr.
void HostSession::warn(const std::string& line) {
  log_.push_back(line);
  userMessages_.push_back(line);
  if (!shownMessages_.insert(line).second) return;  // said once is enough
  if (options_.userMessageSink) options_.userMessageSink(line);
  else if (!options_.quiet) std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
}

namespace {
// The mark the plug-ins put before a developer's line on the debugger output
// (a failure the user is told of otherwise, by the notice on the frame): the
// host says it only with -v.
constexpr const char* kDeveloperLineMark = "[detail] ";

// The plug-ins' log lines open with a source tag of their own ("Tag: text",
// one capitalised word), which the debugger output keeps. The user sees the
// line under the plug-in's registered name, so the tag goes: one name a line.
std::string withoutSourceTag(const std::string& text) {
  // Example: "Loader: file missing" becomes "file missing". "Two words: x" stays whole, because
  // the scan stops at the space and finds no colon there. A line starting with a lower-case letter
  // or a digit is returned unchanged.
  if (text.empty() || !std::isupper(static_cast<unsigned char>(text[0]))) return text;
  size_t i = 0;
  while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
  // At least one character must follow the colon and space, so a bare "Tag: " is kept rather than
  // turned into an empty line.
  if (i + 2 < text.size() && text[i] == ':' && text[i + 1] == ' ') return text.substr(i + 2);
  return text;
}
}  // namespace

// Passes on the dialogs and debugger lines that appeared since the last call. dialogsSeen_ and
// debugLinesSeen_ are positions in the two histories, so each entry is forwarded once; call() runs
// this after each command, which ties the text to the command that caused it.
void HostSession::forwardPluginOutput() {
  const std::string who = registration_.name.empty() ? "the plug-in" : registration_.name;
  const std::vector<nmbos::DialogRecord> dialogs = nmbos::dialogHistory();
  if (dialogs.size() < dialogsSeen_) dialogsSeen_ = 0;  // the history was cleared
  for (size_t i = dialogsSeen_; i < dialogs.size(); ++i) {
    const nmbos::DialogRecord& d = dialogs[i];
    std::string kind;
    switch (d.kind) {
      case nmbos::DialogKind::Message: kind = "message"; break;
      case nmbos::DialogKind::Choice: kind = "choice"; break;
      case nmbos::DialogKind::OpenFile: kind = "open-file dialog"; break;
      case nmbos::DialogKind::SaveFile: kind = "save-file dialog"; break;
      case nmbos::DialogKind::Folder: kind = "folder dialog"; break;
      case nmbos::DialogKind::Progress: continue;  // progress windows are not messages
    }
    // A file dialog the user answered says nothing new; one left unanswered
    // is why nothing happened.
    const bool picker = d.kind == nmbos::DialogKind::OpenFile || d.kind == nmbos::DialogKind::SaveFile ||
                        d.kind == nmbos::DialogKind::Folder;
    if (picker && !d.defaulted) continue;
    std::string text = d.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A warning box lists what it warns of, a line each (a preset's values):
    // its first line stands beside the title and each further one below it.
    // Any other message is one line.
    std::vector<std::string> below;
    // The icon is one value held in bits 4 to 7, so it is masked out and compared whole; the
    // button choice in the low bits plays no part.
    if (d.kind == nmbos::DialogKind::Message && (d.flags & 0xF0) == nmbos::MB_ICONWARNING) {
      // With "A\r\nB" this gives "A", an empty line and "B". The first goes beside the title, the
      // empty one is dropped below and "B" becomes a further line.
      std::replace(text.begin(), text.end(), '\r', '\n');
      std::stringstream lines(text);
      std::getline(lines, text);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) below.push_back(line);
    }
    // Keeps the message on a single line; for a warning box only its first line is left in text by
    // now.
    for (char& c : text)
      if (c == '\r' || c == '\n') c = ' ';
    // Gives, for instance: Blur message "Title": text [answered OK]. A file or folder dialog
    // leaves out its text and shows the title and the answer.
    std::string line = who + " " + kind + " \"" + d.title + "\"";
    if (!text.empty() && !picker) line += ": " + text;
    line += d.defaulted ? " [no --dialog answer: " + (d.answer.empty() ? std::string("cancel") : d.answer) + "]"
                        : " [answered " + d.answer + "]";
    warn(line);
    // Each further line goes through warn() by itself, so the rule of showing a text once applies
    // to it separately from its heading.
    for (const std::string& l : below) warn("  " + l);
  }
  dialogsSeen_ = dialogs.size();
  const std::vector<std::string> lines = nmbos::debugOutput();
  if (lines.size() < debugLinesSeen_) debugLinesSeen_ = 0;
  for (size_t i = debugLinesSeen_; i < lines.size(); ++i) {
    std::string text = lines[i];
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The mark is looked for at the very start of the line and cut off before the source tag,
    // because the tag can only be recognised as the first word.
    if (text.rfind(kDeveloperLineMark, 0) == 0)
      detail(who + ": " + withoutSourceTag(text.substr(std::strlen(kDeveloperLineMark))));
    else if (!text.empty())
      warn(who + ": " + withoutSourceTag(text));
  }
  debugLinesSeen_ = lines.size();
}

// The plug-in's flags are known once start() has sent global setup; before that, or without the
// threading flag, any request comes down to one thread.
int HostSession::renderThreadsAllowed(int requested) const {
  if (requested <= 1) return 1;
  return (globalOut_.out_flags2 & PF_OutFlag2_SUPPORTS_THREADED_RENDERING) ? requested : 1;
}

// Turns a comp frame into layer time, counted in ticks of 1/timeScale second. With 1001 ticks a
// frame, a scale of 24000 and a layer starting at 1 s, frame 10 is 10010 - 24000 = -13990: frames
// before the layer's start have negative times.
A_long HostSession::layerTimeOfFrame(const EffectInstance& inst, int frame) const {
  const double layerStart = inst.layer ? inst.layer->startTime : 0.0;
  return A_long(frame) * frameDuration() - A_long(std::lround(layerStart * timeScale()));
}

// Builds the input block afresh from the session and instance as they stand. It copies the
// sequence and global data handles, so a block made before the plug-in replaced one of them is
// stale and must be made again.
PF_InData HostSession::makeInData(EffectInstance& inst, A_long layerTime) {
  PF_InData in{};
  in.inter = interactCallbacks();
  in.utils = &g_utils;
  in.effect_ref = reinterpret_cast<PF_ProgPtr>(&inst);
  in.quality = 1;
  in.version_major = 13;
  in.version_minor = 29;
  in.num_params = A_long(inst.params.size());
  in.current_time = layerTime;
  in.time_step = timeStep();
  in.local_time_step = timeStep();
  in.time_scale = timeScale();
  in.total_time = A_long(std::lround(scene_.duration * in.time_scale));
  // Width and height are the full size even when rendering is downsampled; the reduction is told
  // apart in the two ratios below.
  in.width = inst.layer ? inst.layer->width : scene_.width;
  in.height = inst.layer ? inst.layer->height : scene_.height;
  in.extent_hint = {0, 0, in.width, in.height};
  // A ratio, not a factor: a downsample of 2 is passed as 1/2.
  in.downsample_x = {1, A_u_long(options_.downsampleX)};
  in.downsample_y = {1, A_u_long(options_.downsampleY)};
  in.pixel_aspect_ratio = {1, 1};
  // Null until start() has stored what global setup returned.
  in.global_data = globalData_;
  in.sequence_data = inst.sequenceData;
  in.pica_basicP = hostBasicSuite();
  in.shutter_angle = PF_DoubleToFixed(180.0);
  return in;
}

namespace {
// The commands excluded here concern the plug-in as a whole. For them call() leaves the out data
// as the caller passed it and records no outcome; start() relies on this to carry the global flags
// into params setup.
bool isInstanceCommand(PF_Cmd cmd) {
  return cmd != PF_Cmd_GLOBAL_SETUP && cmd != PF_Cmd_GLOBAL_SETDOWN && cmd != PF_Cmd_PARAMS_SETUP &&
         cmd != PF_Cmd_ABOUT;
}
}  // namespace

// Sends one command. It saves the state of any outer command, publishes this one, fills the
// parameter array, runs the plug-in, restores the outer state, reports errors and messages, and
// finally copies changed parameters back into the slots. Plug-in exceptions come back as an error
// in the result, so callers need only look at r.err.
CommandResult HostSession::call(EffectInstance& inst, PF_Cmd cmd, PF_InData& in, PF_OutData& out, PF_LayerDef* output,
                                void* extra) {
  CommandResult r;
  g_active = this;
  // Commands nest when a plug-in's callback makes the host send another one, so the outer values
  // are saved here and restored after the call.
  HostSession* const outerActive = t_active;
  t_active = this;
  ts().current = &inst;
  const char* outerCommand = g_commandInProgress;
  g_commandInProgress = commandName(cmd);
  const double outerNow = ts().nowSeconds;
  // Control values are read in comp time, while current_time counts from the layer's start. A
  // layer starting at 2 s with a current time of 12000 at scale 24000 gives 2.5 s.
  ts().nowSeconds = (inst.layer ? inst.layer->startTime : 0.0) + secondsAt(in.current_time, in.time_scale);
  // The plug-in reports per command: out flags and message start empty.
  if (isInstanceCommand(cmd)) {
    out.out_flags = 0;
    out.out_flags2 = 0;
    out.return_msg[0] = 0;
    // The out data starts with the instance's sequence data as the host holds
    // it now, never a handle an earlier command left there (a flattened copy
    // starts empty: the plug-in makes it).
    if (cmd != PF_Cmd_GET_FLATTENED_SEQUENCE_DATA) out.sequence_data = in.sequence_data;
  }
  // The live parameter array holds each control's value at the current time.
  // A command sent while another of the same instance runs (an arbitrary-data
  // callback during a render) leaves the outer command's array untouched.
  // The smart commands get no array: a plug-in checks its controls out.
  const bool smart = cmd == PF_Cmd_SMART_PRE_RENDER || cmd == PF_Cmd_SMART_RENDER;
  // Map entries do not move when others are added, so this reference stays good even if a nested
  // command inserts another instance.
  LiveParams& live = t_live[&inst];
  if (live.depth == 0) {
    live.defs.resize(inst.params.size());
    live.ptrs.resize(inst.params.size());
    for (size_t i = 0; i < inst.params.size(); ++i) {
      // The plug-in gets a copy. What it writes there reaches the host's slot only through the
      // copy back at the end of this method.
      live.defs[i] = inst.params[i].def;
      fillValue(*this, inst.params[i], ts().nowSeconds, live.defs[i]);
      // Outside params setup the union holds the change flags the plug-in
      // sets, not the disk id: an odd id would otherwise read as "changed".
      if (cmd != PF_Cmd_PARAMS_SETUP) live.defs[i].uu.change_flags = PF_ChangeFlag_NONE;
      live.ptrs[i] = &live.defs[i];
    }
  }
  // Counts this command in for the rest of the method, whichever way it leaves. The copy back
  // below therefore still sees a depth of 1 for the outermost command.
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& v) : d(v) { ++d; }
    ~DepthGuard() { --d; }
  } depthGuard(live.depth);
  // A null array is passed for the smart commands and also when the instance has no parameters
  // yet.
  PF_ParamDef** params = smart || live.ptrs.empty() ? nullptr : live.ptrs.data();
  try {
    PluginCodeScope pluginRuns;  // other threads' host calls go on meanwhile
    r.err = main_(cmd, &in, &out, params, output, extra);
  } catch (int e) {
    r.threw = true;
    // A thrown 0 would read as success, so it is turned into an internal error; any other integer
    // is taken as the plug-in's error code.
    r.err = e ? e : PF_Err_INTERNAL_STRUCT_DAMAGED;
    r.message = "the plug-in threw the integer " + std::to_string(e);
  } catch (const std::bad_alloc&) {
    r.threw = true;
    r.err = PF_Err_OUT_OF_MEMORY;
    r.message = "the plug-in ran out of memory (it threw std::bad_alloc)";
  } catch (const std::exception& e) {
    r.threw = true;
    r.err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    r.message = std::string("the plug-in threw: ") + e.what();
  } catch (...) {
    r.threw = true;
    r.err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    r.message = "the plug-in threw an unknown exception";
  }
  // Reached whether the plug-in returned or threw, because the handlers above catch everything.
  // The outer command's name, time and session must be back before anything below reports or sends
  // another command.
  g_commandInProgress = outerCommand;
  ts().nowSeconds = outerNow;
  t_active = outerActive;
  if (r.err != PF_Err_NONE) {
    // A cancel the host asked for (the user's Ctrl-C) is the plug-in doing
    // as told: the run's summary says it stopped.
    const bool cancelled = r.err == PF_Interrupt_CANCEL && r.message.empty();
    if (cancelled)
      r.message = std::string("the plug-in stopped during ") + commandName(cmd) + ", as the host asked (" +
                  describeError(r.err) + ")";
    else {
      if (r.message.empty()) r.message = "the plug-in returned " + std::to_string(r.err);
      r.message += std::string(" during ") + commandName(cmd) + " (" + describeError(r.err) + ")";
    }
    // A cancel goes unlogged only when stopRequested confirms that the host wanted to stop. A
    // plug-in that cancels by itself is still noted.
    if (!cancelled || !options_.stopRequested || !options_.stopRequested()) note(r.message);
  }
  // The plug-in may have filled the whole fixed buffer, and the text is read as a C string from
  // here on.
  out.return_msg[sizeof out.return_msg - 1] = 0;
  // Arbitrary-data callbacks are left out of the record: the host sends them as helpers in the
  // middle of other work.
  if (isInstanceCommand(cmd) && cmd != PF_Cmd_ARBITRARY_CALLBACK)
    outcomes.push_back({cmd, inst.name, out.out_flags, out.out_flags2, out.return_msg, r.err});
  if (out.return_msg[0] && (out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE))
    warn((registration_.name.empty() ? std::string("the plug-in") : registration_.name) + " says: " + out.return_msg);
  forwardPluginOutput();
  // Parameters the plug-in changed in the array during user changed param are kept.
  if ((cmd == PF_Cmd_USER_CHANGED_PARAM || cmd == PF_Cmd_EVENT) && live.depth == 1) {
    for (size_t i = 0; i < inst.params.size(); ++i) {
      EffectInstance::Slot& slot = inst.params[i];
      const PF_ParamDef& changed = live.defs[i];
      // Records which parameters an event changed, by index, besides storing their new values
      // below.
      if (cmd == PF_Cmd_EVENT && (changed.uu.change_flags & PF_ChangeFlag_CHANGED_VALUE))
        eventChangedParams.push_back(PF_ParamIndex(i));
      if (slot.def.param_type == PF_Param_ARBITRARY_DATA) {
        // A value the plug-in replaced in the array is the one the host keeps.
        if (changed.u.arb_d.value != slot.arbValue && hostHandleOf(changed.u.arb_d.value)) {
          // The slot owns its value, so the old one is released before the new handle takes its
          // place. Only a handle the host itself made is accepted, since the host will have to
          // free it later.
          disposeArb(inst, PF_ParamIndex(i), slot.arbValue);
          slot.arbValue = changed.u.arb_d.value;
        }
        continue;
      }
      if (changed.uu.change_flags & PF_ChangeFlag_CHANGED_VALUE) {
        // In the array this union holds change flags, while the slot keeps the disk id there. The
        // id is carried over because match names are built from it and looked up by it.
        const A_long id = slot.def.uu.id;
        slot.def.u = changed.u;
        slot.def.uu.id = id;
        // Stays null for kinds that have no animated value, and then no key is set.
        nlohmann::json v;
        switch (slot.def.param_type) {
          case PF_Param_FLOAT_SLIDER: v = changed.u.fs_d.value; break;
          case PF_Param_ANGLE: v = PF_FixedToDouble(changed.u.ad.value); break;
          case PF_Param_CHECKBOX: v = changed.u.bd.value; break;
          case PF_Param_POPUP: v = changed.u.pd.value; break;
          case PF_Param_COLOR:
            // Colours are 8-bit in the definition and fractions in the stored value: 255 becomes
            // 1.0 and 51 becomes 0.2.
            v = {changed.u.cd.value.red / 255.0, changed.u.cd.value.green / 255.0, changed.u.cd.value.blue / 255.0};
            break;
          default: break;
        }
        // A keyframed control gets a key at the command's time; its other keys stay.
        if (!v.is_null()) slot.value.set(secondsAt(in.current_time, in.time_scale) + inst.layer->startTime, v);
      }
    }
  }
  return r;
}

// Called when the host replaces an arbitrary value while a command of the same instance may be
// running on this thread. Without it the running command's array would go on naming the old
// handle.
void HostSession::arbValueReplaced(EffectInstance& inst, PF_ParamIndex index, PF_Handle old, PF_Handle now) {
  auto live = t_live.find(&inst);
  if (live == t_live.end() || live->second.depth == 0 || index < 0 || size_t(index) >= live->second.defs.size())
    return;
  PF_ParamDef& def = live->second.defs[size_t(index)];
  // Patched only if the entry still holds the old handle. If the plug-in has put in a value of its
  // own, that one stays for call() to pick up.
  if (def.param_type == PF_Param_ARBITRARY_DATA && def.u.arb_d.value == old) def.u.arb_d.value = now;
}

// Opens the library, finds its entry point and lets it register itself. Throws if the library
// cannot be loaded or exports no EffectMain; registration functions are optional.
void HostSession::loadPlugin() {
  // RTLD_NOW makes an unresolved symbol fail here with a message instead of in the middle of a
  // command, and RTLD_LOCAL keeps the plug-in's symbols from being used by libraries loaded later.
  module_ = dlopen(options_.pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) throw std::runtime_error(std::string("cannot load plug-in: ") + dlerror());
  main_ = reinterpret_cast<PF_EffectMainFunc>(dlsym(module_, "EffectMain"));
  if (!main_) throw std::runtime_error("the plug-in exports no EffectMain");
  // An entry point given in the options takes the place of the exported one, but the export has to
  // be present all the same.
  if (options_.entryPoint) main_ = options_.entryPoint;
  // The registration callbacks have no session argument and find their target through this
  // pointer, so it is set before the entry functions run and cleared after them.
  g_registering = &registration_;
  if (auto f3 = reinterpret_cast<PF_PluginDataEntryFunction3Func>(dlsym(module_, "PluginDataEntryFunction3")))
    f3(nullptr, cbPluginData2, hostBasicSuite(), "vortan_host", "13.29");
  if (auto f2 = reinterpret_cast<PF_PluginDataEntryFunction2Func>(dlsym(module_, "PluginDataEntryFunction2")))
    f2(nullptr, cbPluginData, hostBasicSuite(), "vortan_host", "13.29");
  g_registering = nullptr;
}

// Brings the plug-in up in a fixed order: load, global setup, params setup on the first instance,
// the same parameters for the others, scene and option values, then sequence setup for each.
// Throws on the first step that fails.
void HostSession::start() {
  HostLockScope lock;
  if (started_) return;
  // Raised before anything can throw: a failed start is not tried again, and the destructor still
  // runs finish() over what had been set up.
  started_ = true;
  g_active = this;
  loadPlugin();
  Layer* layer = scene_.effectLayer();
  if (!layer) throw std::runtime_error("the scene has no layer with the plug-in's effect");
  // Each effect the comp uses, once, in the order first used (a set beside
  // the list keeps a comp of many layers linear).
  installedEffects.push_back(registration_.matchName);
  // Seeded with the plug-in's own match name, so another effect with that name is not listed
  // twice.
  std::unordered_set<std::string> installed(installedEffects.begin(), installedEffects.end());
  for (const auto& l : scene_.layers)
    for (const auto& e : l->effects)
      if (!e.plugin && installed.insert(e.matchName).second) installedEffects.push_back(e.matchName);
  // Every plug-in instance on the effect layer, in order, named as in the
  // effect stack: the effect's name, numbered from the second one on.
  int index = 0, count = 0;
  for (auto& e : layer->effects) {
    // Other effects still use up an index, so indexOnLayer is the position in the layer's full
    // effect stack.
    if (!e.plugin) { ++index; continue; }
    auto inst = std::make_unique<EffectInstance>();
    inst->session = this;
    inst->layer = layer;
    inst->desc = &e;
    inst->indexOnLayer = index++;
    ++count;
    // With the registered name "Blur", two unnamed instances become "Blur" and "Blur 2". An
    // instance with a name of its own is counted too, so an unnamed one after it is "Blur 2".
    inst->name = !e.name.empty() ? e.name
                 : count == 1    ? registration_.name
                                 : registration_.name + " " + std::to_string(count);
    instances_.push_back(std::move(inst));
  }
  if (instances_.empty()) throw std::runtime_error("the effect layer has no instance of the plug-in");
  // The first instance stands in for the plug-in in commands that concern no particular instance.
  EffectInstance& first = *instances_.front();
  PF_InData in = makeInData(first, 0);
  // globalOut_ itself is passed, so the flags the plug-in sets here last for the session;
  // renderThreadsAllowed() and changeControl() read them later.
  CommandResult r = call(first, PF_Cmd_GLOBAL_SETUP, in, globalOut_, nullptr, nullptr);
  if (r.err) throw std::runtime_error(r.message);
  globalData_ = globalOut_.global_data;
  // Params setup once; the host gives every instance the same definitions. The
  // input layer is the host's own parameter at index 0.
  PF_ParamDef input{};
  input.param_type = PF_Param_LAYER;
  std::snprintf(input.name, sizeof input.name, "Input");
  cbAddParam(reinterpret_cast<PF_ProgPtr>(&first), 0, &input);
  in = makeInData(first, 0);
  // Params setup works on a copy, so what it writes there does not alter the global flags.
  PF_OutData out = globalOut_;
  r = call(first, PF_Cmd_PARAMS_SETUP, in, out, nullptr, nullptr);
  if (r.err) throw std::runtime_error(r.message);
  // A differing count is only noted: the parameters actually added are the ones used. A count of 0
  // means the plug-in did not report one.
  if (out.num_params && size_t(out.num_params) != first.params.size())
    note("params setup reported " + std::to_string(out.num_params) + " parameters but added " +
         std::to_string(first.params.size()));
  // An arbitrary-data control without a default gets a new value from the plug-in.
  for (size_t i = 0; i < first.params.size(); ++i) {
    EffectInstance::Slot& slot = first.params[i];
    if (slot.def.param_type != PF_Param_ARBITRARY_DATA || slot.arbValue) continue;
    PF_ArbParamsExtra extra{};
    extra.which_function = PF_Arbitrary_NEW_FUNC;
    extra.u.new_func_params.arbPH = &slot.arbValue;
    // If the plug-in refuses, the slot goes on without a value rather than with whatever was left
    // in the pointer.
    if (arbCall(first, PF_ParamIndex(i), extra)) slot.arbValue = nullptr;
  }
  for (size_t i = 1; i < instances_.size(); ++i) {
    for (size_t k = 0; k < first.params.size(); ++k) {
      EffectInstance::Slot copy = first.params[k];
      // The struct copy took over the first instance's handles. They are dropped here and the
      // plug-in is asked for a duplicate, or two instances would edit and free the same value.
      copy.arbValue = nullptr;
      copy.arbKeys.clear();
      if (first.params[k].arbValue) {
        PF_ArbParamsExtra extra{};
        extra.which_function = PF_Arbitrary_COPY_FUNC;
        extra.u.copy_func_params.src_arbH = first.params[k].arbValue;
        extra.u.copy_func_params.dst_arbPH = &copy.arbValue;
        if (arbCall(first, PF_ParamIndex(k), extra)) copy.arbValue = nullptr;
      }
      instances_[i]->params.push_back(std::move(copy));
    }
  }
  // The values are in place before sequence setup, so the plug-in sees the scene's and the
  // options' settings in that command's parameter array.
  applyOverrides();
  for (auto& inst : instances_) setupInstance(*inst);
  eventTarget_ = instances_.front().get();
}

// Gives one instance its sequence data: sequence setup when the scene stores none, otherwise
// resetup from the stored bytes. Either way the instance keeps the handle the plug-in leaves in
// its out data.
void HostSession::setupInstance(EffectInstance& inst) {
  PF_InData in = makeInData(inst, 0);
  inst.out = globalOut_;
  inst.out.sequence_data = nullptr;
  if (inst.desc->sequenceData.is_null()) {
    CommandResult r = call(inst, PF_Cmd_SEQUENCE_SETUP, in, inst.out, nullptr, nullptr);
    if (r.err) throw std::runtime_error(r.message);
    inst.sequenceData = inst.out.sequence_data;
    return;
  }
  // Opened from a saved project: resetup gets a handle of the stored bytes.
  const std::vector<uint8_t> bytes = storedSequenceBytes(inst.desc->sequenceData, scene_.baseDir);
  PF_Handle stored = newHostHandle(bytes.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(*stored, bytes.data(), bytes.size());
  in.sequence_data = stored;
  inst.out.sequence_data = stored;
  CommandResult r = call(inst, PF_Cmd_SEQUENCE_RESETUP, in, inst.out, nullptr, nullptr);
  inst.sequenceData = inst.out.sequence_data;
  // When the plug-in answers with another handle, the stored bytes are no longer needed and are
  // freed here. The error is looked at only afterwards, so a failed resetup does not leave the
  // handle behind.
  if (inst.out.sequence_data != stored) disposeHostHandle(stored);
  if (r.err) throw std::runtime_error(r.message);
}

// An empty name means the first instance. Otherwise the match is exact, and of equal names the
// first in stack order is taken.
EffectInstance* HostSession::findInstance(const std::string& name) {
  if (instances_.empty()) return nullptr;
  if (name.empty()) return instances_.front().get();
  for (auto& inst : instances_)
    if (inst->name == name) return inst.get();
  return nullptr;
}

// An unknown name returns false and leaves the earlier target in place.
bool HostSession::setEventTarget(const std::string& instance) {
  HostLockScope lock;
  EffectInstance* inst = findInstance(instance);
  if (!inst) return false;
  eventTarget_ = inst;
  return true;
}

// No value means that the instance or the control was not found, as distinct from false for a
// control that has not been read.
std::optional<bool> HostSession::controlReadForOutput(const std::string& key, const std::string& instance) {
  HostLockScope lock;
  EffectInstance* inst = findInstance(instance);
  EffectInstance::Slot* slot = inst ? findSlot(*inst, key, nullptr) : nullptr;
  if (!slot) return std::nullopt;
  return slot->readForOutput;
}

// Tries the key as an index, then as a match name, then as a control's name, then as a button's
// label, and returns null when none fits or the key is ambiguous. The index is written only on
// success.
EffectInstance::Slot* HostSession::findSlot(EffectInstance& inst, const std::string& key, int* index) {
  auto pick = [&](size_t i) { if (index) *index = int(i); return &inst.params[i]; };
  std::string k = key;
  if (!k.empty() && k[0] == '#') k = k.substr(1);
  // "#12" and "12" both mean index 12. Such a key is never tried as a name: out of range it finds
  // nothing. The length limit of eight digits keeps the conversion from overflowing.
  if (!k.empty() && k.size() < 9 && std::all_of(k.begin(), k.end(), ::isdigit)) {
    const size_t i = std::stoul(k);
    if (i < inst.params.size()) return pick(i);
    return nullptr;
  }
  // A control's match name: the effect's match name, a hyphen and the disk id in four digits.
  const std::string prefix = registration_.matchName + "-";
  if (!registration_.matchName.empty() && key.rfind(prefix, 0) == 0) {
    const std::string digits = key.substr(prefix.size());
    if (!digits.empty() && digits.size() < 9 && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      // Leading zeros drop out in the conversion, so "-0007" and "-7" after the prefix both find
      // the control with id 7.
      const long id = std::stol(digits);
      for (size_t i = 1; i < inst.params.size(); ++i)
        if (inst.params[i].def.uu.id == id) return pick(i);
    }
  }
  // A name two controls share picks neither: which one is meant is not known.
  const size_t named = size_t(std::count_if(inst.params.begin(), inst.params.end(),
                                             [&](const EffectInstance::Slot& s) { return s.name == key; }));
  if (named > 1) return nullptr;
  for (size_t i = 0; i < inst.params.size(); ++i)
    if (inst.params[i].name == key) return pick(i);
  // A button by its label, when no other button carries the same one.
  size_t found = inst.params.size();
  for (size_t i = 0; i < inst.params.size(); ++i) {
    if (inst.params[i].def.param_type != PF_Param_BUTTON || inst.params[i].label != key) continue;
    // A second button with the same label makes the key ambiguous, and then neither is chosen.
    if (found != inst.params.size()) return nullptr;
    found = i;
  }
  return found != inst.params.size() ? pick(found) : nullptr;
}

std::string HostSession::controlMatchName(const EffectInstance& inst, size_t index) const {
  if (index == 0 || registration_.matchName.empty()) return "";
  char mn[64];
  // The id is padded to four digits, so 7 ends in "-0007"; a longer id keeps all its digits. The
  // buffer cuts a result longer than 63 characters.
  std::snprintf(mn, sizeof mn, "%s-%04d", registration_.matchName.c_str(), int(inst.params[index].def.uu.id));
  return mn;
}

// Explains why findSlot() found nothing: either several controls have the name, and then their
// match names and indexes are listed, or none has, and the nearest name is offered.
std::string HostSession::controlKeyProblem(EffectInstance& inst, const std::string& key) {
  const std::string shown = "\"" + nmbos::printableName(key) + "\"";
  std::string matchNames;
  std::vector<std::string> names;
  for (size_t i = 0; i < inst.params.size(); ++i) {
    if (inst.params[i].name == key)
      matchNames += (matchNames.empty() ? "" : ", ") + controlMatchName(inst, i) + " (#" + std::to_string(i) + ")";
    names.push_back(inst.params[i].name);
  }
  // The separator is put in only from the second match on, so finding it means that more than one
  // control has the name.
  if (matchNames.find(", ") != std::string::npos)
    return shown + " names several controls: give one by its match name or #index: " + matchNames;
  const std::string nearest = nearestName(key, names);
  return "no control " + shown + (nearest.empty() ? "" : ": the nearest is \"" + nearest + "\"") +
         " (--controls lists them; a label shared by several buttons needs #index)";
}

// Applies the scene's control values first and the --set options after them, so an option
// overrides the scene. A key or value that does not fit stops the start with an exception.
void HostSession::applyOverrides() {
  for (auto& inst : instances_) {
    for (const auto& [key, anim] : inst->desc->controls) {
      int index = -1;
      EffectInstance::Slot* slot = findSlot(*inst, key, &index);
      if (!slot)
        throw std::runtime_error("scene: " + inst->desc->path + ".controls." + nmbos::printableName(key) + ": " +
                                 controlKeyProblem(*inst, key));
      const std::string path = inst->desc->path + ".controls." + nmbos::printableName(key);
      // Stored values reach the plug-in as a project's would: through unflatten.
      if (slot->def.param_type == PF_Param_ARBITRARY_DATA) setArbitraryValue(*inst, index, anim, path);
      else slot->value = checkControlValue(*this, *slot, index, anim, path);
    }
  }
  // An option names no instance, so it is applied to each one in turn.
  for (const auto& [key, text] : options_.overrides) {
    for (auto& inst : instances_) {
      int index = -1;
      EffectInstance::Slot* slot = findSlot(*inst, key, &index);
      if (!slot)
        throw OptionRefused("--set " + nmbos::printableName(key + "=" + text) + ": " + controlKeyProblem(*inst, key));
      try {
        if (slot->def.param_type == PF_Param_ARBITRARY_DATA) {
          setArbitraryText(*inst, index, text, "--set " + key);
        } else {
          // Only the constant is filled in, so a control keyframed in the scene holds the option's
          // single value from here on.
          Animated given;
          given.constant = parseValueText(text, "--set " + key);
          slot->value = checkControlValue(*this, *slot, index, given, "--set " + key);
        }
      } catch (const std::runtime_error& e) {
        // The same complaint is raised again as an option error, which lets a caller tell a bad
        // command line from a bad scene.
        throw OptionRefused(e.what());
      }
    }
  }
}

// ------------------------------------------------------------ rendering
void HostSession::prepareInput(int frame) {
  // Leaves three things in the thread state for the instances that follow: the bit depth, the
  // input picture and the rectangle to ask for. It must run on the thread that will render.
  Layer* layer = scene_.effectLayer();
  // The comp time of the frame: at 1001 ticks a frame and a scale of 24000, frame 24 is at 1.001
  // s.
  const double seconds = double(frame) * frameDuration() / double(timeScale());
  ts().currentBits = options_.bitDepth;
  LayerPixels source = layerPixels(*layer, seconds);
  if (source.width <= 0) {  // a layer without pixels still gets a comp-size frame
    ImageRGBA blank;
    blank.width = scene_.width;
    blank.height = scene_.height;
    blank.pixels.assign(size_t(scene_.width) * scene_.height * 4, 0.0f);
    source = LayerPixels::drawn(std::move(blank));
  }
  // Reduced first and cropped afterwards, so the region is measured in downsampled pixels.
  ts().currentInput = downsample(source, options_.downsampleX, options_.downsampleY);
  ts().requestRect = {0, 0, ts().currentInput.width, ts().currentInput.height};
  const HostOptions::Region& r = options_.region;
  // A region without width or height means the whole frame.
  if (r.width > 0 && r.height > 0) {
    const ImageRGBA whole = std::move(ts().currentInput);
    // The region is cut to the picture: on one 200 pixels wide, a left edge of 150 and a width of
    // 100 give 150 to 200, a part 50 wide.
    const int left = std::clamp(r.left, 0, whole.width), top = std::clamp(r.top, 0, whole.height);
    const int right = std::min(whole.width, left + r.width), bottom = std::min(whole.height, top + r.height);
    // The rectangle keeps its place in the whole frame, while the cropped picture is stored from
    // its own top left corner.
    ts().requestRect = {left, top, right, bottom};
    ImageRGBA& part = ts().currentInput;
    part.width = right - left;
    part.height = bottom - top;
    part.pixels.assign(size_t(part.width) * size_t(part.height) * 4, 0.0f);
    // Copied a row at a time, four floats to a pixel. In a picture 200 wide with left 150 and top
    // 10, the first row starts at pixel 10 * 200 + 150 = 2150, which is float 8600.
    for (int y = 0; y < part.height; ++y)
      std::copy_n(&whole.pixels[(size_t(top + y) * size_t(whole.width) + size_t(left)) * 4], size_t(part.width) * 4,
                  &part.pixels[size_t(y) * size_t(part.width) * 4]);
  }
}

// Sends smart pre-render and keeps the answer in p for smartRender(). The input picture and
// request must already be in the thread state.
CommandResult HostSession::preRender(EffectInstance& inst, int frame, Prepared& p) {
  releasePrepared(p);
  ts().checkouts.clear();
  // The plug-in adds to the key during the command, so one left by an earlier frame or instance
  // must not be carried into this one.
  ts().cacheKey.clear();
  const A_long t = layerTimeOfFrame(inst, frame);
  PF_InData in = makeInData(inst, t);
  p = Prepared{};
  p.frame = frame;
  p.inst = &inst;
  p.in.output_request.rect = ts().requestRect;
  p.in.output_request.channel_mask = PF_ChannelMask_ARGB;
  p.in.bitdepth = A_short(ts().currentBits);
  // The block points into p, so p must stay where it is while the command runs.
  PF_PreRenderExtra pre{&p.in, &p.out, &g_preCbs};
  PF_OutData out = inst.out;  // renders of several frames may run at once: each has its own
  CommandResult r = call(inst, PF_Cmd_SMART_PRE_RENDER, in, out, nullptr, &pre);
  lastCacheKey_ = ts().cacheKey;
  p.key = ts().cacheKey;
  // Set even when the command failed, because releasePrepared() ignores an invalid entry and the
  // plug-in may already have allocated its data.
  p.valid = true;
  // A copy of what this pre-render checked out, because the thread's own list is emptied when the
  // prepared frame is released.
  preRenderCheckouts_.clear();
  for (const auto& [id, c] : ts().checkouts) preRenderCheckouts_.push_back(c);
  if (r.err) releasePrepared(p);
  return r;
}

// Gives back what a pre-render left: the plug-in's data through its own delete function, and the
// worlds checked out on this thread. It does nothing for an entry already released, so callers
// need not keep track.
void HostSession::releasePrepared(Prepared& p) {
  if (!p.valid) return;
  if (p.out.delete_pre_render_data_func && p.out.pre_render_data) {
    // This function is called directly, not through call(), so the active session has to be named
    // here in case the plug-in uses a suite.
    g_active = this;
    PluginCodeScope pluginRuns;
    p.out.delete_pre_render_data_func(p.out.pre_render_data);
    ++preRenderDeletes;
  }
  p = Prepared{};
  for (auto& [id, c] : ts().checkouts)
    if (c.world) disposeWorld(c.world);
  ts().checkouts.clear();
}

namespace {
// The instance's control values as the host holds them: like the host's own
// cache, a frame is rendered again after any control changed.
std::string controlValuesTag(const EffectInstance& inst) {
  std::string tag;
  for (const EffectInstance::Slot& slot : inst.params) {
    tag += slot.value.constant.dump();
    // The time is part of the tag, so moving a key without changing its value also counts as a
    // change.
    for (const Animated::Key& k : slot.value.keys) tag += std::to_string(k.time) + k.value.dump();
    if (const HostHandle* h = slot.arbValue ? hostHandleOf(slot.arbValue) : nullptr)
      if (h->ptr) tag.append(static_cast<const char*>(h->ptr), h->size);
    // Ends each control's part, so that values next to each other cannot run together into the
    // same text.
    tag += '|';
  }
  return tag;
}
}  // namespace

// Renders the frame prepared in p, or takes it from the cache. The picture ends up in the thread's
// currentInput, ready for the next instance, and p is released on every path.
CommandResult HostSession::smartRender(Prepared& p) {
  CommandResult r;
  EffectInstance& inst = *p.inst;
  // The cache: a frame whose key was rendered before is served without a render.
  // The key: what the plug-in mixed in, for this instance at this depth, with
  // the instance's control values.
  std::vector<uint8_t> key = p.key;
  const std::string tag = inst.name + "|" + std::to_string(ts().currentBits) + "|" + controlValuesTag(inst);
  key.insert(key.end(), tag.begin(), tag.end());
  // An empty key means the plug-in mixed nothing in, so two different frames could not be told
  // apart; such frames are rendered each time.
  const bool cacheable = options_.renderCache && !p.key.empty();
  if (cacheable) {
    auto hit = renderCache_.find(key);
    if (hit != renderCache_.end()) {
      ++cacheHits;
      ts().currentInput = hit->second;
      // The plug-in is not asked to render, so its pre-render data has to be given back here.
      releasePrepared(p);
      return r;
    }
  }
  // The output has the size and depth of the current input, which is already downsampled and
  // cropped to the region.
  HostWorld* output = newWorld(ts().currentInput.width, ts().currentInput.height, ts().currentBits, true);
  ts().outputWorld = output;
  PF_SmartRenderInput srIn{};
  srIn.output_request = p.in.output_request;
  srIn.bitdepth = A_short(ts().currentBits);
  srIn.pre_render_data = p.out.pre_render_data;
  PF_SmartRenderExtra sr{&srIn, &g_smartCbs};
  PF_InData in = makeInData(inst, layerTimeOfFrame(inst, p.frame));
  PF_OutData out = inst.out;
  r = call(inst, PF_Cmd_SMART_RENDER, in, out, nullptr, &sr);
  // A message without an error does not stop the frame; it travels up as a problem for the caller
  // to report.
  if (!r.err && out.return_msg[0]) r.problem = out.return_msg;
  ts().outputWorld = nullptr;
  // Only now, since smart render reads the pre-render data and the checked-out worlds.
  releasePrepared(p);
  // A plug-in may replace its sequence data while rendering; later commands must be given the new
  // handle.
  if (out.sequence_data && out.sequence_data != inst.sequenceData) inst.sequenceData = out.sequence_data;
  if (r.err) {
    disposeWorld(output);
    return r;
  }
  ts().currentInput = worldToImage(output->world);
  disposeWorld(output);
  // Only successful renders get this far, so a failed frame is tried afresh the next time.
  if (cacheable) renderCache_[key] = ts().currentInput;
  return r;
}

// Runs the frame through the active instances in stack order, each taking the picture the one
// before it made. On an error it returns at once and leaves result untouched.
CommandResult HostSession::renderFrame(int frame, ImageRGBA& result) {
  HostLockScope lock;
  CommandResult r;
  prepareInput(frame);
  std::string problem;  // the first instance's that has one
  for (auto& instPtr : instances_) {
    EffectInstance& inst = *instPtr;
    if (!inst.desc->active) continue;
    Prepared p;
    r = preRender(inst, frame, p);
    if (r.err) return r;
    r = smartRender(p);
    if (r.err) return r;
    if (problem.empty()) problem = r.problem;
  }
  result = ts().currentInput;
  r.problem = problem;
  return r;
}

// Renders the listed frames on several threads and returns results and images in the order of the
// list, whatever order they finish in. The host side of renderFrame() holds the lock; only the
// plug-in's own code overlaps.
std::vector<CommandResult> HostSession::renderConcurrently(const std::vector<int>& frames, int threads,
                                                           std::vector<ImageRGBA>& images,
                                                           const std::function<void()>& userCommands) {
  // Both vectors get their full size before any thread starts, so each worker writes to its own
  // elements and nothing is moved under it.
  std::vector<CommandResult> results(frames.size());
  images.assign(frames.size(), ImageRGBA{});
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < renderThreadsAllowed(threads); ++t)
    workers.emplace_back([&] {
      // The shared counter hands each position to one worker, and a worker that finishes early
      // simply takes the next.
      for (size_t i; (i = next++) < frames.size();) results[i] = renderFrame(frames[i], images[i]);
    });
  // Runs on the calling thread while the workers render, so user actions and renders can meet.
  if (userCommands) userCommands();
  // The workers refer to locals of this method, so it must not return before they have ended.
  for (auto& w : workers) w.join();
  return results;
}

// Does the first half of a render alone, for the first active instance only; renderPrepared() does
// the second half. An earlier prepared frame is released first.
CommandResult HostSession::preRenderFrame(int frame) {
  HostLockScope lock;
  releasePrepared(prepared_);
  prepareInput(frame);
  for (auto& inst : instances_)
    if (inst->desc->active) return preRender(*inst, frame, prepared_);
  CommandResult r;
  r.err = PF_Err_BAD_CALLBACK_PARAM;
  r.message = "no active instance";
  return r;
}

// Uses up the prepared frame, so a second call finds none and reports an error. The picture and
// size come from the thread state, so it must be called on the thread that ran preRenderFrame().
CommandResult HostSession::renderPrepared(ImageRGBA& out) {
  HostLockScope lock;
  if (!prepared_.valid) {
    CommandResult r;
    r.err = PF_Err_BAD_CALLBACK_PARAM;
    r.message = "no pre-rendered frame";
    return r;
  }
  CommandResult r = smartRender(prepared_);
  if (!r.err) out = ts().currentInput;
  return r;
}

void HostSession::dropPrepared() {
  HostLockScope lock;
  releasePrepared(prepared_);
}

// Takes the plug-in down in the reverse sense of start(): control values and sequence data of each
// instance, then the shared defaults, then global setdown. A session that was not started, or is
// already finished, is left alone.
void HostSession::finish() {
  HostLockScope lock;
  if (!started_ || finished_) return;
  // Set before the work, so that a teardown which throws is not run a second time by the
  // destructor.
  finished_ = true;
  g_active = this;
  releasePrepared(prepared_);
  for (auto& inst : instances_) {
    // The effect is removed: its arbitrary values go back through the plug-in.
    for (size_t i = 0; i < inst->params.size(); ++i) {
      EffectInstance::Slot& slot = inst->params[i];
      disposeArb(*inst, PF_ParamIndex(i), slot.arbValue);
      slot.arbValue = nullptr;
      for (auto& k : slot.arbKeys) disposeArb(*inst, PF_ParamIndex(i), k.second);
      slot.arbKeys.clear();
    }
    PF_InData in = makeInData(*inst, 0);
    inst->out.sequence_data = inst->sequenceData;
    call(*inst, PF_Cmd_SEQUENCE_SETDOWN, in, inst->out, nullptr, nullptr);
    // After setdown the handle is the plug-in's to have freed, so the host forgets it.
    inst->sequenceData = nullptr;
  }
  if (!instances_.empty()) {
    // The defaults the plug-in handed over at params setup are the host's
    // from then on (every instance's slot shares the one handle): they go
    // back through the plug-in once, before its global setdown.
    EffectInstance& first = *instances_.front();
    for (size_t i = 0; i < first.params.size(); ++i) {
      if (first.params[i].def.param_type != PF_Param_ARBITRARY_DATA) continue;
      disposeArb(first, PF_ParamIndex(i), first.params[i].def.u.arb_d.dephault);
      for (auto& inst : instances_)
        if (i < inst->params.size()) inst->params[i].def.u.arb_d.dephault = nullptr;
    }
    PF_InData in = makeInData(*instances_.front(), 0);
    call(*instances_.front(), PF_Cmd_GLOBAL_SETDOWN, in, globalOut_, nullptr, nullptr);
    globalData_ = nullptr;
  }
}

// ------------------------------------------------------------ user actions
CommandResult HostSession::changeControl(const std::string& key, const std::string& value, const std::string& instance) {
  // Does what a user's edit would: stores the new value, tells the plug-in that the parameter
  // changed and, if it asked for that, sends the command to update its controls. The value is
  // stored first so that the plug-in finds it in its parameter array.
  HostLockScope lock;
  CommandResult r;
  EffectInstance* inst = findInstance(instance);
  if (!inst) {
    r.err = PF_Err_INVALID_INDEX;
    r.message = "no instance \"" + nmbos::printableName(instance) + "\"";
    return r;
  }
  int index = -1;
  EffectInstance::Slot* slot = findSlot(*inst, key, &index);
  if (!slot) {
    r.err = PF_Err_INVALID_INDEX;
    r.message = controlKeyProblem(*inst, key);
    return r;
  }
  if (slot->def.param_type != PF_Param_BUTTON) {
    try {
      if (slot->def.param_type == PF_Param_ARBITRARY_DATA) {
        setArbitraryText(*inst, index, value, "--change " + key);
      } else {
        Animated given;
        given.constant = parseValueText(value, "--change " + key);
        slot->value = checkControlValue(*this, *slot, index, given, "--change " + key);
      }
    } catch (const std::exception& e) {
      r.err = PF_Err_BAD_CALLBACK_PARAM;
      // Marks a value that could not be used, as opposed to an error from the plug-in; nothing has
      // been sent to it at this point.
      r.valueRefused = true;
      r.message = e.what();
      return r;
    }
  }
  PF_InData in = makeInData(*inst, 0);
  PF_UserChangedParamExtra extra{index};
  {
    // Restored after the command, because one press may be made while another is being handled.
    const bool outerPress = g_pressInHand;
    g_pressInHand = slot->def.param_type == PF_Param_BUTTON;
    r = call(*inst, PF_Cmd_USER_CHANGED_PARAM, in, inst->out, nullptr, &extra);
    g_pressInHand = outerPress;
  }
  // Must come before the next makeInData(), which hands the instance's sequence data to the update
  // command.
  if (inst->out.sequence_data) inst->sequenceData = inst->out.sequence_data;
  if (r.err) return r;
  if (globalOut_.out_flags & PF_OutFlag_SEND_UPDATE_PARAMS_UI) {
    in = makeInData(*inst, 0);
    r = call(*inst, PF_Cmd_UPDATE_PARAMS_UI, in, inst->out, nullptr, nullptr);
    if (r.err) return r;
  }
  return r;
}

CommandResult HostSession::pressButton(const std::string& key, const std::string& instance) {
  {
    HostLockScope lock;
    CommandResult r;
    // An unknown instance leaves the message empty here and is reported by changeControl() below.
    if (EffectInstance* inst = findInstance(instance)) r.message = buttonKeyProblem(*inst, key);
    if (!r.message.empty()) {
      r.err = PF_Err_INVALID_INDEX;
      return r;
    }
  }
  // The value is empty because changeControl() does not read one for a button.
  return changeControl(key, "", instance);
}

std::string HostSession::buttonKeyProblem(const std::string& key, const std::string& instance) {
  HostLockScope lock;
  EffectInstance* inst = findInstance(instance);
  return inst ? buttonKeyProblem(*inst, key) : "no instance \"" + nmbos::printableName(instance) + "\"";
}

// Returns an empty string when the key names a button. Otherwise it gives the most helpful reason:
// a group heading, another kind of control, a label several buttons share, or no match with the
// nearest name.
std::string HostSession::buttonKeyProblem(EffectInstance& inst, const std::string& key) {
  const EffectInstance::Slot* slot = findSlot(inst, key, nullptr);
  if (slot && slot->def.param_type == PF_Param_BUTTON) return "";
  const std::string shown = "\"" + nmbos::printableName(key) + "\"";
  std::vector<std::string> buttons, shared;  // names and labels; the buttons carrying `key` as their label
  for (size_t i = 0; i < inst.params.size(); ++i) {
    const EffectInstance::Slot& s = inst.params[i];
    if (s.def.param_type != PF_Param_BUTTON) continue;
    buttons.push_back(s.name);
    if (!s.label.empty()) buttons.push_back(s.label);
    if (s.label == key) shared.push_back("#" + std::to_string(i) + " (in " + placeOf(inst, i).groups + ")");
  }
  const std::string nearest = nearestName(key, buttons);
  const std::string suggestion = nearest.empty() ? "" : ": the nearest button is \"" + nearest + "\"";
  if (slot && slot->def.param_type == PF_Param_GROUP_START)
    return shown + " is a group heading, not a button" + suggestion;
  if (slot)
    return shown + " is a " + typeName(slot->def.param_type) +
           " control, not a button (give it a value with --change name=value)";
  if (shared.size() > 1) {
    std::string list;
    for (const std::string& s : shared) list += (list.empty() ? "" : ", ") + s;
    return shown + " is the label of several buttons: give one by its #index: " + list;
  }
  const std::string problem = controlKeyProblem(inst, key);
  // This depends on the opening words controlKeyProblem() uses; changing them there would send
  // unknown names out through this line.
  if (problem.rfind("no control ", 0) != 0) return problem;  // a name several controls share
  return "no button " + shown + suggestion + " (--controls lists the buttons with their labels)";
}

// Finds the groups around a control by replaying the starts and ends listed before it. A group
// heading is therefore not counted as inside itself.
HostSession::ControlPlace HostSession::placeOf(const EffectInstance& inst, size_t index) {
  std::vector<const EffectInstance::Slot*> open;  // the groups begun and not yet ended, outermost first
  for (size_t i = 1; i < index && i < inst.params.size(); ++i) {
    const PF_ParamType type = inst.params[i].def.param_type;
    if (type == PF_Param_GROUP_START) open.push_back(&inst.params[i]);
    // An end without a start is ignored rather than taken from an empty list.
    if (type == PF_Param_GROUP_END && !open.empty()) open.pop_back();
  }
  ControlPlace place{"", index < inst.params.size() && (inst.params[index].def.ui_flags & PF_PUI_INVISIBLE)};
  for (const EffectInstance::Slot* group : open) {
    place.groups += (place.groups.empty() ? "" : " > ") + nmbos::printableName(group->name);
    // A control inside a hidden group is hidden too, even if its own flag is not set.
    place.hidden = place.hidden || (group->def.ui_flags & PF_PUI_INVISIBLE);
  }
  if (place.groups.empty()) place.groups = "no group";
  return place;
}

// Returns an empty string when there is nothing to object to, and also when the key is not a
// button; that case is for buttonKeyProblem() to explain.
std::string HostSession::hiddenButtonProblem(const std::string& key, const std::string& instance) {
  HostLockScope lock;
  EffectInstance* inst = findInstance(instance);
  int index = -1;
  const EffectInstance::Slot* slot = inst ? findSlot(*inst, key, &index) : nullptr;
  if (!slot || slot->def.param_type != PF_Param_BUTTON) return "";
  const ControlPlace place = placeOf(*inst, size_t(index));
  if (!place.hidden) return "";
  const std::string name = nmbos::printableName(slot->name.empty() ? slot->label : slot->name);
  return "the button \"" + name + "\" (#" + std::to_string(index) + ", in " + place.groups +
         ") is hidden in the effect's controls at this point, so no user could click it";
}

CommandResult HostSession::about() {
  HostLockScope lock;
  EffectInstance& inst = *instances_.front();
  PF_InData in = makeInData(inst, 0);
  PF_OutData out = globalOut_;
  // call() does not clear the message for this command, so text left from global setup would
  // otherwise be taken for the about text.
  out.return_msg[0] = 0;
  CommandResult r = call(inst, PF_Cmd_ABOUT, in, out, nullptr, nullptr);
  // The plug-in's text replaces any error text from call(); r.err still tells whether the command
  // failed.
  r.message = out.return_msg;
  return r;
}

std::string HostSession::describeControls() const {
  HostLockScope lock;
  std::ostringstream os;
  if (instances_.empty()) return {};
  const EffectInstance& inst = *instances_.front();
  for (size_t i = 0; i < inst.params.size(); ++i) {
    const auto& slot = inst.params[i];
    char mn[64] = "";
    std::snprintf(mn, sizeof mn, "%s", controlMatchName(inst, i).c_str());
    // The copy is filled with the value at time 0, while slot.def keeps the defaults and ranges
    // printed further down.
    PF_ParamDef v = slot.def;
    HostSession& self = const_cast<HostSession&>(*this);
    EffectInstance& of = const_cast<EffectInstance&>(inst);
    fillValue(self, const_cast<EffectInstance::Slot&>(slot), 0.0, v);
    const bool arbitrary = slot.def.param_type == PF_Param_ARBITRARY_DATA;
    // An arbitrary value at time 0: the first key's when it is keyed.
    const std::string value =
        arbitrary ? self.arbitraryText(of, int(i), slot.arbKeys.empty() ? slot.arbValue : slot.arbKeys.front().second)
                  : valueText(v);
    // Index, kind, name, match name and value first (tab-separated), then
    // what a user needs to give a value: default, range, choices, form, label.
    os << i << '\t' << typeName(slot.def.param_type) << '\t' << slot.name << '\t' << mn << '\t' << value;
    const PF_ParamDef& d = slot.def;
    switch (d.param_type) {
      case PF_Param_ARBITRARY_DATA:
        os << "\tdefault " << self.arbitraryDefaultText(of, int(i)) << "\tform "
           << arbitraryForm(self.arbitraryStoredSize(of, int(i)));
        break;
      case PF_Param_FLOAT_SLIDER:
        os << "\tdefault " << d.u.fs_d.dephault << "\trange " << describeRange(d);
        if (d.u.fs_d.display_flags & 1) os << " (shown as percent)";
        break;
      case PF_Param_ANGLE: os << "\tdefault " << PF_FixedToDouble(d.u.ad.dephault) << " degrees"; break;
      case PF_Param_CHECKBOX: os << "\tdefault " << (d.u.bd.dephault ? "on" : "off"); break;
      case PF_Param_POPUP: {
        os << "\tdefault " << d.u.pd.dephault << "\tchoices";
        std::stringstream choices(slot.choices);
        std::string item;
        // Choices are numbered from 1, as popup values are: "Low|High" is printed as "1 Low | 2
        // High".
        for (int n = 1; std::getline(choices, item, '|'); ++n) os << (n > 1 ? " |" : "") << ' ' << n << ' ' << item;
        break;
      }
      case PF_Param_COLOR:
        os << "\tdefault " << colourText(d.u.cd.dephault);
        break;
      case PF_Param_BUTTON: os << "\tbutton \"" << slot.label << "\""; break;
      default: break;
    }
    if (slot.def.ui_flags & PF_PUI_INVISIBLE) os << "\t(hidden)";
    os << '\n';
  }
  return os.str();
}

std::vector<std::string> HostSession::outstandingReferences() const {
  HostLockScope lock;
  std::vector<std::string> out;
  for (const auto& [p, what] : liveRefs) out.push_back(what);
  return out;
}

// Lists handles the plug-in appears to have left: those nobody holds any more, and those the host
// holds but which are still locked.
std::vector<std::string> HostSession::handleReport() const {
  HostLockScope lock;
  // What the host itself holds is not a leak.
  std::set<const void*> held;
  auto hold = [&](PF_Handle h) { if (h) held.insert(h); };
  hold(globalData_);
  for (const auto& inst : instances_) {
    hold(inst->sequenceData);
    for (const auto& slot : inst->params) {
      if (slot.def.param_type == PF_Param_ARBITRARY_DATA) hold(slot.def.u.arb_d.dephault);
      hold(slot.arbValue);
      for (const auto& k : slot.arbKeys) hold(k.second);
    }
  }
  // Values the host interpolated between keys are its own as well.
  for (const auto& [p, h] : interpolatedArbs) hold(h);
  std::vector<std::string> out;
  for (const HostHandle* h : liveHostHandles()) {
    // A handle is the address of the block's pointer field, so that address is what is compared
    // with the held ones.
    const void* handle = &h->ptr;
    const std::string what = "handle #" + std::to_string(h->serial) + " of " + std::to_string(h->size) +
                             " bytes made during " + h->madeDuring;
    if (!held.count(handle)) out.push_back(what + " was never disposed");
    else if (h->locks > 0) out.push_back(what + " is still locked " + std::to_string(h->locks) + " time(s)");
  }
  return out;
}

}  // namespace vhost
