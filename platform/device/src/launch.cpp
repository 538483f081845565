// The launch engine of the CPU device layer.
//
// Blocks of a launch run in parallel on oneTBB workers; a block runs wholly on
// one worker. Its threads start as plain calls, one after another, on a single
// fiber. A kernel that never meets a barrier or a warp primitive finishes that
// way and pays nothing for them. The first thread that meets one turns the
// block into fiber mode: the threads before it have returned (and count as
// arrived at every barrier, as returned threads do on the GPU), the thread
// itself keeps the fiber it runs on, and every later thread starts on its own
// fiber. Fibers of a block are switched cooperatively, so a barrier really
// waits for every thread of the block that is still running.
#include "nmb/cpu_intrinsics.h"
#include "nmb/cpu_launch.h"
#include "nmb/cpu_runtime.h"
#include "state.h"

#include <boost/context/detail/fcontext.hpp>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace nmb::detail {

thread_local KernelTls tls NMB_TLS_IE = {};

namespace {

namespace bctx = boost::context::detail;

constexpr size_t kStackBytes = 128 * 1024;
constexpr size_t kGuardBytes = 4096;
constexpr unsigned kMaxThreads = 1024;
constexpr size_t kMaxDynamicShared = 96 * 1024;

enum class FiberState : uint8_t { NotStarted, Runnable, AtBlockBarrier, AtWarpOp, Done };

struct Fiber {
  bctx::fcontext_t ctx = nullptr;
  FiberState state = FiberState::NotStarted;
};

struct WarpState {
  uint32_t alive = 0;       // lanes that have not returned (not started counts as alive)
  uint32_t arrived = 0;     // lanes waiting at the current warp operation
  uint32_t required = 0;    // lanes the current operation waits for
  uint32_t gen = 0;
  uint32_t published[2] = {0, 0};
  uint64_t value[2][32];
};

struct BlockRun {
  void (*body)(void*);
  void* ctx;
  unsigned n = 0;
  dim3 dims;
  bool fiberMode = false;
  unsigned done = 0;
  unsigned blockArrived = 0;
  unsigned blockGen = 0;
  int syncAccum = 0;
  int syncResult[2] = {0, 0};
  int syncOp = 0;
  bool fault = false;
  std::vector<Fiber> fibers;
  std::vector<uint32_t> runQueue;  // fibers to resume (or start), in order
  size_t runHead = 0;
  std::vector<WarpState> warps;
  unsigned current = 0;            // thread running now
};

struct Worker {
  std::vector<void*> stacks;       // pool of fiber stacks (tops), grows to the largest block
  bctx::fcontext_t scheduler = nullptr;
  BlockRun* run = nullptr;
  std::vector<unsigned char> dynShared;

  // Usable bytes of a stack from its (coloured) top.
  static constexpr size_t usableBytes() { return kStackBytes - 509 * 64; }
  void* stackTop(size_t i) {
    while (stacks.size() <= i) {
      void* base = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) {
        std::fprintf(stderr, "nmb: cannot map a fiber stack\n");
        std::abort();
      }
      mprotect(base, kGuardBytes, PROT_NONE);  // overflow faults instead of corrupting
      // Stacks are a fixed stride apart; without a per-stack offset the tops
      // of all 1,024 fibers of a block would fall into the same cache sets.
      const size_t colour = (stacks.size() % 509) * 64;
      stacks.push_back(static_cast<char*>(base) + kGuardBytes + kStackBytes - colour);
    }
    return stacks[i];
  }
  ~Worker() {
    for (size_t i = 0; i < stacks.size(); ++i) {
      char* top = static_cast<char*>(stacks[i]) + (i % 509) * 64;
      munmap(top - kStackBytes - kGuardBytes, kStackBytes + kGuardBytes);
    }
  }
};

thread_local Worker t_worker;
std::atomic<bool> g_faultReported{false};

inline void setThread(BlockRun& r, unsigned t) {
  r.current = t;
  tls.tid.x = t % r.dims.x;
  tls.tid.y = (t / r.dims.x) % r.dims.y;
  tls.tid.z = t / (r.dims.x * r.dims.y);
}

