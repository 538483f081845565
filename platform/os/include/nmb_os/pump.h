// The thread's message queue, as a plug-in's modal loop pumps it
// (PeekMessage / DispatchMessage). Anything posted runs on the thread that
// pumps, inside the loop: a test delivers a host call "while the window is
// up" by posting it.
#pragma once

#include <functional>

namespace nmbos {

// Queues work for the next pump; any thread may post.
void postMessage(std::function<void()> work);
// Runs everything queued now, in order, and returns how many ran. Work
// posted while pumping waits for the next pump.
int pumpMessages();
// How many are waiting.
int pendingMessages();

}  // namespace nmbos
