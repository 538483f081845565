// vortan_host: renders frames of a described composition through an effect
// plug-in, standing in for the compositing host.
//
// What the user must see goes to stderr: every refusal with its reason, the
// host's warnings, the plug-in's messages, dialogs and debugger output, the
// progress, and a summary line when a frame failed or the plug-in reported
// an error for a frame (the exit code is then not 0). Standard output carries
// only what was asked for (--controls, --about, --version); whatever the
// plug-in prints goes to stderr.
//
// Exit codes: 0 every frame written as asked; 1 the scene was refused, a
// frame failed, or the plug-in reported an error for a frame it still made
// (a simulation that stopped or could not be made, a volume file it cannot
// load); 2 a bad option (a --set or --change value its control does not
// take) or an output the host cannot write; 3 a --change or --press the plug-in
// refused, or a press whose action reported that it could not run (see
// presses.h); 130 / 143 / 129 the run was stopped by Ctrl-C (SIGINT) / SIGTERM /
// SIGHUP: the frame in hand is finished or dropped, never left half-written,
// and the summary says how far the run got (see interruption.h).
#include "dialog_answers.h"
#include "frame_file.h"
#include "host.h"
#include "interruption.h"
#include "nearest_name.h"
#include "output_pattern.h"
#include "press_files.h"
#include "presses.h"
#include "progress.h"
#include "writable_folder.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

using namespace vhost;
using nmbos::printableName;

