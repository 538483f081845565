#include "interruption.h"

#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace vhost {
namespace {

volatile std::sig_atomic_t g_signal = 0;
void (*g_cleanUp)() = nullptr;

extern "C" void onInterrupt(int sig) {
  if (g_signal) {
    if (g_cleanUp) g_cleanUp();
    ::_exit(128 + sig);
  }
  g_signal = sig;
}

}  // namespace

void installInterruptHandlers(void (*cleanUpAtOnce)()) {
  g_cleanUp = cleanUpAtOnce;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
}

int interruptingSignal() { return g_signal; }

int interruptedExitCode() { return g_signal ? 128 + g_signal : 0; }

}  // namespace vhost
