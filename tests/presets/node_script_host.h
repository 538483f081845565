// Runs generated host scripts for real: node with the scripting mock
// (script_host_mock.js), spoken to one JSON line a request. A missing node
// or mock is a failure of the first request, never a skip.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class NodeScriptHost {
 public:
  NodeScriptHost() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[0]), close(toChild[1]), close(fromChild[0]), close(fromChild[1]);
      execl(VORTAN_NODE, VORTAN_NODE, VORTAN_SCRIPT_MOCK, static_cast<char*>(nullptr));
      std::perror("node (" VORTAN_NODE ")");
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    to_ = fdopen(toChild[1], "w");
    from_ = fdopen(fromChild[0], "r");
  }
  ~NodeScriptHost() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  NodeScriptHost(const NodeScriptHost&) = delete;
  NodeScriptHost& operator=(const NodeScriptHost&) = delete;

  // One request and its answer. Throws when node is gone or answers nothing;
  // the mock's faults (calls the host would refuse) become test failures.
  nlohmann::json call(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    signal(SIGPIPE, SIG_IGN);
    if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0)
      throw std::runtime_error("node is not running (is nodejs installed?)");
    std::string answer;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      answer += buf;
      if (!answer.empty() && answer.back() == '\n') break;
    }
    if (answer.empty()) throw std::runtime_error("node gave no answer (is nodejs installed?)");
    nlohmann::json reply = nlohmann::json::parse(answer);
    for (const auto& f : reply.value("faults", nlohmann::json::array()))
      ADD_FAILURE() << "the script did what the host would refuse: " << f.get<std::string>();
    return reply;
  }

  // Evaluates a script as the host does: its answer, or false with the error.
  bool run(const std::string& script, std::string& answer, std::string& error) {
    const nlohmann::json r = call({{"op", "run"}, {"script", script}});
    if (r.contains("error")) {
      error = r["error"].get<std::string>();
      return false;
    }
    answer = r.value("answer", "");
    return true;
  }
  // Runs the tasks scripts scheduled; each task's error is a test failure.
  int tick() {
    const nlohmann::json r = call({{"op", "tick"}});
    for (const auto& e : r.value("errors", nlohmann::json::array()))
      ADD_FAILURE() << "a scheduled task threw: " << e.get<std::string>();
    return r.value("ran", 0);
  }
  nlohmann::json state() { return call({{"op", "state"}})["state"]; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};