namespace {

bool splitPair(const std::string& s, std::string& key, std::string& value) {
  const size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  key = s.substr(0, eq);
  value = s.substr(eq + 1);
  return true;
}

std::string lowerExtension(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::filesystem::path folderOf(const std::string& file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The folder itself when it exists, else the nearest of its parents that
// does (for a relative path at last the working folder): where a missing
// folder would be made, on the file system it would be made on.
std::filesystem::path nearestExisting(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) return p;
    if (p == p.parent_path()) break;
  }
  return ".";
}

// The folder of the output files could take them: an existing one takes
// files, a missing one can be made under its nearest existing parent. Nothing
// is made here: the folder is made once every option has been taken.
bool checkOutputFolder(const std::string& file, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path folder = folderOf(file), existing = nearestExisting(folder);
  const bool missing = existing != folder;
  const std::string cannot = "cannot create the output folder \"" + printableName(folder) + "\": ";
  std::error_code ec;
  if (!fs::is_directory(existing, ec)) {
    error = missing ? cannot + "\"" + printableName(existing) + "\" is not a folder"
                    : "the output folder \"" + printableName(folder) + "\" is not a folder";
    return false;
  }
  if (!takesNewFiles(existing)) {
    error = missing ? cannot + "\"" + printableName(existing) + "\" cannot be written"
                    : "the output folder \"" + printableName(folder) + "\" cannot be written";
    return false;
  }
  return true;
}

// Makes the folder of the output files when it is missing.
bool makeOutputFolder(const std::string& file, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path folder = folderOf(file);
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (!fs::create_directories(folder, ec) || ec) {
    error = "cannot create the output folder \"" + printableName(folder) + "\": " +
            (ec ? ec.message() : std::string("it is not a folder"));
    return false;
  }
  return true;
}

// An open dialog picks a file that exists: an answer that names none (a
// sequence that is not there, a mistyped name) is no choice a user could
// make, and is refused before any frame rather than failing every frame.
// Empty when every open dialog shown so far was answered with a file.
std::string openAnswerProblem(const std::map<std::string, std::string>& answered) {
  for (const nmbos::DialogRecord& d : nmbos::dialogHistory()) {
    if (d.kind != nmbos::DialogKind::OpenFile || d.defaulted || d.answer == "cancel") continue;
    // What exists is the plug-in's to judge (it refuses a folder or a pipe).
    struct stat st {};
    if (::lstat(d.answer.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    std::string key = "*";
    for (const std::string& k : {d.title, std::string("open")})
      if (answered.count(k)) {
        key = k;
        break;
      }
    return "--dialog " + printableName(key + "=" + d.answer) + ": the open dialog \"" + printableName(d.title) +
           "\" picks an existing file, and no file of this name exists";
  }
  return "";
}

// The frame files' names fit the file system of their folder (of its nearest
// existing parent when it is yet to be made): the longest, that of the last
// frame (its number has the most digits), and the temporary name each frame
// is first written under, which is longer. Only lengths are compared: nothing
// on the disk is touched.
bool outputNamesFit(const OutputPattern& pattern, int lastFrame, std::string& error) {
  namespace fs = std::filesystem;
  const std::string path = pattern.path(lastFrame), partial = partialPathOf(path);
  const fs::path folder = nearestExisting(folderOf(path));
  const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX), pathMax = pathconf(folder.c_str(), _PC_PATH_MAX);
  const size_t name = fs::path(path).filename().string().size();
  const size_t temporary = fs::path(partial).filename().string().size();
  const std::string start =
      "--output \"" + printableName(pattern.text) + "\": frame " + std::to_string(lastFrame) + "'s ";
  if (nameMax > 0 && temporary > size_t(nameMax)) {
    error = start + "file name is " + std::to_string(name) + " characters long and the temporary name it is " +
            "first written under " + std::to_string(temporary) + ", while a name in its folder may have at most " +
            std::to_string(nameMax) + " (NAME_MAX): shorten the name";
    return false;
  }
  if (pathMax > 0 && partial.size() >= size_t(pathMax)) {
    error = start + "path is " + std::to_string(path.size()) + " characters long and the temporary path it is " +
            "first written under " + std::to_string(partial.size()) + ", while a path may have at most " +
            std::to_string(pathMax - 1) + " (PATH_MAX): shorten the path";
    return false;
  }
  return true;
}

// "N", "A-B" or "A-B/step", whole numbers written in digits only; a number
// of more than nine digits reads as one past any comp's last frame.
bool parseFrames(const std::string& text, int& first, int& last, int& step) {
  static const std::regex form("([0-9]+)(?:-([0-9]+)(?:/([0-9]+))?)?");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return false;
  auto number = [](const std::string& digits) {
    return digits.size() > 9 ? std::numeric_limits<int>::max() : std::stoi(digits);
  };
  first = number(m[1]);
  last = m[2].matched ? number(m[2]) : first;
  step = m[3].matched ? number(m[3]) : 1;
  return true;
}

// A refusal of a dialog answer ("--dialog key=answer: why") in the words of
// where the answer was given: on the command line (exit 2), or in the
// scene's dialog_answers (exit 1).
bool answerGiven(const std::string& why, const std::vector<std::string>& givenKeys) {
  return std::any_of(givenKeys.begin(), givenKeys.end(),
                     [&](const std::string& k) { return why.rfind("--dialog " + k + "=", 0) == 0; });
}
std::string answerRefusal(const std::string& why, const std::vector<std::string>& givenKeys) {
  return answerGiven(why, givenKeys) ? why : "scene: dialog_answers." + why.substr(std::strlen("--dialog "));
}
int answerRefusalCode(const std::string& why, const std::vector<std::string>& givenKeys) {
  return answerGiven(why, givenKeys) ? 2 : 1;
}

// A save dialog picks a name in a folder that exists: an answer in a folder
// that is not there (and is not the output folder the host makes) is
// refused before any frame rather than once a press has worked for it.
std::string saveAnswerRefusal(const std::map<std::string, std::string>& answered, const std::string& madeFolder) {
  const auto save = answered.find("save");
  if (save == answered.end()) return "";
  const std::string problem = saveAnswerProblem(save->second, madeFolder);
  return problem.empty() ? "" : "--dialog save=" + printableName(save->second) + ": " + problem;
}

// Every --press names a button the plug-in has: a slip is a bad option,
// said before anything is pressed or rendered. Empty when each does.
std::string pressesProblem(HostSession& host, const std::vector<Press>& presses) {
  for (const Press& p : presses)
    if (const std::string problem = host.buttonKeyProblem(p.key); !problem.empty())
      return "bad --press " + printableName(p.text) + ": " + problem;
  return "";
}

// Presses a button as the user would, keeping count of the files it writes
// under its save name: a signal that stops it part way (the stop reaches a
// progress window as its Cancel) is said with what of them is there; any
// other press that wrote some says the files of its sequence from before
// that lie past its own (an earlier, longer export's).
PressResult pressWatched(HostSession& host, const Press& press) {
  beginPressFiles(press.text);
  const PressResult r = pressAsUser(host, press);
  const bool stopped = r.code && interruptingSignal();
  const std::string left = stopped ? stoppedPressLine() : pressFilesFromBeforeLine();
  endPressFiles();
  if (stopped && !left.empty()) std::fprintf(stderr, "vortan_host: %s\n", left.c_str());
  else if (!left.empty()) host.warn(left);
  return r;
}

// "N", "A-B" or "A-B/step" of the comp's `total` frames; false with the
// refusal in `error`.
bool chooseFrames(const std::string& frames, int total, int& first, int& last, int& step, std::string& error) {
  if (frames.empty()) return true;
  if (!parseFrames(frames, first, last, step))
    error = "bad --frames: " + frames + " (the forms: N, A-B or A-B/step, such as 12, 0-47 or 0-47/2)";
  else if (step <= 0)
    error = "bad --frames range: " + frames + ": the step must be 1 or more";
  else if (last < first)
    error = "bad --frames range: " + frames + ": the end (" + std::to_string(last) + ") is before the start (" +
            std::to_string(first) + ")";
  else if (first < 0 || last >= total)
    error = "--frames " + frames + " lies outside the comp, whose frames are 0-" + std::to_string(total - 1);
  else
    return true;
  return false;
}

// What was given that no option takes, in the order given, with the option
// nearest to a misspelt one.
std::string unexpectedArguments(const CLI::App& app) {
  std::vector<std::string> options;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_lnames()) options.push_back("--" + n);
    for (const std::string& n : o->get_snames()) options.push_back("-" + n);
  }
  std::string given, unknown;
  for (const std::string& a : app.remaining()) {
    given += (given.empty() ? "" : " ") + a;
    if (unknown.empty() && a.size() > 1 && a[0] == '-') unknown = a.substr(0, a.find('='));
  }
  std::string s = "unexpected arguments: " + given;
  if (unknown.empty()) return s + " (no option takes them: a value with spaces needs quotes)";
  const std::string nearest = nearestName(unknown, options);
  return s + " (" + unknown + " is no option" + (nearest.empty() ? "" : "; the nearest is " + nearest) + ")";
}

// An option's names as a user reads them: "--scene (-s)".
std::string optionNames(const CLI::Option& o) {
  std::string names = o.get_name();
  for (const std::string& n : o.get_snames()) names += " (-" + n + ")";
  return names;
}

// A bad option in the host's own words, for what the command-line library
// refuses while it reads them: an option that takes one value given more
// than once, one given without its value, the plug-in not given. A number
// out of its range is refused by its check (wholeNumber), in its words.
std::string optionErrorText(const CLI::App& app, const CLI::ParseError& e) {
  const std::string what = e.what();
  const CLI::Option* named = app.get_option_no_throw(what.substr(0, what.find(':')));
  if (dynamic_cast<const CLI::ValidationError*>(&e)) return "bad " + what;
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    for (const CLI::Option* o : app.get_options())
      if (o->get_required() && o->count() == 0)
        return optionNames(*o) + " is required: the " + o->get_description();
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    for (const CLI::Option* o : app.get_options()) {
      if (o->get_items_expected_max() != 1 || o->count() < 2) continue;
      std::string given;
      for (const std::string& r : o->results()) given += (given.empty() ? "" : ", ") + r;
      return optionNames(*o) + " was given " + std::to_string(o->count()) + " times (" + given +
             ") and takes one value: give it once";
    }
    if (named) return optionNames(*named) + " needs a value: " + named->get_description();
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    for (const CLI::Option* o : app.get_options()) {
      if (o->count() == 0 || what.find(" " + o->get_name() + " = ") == std::string::npos) continue;
      std::string given;
      for (const std::string& r : o->results()) given += (given.empty() ? "" : ", ") + r;
      if (o->get_items_expected_max() == 0)
        return optionNames(*o) + " is a switch and takes no value (or true or false), not \"" + given + "\"";
      return "bad " + o->get_name() + ": " + given + " (" + o->get_description() + ")";
    }
  }
  return what;
}