// Suspends the running fiber and returns to the block's scheduler.
inline void suspend() {
  Worker& w = t_worker;
  bctx::transfer_t back = bctx::jump_fcontext(w.scheduler, nullptr);
  w.scheduler = back.fctx;
  setThread(*w.run, w.run->current);
}

void releaseBlockBarrier(BlockRun& r) {
  r.syncResult[r.blockGen & 1] = r.syncAccum;
  r.syncAccum = (r.syncOp == 2) ? 1 : 0;
  r.blockArrived = 0;
  ++r.blockGen;
  for (unsigned i = 0; i < r.n; ++i) {
    if (r.fibers[i].state == FiberState::AtBlockBarrier) {
      r.fibers[i].state = FiberState::Runnable;
      r.runQueue.push_back(i);
    }
  }
}

void releaseWarp(BlockRun& r, unsigned warp) {
  WarpState& ws = r.warps[warp];
  uint32_t lanes = ws.arrived;
  ws.arrived = 0;
  ws.required = 0;
  ++ws.gen;
  ws.published[ws.gen & 1] = 0;
  for (unsigned lane = 0; lane < 32; ++lane) {
    if (lanes & (1u << lane)) {
      unsigned t = warp * 32 + lane;
      r.fibers[t].state = FiberState::Runnable;
      r.runQueue.push_back(t);
    }
  }
}

bool blockBarrierComplete(const BlockRun& r) { return r.blockArrived > 0 && r.blockArrived == r.n - r.done; }

bool warpComplete(const WarpState& ws) {
  return ws.arrived != 0 && (ws.arrived & ws.required & ws.alive) == (ws.required & ws.alive);
}

// A returned thread counts as arrived at every barrier: its exit may complete
// one that others wait at.
void threadFinished(BlockRun& r, unsigned t) {
  r.fibers[t].state = FiberState::Done;
  ++r.done;
  WarpState& ws = r.warps[t / 32];
  ws.alive &= ~(1u << (t % 32));
  if (!r.fiberMode) return;
  if (blockBarrierComplete(r)) releaseBlockBarrier(r);
  if (warpComplete(ws)) releaseWarp(r, t / 32);
}

// The first barrier or warp operation of a block in direct mode: the running
// thread keeps this fiber; every later thread is started on its own fiber.
void enterFiberMode(BlockRun& r) {
  r.fiberMode = true;
  for (unsigned i = r.current + 1; i < r.n; ++i) r.runQueue.push_back(i);
}

void runThreadsEntry(bctx::transfer_t t) {
  Worker& w = t_worker;
  w.scheduler = t.fctx;
  BlockRun& r = *w.run;
  const unsigned first = static_cast<unsigned>(reinterpret_cast<uintptr_t>(t.data));
  // Direct mode runs thread after thread on this fiber until one meets a
  // barrier; in fiber mode this fiber runs exactly its one thread.
  for (unsigned i = first; i < r.n; ++i) {
    setThread(r, i);
    r.fibers[i].state = FiberState::Runnable;
    try {
      r.body(r.ctx);
    } catch (...) {
      r.fault = true;
    }
    const unsigned me = r.current;
    threadFinished(r, me);
    if (r.fiberMode) break;
  }
  bctx::jump_fcontext(w.scheduler, nullptr);
  __builtin_unreachable();
}

