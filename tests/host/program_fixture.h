// Runs the vortan_host program in a fresh folder of its own, as a user would,
// and keeps its exit code, standard output and standard error; or starts it
// there and lets the test send it signals while it runs.
#pragma once

#include "image_io.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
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

}  // namespace vhost