// A check of a whole number written in digits (a minus before a negative
// one) from lo to hi; a refusal names the value and the range.
CLI::Validator wholeNumber(long long lo, long long hi) {
  const std::string range = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& text) -> std::string {
        static const std::regex form("-?[0-9]{1,18}");
        const bool ok = std::regex_match(text, form) && std::stoll(text) >= lo && std::stoll(text) <= hi;
        return ok ? std::string() : text + " (" + range + ")";
      },
      "from " + std::to_string(lo) + " to " + std::to_string(hi));
}

// The comp --controls and --about run on without a scene: one solid
// carrying the plug-in.
const char* const kBareComp = R"({
  "comp": {"name": "Controls", "width": 64, "height": 36, "fps": 24, "duration": 1},
  "layers": [{"id": 1, "name": "Effect", "type": "solid", "color": [0, 0, 0, 0], "effects": [{}]}]
})";

// Renders one frame at a time while a second thread ticks the progress once
// a second, so that a long frame shows it is alive.
class Heartbeat {
 public:
  explicit Heartbeat(Progress& p) : thread_([this, &p] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) p.tick();
    }) {}
  ~Heartbeat() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The exit code of a run that ends here, or nothing when it goes on.
using Stop = std::optional<int>;

// Says why the run ends ("vortan_host: why") and gives its exit code.
int fail(const std::string& why, int code) {
  std::fprintf(stderr, "vortan_host: %s\n", why.c_str());
  return code;
}

// What the command line gave, as read (the host's options among it).
struct CommandLine {
  HostOptions opt;
  std::string scenePath, output = "frame.%04d.png", frames, downsample = "1";
  std::vector<std::string> sets, changes, presses, dialogAnswers;
  bool dumpControls = false, showAbout = false, noProgress = false, verbose = false, noScripting = false;
  int threads = 1;
};

// What the run renders and where, once the options and the scene are checked.
struct RunPlan {
  OutputPattern pattern;
  std::string ext;  // the output's extension, in lower case
  int first = 0, last = 0, step = 1, count = 1;
  std::vector<Press> presses;                   // each --press, with the frame it follows
  std::map<std::string, std::string> answered;  // every dialog answer, the scene's and --dialog's
  std::vector<std::string> givenKeys;           // --dialog keys, said at the end when no dialog read them
};

// Declares the options of what to render and how the host answers the
// plug-in, in the order --help lists them.
void declareRenderOptions(CLI::App& app, CommandLine& cl) {
  HostOptions& opt = cl.opt;
  app.add_option("-p,--plugin", opt.pluginPath,
                 "plug-in shared library (from the repository's folder: build/cpu/sim_effect/Vortan.so or "
                 "build/cpu/render_effect/frame/VortanRender.so)")
      ->required();
  app.add_option("-s,--scene", cl.scenePath, "scene JSON file (--controls and --about run without one)");
  app.add_option("-f,--frames", cl.frames, "frames: N, A-B or A-B/step (default: all of the comp)");
  app.add_option("-b,--bits", opt.bitDepth, "bit depth of the render: 8, 16 or 32")
      ->check(CLI::Validator(
          [](std::string& text) { return text == "8" || text == "16" || text == "32" ? "" : text + " (8, 16 or 32)"; },
          "{8,16,32}"));
  app.add_option("-o,--output", cl.output,
                 "output files: .png or .exr, with one frame number field %04d or #### (%% for a percent sign)");
  app.add_option("--set", cl.sets, "control value \"name=value\" (name, #index or match name)");
  app.add_option("--change", cl.changes, "send a control change as the user would, \"name=value\"");
  app.add_option("--press", cl.presses,
                 "press a button control (by name, label or #index) before the first frame, or with @N once frame N "
                 "is rendered");
  std::string kinds;
  for (const std::string& k : dialogKinds()) kinds += (kinds.empty() ? "" : ", ") + k;
  app.add_option("--dialog", cl.dialogAnswers,
                 "dialog answer \"title or kind=answer\" (a kind in lower case: " + kinds + "; * for any dialog)");
  app.add_option("--script-answer", opt.scriptAnswer, "answer to scripts (empty: \"OK|\" or the scene's)");
  app.add_flag("--controls", cl.dumpControls, "print the control list (with each default) and stop");
  app.add_flag("--about", cl.showAbout, "print the plug-in's About text and stop");
  app.add_option("--script-error", opt.scriptError, "scripts fail with this error text");
  app.add_flag("--no-scripting", cl.noScripting, "report scripting as not available");
}