void runBlock(BlockRun& r) {
  Worker& w = t_worker;
  w.run = &r;
  r.fibers.assign(r.n, Fiber{});
  r.warps.assign((r.n + 31) / 32, WarpState{});
  for (unsigned i = 0; i < r.n; i += 32) {
    unsigned lanes = std::min(32u, r.n - i);
    r.warps[i / 32].alive = lanes == 32 ? 0xffffffffu : ((1u << lanes) - 1u);
  }
  r.runQueue.clear();
  r.runHead = 0;

  // Direct mode on fiber 0's stack.
  bctx::fcontext_t f = bctx::make_fcontext(w.stackTop(0), Worker::usableBytes(), &runThreadsEntry);
  bctx::transfer_t back = bctx::jump_fcontext(f, reinterpret_cast<void*>(uintptr_t(0)));
  if (r.done == r.n) return;

  // Fiber mode: the thread that met the first barrier sits on stack 0.
  r.fibers[r.current].ctx = back.fctx;
  size_t nextStack = 1;
  for (;;) {
    while (r.runHead < r.runQueue.size()) {
      const unsigned t = r.runQueue[r.runHead++];
      Fiber& fb = r.fibers[t];
      if (fb.state == FiberState::Done) continue;
      setThread(r, t);
      if (fb.state == FiberState::NotStarted) {
        fb.ctx = bctx::make_fcontext(w.stackTop(nextStack++), Worker::usableBytes(), &runThreadsEntry);
        fb.state = FiberState::Runnable;
        back = bctx::jump_fcontext(fb.ctx, reinterpret_cast<void*>(uintptr_t(t)));
      } else {
        back = bctx::jump_fcontext(fb.ctx, nullptr);
      }
      if (r.fibers[t].state != FiberState::Done) r.fibers[t].ctx = back.fctx;
    }
    r.runQueue.clear();
    r.runHead = 0;
    if (r.done == r.n) return;
    // Nobody can run but threads are still waiting: barriers in divergent
    // code. Let every waiter go and report the launch as failed.
    r.fault = true;
    for (unsigned i = 0; i < r.n; ++i) {
      FiberState s = r.fibers[i].state;
      if (s == FiberState::AtBlockBarrier || s == FiberState::AtWarpOp) {
        r.fibers[i].state = FiberState::Runnable;
        r.runQueue.push_back(i);
      }
    }
    r.blockArrived = 0;
    for (WarpState& ws : r.warps) ws.arrived = ws.required = 0;
  }
}

struct LaunchWork {
  LaunchConfig config;
  void (*body)(void*);
  void* ctx;
  void (*disposeArgs)(void*);
  uint64_t seed;
  std::atomic<bool> fault{false};

  static void run(void* p) {
    auto* lw = static_cast<LaunchWork*>(p);
    const dim3 g = lw->config.grid;
    const dim3 b = lw->config.block;
    const size_t blocks = size_t(g.x) * g.y * g.z;
    const unsigned n = b.x * b.y * b.z;
    std::vector<uint32_t> order;
    if (lw->seed != 0) {
      order.resize(blocks);
      std::iota(order.begin(), order.end(), 0u);
      std::shuffle(order.begin(), order.end(), std::mt19937_64(lw->seed));
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
      Worker& w = t_worker;
      if (w.dynShared.size() < lw->config.sharedBytes) w.dynShared.resize(lw->config.sharedBytes);
      const KernelTls saved = tls;
      BlockRun r;
      r.body = lw->body;
      r.ctx = lw->ctx;
      r.n = n;
      r.dims = b;
      for (size_t i = range.begin(); i != range.end(); ++i) {
        const size_t id = order.empty() ? i : order[i];
        tls.bid = make_uint3(static_cast<unsigned>(id % g.x), static_cast<unsigned>((id / g.x) % g.y),
                                  static_cast<unsigned>(id / (size_t(g.x) * g.y)));
        tls.bdim = b;
        tls.gdim = g;
        tls.block = &r;
        tls.dynShared = w.dynShared.data();
        r.fiberMode = false;
        r.done = 0;
        r.blockArrived = 0;
        r.blockGen = 0;
        r.syncAccum = 0;
        r.fault = false;
        runBlock(r);
        if (r.fault) lw->fault = true;
      }
      tls = saved;
    });
    if (lw->fault && !g_faultReported.exchange(true))
      std::fprintf(stderr, "nmb: a kernel faulted (exception or barrier in divergent code)\n");
  }
  static void dispose(void* p) {
    auto* lw = static_cast<LaunchWork*>(p);
    lw->disposeArgs(lw->ctx);
    delete lw;
  }
};

}  // namespace

void* dynamicShared() { return tls.dynShared; }

int laneId() {
  auto* r = static_cast<BlockRun*>(tls.block);
  return r ? static_cast<int>(r->current % 32) : 0;
}

