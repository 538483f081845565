// vortan_host: renders frames of a described composition through an effect
// plug-in, standing in for the compositing host.
#include "host.h"

#include <nmb_os/dialogs.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <vector>

using namespace vhost;

namespace {

std::string framePath(const std::string& pattern, int frame) {
  char buf[4096];
  if (pattern.find('%') != std::string::npos) {
    std::snprintf(buf, sizeof buf, pattern.c_str(), frame);
    return buf;
  }
  return pattern;
}

bool splitPair(const std::string& s, std::string& key, std::string& value) {
  const size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  key = s.substr(0, eq);
  value = s.substr(eq + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Headless effect host: renders a JSON-described comp through an effect plug-in"};
  HostOptions opt;
  std::string scenePath, output = "frame.%04d.png", frames;
  std::vector<std::string> sets, changes, presses, dialogAnswers;
  bool dumpControls = false, showAbout = false, noProgress = false;
  app.add_option("-p,--plugin", opt.pluginPath, "plug-in shared library")->required();
  app.add_option("-s,--scene", scenePath, "scene JSON file")->required();
  app.add_option("-f,--frames", frames, "frames: N, A-B or A-B/step (default: all)");
  app.add_option("-b,--bits", opt.bitDepth, "bit depth 8, 16 or 32")->check(CLI::IsMember({8, 16, 32}));
  app.add_option("-o,--output", output, "output pattern, printf-style frame number (.png or .exr)");
  app.add_option("--set", sets, "control override \"name=value\" (name, #index or match name)");
  app.add_option("--change", changes, "send a control change as the user would, \"name=value\"");
  app.add_option("--press", presses, "press a button control");
  app.add_option("--dialog", dialogAnswers, "dialog answer \"title or kind=answer\"");
  app.add_option("--script-answer", opt.scriptAnswer, "answer to scripts (default \"OK|\")");
  app.add_flag("--controls", dumpControls, "print the control list and stop");
  app.add_flag("--about", showAbout, "print the plug-in's About text");
  app.add_option("--script-error", opt.scriptError, "scripts fail with this error text");
  bool noScripting = false;
  app.add_flag("--no-scripting", noScripting, "report scripting as not available");
  app.add_flag("--abort", opt.abortRenders, "answer the abort callback with cancel");
  app.add_option("--abort-at-poll", opt.abortAtPoll, "answer cancel from the N-th abort or progress poll on")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--abort-at-call", opt.abortAtCall, "answer cancel at exactly the N-th abort call")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--still", opt.still, "render with time step 0 (a still frame)");
  app.add_option("--time-scale", opt.timeScale, "time scale of requests (0 = the scene's)");
  app.add_option("--frame-duration", opt.frameDuration, "frame duration of requests, in the time scale (0 = the scene's)")
      ->check(CLI::NonNegativeNumber);
  std::string downsample;
  app.add_option("--downsample", downsample, "downsampling \"N\" or \"X,Y\" (render at 1/N of the size)");
  app.add_flag("--render-cache", opt.renderCache, "serve frames whose cache key was rendered before");
  int threads = 1;
  app.add_option("--threads", threads, "render frames on this many threads at once")->check(CLI::Range(1, 64));
  app.add_flag("--no-progress", noProgress, "no progress bar");
  app.add_flag("-q,--quiet", opt.quiet, "no host notes");
  CLI11_PARSE(app, argc, argv);
  if (noScripting) opt.scriptingAvailable = false;
  if (!downsample.empty()) {
    int x = 0, y = 0;
    const int n = std::sscanf(downsample.c_str(), "%d,%d", &x, &y);
    if (n == 1) y = x;
    if (n < 1 || x < 1 || y < 1 || x > 64 || y > 64) {
      std::cerr << "bad --downsample: " << downsample << "\n";
      return 2;
    }
    opt.downsampleX = x;
    opt.downsampleY = y;
  }

  for (const auto& s : sets) {
    std::string k, v;
    if (!splitPair(s, k, v)) { std::cerr << "--set needs name=value: " << s << "\n"; return 2; }
    opt.overrides.emplace_back(k, v);
  }
  try {
    Scene scene = Scene::load(scenePath);
    for (const auto& [k, v] : scene.dialogAnswers) nmbos::setDialogAnswer(k, v);
    for (const auto& d : dialogAnswers) {
      std::string k, v;
      if (!splitPair(d, k, v)) { std::cerr << "--dialog needs key=answer: " << d << "\n"; return 2; }
      nmbos::setDialogAnswer(k, v);
    }
    const int total = scene.frameCount();
    int first = 0, last = total - 1, step = 1;
    if (!frames.empty()) {
      int a = 0, b = 0, st = 1;
      if (std::sscanf(frames.c_str(), "%d-%d/%d", &a, &b, &st) >= 2) { first = a; last = b; step = st; }
      else if (std::sscanf(frames.c_str(), "%d", &a) == 1) { first = last = a; }
      else { std::cerr << "bad --frames: " << frames << "\n"; return 2; }
      if (step <= 0 || last < first) { std::cerr << "bad --frames range: " << frames << "\n"; return 2; }
    }
    HostSession host(std::move(scene), opt);
    host.start();
    const auto& reg = host.registration();
    if (!opt.quiet)
      std::fprintf(stderr, "vortan_host: loaded \"%s\" (%s), out flags 0x%08x / 0x%08x\n", reg.name.c_str(),
                   reg.matchName.c_str(), unsigned(host.globalOutFlags()), unsigned(host.globalOutFlags2()));
    if (showAbout) {
      CommandResult r = host.about();
      std::cout << r.message << "\n";
    }
    if (dumpControls) {
      std::cout << host.describeControls();
      host.finish();
      return 0;
    }
    for (const auto& c : changes) {
      std::string k, v;
      if (!splitPair(c, k, v)) { std::cerr << "--change needs name=value: " << c << "\n"; return 2; }
      if (host.changeControl(k, v).err) return 3;
    }
    for (const auto& p : presses)
      if (host.pressButton(p).err) return 3;
    int failures = 0;
    const int count = (last - first) / step + 1;
    int done = 0;
    // With several threads the frames render at once, then are written in order.
    std::vector<int> batch;
    std::vector<ImageRGBA> rendered;
    std::vector<CommandResult> results;
    if (threads > 1) {
      for (int f = first; f <= last; f += step) batch.push_back(f);
      results = host.renderConcurrently(batch, threads, rendered);
    }
    for (int f = first, k = 0; f <= last; f += step, ++k) {
      ImageRGBA img;
      CommandResult r;
      if (threads > 1) {
        r = results[size_t(k)];
        img = std::move(rendered[size_t(k)]);
      } else {
        r = host.renderFrame(f, img);
      }
      ++done;
      if (r.err) {
        std::fprintf(stderr, "\nframe %d failed: %s\n", f, r.message.c_str());
        ++failures;
        continue;
      }
      const std::string path = framePath(output, f);
      std::string err;
      const bool exr = path.size() > 4 && path.substr(path.size() - 4) == ".exr";
      const bool ok = exr ? writeExr(path, img, err) : writePng(path, img, opt.bitDepth == 8 ? 8 : 16, err);
      if (!ok) {
        std::fprintf(stderr, "\nframe %d: %s\n", f, err.c_str());
        ++failures;
      }
      if (!noProgress && count > 1) {
        const int width = 40, filled = done * width / count;
        std::fprintf(stderr, "\r[%.*s%*s] %d/%d", filled, "########################################",
                     width - filled, "", done, count);
        if (done == count) std::fprintf(stderr, "\n");
      }
    }
    host.finish();
    for (const auto& ref : host.outstandingReferences())
      std::fprintf(stderr, "vortan_host: the plug-in did not give back a %s\n", ref.c_str());
    for (const auto& line : host.handleReport()) std::fprintf(stderr, "vortan_host: %s\n", line.c_str());
    return failures ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vortan_host: %s\n", e.what());
    return 1;
  }
}