// Declares the options of how the frames are asked for and what the host
// says, after those of declareRenderOptions. Every number's check names its
// valid range when it refuses one.
void declareRequestOptions(CLI::App& app, CommandLine& cl) {
  HostOptions& opt = cl.opt;
  app.add_flag("--abort", opt.abortRenders, "answer the abort callback with cancel");
  const int most = std::numeric_limits<int>::max();
  app.add_option("--abort-at-poll", opt.abortAtPoll, "answer cancel from the N-th abort or progress poll on (0: never)")
      ->check(wholeNumber(0, most));
  app.add_option("--abort-at-call", opt.abortAtCall, "answer cancel at exactly the N-th abort call (0: never)")
      ->check(wholeNumber(0, most));
  app.add_flag("--still", opt.still, "render with time step 0 (a still frame)");
  app.add_option("--time-scale", opt.timeScale, "time scale of requests (0 = the scene's)")
      ->check(wholeNumber(0, (1LL << 32) - 1));
  app.add_option("--frame-duration", opt.frameDuration, "frame duration of requests, in the time scale (0 = the scene's)")
      ->check(wholeNumber(0, most));
  app.add_option("--downsample", cl.downsample, "downsampling \"N\" or \"X,Y\" (render at 1/N of the size)");
  app.add_flag("--render-cache", opt.renderCache, "serve frames whose cache key was rendered before");
  app.add_option("--threads", cl.threads,
                 "frames rendered at once, when the plug-in declares itself safe for it (else one)")
      ->check(wholeNumber(1, 64));
  app.add_flag("--no-progress", cl.noProgress, "no progress line");
  app.add_flag("-q,--quiet", opt.quiet, "no host notes (warnings and the plug-in's messages still show)");
  app.add_flag("-v,--verbose", cl.verbose, "developer details too (the plug-in's out flags)");
}

// Reads the command line into `cl`. Stops with 2 and the host's words on a
// bad option (whatever the command-line library numbers its errors), with 0
// after --help or --version.
Stop readCommandLine(int argc, char** argv, CommandLine& cl) {
  CLI::App app{"Headless effect host: renders a JSON-described comp through an effect plug-in"};
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", std::string("vortan_host ") + VORTAN_VERSION +
                                        " (headless effect host, effect API 13.29)");
  declareRenderOptions(app, cl);
  declareRequestOptions(app, cl);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    std::fprintf(stderr, "vortan_host: %s\nRun with --help for more information.\n",
                 unexpectedArguments(app).c_str());
    return 2;
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vortan_host: %s\nRun with --help for more information.\n", optionErrorText(app, e).c_str());
    return 2;
  }
  if (cl.noScripting) cl.opt.scriptingAvailable = false;
  cl.opt.verbose = cl.verbose;
  return std::nullopt;
}

// Sends whatever the plug-in prints to stderr; gives the stream the host's
// own answers go to (the standard output it was started with).
FILE* keepStdoutForAnswers() {
  std::fflush(stdout);
  FILE* answers = fdopen(dup(STDOUT_FILENO), "w");
  if (!answers) answers = stdout;
  else dup2(STDERR_FILENO, STDOUT_FILENO);
  return answers;
}

// "N" or "X,Y", whole numbers written in digits only, from 1 to 64, into the
// host's options; stops with 2 on any other.
Stop readDownsample(const std::string& downsample, HostOptions& opt) {
  static const std::regex form("([0-9]{1,3})(?:,([0-9]{1,3}))?");
  std::smatch m;
  const int x = std::regex_match(downsample, m, form) ? std::stoi(m[1]) : 0;
  const int y = m.size() > 2 && m[2].matched ? std::stoi(m[2]) : x;
  if (x < 1 || y < 1 || x > 64 || y > 64)
    return fail("bad --downsample: " + downsample + " (N or X,Y: whole numbers from 1 to 64)", 2);
  opt.downsampleX = x;
  opt.downsampleY = y;
  return std::nullopt;
}

// The output's pattern and kind (.png or .exr) into the plan; stops with 2 on
// a bad pattern or another kind, warns when 32-bit frames go to PNG.
Stop readOutput(const CommandLine& cl, RunPlan& plan) {
  std::string why;
  if (!OutputPattern::parse(cl.output, plan.pattern, why)) return fail(why, 2);
  plan.ext = lowerExtension(plan.pattern.path(0));
  if (plan.ext != ".png" && plan.ext != ".exr")
    return fail("--output \"" + printableName(cl.output) + "\": the host writes .png and .exr files, not \"" +
                    printableName(plan.ext) + "\"",
                2);
  if (plan.ext == ".png" && cl.opt.bitDepth == 32)
    std::fprintf(stderr, "vortan_host: warning: PNG holds 16 bits a channel at most: the 32-bit frames are "
                         "written as 16-bit PNG (use .exr for float values)\n");
  return std::nullopt;
}

// The options that need no scene: the downsampling, the output, each --set
// as name=value (stops with 2 on the first refused).
Stop checkOptions(CommandLine& cl, RunPlan& plan) {
  if (const Stop stop = readDownsample(cl.downsample, cl.opt)) return stop;
  if (const Stop stop = readOutput(cl, plan)) return stop;
  for (const auto& s : cl.sets) {
    std::string k, v;
    if (!splitPair(s, k, v)) return fail("--set needs name=value: " + printableName(s), 2);
    cl.opt.overrides.emplace_back(k, v);
  }
  return std::nullopt;
}

// The scene's dialog answers with each --dialog over them, handed to the
// dialogs; stops with 1 on a bad key of the scene's, with 2 on a bad --dialog,
// now or as a dialog opens (dialog_answers.h: refuseMisreadAnswers).
Stop takeDialogAnswers(const Scene& scene, const std::vector<std::string>& dialogAnswers, RunPlan& plan) {
  plan.answered = scene.dialogAnswers;
  for (const auto& [k, v] : plan.answered)
    if (const std::string problem = dialogKeyProblem(k); !problem.empty())
      return fail("scene: dialog_answers." + k + ": " + problem, 1);
  for (const auto& d : dialogAnswers) {
    std::string k, v;
    if (!splitPair(d, k, v)) return fail("--dialog needs key=answer: " + printableName(d), 2);
    const std::string problem = dialogKeyProblem(k);
    if (!problem.empty()) return fail("--dialog " + printableName(d) + ": " + problem, 2);
    plan.answered[k] = v;
    plan.givenKeys.push_back(k);
  }
  for (const auto& [k, v] : plan.answered) nmbos::setDialogAnswer(k, v);
  // A refusal at a dialog ends the run there, before the plug-in acts on an
  // answer it was never given: in the words of where the answer was given.
  static const std::vector<std::string>* given = nullptr;
  given = &plan.givenKeys;
  refuseMisreadAnswers(plan.answered, [](const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "vortan_host: %s\n", answerRefusal(why, *given).c_str());
    removePartialInProgress();
    ::_exit(answerRefusalCode(why, *given));
  });
  return std::nullopt;
}