int blockBarrier(int op, int predicate) {
  auto* rp = static_cast<BlockRun*>(tls.block);
  if (!rp) return predicate;  // called outside a kernel: nothing to wait for
  BlockRun& r = *rp;
  if (!r.fiberMode) enterFiberMode(r);
  const unsigned me = r.current;
  if (r.blockArrived == 0) {
    r.syncOp = op;
    r.syncAccum = (op == 2) ? 1 : 0;
  }
  if (op == 1) r.syncAccum += predicate;
  else if (op == 2) r.syncAccum &= predicate;
  else if (op == 3) r.syncAccum |= predicate;
  const unsigned gen = r.blockGen;
  ++r.blockArrived;
  if (blockBarrierComplete(r)) {
    releaseBlockBarrier(r);
  } else {
    r.fibers[me].state = FiberState::AtBlockBarrier;
    suspend();
  }
  return r.syncResult[gen & 1];
}

uint64_t warpOp(WarpOp op, unsigned mask, uint64_t bits, int arg, int width) {
  auto* rp = static_cast<BlockRun*>(tls.block);
  if (!rp) return op == kBallot ? (bits ? 1u : 0u) : (op == kActive ? 1u : bits);
  BlockRun& r = *rp;
  if (!r.fiberMode) enterFiberMode(r);
  const unsigned me = r.current;
  const unsigned warp = me / 32;
  const unsigned lane = me % 32;
  WarpState& ws = r.warps[warp];
  const unsigned gen = ws.gen;
  const unsigned slot = gen & 1;
  ws.value[slot][lane] = bits;
  ws.published[slot] |= 1u << lane;
  ws.arrived |= 1u << lane;
  ws.required |= mask | (1u << lane);
  if (warpComplete(ws)) {
    releaseWarp(r, warp);
  } else {
    r.fibers[me].state = FiberState::AtWarpOp;
    suspend();
  }
  const uint32_t present = ws.published[slot];
  if (width <= 0 || width > 32) width = 32;
  const unsigned segStart = lane & ~unsigned(width - 1);
  int src = static_cast<int>(lane);
  switch (op) {
    case kShflIdx: src = static_cast<int>(segStart) + (arg & (width - 1)); break;
    case kShflUp: src = (static_cast<int>(lane - segStart) >= arg) ? static_cast<int>(lane) - arg : static_cast<int>(lane); break;
    case kShflDown: src = (static_cast<int>(lane - segStart) + arg < width) ? static_cast<int>(lane) + arg : static_cast<int>(lane); break;
    case kShflXor: {
      int s = static_cast<int>(lane) ^ arg;
      src = (s >= static_cast<int>(segStart) && s < static_cast<int>(segStart) + width) ? s : static_cast<int>(lane);
      break;
    }
    case kBallot: {
      uint32_t ballot = 0;
      for (unsigned l = 0; l < 32; ++l)
        if ((present & mask & (1u << l)) && ws.value[slot][l]) ballot |= 1u << l;
      return ballot;
    }
    case kActive: return present;
    case kSync: return 0;
  }
  if (src < 0 || src >= 32 || !(present & (1u << src))) return bits;
  return ws.value[slot][src];
}

cudaError_t launchKernel(const LaunchConfig& config, void (*body)(void*), void* ctx, void (*dispose)(void*)) {
  auto refuse = [&](cudaError_t e) {
    dispose(ctx);
    return setLastError(e);
  };
  if (!haveDevice()) return refuse(cudaErrorNoDevice);
  const dim3 g = config.grid;
  const dim3 b = config.block;
  const unsigned long long threads = 1ull * b.x * b.y * b.z;
  if (threads == 0 || threads > kMaxThreads || b.x > 1024 || b.y > 1024 || b.z > 64 || g.x == 0 || g.y == 0 ||
      g.z == 0 || g.x > 0x7fffffffu || g.y > 65535 || g.z > 65535)
    return refuse(cudaErrorInvalidConfiguration);
  if (config.sharedBytes > kMaxDynamicShared) return refuse(cudaErrorInvalidValue);
  auto* work = new LaunchWork{config, body, ctx, dispose, blockOrderSeed()};
  enqueue(config.stream, {&LaunchWork::run, work, &LaunchWork::dispose});
  return cudaSuccess;
}

}  // namespace nmb::detail
