// Fiber context switch of the launch engine.
//
// The same two calls as Boost.Context's fcontext: `makeContext` prepares a
// fresh stack to start `entry`, `jumpContext` leaves the running context for
// another and returns, when someone jumps back, the context that did it and
// the word it passed.
//
// On x86-64 the switch is our own: it saves only the six callee-saved
// registers and the stack pointer. Boost's switch also saves and reloads the
// x87 control word and MXCSR at every jump (fldcw and ldmxcsr are slow and
// made up most of the cost of a warp shuffle); kernels never change rounding
// modes or exception masks, so every fiber of a worker runs with the worker's
// own. Elsewhere the calls are Boost's.
#pragma once

#include <cstddef>

#if !defined(__x86_64__)
#include <boost/context/detail/fcontext.hpp>
#endif

namespace nmb::detail::fiber {

#if defined(__x86_64__)
using Context = void*;
struct Transfer {
  Context fctx;  // the context that jumped to the one now running
  void* data;   // the word it passed
};
extern "C" Transfer nmbJumpContext(Context to, void* data);
// The stack of a fresh context, below `top`: the six registers a jump pops
// (r12 holds the entry), the start routine as return address, then padding
// so that the entry is called on a 16-byte aligned stack.
Context makeContext(void* top, size_t size, void (*entry)(Transfer));
inline Transfer jumpContext(Context to, void* data) { return nmbJumpContext(to, data); }
#else
using Context = boost::context::detail::fcontext_t;
using Transfer = boost::context::detail::transfer_t;
inline Context makeContext(void* top, size_t size, void (*entry)(Transfer)) {
  return boost::context::detail::make_fcontext(top, size, entry);
}
inline Transfer jumpContext(Context to, void* data) { return boost::context::detail::jump_fcontext(to, data); }
#endif

}  // namespace nmb::detail::fiber