// The frames of the comp to render (all of them without --frames) and each
// --press with the frame it follows; stops with 2 on a refused one.
Stop chooseRun(const Scene& scene, const CommandLine& cl, RunPlan& plan) {
  const int total = scene.frameCount();
  plan.first = 0;
  plan.last = total - 1;
  plan.step = 1;
  std::string why;
  if (!chooseFrames(cl.frames, total, plan.first, plan.last, plan.step, why)) return fail(why, 2);
  plan.count = (plan.last - plan.first) / plan.step + 1;
  for (const std::string& p : cl.presses) {
    Press press;
    if (!parsePress(p, plan.first, plan.last, plan.step, press, why)) return fail(why, 2);
    plan.presses.push_back(press);
  }
  return std::nullopt;
}

// The outputs of a render fit the comp and the disk: the save dialog's answer,
// the downsampling on this comp, a frame number field for several frames, the
// names' lengths and the output folder. Stops with the first refusal.
Stop checkOutputForScene(const Scene& scene, const CommandLine& cl, const RunPlan& plan) {
  const OutputPattern& pattern = plan.pattern;
  if (const std::string why = saveAnswerRefusal(plan.answered, folderOf(pattern.path(plan.first)).string());
      !why.empty())
    return fail(answerRefusal(why, plan.givenKeys), answerRefusalCode(why, plan.givenKeys));
  // A factor past the comp's width or height would leave less than one
  // pixel of it across or down.
  const int mostX = std::min(64, scene.width), mostY = std::min(64, scene.height);
  if (cl.opt.downsampleX > mostX || cl.opt.downsampleY > mostY)
    return fail("bad --downsample: " + cl.downsample + " (on this " + std::to_string(scene.width) + " x " +
                    std::to_string(scene.height) + " comp: N from 1 to " + std::to_string(std::min(mostX, mostY)) +
                    ", or X,Y with X from 1 to " + std::to_string(mostX) + " and Y from 1 to " +
                    std::to_string(mostY) + "; a larger one leaves less than one pixel)",
                2);
  if (!pattern.hasFrameField && plan.count > 1)
    return fail("--output \"" + printableName(cl.output) + "\" has no frame number field (%04d or ####) but " +
                    std::to_string(plan.count) + " frames are rendered: each would overwrite the last",
                2);
  // Lengths first: a path too long for the system would fail any look at
  // the disk with a less telling reason.
  std::string why;
  if (!outputNamesFit(pattern, plan.first + (plan.count - 1) * plan.step, why) ||
      !checkOutputFolder(pattern.path(plan.first), why))
    return fail(why, 2);
  return std::nullopt;
}

// Ctrl-C from here on stops the run after the frame in hand, with its
// summary; a plug-in's own progress window takes the stop as the user's Cancel.
void watchForStops(HostOptions& opt) {
  installInterruptHandlers(removePartialInProgress);
  opt.stopRequested = [] { return interruptingSignal() != 0; };
  nmbos::setProgressCancelPressed([] { return interruptingSignal() != 0; });
  setPressInHandWords(stoppedPressLine);
}

// Says which plug-in was loaded (with its out flags when verbose; nothing when quiet).
void sayLoaded(HostSession& host, const CommandLine& cl) {
  const auto& reg = host.registration();
  if (cl.verbose)
    std::fprintf(stderr, "vortan_host: loaded \"%s\" (%s), out flags 0x%08x / 0x%08x\n", reg.name.c_str(),
                 reg.matchName.c_str(), unsigned(host.globalOutFlags()), unsigned(host.globalOutFlags2()));
  else if (!cl.opt.quiet)
    std::fprintf(stderr, "vortan_host: loaded \"%s\" (%s)\n", reg.name.c_str(), reg.matchName.c_str());
}

// --about and --controls: the plug-in's About text and its control list on
// `answers`; 0, or 3 when the plug-in refused the About.
int answerAndStop(HostSession& host, const CommandLine& cl, FILE* answers) {
  if (cl.showAbout) {
    CommandResult r = host.about();
    if (r.err) return fail("about: " + r.message, 3);
    std::string text = r.message;
    for (char& c : text)
      if (c == '\r') c = '\n';  // the host's line break
    std::fprintf(answers, "%s\n", text.c_str());
  }
  if (cl.dumpControls) std::fprintf(answers, "%s", host.describeControls().c_str());
  std::fflush(answers);
  host.finish();
  return 0;
}

// Sends each --change as the user would; stops with 2 on a value its control
// does not take or a change not written name=value, with 3 on one the plug-in
// refused. Warns of a change the plug-in left in part to a host script.
Stop sendChanges(HostSession& host, const std::vector<std::string>& changes) {
  for (const auto& c : changes) {
    std::string k, v;
    if (!splitPair(c, k, v)) return fail("--change needs name=value: " + printableName(c), 2);
    const size_t scriptsBefore = host.scriptLog().size();
    const CommandResult r = host.changeControl(k, v);
    if (r.err) return r.valueRefused ? fail(r.message, 2) : fail("--change " + printableName(c) + ": " + r.message, 3);
    // Scripts are answered, never run: what the plug-in left to one is not done.
    if (host.scriptLog().size() > scriptsBefore)
      host.warn("--change " + c + ": the plug-in applies part of this through a host script, which this host "
                "answers without running: what the script sets keeps the scene's values (give them in the "
                "scene)");
  }
  return std::nullopt;
}

