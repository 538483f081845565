// Runs the vortan_host program in a fresh folder of its own, as a user would,
// and keeps its exit code, standard output and standard error; or starts it
// there and lets the test send it signals while it runs, or change its files
// between its first frame and its second (PausedRun).
#pragma once

#include "image_io.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vhost {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A small smoke comp of three frames (rendered at a quarter of its size): a
// square emitter under a solid carrying the simulation effect, with these
// controls of the effect set besides those it names.
inline json smallSmokeComp(const json& controls = json::object()) {
  json j = json::parse(R"({
    "comp": {"name": "Small", "width": 320, "height": 180, "fps": 24, "duration": 0.125},
    "layers": [
      {"id": 10, "name": "Camera", "type": "camera", "camera": {"zoom": 444},
       "transform": {"position": [160, 90, -444], "point_of_interest": [160, 90, 0]}},
      {"id": 13, "name": "Emitter", "type": "shape", "transform": {"position": [150, 135]},
       "masks": [{"open": false, "vertices": [[-13, -13], [13, -13], [13, 13], [-13, 13]]}]},
      {"id": 1, "name": "Smoke", "type": "solid", "color": [0, 0, 0, 0],
       "effects": [{"controls": {"Layer / Pin": 13, "Size": 60, "Smoke Density": 2}}]}
    ]
  })");
  j["layers"][2]["effects"][0]["controls"].update(controls);
  return j;
}

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vortan_host_program_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string scene(const json& j, const std::string& name = "scene.json") {
    std::ofstream(dir / name) << j.dump(2);
    return (dir / name).string();
  }
  // Runs the program in the test's folder with these arguments.
  Outcome run(const std::string& args, const std::string& plugin) {
    const std::string cmd = "cd " + quoted(dir.string()) + " && " + std::string(VORTAN_HOST_EXE) + " -p " +
                            quoted(plugin) + " " + args + " >out.txt 2>err.txt";
    Outcome r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir / "out.txt");
    r.err = slurp(dir / "err.txt");
    return r;
  }
  // Starts vortan_host in the test's folder, its stdout and stderr to files.
  pid_t start(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(VORTAN_HOST_EXE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VORTAN_HOST_EXE, argv.data());
      ::_exit(127);
    }
    return pid;
  }
  // Waits until stderr holds the text; false when the program ended first.
  bool waitFor(pid_t pid, const std::string& text) {
    while (slurp(dir / "err.txt").find(text) == std::string::npos) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until the process has taken the signal (it is no longer pending).
  static void waitUntilDelivered(pid_t pid, int sig) {
    const unsigned long long bit = 1ull << (sig - 1);
    for (int i = 0; i < 20000; ++i) {
      const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
      const size_t at = status.find("ShdPnd:");
      if (at == std::string::npos || !(std::stoull(status.substr(at + 7), nullptr, 16) & bit)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  std::vector<std::string> images() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".png" || e.path().extension() == ".exr") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir;
};

// The vortan_host program started with these arguments (its output in
// out.txt and err.txt of folder), its first frame written into a pipe: the
// program waits there, between its first frame and its second, until the
// pipe is read.
class PausedRun {
 public:
  PausedRun(const fs::path& folder, const std::vector<std::string>& args) : folder_(folder) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, (folder / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started_ = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&files);
  }
  ~PausedRun() {
    if (!started_ || ended_) return;
    ::kill(pid_, SIGKILL);
    finish();
  }
  // True once the program waits to open the pipe of its first frame (its
  // main thread sleeps in the pipe's open); false when it ended first or
  // never came there within a minute.
  bool waitsAtThePipe() {
    const std::string wchan = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/wchan";
    for (int polls = 0; started_ && polls < 60000; ++polls) {
      if (slurp(wchan) == "wait_for_partner") return true;
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Reads the first frame out of the pipe and waits for the program to end.
  Outcome finish(const fs::path& pipe = {}) {
    Outcome r;
    if (!pipe.empty()) firstFrame = slurp(pipe);
    if (started_ && !ended_) ::waitpid(pid_, &status_, 0);
    ended_ = true;
    r.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    r.out = slurp(folder_ / "out.txt");
    r.err = slurp(folder_ / "err.txt");
    return r;
  }
  std::string firstFrame;  // the PNG bytes of the first frame

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool started_ = false, ended_ = false;
};

}  // namespace vhost
