// Runs a read that might wait on a pipe for ever, so that a test of a reader
// that must never wait fails instead of hanging: the read runs on a thread of
// its own, and one still running after a generous while is released by
// opening and closing the pipe's writing end (the reader then sees the end of
// the pipe and returns).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

// True when read() returned by itself; false when it had to be released.
inline bool returnsWithoutWaitingOn(const std::string& pipe, const std::function<void()>& read) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread reader([&] {
    read();
    done.set_value();
  });
  const bool byItself = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!byItself) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  reader.join();
  return byItself;
}