// Says the plug-in's progress windows as their status changes, for as long
// as it lives: on the progress once there is one, else as a line of its own.
class ProgressWindowsSaid {
 public:
  ProgressWindowsSaid(const std::string& pluginName, const std::unique_ptr<Progress>& progress) {
    nmbos::setProgressObserver([this, &pluginName, &progress](int id, const nmbos::ProgressState& state) {
      std::lock_guard<std::mutex> lock(mutex_);
      findPressSaveName();  // a press that writes files shows its progress once it has their name
      const std::string line = progressLine(pluginName, state.title,
                                            state.status.empty() ? state.text : state.status, shown_[id]);
      if (line.empty()) return;
      if (progress) progress->message(line);
      else std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
    });
  }
  ~ProgressWindowsSaid() { nmbos::setProgressObserver({}); }
  ProgressWindowsSaid(const ProgressWindowsSaid&) = delete;
  ProgressWindowsSaid& operator=(const ProgressWindowsSaid&) = delete;

 private:
  std::map<int, std::string> shown_;  // the last line said for each window
  std::mutex mutex_;
};

// Presses the buttons due before the first frame; stops with the press's
// code when one was refused or could not run, or as interrupted.
Stop pressBeforeFrames(HostSession& host, const std::vector<Press>& presses) {
  for (const Press& p : presses) {
    if (p.afterFrame >= 0) continue;
    const PressResult r = pressWatched(host, p);
    if (r.code) return interruptingSignal() ? interruptedExitCode() : fail(r.message, r.code);
  }
  return std::nullopt;
}

// How many frames render at once: one when a press falls between two frames
// or the plug-in does not declare itself safe for more (each said as a
// warning when --threads asked for more), else --threads.
int chooseRenderThreads(HostSession& host, int threads, const std::vector<Press>& presses) {
  const bool pressesBetween =
      std::any_of(presses.begin(), presses.end(), [](const Press& p) { return p.afterFrame >= 0; });
  const int renderThreads = pressesBetween ? 1 : host.renderThreadsAllowed(threads);
  if (pressesBetween && threads > 1)
    host.warn("--threads " + std::to_string(threads) + ": a --press NAME@N falls between two frames, so the frames "
              "render one at a time");
  else if (renderThreads < threads)
    host.warn("--threads " + std::to_string(threads) + ": \"" + host.registration().name +
              "\" does not declare itself safe for rendering several frames at once, so its frames render one "
              "at a time");
  return renderThreads;
}

// Says what is rendered: the frames as --frames takes them, ending on the
// last one rendered, their bit depth and the output.
void sayRendering(const RunPlan& plan, int bitDepth) {
  const int lastRendered = plan.first + (plan.count - 1) * plan.step;
  const std::string span = std::to_string(plan.first) + "-" + std::to_string(lastRendered) +
                           (plan.step > 1 ? "/" + std::to_string(plan.step) : std::string());
  std::fprintf(stderr, "vortan_host: rendering %d frame%s (%s) at %d bits to %s\n", plan.count,
               plan.count == 1 ? "" : "s", span.c_str(), bitDepth, printableName(plan.pattern.text).c_str());
}

// Starts the run's progress (a line unless --no-progress, redrawn in place
// on a terminal) and has the plug-in's own progress reach it.
void startProgress(HostSession& host, const CommandLine& cl, int count, std::unique_ptr<Progress>& progress) {
  Progress::Options po;
  po.enabled = !cl.noProgress;
  po.terminal = isatty(STDERR_FILENO) != 0;
  progress = std::make_unique<Progress>(count, po);
  setRunCounts(0, 0, count);
  host.options().progressSink = [&progress](long current, long total) { progress->pluginProgress(current, total); };
}

// Frames written that the plug-in reported an error for, by cause: one
// entry for each text it gave, in the order they first came.
struct FrameErrorCause {
  std::string text;
  int frames = 0, first = -1;
};

// What the run made of its frames, for the summary and the exit code.
struct FrameTally {
  int failures = 0, firstFailed = -1, troubled = 0, written = 0;
  int done = 0;  // frames of the run finished, written or failed
  std::string firstFailure;
  std::string pressStopped;  // the press in hand when a stop came, as given
  std::vector<FrameErrorCause> causes;  // of the troubled frames
  PressResult pressRefused;  // a press after a frame that the plug-in refused ends the run

  void failed(Progress& progress, int f, const std::string& what) {
    progress.frameFailed(f, what);
    if (!failures++) firstFailed = f, firstFailure = what;
  }
  void hadError(int f, const std::string& text) {
    ++troubled;
    auto same = std::find_if(causes.begin(), causes.end(), [&](const FrameErrorCause& c) { return c.text == text; });
    if (same == causes.end()) same = causes.insert(causes.end(), {text, 0, f});
    ++same->frames;
  }
};

// The frames as the plug-in gives them: rendered one by one when asked, or
// all at once up front when several threads render them.
class FrameSource {
 public:
  FrameSource(HostSession& host, const RunPlan& plan, int renderThreads) : host_(host), batched_(renderThreads > 1) {
    if (!batched_) return;
    std::vector<int> batch;
    for (int f = plan.first; f <= plan.last; f += plan.step) batch.push_back(f);
    results_ = host.renderConcurrently(batch, renderThreads, rendered_);
  }

  // Frame `f`, the k-th of the run, into `img`. Once a write crossed the
  // file-size limit, memory the device layer asked for may have been
  // refused: a frame made since is not trusted, whatever the plug-in returned.
  CommandResult frame(int f, int k, ImageRGBA& img) {
    CommandResult r;
    if (batched_) {
      r = results_[size_t(k)];
      img = std::move(rendered_[size_t(k)]);
    } else {
      r = host_.renderFrame(f, img);
    }
    if (!r.err && fileSizeLimitReached()) {
      r.err = PF_Err_OUT_OF_MEMORY;
      r.message = "a file reached the file-size limit (ulimit -f) before it was finished";
    }
    return r;
  }

 private:
  HostSession& host_;
  const bool batched_;
  std::vector<ImageRGBA> rendered_;
  std::vector<CommandResult> results_;
};

// Writes frame `f` as the plug-in left it, or counts it failed (false): a
// frame the plug-in made while reporting an error (a simulation that stopped
// or could not be made, a volume file it cannot load) is written, and the
// run still ends with the error.
bool keepFrame(int f, const CommandResult& r, const ImageRGBA& img, const RunPlan& plan, FrameFormat format,
               Progress& progress, FrameTally& tally) {
  if (r.err) return tally.failed(progress, f, r.message), false;
  std::string err;
  if (!writeFrameFile(plan.pattern.path(f), img, format, err)) return tally.failed(progress, f, err), false;
  ++tally.written;
  if (!r.problem.empty()) tally.hadError(f, r.problem);
  return true;
}

// Presses the buttons due after frame `f`. A press after a frame that failed
// is not carried out, and is said not to be: what it works on (the frame's
// simulation, the state the frame left) is not sound. Once a file reached the
// file-size limit, for one, the CPU device layer's memory can no longer grow,
// and an export would take that for a GPU out of memory.
void pressAfterFrame(HostSession& host, const RunPlan& plan, int f, bool frameKept, FrameTally& tally) {
  for (const Press& p : plan.presses) {
    if (p.afterFrame != f || tally.pressRefused.code || interruptingSignal()) continue;
    if (!frameKept) {
      host.warn("--press " + printableName(p.text) + " was not carried out: frame " + std::to_string(f) +
                ", which it comes after, failed");
      continue;
    }
    tally.pressRefused = pressWatched(host, p);
    if (interruptingSignal()) tally.pressStopped = p.text;
  }
}

// Renders and writes the planned frames, pressing the buttons due after
// each (none after a frame that failed), while a heartbeat shows a long
// frame is alive. A frame the user's Ctrl-C cancelled is dropped (neither
// written nor failed) and ends the run, as a press the plug-in refused does.
FrameTally renderFrames(HostSession& host, const RunPlan& plan, int renderThreads, int bitDepth, Progress& progress) {
  FrameTally tally;
  FrameSource source(host, plan, renderThreads);
  const FrameFormat format = plan.ext == ".exr" ? FrameFormat::Exr
                             : bitDepth == 8    ? FrameFormat::Png8
                                                : FrameFormat::Png16;
  Heartbeat heartbeat(progress);
  for (int f = plan.first, k = 0; f <= plan.last && !interruptingSignal(); f += plan.step, ++k) {
    ImageRGBA img;
    progress.starting(k + 1, f);
    const auto t0 = std::chrono::steady_clock::now();
    const CommandResult r = source.frame(f, k, img);
    if (r.err && interruptingSignal()) break;
    const bool kept = keepFrame(f, r, img, plan, format, progress, tally);
    ++tally.done;
    setRunCounts(tally.done, tally.written, plan.count);
    progress.finished(k + 1, f, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    pressAfterFrame(host, plan, f, kept, tally);
    if (tally.pressRefused.code) break;
  }
  return tally;
}

// After the run, what the plug-in left undone: references it kept, handles
// still out, --set values it never read while rendering, --dialog answers
// no dialog read.
void sayLeftovers(HostSession& host, const HostOptions& opt, RunPlan& plan) {
  for (const auto& ref : host.outstandingReferences()) {
    const bool vowel = !ref.empty() && std::strchr("aeiou", ref[0]) != nullptr;
    std::fprintf(stderr, "vortan_host: the plug-in did not give back %s %s\n", vowel ? "an" : "a", ref.c_str());
  }
  for (const auto& line : host.handleReport()) std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
  // A value given with --set that the plug-in never read while rendering, nor
  // in a press (an export reads its own controls), made no difference.
  for (const auto& [k, v] : opt.overrides)
    if (host.controlReadForOutput(k) == false)
      host.warn("--set " + nmbos::printableName(k + "=" + v) + ": the plug-in never read \"" + nmbos::printableName(k) +
                "\" while rendering, so the value changed nothing in the frames; a control the plug-in acts on "
                "when the user changes it takes --change");
  for (const std::string& k : unreadDialogAnswers(plan.givenKeys, plan.answered))
    host.warn("--dialog " + printableName(k + "=" + plan.answered[k]) +
              ": no dialog of this title or kind was shown, so the answer was never read");
}

// The frames that had errors, counted by cause: one line when they all had
// the same, else a line for each cause with its count and its first frame
// (the first eight causes; the rest counted together).
void sayFrameErrors(const FrameTally& t, int count) {
  if (t.causes.size() == 1) {
    std::fprintf(stderr, "vortan_host: %d of %d frames had errors: %s (first at frame %d)\n", t.troubled, count,
                 t.causes[0].text.c_str(), t.causes[0].first);
    return;
  }
  if (t.causes.empty()) return;
  std::fprintf(stderr, "vortan_host: %d of %d frames had errors, for %zu causes:\n", t.troubled, count,
               t.causes.size());
  constexpr size_t kCausesListed = 8;
  int rest = 0;
  for (size_t i = 0; i < t.causes.size(); ++i) {
    const FrameErrorCause& c = t.causes[i];
    if (i < kCausesListed)
      std::fprintf(stderr, "vortan_host:   %d frame%s (first at frame %d): %s\n", c.frames, c.frames == 1 ? "" : "s",
                   c.first, c.text.c_str());
    else
      rest += c.frames;
  }
  if (t.causes.size() > kCausesListed)
    std::fprintf(stderr, "vortan_host:   %d frame%s for %zu other causes\n", rest, rest == 1 ? "" : "s",
                 t.causes.size() - kCausesListed);
}

// What a stop that came once every frame was done cut short: the words
// after "interrupted after frame N of N", which alone would read as if the
// last frame were cut. Empty for a stop before the last frame.
std::string stoppedAfterTheFrames(const FrameTally& t, int count) {
  if (t.done < count) return "";
  const std::string frames = t.failures ? std::to_string(t.written) + " of them written"
                                        : count == 1 ? std::string("written whole") : "all written whole";
  const std::string cut = t.pressStopped.empty() ? "the stop came after them"
                                                 : "the stop came during --press " + printableName(t.pressStopped);
  return ", the last (" + frames + "): " + cut;
}

// The run's summary lines and its exit code: as interrupted, else the
// refused press's, else 1 when a frame failed or had errors, else 0.
int summarise(const FrameTally& t, const RunPlan& plan, bool quiet, Progress& progress) {
  if (!quiet) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(plan.pattern.path(plan.first)).parent_path();
    progress.summary(t.written, t.troubled, t.failures,
                     std::filesystem::absolute(folder.empty() ? "." : folder, ec).string());
  }
  sayFrameErrors(t, plan.count);
  if (t.failures)
    std::fprintf(stderr, "vortan_host: %d of %d frames failed (first: frame %d: %s)\n", t.failures, plan.count,
                 t.firstFailed, t.firstFailure.c_str());
  if (interruptingSignal()) {
    std::fprintf(stderr, "vortan_host: interrupted after frame %d of %d%s\n", t.done, plan.count,
                 stoppedAfterTheFrames(t, plan.count).c_str());
    return interruptedExitCode();
  }
  if (t.pressRefused.code) return fail(t.pressRefused.message, t.pressRefused.code);
  return t.failures || t.troubled ? 1 : 0;
}

// What the run is doing, for the line that says memory ran out (never a
// bare std::bad_alloc).
const char* g_doing = "reading the command line";

// Runs the checked command line on its scene: loads the scene, checks what
// needs it, starts the plug-in, answers --about / --controls or presses,
// changes and renders the frames, and summarises. Gives the exit code; a
// scene or option the readers refuse is thrown.
int runScene(CommandLine& cl, RunPlan& plan, std::unique_ptr<Progress>& progress, FILE* answers) {
  const bool rendering = !cl.showAbout && !cl.dumpControls;
  if (cl.scenePath.empty() && rendering)
    return fail("--scene is required to render (--controls and --about run without one)", 2);
  g_doing = "reading the scene";
  Scene scene =
      cl.scenePath.empty() ? Scene::parse(nlohmann::json::parse(kBareComp), ".") : Scene::load(cl.scenePath);
  if (const Stop stop = takeDialogAnswers(scene, cl.dialogAnswers, plan)) return *stop;
  if (const Stop stop = chooseRun(scene, cl, plan)) return *stop;
  if (rendering)
    if (const Stop stop = checkOutputForScene(scene, cl, plan)) return *stop;
  watchForStops(cl.opt);
  g_doing = "starting the plug-in";
  HostSession host(std::move(scene), cl.opt);
  host.start();
  sayLoaded(host, cl);
  if (!rendering) return answerAndStop(host, cl, answers);
  // Every button is known before anything is pressed or rendered.
  if (const std::string why = pressesProblem(host, plan.presses); !why.empty()) return fail(why, 2);
  if (const Stop stop = sendChanges(host, cl.changes)) return *stop;
  ProgressWindowsSaid windowsSaid(host.registration().name, progress);
  if (const Stop stop = pressBeforeFrames(host, plan.presses)) return *stop;
  if (const std::string why = openAnswerProblem(plan.answered); !why.empty())
    return fail(answerRefusal(why, plan.givenKeys), answerRefusalCode(why, plan.givenKeys));
  // Every option is taken: a refusal above leaves no new folder behind.
  if (std::string why; !makeOutputFolder(plan.pattern.path(plan.first), why)) return fail(why, 2);
  const int renderThreads = chooseRenderThreads(host, cl.threads, plan.presses);
  if (!cl.opt.quiet) sayRendering(plan, cl.opt.bitDepth);
  startProgress(host, cl, plan.count, progress);
  g_doing = "rendering the frames";
  const FrameTally tally = renderFrames(host, plan, renderThreads, cl.opt.bitDepth, *progress);
  host.finish();
  sayLeftovers(host, cl.opt, plan);
  return summarise(tally, plan, cl.opt.quiet, *progress);
}

// The program: reads and checks the command line, then runs it on its scene;
// gives the exit code (an option the readers refuse is 2, any other refusal 1).
int runHost(int argc, char** argv) {
  CommandLine cl;
  if (const Stop stop = readCommandLine(argc, argv, cl)) return *stop;
  // Whatever the plug-in prints goes to stderr; the host's own answers keep stdout.
  FILE* const answers = keepStdoutForAnswers();
  RunPlan plan;
  if (const Stop stop = checkOptions(cl, plan)) return *stop;
  std::unique_ptr<Progress> progress;
  cl.opt.userMessageSink = [&progress](const std::string& line) {
    if (progress) progress->message(line);
    else std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
  };
  try {
    return runScene(cl, plan, progress, answers);
  } catch (const OptionRefused& e) {
    return fail(e.what(), 2);
  } catch (const std::bad_alloc&) {
    return fail(std::string("the host ran out of memory while ") + g_doing, 1);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  installFileSizeLimitHandler();
  const int code = runHost(argc, argv);
  if (!fileSizeLimitReached()) return code;
  std::fprintf(stderr, "vortan_host: %s\n", fileSizeLimitText().c_str());
  return code == 0 ? 1 : code;
}
