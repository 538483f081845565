// The launch engine of the CPU device layer.
//
// Blocks of a launch run in parallel on oneTBB workers; a block runs wholly on
// one worker. Its threads start as plain calls, one after another, on a single
// fiber. A kernel that never meets a barrier or a warp primitive finishes that
// way and pays nothing for them. The first thread that meets one turns the
// block into fiber mode: the threads before it have returned (and count as
// arrived at every barrier, as returned threads do on the GPU), the thread
// itself keeps the fiber it runs on, and every later thread starts on its own
// fiber.
//
// Fibers of a block are switched cooperatively and hand over directly to the
// next runnable thread of the block's run queue; the worker's own stack (the
// scheduler) only gets control back when nothing of the block can run. The
// run queue holds only threads that are runnable at the point they were
// queued: a thread is queued when it is released from a wait, never while it
// runs, so an entry can never resume a thread past a barrier it waits at.
//
// A block whose threads can no longer run (barriers in divergent code), a
// thread that throws, traps or fails an assertion, and (in checking mode) a
// shuffle that reads a lane outside its mask end the launch with a sticky
// error, as a kernel fault does on a GPU: the block is abandoned where it
// stands and the launch's remaining blocks do not run.
#include "nmb/cpu_intrinsics.h"
#include "nmb/cpu_launch.h"
#include "nmb/cpu_runtime.h"
#include "nmb/testing.h"
#include "fiber_context.h"
#include "state.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define NMB_ASAN_FIBERS 1
extern "C" void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld, size_t* sizeOld);
extern "C" void __asan_unpoison_memory_region(const volatile void* addr, size_t size);
#endif
#if defined(__SANITIZE_THREAD__)
#define NMB_TSAN_FIBERS 1
extern "C" void* __tsan_get_current_fiber(void);
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace nmb::detail {

thread_local KernelTls tls NMB_TLS_IE = {};

namespace {


constexpr size_t kStackBytes = 128 * 1024;
constexpr size_t kGuardBytes = 4096;
constexpr unsigned kMaxThreads = 1024;
constexpr size_t kDefaultDynamicShared = 48 * 1024;
constexpr size_t kOptInDynamicShared = 96 * 1024;  // the device's sharedMemPerBlockOptin
constexpr int kBuildComputeCapability = 75;        // the oldest architecture the kernels are built for
constexpr unsigned kScheduler = ~0u;               // the worker's own context, not a thread
constexpr unsigned kWarpPicksInARow = 4096;        // lanes resumed from warp operations before the run queue's turn

// ---- test hooks of the launch engine -------------------------------------------
long long envInteger(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::strtoll(v, nullptr, 0) : fallback;
}
struct LaunchHooks {
  std::atomic<uint64_t> failLaunchAt{0};  // the n-th launch from when it was set faults (0 = never)
  std::atomic<uint64_t> launches{0};
  std::atomic<bool> checkWarps{true};
  std::atomic<bool> checkRaces{false};
  LaunchHooks() { reset(true); }
  void reset(bool fromEnv) {
    failLaunchAt = fromEnv ? static_cast<uint64_t>(envInteger("NMB_FAIL_LAUNCH_NTH", 0)) : 0;
    launches = 0;
    checkWarps = fromEnv ? envInteger("NMB_CHECK_WARPS", 1) != 0 : true;
    checkRaces = fromEnv ? envInteger("NMB_CHECK_RACES", 0) != 0 : false;
  }
};
LaunchHooks& hooks() {
  static LaunchHooks h;
  return h;
}

// Kernel attributes set with cudaFuncSetAttribute.
std::mutex g_attrMutex;
std::unordered_map<const void*, int>& maxDynamicShared() {
  static auto* m = new std::unordered_map<const void*, int>();
  return *m;
}

// ---- block state -------------------------------------------------------------------
enum class FiberState : uint8_t {
  NotStarted,
  Runnable,      // running, or queued to run
  AtBarrier,     // waits at __syncthreads
  AtWarpOp,      // waits at a warp operation for the other lanes of its mask
  ClosesWarpOp,  // queued to close the __activemask group it opened
  Done,
};

struct Fiber {
  fiber::Context ctx = nullptr;
  FiberState state = FiberState::NotStarted;
  uint32_t stack = 0;  // index of the worker stack it runs on
#if NMB_TSAN_FIBERS
  void* tsan = nullptr;  // the sanitizer's fiber
#endif
};

// One warp operation in progress: the lanes of `mask` meet at one call site.
// Its record lies in the block's pool and holds what the lanes brought.
struct WarpGroup {
  uintptr_t site;
  uint32_t mask;
  uint32_t arrived;  // lanes that have reached it
  uint32_t waiting;  // lanes suspended in it (woken when it completes)
  WarpOp op;
  int width;
  uint64_t value[32];       // each arrived lane's operand
  uint32_t waitingFor[32];  // shuffles: the lanes suspended until lane l brings its operand
};

// A shuffle lane whose source lane has already brought its operand takes it
// and goes on at once: the operation is a meeting only for the lanes that
// still wait for a value. Lanes that run ahead leave groups open behind them;
// while a warp has more than kLeadGroups open, no lane leaves one before it
// completes. That bounds the open groups to kMaxWarpGroups: at most
// kLeadGroups that nobody waits in, and one per suspended lane.
constexpr unsigned kLeadGroups = 32;
constexpr unsigned kMaxWarpGroups = kLeadGroups + 32;

struct WarpState {
  uint32_t alive = 0;  // lanes that have not returned (not started counts as alive)
  unsigned groupCount = 0;
  uint16_t groups[kMaxWarpGroups];  // open groups (records in the block's pool), oldest first
};

// Thrown through a faulting thread's frames to leave the block.
struct KernelAbort {};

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
  cudaError_t fault = cudaSuccess;
  const char* faultWhat = nullptr;
  std::vector<Fiber> fibers;
  std::vector<uint64_t> results;   // what each thread's current warp operation returns to it
  std::vector<WarpGroup> groupPool;  // records of the open warp operations
  std::vector<uint16_t> freeGroups;  // records not in use
  std::vector<uint32_t> runQueue;  // threads to resume (or start), in order
  size_t runHead = 0;
  // Lanes released by a completed warp operation. They run before the run
  // queue, so that a warp keeps going together on the few stacks it has
  // warm instead of waiting for every other thread of the block to take a
  // turn. A bounded number of picks in a row comes from here, so a warp
  // that spins on a flag another thread sets can never starve that thread.
  std::vector<uint32_t> warpReady;
  size_t warpReadyHead = 0;
  unsigned warpPicks = 0;          // picks from warpReady since the run queue last had a turn
  std::vector<WarpState> warps;
  std::vector<uint32_t> order;     // thread order between barriers; empty = in order
  unsigned directPos = 0;          // position in `order` of the thread running in direct mode
  uint32_t nextStack = 0;
  std::vector<uint32_t> freeStacks;  // stacks of threads that have returned, to start later threads on
  unsigned current = 0;            // thread running now
  std::vector<uint3> tids;         // threadIdx of each thread
#if NMB_TSAN_FIBERS
  std::vector<void*> tsanFibers;   // the sanitizer's fibers of this block
#endif
  struct Worker* worker = nullptr; // the worker running the block
  // Race checking: the shared memory of the block, and the digests of it
  // taken at every released __syncthreads (null when the block is not checked).
  const unsigned char* staticShared = nullptr;
  size_t staticBytes = 0;
  const unsigned char* dynShared = nullptr;
  size_t dynBytes = 0;
  std::vector<uint64_t>* digests = nullptr;
  bool lanesReversed = false;      // warp operations release their lanes from the highest

  unsigned threadAt(unsigned pos) const { return order.empty() ? pos : order[pos]; }
  void raise(cudaError_t e, const char* what) {
    if (fault == cudaSuccess) {
      fault = e;
      faultWhat = what;
    }
  }
};

struct Worker {
  std::vector<void*> stacks;  // pool of fiber stacks (tops), grows to the largest block
#if NMB_TSAN_FIBERS
  void* tsanScheduler = nullptr;
#endif
#if NMB_ASAN_FIBERS
  const void* schedBottom = nullptr;
  size_t schedSize = 0;
#endif
  fiber::Context scheduler = nullptr;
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
      // A forked copy of the process (the race check's) starts its fibers
      // afresh: given zero pages instead of shared ones, neither it nor this
      // process copies stack pages on their next writes.
      madvise(base, kStackBytes + kGuardBytes, MADV_WIPEONFORK);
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
#if NMB_ASAN_FIBERS
      // The frames of the last threads never returned: their redzones would
      // stay marked on whatever the address range holds next (device memory
      // mapped there reads as a stack overflow).
      __asan_unpoison_memory_region(top - kStackBytes, kStackBytes);
#endif
      munmap(top - kStackBytes - kGuardBytes, kStackBytes + kGuardBytes);
    }
  }
};

thread_local Worker t_worker;
thread_local long long t_blockStart = 0;  // clock64() when the running block started

// ---- static shared memory ----------------------------------------------------------
// A module's "nmb_shared" section is part of its thread-local storage: the
// launching module passes the section's template addresses (from the linker's
// __start_/__stop_ symbols), and each worker asks the loader for its own
// instance through the module's TLS index at every launch (the instance of
// the module's current load, made then if the worker has none yet).
//
// The index of a section is kept for one set of loaded objects only. A module
// unloaded (a plug-in's dlclose) and loaded again may land at the same address
// under another TLS module id, and its blocks of the earlier load are freed:
// every index is forgotten once the loader has unloaded any object since it
// was found (the loader's unload count), so no launch of a later load reaches
// another module's storage or freed memory, wherever the module lands. The
// loader's count keeps this within the engine: a host is free to unload its
// plug-ins (keeping them mapped is not the layer's to choose), a teardown
// hook would have to be built into every module, and an unload of some
// other object costs no more than one new search per section.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

std::mutex g_sectionMutex;
std::unordered_map<const char*, TlsIndex>& sectionIndices() {
  static auto* m = new std::unordered_map<const char*, TlsIndex>();
  return *m;
}
unsigned long long g_sectionUnloads = 0;  // the loader's unload count the indices were found under

// How many times the loader has unloaded objects in this process.
unsigned long long loaderUnloads() {
  unsigned long long subs = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<unsigned long long*>(data) = info->dlpi_subs;
        return 1;  // every object carries the count: the first is enough
      },
      &subs);
  return subs;
}

// The TLS index of the section starting at template address `begin` in the
// objects loaded now (the launching module is one of them).
TlsIndex sectionIndex(const char* begin) {
  std::lock_guard<std::mutex> lock(g_sectionMutex);
  const unsigned long long unloads = loaderUnloads();
  if (unloads != g_sectionUnloads) {
    sectionIndices().clear();
    g_sectionUnloads = unloads;
  }
  auto it = sectionIndices().find(begin);
  if (it != sectionIndices().end()) return it->second;
  struct Search {
    const char* begin;
    TlsIndex found;
  } search{begin, {0, 0}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_TLS) continue;
          const char* image = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
          if (s->begin >= image && s->begin < image + ph.p_memsz) {
            s->found = TlsIndex{static_cast<unsigned long>(info->dlpi_tls_modid),
                                static_cast<unsigned long>(s->begin - image)};
            return 1;
          }
        }
        return 0;
      },
      &search);
  if (search.found.module == 0) {
    std::fprintf(stderr, "nmb: static shared memory outside any module's thread-local storage\n");
    std::abort();
  }
  sectionIndices().emplace(begin, search.found);
  return search.found;
}

// The calling worker's instance of the static shared section of `index`.
char* staticSharedOfThisWorker(TlsIndex index) { return static_cast<char*>(__tls_get_addr(&index)); }

#if NMB_TSAN_FIBERS
// The sanitizer's fibers are costly to make: started threads take them from a
// pool and their block returns them when it ends.
std::mutex g_tsanPoolMutex;
std::vector<void*> g_tsanPool;
void* takeTsanFiber() {
  std::lock_guard<std::mutex> lock(g_tsanPoolMutex);
  if (g_tsanPool.empty()) return __tsan_create_fiber(0);
  void* f = g_tsanPool.back();
  g_tsanPool.pop_back();
  return f;
}
void returnTsanFibers(std::vector<void*>& fibers) {
  std::lock_guard<std::mutex> lock(g_tsanPoolMutex);
  g_tsanPool.insert(g_tsanPool.end(), fibers.begin(), fibers.end());
  fibers.clear();
}
#endif

inline void setThread(BlockRun& r, unsigned t) {
  r.current = t;
  tls.tid = r.tids[t];
}

// ---- switching ------------------------------------------------------------------------
void threadEntry(fiber::Transfer t);

// Records the context of whoever switched to the running one.
inline void resumedFrom(BlockRun& r, fiber::Transfer t) {
  const unsigned from = static_cast<unsigned>(reinterpret_cast<uintptr_t>(t.data));
  if (from == kScheduler) {
    r.worker->scheduler = t.fctx;
  } else if (r.fibers[from].state == FiberState::Done) {
    r.freeStacks.push_back(r.fibers[from].stack);  // it has left its stack for good
  } else {
    r.fibers[from].ctx = t.fctx;
  }
}

// Leaves the running context `from` (a thread, or the scheduler) for `to`,
// starting `to` on a fresh stack if it has not run yet. Returns when some
// context switches back to `from`; a finished thread is never switched back to.
[[gnu::always_inline]] inline void switchTo(BlockRun& r, unsigned from, unsigned to, bool finished) {
  Worker& w = *r.worker;
  fiber::Context target;
#if NMB_ASAN_FIBERS
  uint32_t stack = 0;
#endif
  if (to == kScheduler) {
    target = w.scheduler;
  } else {
    Fiber& f = r.fibers[to];
    if (f.state == FiberState::NotStarted) {
      if (r.freeStacks.empty()) {
        f.stack = r.nextStack++;
      } else {
        f.stack = r.freeStacks.back();
        r.freeStacks.pop_back();
      }
#if NMB_ASAN_FIBERS
      // The last frames of the stack's previous thread never returned.
      __asan_unpoison_memory_region(static_cast<char*>(w.stackTop(f.stack)) - Worker::usableBytes(),
                                    Worker::usableBytes());
#endif
      f.ctx = fiber::makeContext(w.stackTop(f.stack), Worker::usableBytes(), &threadEntry);
      f.state = FiberState::Runnable;
#if NMB_TSAN_FIBERS
      f.tsan = takeTsanFiber();
      r.tsanFibers.push_back(f.tsan);
#endif
    }
    target = f.ctx;
    r.current = to;
#if NMB_ASAN_FIBERS
    stack = f.stack;
#endif
  }
#if NMB_ASAN_FIBERS
  void* fake = nullptr;
  if (to == kScheduler) {
    __sanitizer_start_switch_fiber(finished ? nullptr : &fake, w.schedBottom, w.schedSize);
  } else {
    w.stackTop(stack);
    __sanitizer_start_switch_fiber(finished ? nullptr : &fake,
                                   static_cast<char*>(w.stacks[stack]) - Worker::usableBytes(),
                                   Worker::usableBytes());
  }
#else
  (void)finished;
#endif
#if NMB_TSAN_FIBERS
  __tsan_switch_to_fiber(to == kScheduler ? w.tsanScheduler : r.fibers[to].tsan, 0);
#endif
  fiber::Transfer back = fiber::jumpContext(target, reinterpret_cast<void*>(uintptr_t(from)));
#if NMB_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  resumedFrom(r, back);
}

// Next thread to run, or the scheduler when none can. Closing an
// __activemask group on the way may queue its other lanes.
void closeActiveGroup(BlockRun& r, unsigned t);
[[gnu::always_inline]] inline unsigned nextRunnable(BlockRun& r) {
  if (r.fault == cudaSuccess) {
    const bool queued = r.runHead < r.runQueue.size();
    if (r.warpReadyHead < r.warpReady.size() && (!queued || r.warpPicks < kWarpPicksInARow)) {
      ++r.warpPicks;
      const unsigned t = r.warpReady[r.warpReadyHead++];
      if (r.warpReadyHead == r.warpReady.size()) {
        r.warpReady.clear();
        r.warpReadyHead = 0;
      }
      return t;
    }
    r.warpPicks = 0;
    if (queued) {
      const unsigned t = r.runQueue[r.runHead++];
      if (r.fibers[t].state == FiberState::ClosesWarpOp) closeActiveGroup(r, t);
      return t;
    }
  }
  r.runQueue.clear();
  r.runHead = 0;
  r.warpReady.clear();
  r.warpReadyHead = 0;
  return kScheduler;
}

// Queues a waiting thread; a thread that is running or queued is left alone.
inline void wake(BlockRun& r, unsigned t) {
  FiberState& s = r.fibers[t].state;
  if (s == FiberState::AtBarrier || s == FiberState::AtWarpOp) {
    s = FiberState::Runnable;
    r.runQueue.push_back(t);
  }
}

// Queues a lane its warp operation released (see BlockRun::warpReady).
inline void wakeLane(BlockRun& r, unsigned t) {
  FiberState& s = r.fibers[t].state;
  if (s == FiberState::AtWarpOp) {
    s = FiberState::Runnable;
    r.warpReady.push_back(t);
  }
}

// Suspends the running thread `me` (its state says what it waits for) and
// runs the next runnable thread. Returns when `me` is resumed.
[[gnu::always_inline]] inline void suspend(BlockRun& r, unsigned me) {
  const unsigned to = nextRunnable(r);
  if (to != me) switchTo(r, me, to, false);
  setThread(r, me);
  if (r.fault != cudaSuccess) throw KernelAbort{};
}

// ---- barriers ------------------------------------------------------------------------
bool blockBarrierComplete(const BlockRun& r) { return r.blockArrived > 0 && r.blockArrived == r.n - r.done; }

uint64_t sharedDigest(const BlockRun& r);

void releaseBlockBarrier(BlockRun& r) {
  if (r.digests) r.digests->push_back(sharedDigest(r));
  r.syncResult[r.blockGen & 1] = r.syncAccum;
  r.blockArrived = 0;
  ++r.blockGen;
  for (unsigned p = 0; p < r.n; ++p) {
    const unsigned t = r.threadAt(p);
    if (r.fibers[t].state == FiberState::AtBarrier) wake(r, t);
  }
}

// ---- warp operations -----------------------------------------------------------------
inline WarpGroup& groupAt(BlockRun& r, const WarpState& ws, unsigned gi) { return r.groupPool[ws.groups[gi]]; }

bool groupComplete(const WarpState& ws, const WarpGroup& g) { return (g.mask & ws.alive & ~g.arrived) == 0; }

// The open group of `warp` that lane `bit` meets at this call: the oldest one
// of the same call site, operation and mask it has not reached yet, else a
// new one. Returns its index in the warp's list.
unsigned meetGroup(BlockRun& r, unsigned warp, uintptr_t site, WarpOp op, uint32_t mask, int width, uint32_t bit) {
  WarpState& ws = r.warps[warp];
  for (unsigned gi = 0; gi < ws.groupCount; ++gi) {
    const WarpGroup& g = groupAt(r, ws, gi);
    if (g.site == site && g.op == op && g.mask == mask && !(g.arrived & bit)) return gi;
  }
  if (ws.groupCount == kMaxWarpGroups) {
    std::fprintf(stderr, "nmb: more than %u warp operations open in one warp\n", kMaxWarpGroups);
    std::abort();
  }
  uint16_t rec;
  if (r.freeGroups.empty()) {
    rec = static_cast<uint16_t>(r.groupPool.size());
    r.groupPool.emplace_back();
  } else {
    rec = r.freeGroups.back();
    r.freeGroups.pop_back();
  }
  WarpGroup& g = r.groupPool[rec];
  g.site = site;
  g.mask = mask;
  g.arrived = 0;
  g.waiting = 0;
  g.op = op;
  g.width = (width <= 0 || width > 32 || (width & (width - 1)) != 0) ? 32 : width;
  if (op <= kShflXor) std::memset(g.waitingFor, 0, sizeof(g.waitingFor));
  ws.groups[ws.groupCount] = rec;
  return ws.groupCount++;
}

// The lane a shuffle of `lane` reads: itself where the source falls outside
// its segment of `width` lanes. An xor is the exception on the low side: it
// may reach into an earlier segment, and only a lane of a later one gives
// the caller its own value.
inline int shuffleSource(WarpOp op, int lane, int arg, int width) {
  const int segStart = lane & ~(width - 1);
  switch (op) {
    case kShflIdx: return segStart + (arg & (width - 1));
    case kShflUp: return (lane - segStart >= arg) ? lane - arg : lane;
    case kShflDown: return (lane - segStart + arg < width) ? lane + arg : lane;
    case kShflXor: {
      const int s = lane ^ arg;
      return (s >= 0 && s < segStart + width) ? s : lane;
    }
    default: return lane;
  }
}

// Lanes `lanes` of group `g` of `warp` have their shuffle's result: they go
// on now, unless the warp already has too many groups open (then they wait
// for the group to complete).
void shuffleResolved(BlockRun& r, unsigned warp, WarpGroup& g, uint32_t lanes) {
  if (r.warps[warp].groupCount > kLeadGroups) return;
  g.waiting &= ~lanes;
  while (lanes) {
    // A race-checked copy releases lanes from the highest, as finishGroup does.
    const unsigned l = r.lanesReversed ? 31u - static_cast<unsigned>(__builtin_clz(lanes))
                                       : static_cast<unsigned>(__builtin_ctz(lanes));
    lanes &= ~(1u << l);
    wakeLane(r, warp * 32 + l);
  }
}

// Group `gi` of `warp` is complete: computes the results of a vote,
// __syncwarp or __activemask, queues the members that wait in it other than
// `runner`, and retires the group.
void finishGroup(BlockRun& r, unsigned warp, unsigned gi, unsigned runner) {
  WarpState& ws = r.warps[warp];
  const uint16_t rec = ws.groups[gi];
  for (unsigned k = gi + 1; k < ws.groupCount; ++k) ws.groups[k - 1] = ws.groups[k];
  --ws.groupCount;
  r.freeGroups.push_back(rec);
  const WarpGroup& g = r.groupPool[rec];
  const unsigned base = warp * 32;
  if (g.op > kShflXor) {
    uint32_t ballot = 0;
    for (uint32_t a = g.arrived; a; a &= a - 1) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(a));
      if (g.value[l]) ballot |= 1u << l;
    }
    uint64_t out = 0;
    switch (g.op) {
      case kBallot: out = ballot; break;
      case kAny: out = ballot != 0; break;
      case kAll: out = ballot == g.arrived; break;
      case kActive: out = g.arrived; break;
      default: break;
    }
    for (uint32_t a = g.arrived; a; a &= a - 1) r.results[base + static_cast<unsigned>(__builtin_ctz(a))] = out;
  }
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned l = r.lanesReversed ? 31 - i : i;
    if ((g.waiting >> l & 1u) && base + l != runner) wakeLane(r, base + l);
  }
}

// Closes the __activemask group that thread `t` opened: the lanes that
// reached the same call site while every other runnable thread ran are the
// lanes together with it.
void closeActiveGroup(BlockRun& r, unsigned t) {
  const unsigned warp = t / 32;
  const uint32_t bit = 1u << (t % 32);
  WarpState& ws = r.warps[warp];
  r.fibers[t].state = FiberState::Runnable;
  for (unsigned gi = 0; gi < ws.groupCount; ++gi) {
    const WarpGroup& g = groupAt(r, ws, gi);
    if (g.op == kActive && (g.arrived & bit)) {
      finishGroup(r, warp, gi, t);
      return;
    }
  }
}

// A returned thread counts as arrived at every barrier: its exit may complete
// one that others wait at. Lanes waiting to read its shuffle operand never get
// one: undefined on a GPU, a launch failure in checking mode.
void threadFinished(BlockRun& r, unsigned t) {
  r.fibers[t].state = FiberState::Done;
  ++r.done;
  const unsigned warp = t / 32;
  const unsigned lane = t % 32;
  WarpState& ws = r.warps[warp];
  ws.alive &= ~(1u << lane);
  if (!r.fiberMode) return;
  if (blockBarrierComplete(r)) releaseBlockBarrier(r);
  const bool check = hooks().checkWarps.load(std::memory_order_relaxed);
  for (unsigned gi = 0; gi < ws.groupCount;) {
    WarpGroup& g = groupAt(r, ws, gi);
    if (g.op <= kShflXor && g.waitingFor[lane]) {
      const uint32_t readers = g.waitingFor[lane];
      g.waitingFor[lane] = 0;
      if (check) r.raise(cudaErrorLaunchFailure, "a shuffle read a lane outside its mask");
      for (uint32_t w = readers; w; w &= w - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(w));
        r.results[warp * 32 + l] = g.value[l];
      }
      shuffleResolved(r, warp, g, readers);
    }
    if (g.op != kActive && groupComplete(ws, g)) finishGroup(r, warp, gi, kScheduler);
    else ++gi;
  }
}

// The first barrier or warp operation of a block in direct mode: the running
// thread keeps this fiber; every later thread is started on its own fiber.
void enterFiberMode(BlockRun& r) {
  r.fiberMode = true;
#if NMB_TSAN_FIBERS
  r.fibers[r.current].tsan = r.tsanFibers.front();  // the direct-mode fiber
#endif
  for (unsigned p = r.directPos + 1; p < r.n; ++p) r.runQueue.push_back(r.threadAt(p));
}

// Entry of every fiber. The first fiber of a block runs in direct mode:
// thread after thread until one meets a barrier; any other runs its one thread.
void threadEntry(fiber::Transfer t) {
  // The block comes through the kernel context (initial-exec TLS): the
  // worker's own thread_local would cost a TLS lookup call per fiber start.
  BlockRun& r = *static_cast<BlockRun*>(tls.block);
#if NMB_ASAN_FIBERS
  Worker& w = *r.worker;
  if (reinterpret_cast<uintptr_t>(t.data) == kScheduler)
    __sanitizer_finish_switch_fiber(nullptr, &w.schedBottom, &w.schedSize);
  else
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  resumedFrom(r, t);
  unsigned me = r.current;
  for (;;) {
    setThread(r, me);
    r.fibers[me].state = FiberState::Runnable;
    try {
      r.body(r.ctx);
    } catch (const KernelAbort&) {
      r.raise(cudaErrorLaunchFailure, "a kernel thread was aborted");
    } catch (...) {
      r.raise(cudaErrorLaunchFailure, "a kernel thread threw an exception");
    }
    if (r.fault != cudaSuccess) break;
    threadFinished(r, me);
    if (!r.fiberMode) {
      if (++r.directPos == r.n) break;
      me = r.threadAt(r.directPos);
      continue;
    }
    // A thread that has not started yet starts here, on the stack the
    // returned one leaves warm, without a switch.
    const unsigned next = nextRunnable(r);
    if (next == kScheduler || r.fibers[next].state != FiberState::NotStarted) {
      switchTo(r, me, next, true);
      __builtin_unreachable();
    }
    r.fibers[next].stack = r.fibers[me].stack;
#if NMB_TSAN_FIBERS
    r.fibers[next].tsan = r.fibers[me].tsan;
#endif
    me = next;
  }
  switchTo(r, me, nextRunnable(r), true);
  __builtin_unreachable();
}

void runBlock(BlockRun& r) {
  Worker& w = t_worker;
  r.worker = &w;
#if NMB_TSAN_FIBERS
  if (!w.tsanScheduler) w.tsanScheduler = __tsan_get_current_fiber();
#endif
  r.fibers.assign(r.n, Fiber{});
  if (r.results.size() < r.n) r.results.resize(r.n);
  r.freeGroups.clear();
  for (size_t i = r.groupPool.size(); i-- > 0;) r.freeGroups.push_back(static_cast<uint16_t>(i));
  r.warps.resize((r.n + 31) / 32);
  for (unsigned i = 0; i < r.n; i += 32) {
    const unsigned lanes = std::min(32u, r.n - i);
    r.warps[i / 32].alive = lanes == 32 ? 0xffffffffu : ((1u << lanes) - 1u);
    r.warps[i / 32].groupCount = 0;
  }
  r.runQueue.clear();
  r.runHead = 0;
  r.warpReady.clear();
  r.warpReadyHead = 0;
  r.warpPicks = 0;
  r.directPos = 0;
  r.nextStack = 0;
  r.freeStacks.clear();
  r.fiberMode = false;
  r.done = 0;
  r.blockArrived = 0;
  r.blockGen = 0;
  r.syncAccum = 0;
  r.fault = cudaSuccess;
  r.faultWhat = nullptr;

  switchTo(r, kScheduler, r.threadAt(0), false);
  // Back here when nothing of the block can run any more.
#if NMB_TSAN_FIBERS
  returnTsanFibers(r.tsanFibers);
#endif
  if (r.fault == cudaSuccess && r.done != r.n)
    r.raise(cudaErrorLaunchFailure, "threads wait at barriers that can never complete (barrier in divergent code)");
}

// ---- race checking ----------------------------------------------------------------
// A block whose threads race on shared memory (a word written by one thread
// and read or written by another between two barriers of theirs) leaves
// results that depend on the order the threads ran in, where lock-step
// hardware gives its own. Checking runs a sampled block twice from the same
// state: in a forked copy of the process with every thread order reversed
// (between barriers and inside warp operations), and here as usual. A digest
// of the block's shared memory is taken at every __syncthreads and at the
// end, and of the device memory the launch's arguments point into; where the
// two runs disagree, or only one of them faults, the launch fails naming the
// kernel. The copy's writes to device memory are thrown away with it.
// A block that uses atomics may place its results in device memory in an
// order of its own (tickets, float sums), and one that reads clock() writes
// times: there only its shared memory is compared. Shared atomics whose result depends on the order would be
// reported; the kernels' shared atomics (counts, minima, maxima, integer
// sums) do not depend on it.
constexpr unsigned kRaceCheckedLaunches = 2;  // checked launches of each kernel in a process

uint64_t sharedDigest(const BlockRun& r) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(r.staticShared, r.staticBytes);
  mix(r.dynShared, r.dynBytes);
  return h;
}

std::mutex g_raceMutex;
std::unordered_map<const void*, unsigned>& checkedLaunches() {
  static auto* m = new std::unordered_map<const void*, unsigned>();
  return *m;
}
// True for the first launches of each kernel: those get a checked block.
bool sampleForRaceCheck(const void* kernel) {
  std::lock_guard<std::mutex> lock(g_raceMutex);
  return checkedLaunches()[kernel]++ < kRaceCheckedLaunches;
}

// What the forked run reports: its digests and whether it faulted.
struct CheckedRun {
  bool complete = false;
  bool faulted = false;
  std::vector<uint64_t> digests;
};

bool readAll(int fd, void* data, size_t bytes, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<unsigned char*>(data);
  while (bytes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, p, bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

void writeAll(int fd, const void* data, size_t bytes) {
  auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const ssize_t put = write(fd, p, bytes);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    p += put;
    bytes -= static_cast<size_t>(put);
  }
}

// Digest of the device allocations the launch's arguments point into (from
// the pointed-to address to the allocation's end), taken after the checked
// block: a race whose result goes straight to device memory shows there.
// Allocations reached only through other memory are not covered.
uint64_t argumentMemoryDigest(const void* args, size_t argBytes) {
  constexpr size_t kMaxBytes = size_t(256) << 20;  // beyond this the check keeps to shared memory
  std::vector<std::pair<const unsigned char*, size_t>> ranges;
  size_t total = 0;
  for (size_t off = 0; off + sizeof(void*) <= argBytes; off += sizeof(void*)) {
    const void* p = nullptr;
    std::memcpy(&p, static_cast<const unsigned char*>(args) + off, sizeof(p));
    if (!p) continue;
    size_t toEnd = 0;
    if (classifyMemory(p, &toEnd) != MemoryKind::Device) continue;
    ranges.emplace_back(static_cast<const unsigned char*>(p), toEnd);
    total += toEnd;
  }
  if (total > kMaxBytes) return 0;
  uint64_t h = 1469598103934665603ull;
  for (const auto& [p, n] : ranges) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      h = (h ^ v) * 1099511628211ull;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// The forked copy must not write to memory it shares with the process:
// mapped device memory (virtual-memory pages) is a shared mapping of a memory
// file. In the copy every shared writable mapping is made read-only, and the
// first write to one of its pages replaces that page by a private copy.
struct SharedRange {
  uintptr_t begin, end;
};
SharedRange g_cowRanges[512];
int g_cowRangeCount = 0;

void privatePageOnWrite(int, siginfo_t* info, void*) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(kPage - 1);
  bool ours = false;
  for (int i = 0; i < g_cowRangeCount; ++i) ours |= page >= g_cowRanges[i].begin && page < g_cowRanges[i].end;
  if (!ours) {
    signal(SIGSEGV, SIG_DFL);  // a real fault: the copy dies of it
    return;
  }
  static unsigned char saved[kPage];
  std::memcpy(saved, reinterpret_cast<void*>(page), kPage);
  mmap(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  std::memcpy(reinterpret_cast<void*>(page), saved, kPage);
}

void privatiseSharedMappings() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[512];
  while (std::fgets(line, sizeof(line), maps) && g_cowRangeCount < 512) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    if (perms[1] != 'w' || perms[3] != 's') continue;
    g_cowRanges[g_cowRangeCount++] = SharedRange{begin, end};
  }
  std::fclose(maps);
  struct sigaction sa = {};
  sa.sa_sigaction = &privatePageOnWrite;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  for (int i = 0; i < g_cowRangeCount; ++i)
    mprotect(reinterpret_cast<void*>(g_cowRanges[i].begin), g_cowRanges[i].end - g_cowRanges[i].begin,
             PROT_READ);
}

void runBlock(BlockRun& r);

// Runs block `r` checked (see above); `kernelName` names it in the report.
void runBlockChecked(BlockRun& r, const char* kernelName, const void* args, size_t argBytes) {
  int fds[2];
  if (pipe(fds) != 0) {
    runBlock(r);
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    if (r.order.empty()) {
      r.order.resize(r.n);
      std::iota(r.order.begin(), r.order.end(), 0u);
    }
    std::reverse(r.order.begin(), r.order.end());
    r.lanesReversed = true;
    privatiseSharedMappings();
    std::vector<uint64_t> digests;
    r.digests = &digests;
    bool atomics = false;
    tls.atomicSeen = &atomics;
    runBlock(r);
    tls.atomicSeen = nullptr;
    digests.push_back(sharedDigest(r));
    digests.push_back(atomics ? 0 : argumentMemoryDigest(args, argBytes));
    const uint64_t header[2] = {r.fault != cudaSuccess ? 1u : 0u, digests.size()};
    writeAll(fds[1], header, sizeof(header));
    writeAll(fds[1], digests.data(), digests.size() * sizeof(uint64_t));
    _exit(0);
  }
  close(fds[1]);
  // The copy runs first, alone: its reads of shared mappings must not see
  // what this run writes. A copy that does not end in time (a block waiting
  // for another block's flag never ends there alone) is given up on.
  CheckedRun other;
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint64_t header[2] = {0, 0};
    if (readAll(fds[0], header, sizeof(header), deadline) && header[1] < (1u << 24)) {
      other.faulted = header[0] != 0;
      other.digests.resize(header[1]);
      other.complete = readAll(fds[0], other.digests.data(), header[1] * sizeof(uint64_t), deadline);
    }
  }
  std::vector<uint64_t> digests;
  r.digests = pid > 0 ? &digests : nullptr;
  bool atomics = false;
  tls.atomicSeen = &atomics;
  runBlock(r);
  tls.atomicSeen = nullptr;
  r.digests = nullptr;
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  digests.push_back(sharedDigest(r));
  digests.push_back(atomics ? 0 : argumentMemoryDigest(args, argBytes));
  close(fds[0]);
  int status = 0;
  if (!other.complete) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  const bool crashed = !other.complete && WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL;
  const bool faulted = r.fault != cudaSuccess;
  if (faulted) return;  // the block's own fault is reported
  if (crashed || (other.complete && other.faulted)) {
    std::fprintf(stderr,
                 "nmb: shared-memory race in %s, block [%u,%u,%u]: the block faults when its threads run in "
                 "reverse order\n",
                 kernelName, tls.bid.x, tls.bid.y, tls.bid.z);
    r.raise(cudaErrorLaunchFailure, "a shared-memory race (the block faults in another thread order)");
    return;
  }
  if (!other.complete) return;
  size_t k = 0;
  while (k < digests.size() && k < other.digests.size() && digests[k] == other.digests[k]) ++k;
  if (k == digests.size() && k == other.digests.size()) return;
  if (k + 1 >= digests.size())
    std::fprintf(stderr,
                 "nmb: shared-memory race in %s, block [%u,%u,%u]: what the block wrote to device memory depends "
                 "on the order its threads ran in\n",
                 kernelName, tls.bid.x, tls.bid.y, tls.bid.z);
  else if (k + 2 == digests.size())
    std::fprintf(stderr,
                 "nmb: shared-memory race in %s, block [%u,%u,%u]: shared memory at the block's end depends on "
                 "the order its threads ran in\n",
                 kernelName, tls.bid.x, tls.bid.y, tls.bid.z);
  else
    std::fprintf(stderr,
                 "nmb: shared-memory race in %s, block [%u,%u,%u]: shared memory at __syncthreads number %zu "
                 "depends on the order the threads ran in before it\n",
                 kernelName, tls.bid.x, tls.bid.y, tls.bid.z, k + 1);
  r.raise(cudaErrorLaunchFailure, "a shared-memory race (results depend on the order of the threads)");
}

// The workers blocks run on: one per core, or NMB_WORKERS (the launching
// thread counts as one) for a test runner that already runs a process per
// core: workers beyond the cores only spin and switch. Under the thread
// sanitizer two: it keeps state per fiber and allows a few thousand, which two
// workers with up to 1,024 fibers each stay within.
tbb::task_arena& blockArena() {
#if NMB_TSAN_FIBERS
  static tbb::task_arena arena(2);
#else
  static tbb::task_arena arena([] {
    const long long n = envInteger("NMB_WORKERS", 0);
    return n > 0 ? static_cast<int>(std::min<long long>(n, 1024)) : int(tbb::task_arena::automatic);
  }());
#endif
  return arena;
}

struct LaunchWork {
  LaunchConfig config;
  void (*body)(void*);
  void* ctx;
  void (*disposeArgs)(void*);
  uint64_t blockSeed;
  uint64_t threadSeed;
  bool poison;
  bool injectFault;
  bool checkRaces;
  TlsIndex staticShared;  // the launching module's static shared section (found when poisoned or checked)
  std::atomic<int> fault{cudaSuccess};
  std::atomic<const char*> faultWhat{nullptr};

  static void run(void* p) {
    auto* lw = static_cast<LaunchWork*>(p);
    if (lw->injectFault) {
      raiseStickyError(cudaErrorLaunchFailure);
      return;
    }
    const dim3 g = lw->config.grid;
    const dim3 b = lw->config.block;
    const size_t blocks = size_t(g.x) * g.y * g.z;
    const unsigned n = b.x * b.y * b.z;
    std::vector<uint32_t> order;
    if (lw->blockSeed != 0) {
      order.resize(blocks);
      std::iota(order.begin(), order.end(), 0u);
      std::shuffle(order.begin(), order.end(), std::mt19937_64(lw->blockSeed));
    }
    const size_t shared = lw->config.sharedBytes;
    const size_t staticBytes =
        lw->config.staticShared ? size_t(lw->config.staticSharedEnd - lw->config.staticShared) : 0;
#if NMB_TSAN_FIBERS
    // The system's oneTBB is not instrumented: tell the sanitizer that the
    // blocks start after the launch was issued and end before it returns.
    __tsan_release(lw);
#endif
    auto runBlocks = [&](const tbb::blocked_range<size_t>& range) {
#if NMB_TSAN_FIBERS
      __tsan_acquire(lw);
#endif
      Worker& w = t_worker;
      if (w.dynShared.size() < shared) w.dynShared.resize(shared);
      const KernelTls saved = tls;
      char* staticShared =
          ((lw->poison || lw->checkRaces) && staticBytes) ? staticSharedOfThisWorker(lw->staticShared) : nullptr;
      BlockRun r;
      r.body = lw->body;
      r.ctx = lw->ctx;
      r.n = n;
      r.dims = b;
      r.tids.resize(n);
      for (unsigned t = 0; t < n; ++t) r.tids[t] = make_uint3(t % b.x, (t / b.x) % b.y, t / (b.x * b.y));
      if (lw->threadSeed != 0) {
        r.order.resize(n);
        std::iota(r.order.begin(), r.order.end(), 0u);
        std::reverse(r.order.begin(), r.order.end());
      }
      for (size_t i = range.begin(); i != range.end(); ++i) {
        if (lw->fault.load(std::memory_order_relaxed) != cudaSuccess) break;  // the launch has failed
        const size_t id = order.empty() ? i : order[i];
        if (lw->threadSeed > 1) std::shuffle(r.order.begin(), r.order.end(), std::mt19937_64(lw->threadSeed + id));
        tls.bid = make_uint3(static_cast<unsigned>(id % g.x), static_cast<unsigned>((id / g.x) % g.y),
                             static_cast<unsigned>(id / (size_t(g.x) * g.y)));
        tls.bdim = b;
        tls.gdim = g;
        tls.block = &r;
        tls.dynShared = w.dynShared.data();
        t_blockStart = clock64();
        if (lw->poison && shared > 0) std::memset(w.dynShared.data(), 0xff, shared);
        if (staticShared && lw->poison) std::memset(staticShared, 0xff, staticBytes);
        if (lw->checkRaces && i == 0) {
          r.staticShared = reinterpret_cast<unsigned char*>(staticShared);
          r.staticBytes = staticShared ? staticBytes : 0;
          r.dynShared = w.dynShared.data();
          r.dynBytes = shared;
          runBlockChecked(r, lw->config.kernelName ? lw->config.kernelName : "?", lw->ctx, lw->config.argBytes);
        } else {
          runBlock(r);
        }
        if (r.fault != cudaSuccess) {
          int none = cudaSuccess;
          if (lw->fault.compare_exchange_strong(none, r.fault)) lw->faultWhat = r.faultWhat;
        }
      }
      tls = saved;
#if NMB_TSAN_FIBERS
      __tsan_release(&lw->fault);
#endif
    };
    // A checked launch runs its checked block alone first, so that no other
    // block of it changes device memory while the process is copied.
    const size_t first = lw->checkRaces ? 1 : 0;
    if (first) runBlocks(tbb::blocked_range<size_t>(0, 1, 1));
    blockArena().execute([&] { tbb::parallel_for(tbb::blocked_range<size_t>(first, blocks, 1), runBlocks); });
#if NMB_TSAN_FIBERS
    __tsan_acquire(&lw->fault);
#endif
    const auto fault = static_cast<cudaError_t>(lw->fault.load());
    if (fault != cudaSuccess) {
      std::fprintf(stderr, "nmb: kernel launch of %s failed (%s): %s\n",
                   lw->config.kernelName ? lw->config.kernelName : "?", cudaGetErrorName(fault),
                   lw->faultWhat.load());
      raiseStickyError(fault);
    }
  }
  static void dispose(void* p) {
    auto* lw = static_cast<LaunchWork*>(p);
    lw->disposeArgs(lw->ctx);
    delete lw;
  }
};

// Faults a thread of the running kernel with `err` and leaves it.
[[noreturn]] void abortKernelThread(cudaError_t err, const char* what) {
  auto* r = static_cast<BlockRun*>(tls.block);
  r->raise(err, what);
  throw KernelAbort{};
}

}  // namespace

void resetLaunchHooks() {
  hooks().reset(true);
  hooks().failLaunchAt = 0;
}

void* dynamicShared() { return tls.dynShared; }

long long blockStartNanoseconds() {
  // What a block computes from clock() differs from run to run: a
  // race-checked block compares only its shared memory, as with atomics.
  if (bool* seen = tls.atomicSeen) *seen = true;
  return t_blockStart;
}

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
  r.fibers[me].state = FiberState::AtBarrier;
  // The last thread to arrive releases the barrier and queues itself with
  // the others, so that the threads leave it in the block's thread order.
  if (blockBarrierComplete(r)) releaseBlockBarrier(r);
  suspend(r, me);
  return r.syncResult[gen & 1];
}

uint64_t warpOp(WarpOp op, unsigned mask, uint64_t bits, int arg, int width, uintptr_t site) {
  auto* rp = static_cast<BlockRun*>(tls.block);
  if (!rp) {  // called outside a kernel: a warp of one lane
    if (op == kBallot || op == kAny || op == kAll || op == kActive) return op == kActive ? 1u : (bits ? 1u : 0u);
    return bits;
  }
  BlockRun& r = *rp;
  if (!r.fiberMode) enterFiberMode(r);
  const unsigned me = r.current;
  const unsigned warp = me / 32;
  const uint32_t bit = 1u << (me % 32);
  if (op == kActive) {
    mask = 0;  // not a requirement: closes when the lanes together with it have come
  } else if (!(mask & bit)) {
    if (hooks().checkWarps.load(std::memory_order_relaxed))
      abortKernelThread(cudaErrorLaunchFailure, "a warp operation's mask leaves out the calling lane");
    mask |= bit;
  }
  const unsigned lane = me % 32;
  WarpState& ws = r.warps[warp];
  const unsigned gi = meetGroup(r, warp, site, op, mask, width, bit);
  WarpGroup& g = groupAt(r, ws, gi);
  g.arrived |= bit;
  g.value[lane] = bits;
  if (op <= kShflXor) {
    if (const uint32_t readers = g.waitingFor[lane]) {
      g.waitingFor[lane] = 0;
      for (uint32_t w = readers; w; w &= w - 1) r.results[warp * 32 + static_cast<unsigned>(__builtin_ctz(w))] = bits;
      shuffleResolved(r, warp, g, readers);
    }
    const unsigned src = static_cast<unsigned>(shuffleSource(op, static_cast<int>(lane), arg, g.width));
    bool wait = false;
    if (src == lane) {
      r.results[me] = bits;
    } else if (g.arrived >> src & 1u) {
      r.results[me] = g.value[src];
    } else if (g.mask & ws.alive & (1u << src)) {
      g.waitingFor[src] |= bit;  // it has yet to come
      wait = true;
    } else {
      // The source lane is outside the mask or has returned: undefined on
      // a GPU. Checking mode makes it a launch failure.
      if (hooks().checkWarps.load(std::memory_order_relaxed))
        abortKernelThread(cudaErrorLaunchFailure, "a shuffle read a lane outside its mask");
      r.results[me] = bits;
    }
    if (!wait && groupComplete(ws, g)) {
      finishGroup(r, warp, gi, me);
    } else if (wait || ws.groupCount > kLeadGroups) {
      g.waiting |= bit;
      r.fibers[me].state = FiberState::AtWarpOp;
      suspend(r, me);
    }
  } else if (op == kActive) {
    // The lane that opens the group closes it once every thread runnable now
    // has had its turn.
    if (g.arrived == bit) {
      r.fibers[me].state = FiberState::ClosesWarpOp;
      r.runQueue.push_back(me);
    } else {
      g.waiting |= bit;
      r.fibers[me].state = FiberState::AtWarpOp;
    }
    suspend(r, me);
  } else if (groupComplete(ws, g)) {
    finishGroup(r, warp, gi, me);
  } else {
    g.waiting |= bit;
    r.fibers[me].state = FiberState::AtWarpOp;
    suspend(r, me);
  }
  if (r.fault != cudaSuccess) throw KernelAbort{};
  return r.results[me];
}

[[noreturn]] void trapKernel() {
  if (!tls.block) __builtin_trap();
  abortKernelThread(cudaErrorLaunchFailure, "__trap()");
}

cudaError_t launchKernel(const LaunchConfig& config, void (*body)(void*), void* ctx, void (*dispose)(void*)) {
  auto refuse = [&](cudaError_t e) {
    dispose(ctx);
    return setLastError(e);
  };
  // A launch from device code needs the device runtime, which the layer
  // does not have.
  if (tls.block) return refuse(cudaErrorNotSupported);
  if (const cudaError_t e = contextError(); e != cudaSuccess) return refuse(e);
  if (computeCapability() < kBuildComputeCapability) return refuse(cudaErrorNoKernelImageForDevice);
  if (!validStream(config.stream)) return refuse(cudaErrorInvalidResourceHandle);
  const dim3 g = config.grid;
  const dim3 b = config.block;
  const unsigned long long threads = 1ull * b.x * b.y * b.z;
  if (threads == 0 || threads > kMaxThreads || b.x > 1024 || b.y > 1024 || b.z > 64 || g.x == 0 || g.y == 0 ||
      g.z == 0 || g.x > 0x7fffffffu || g.y > 65535 || g.z > 65535)
    return refuse(cudaErrorInvalidConfiguration);
  size_t sharedLimit = kDefaultDynamicShared;
  if (config.sharedBytes > sharedLimit) {
    std::lock_guard<std::mutex> lock(g_attrMutex);
    auto it = maxDynamicShared().find(config.kernel);
    if (it != maxDynamicShared().end()) sharedLimit = static_cast<size_t>(it->second);
  }
  if (config.sharedBytes > sharedLimit) return refuse(cudaErrorInvalidValue);
  LaunchHooks& h = hooks();
  const uint64_t failAt = h.failLaunchAt.load();
  const bool inject = failAt != 0 && h.launches.fetch_add(1) + 1 == failAt;
  const bool checkRaces = h.checkRaces.load() && sampleForRaceCheck(config.kernel);
  const bool poison = poisonFreshMemory();
  // Found here, while the launching module is surely loaded; the workers
  // each ask for their own instance of it.
  const TlsIndex staticShared = ((poison || checkRaces) && config.staticShared != config.staticSharedEnd)
                                    ? sectionIndex(config.staticShared)
                                    : TlsIndex{0, 0};
  auto* work = new LaunchWork{config, body,   ctx,        dispose,     blockOrderSeed(), threadOrderSeed(),
                              poison, inject, checkRaces, staticShared};
  enqueue(config.stream, {&LaunchWork::run, work, &LaunchWork::dispose});
  return cudaSuccess;
}

}  // namespace nmb::detail

using namespace nmb::detail;

extern "C" void nmbAssertFail(const char* expr, const char* file, unsigned int line, const char* function) {
  if (!tls.block) __assert_fail(expr, file, line, function);
  std::fprintf(stderr, "%s:%u: %s: block [%u,%u,%u], thread [%u,%u,%u]: Assertion `%s` failed.\n", file, line,
               function, tls.bid.x, tls.bid.y, tls.bid.z, tls.tid.x, tls.tid.y, tls.tid.z, expr);
  abortKernelThread(cudaErrorAssert, "device-side assertion failed");
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (!func) return setLastError(cudaErrorInvalidDeviceFunction);
  if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
    if (value < 0 || static_cast<size_t>(value) > kOptInDynamicShared) return setLastError(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(g_attrMutex);
    maxDynamicShared()[func] = value;
    return cudaSuccess;
  }
  if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) return cudaSuccess;  // a hint
  return setLastError(cudaErrorInvalidValue);
}

cudaError_t nmbFuncGetAttributes(cudaFuncAttributes* attr, const void* func, size_t staticSharedBytes) {
  if (!attr) return setLastError(cudaErrorInvalidValue);
  if (!func) return setLastError(cudaErrorInvalidDeviceFunction);
  std::memset(attr, 0, sizeof(*attr));
  attr->sharedSizeBytes = staticSharedBytes;
  attr->maxThreadsPerBlock = static_cast<int>(kMaxThreads);
  attr->ptxVersion = kBuildComputeCapability;
  attr->binaryVersion = kBuildComputeCapability;
  attr->maxDynamicSharedSizeBytes = static_cast<int>(kDefaultDynamicShared);
  {
    std::lock_guard<std::mutex> lock(g_attrMutex);
    auto it = maxDynamicShared().find(func);
    if (it != maxDynamicShared().end()) attr->maxDynamicSharedSizeBytes = it->second;
  }
  attr->preferredShmemCarveout = -1;
  return cudaSuccess;
}

namespace nmb::testing {
void failNthLaunch(uint64_t n) {
  hooks().failLaunchAt = n;
  hooks().launches = 0;
}
void setWarpChecks(bool on) { hooks().checkWarps = on; }
void setRaceChecks(bool on) {
  hooks().checkRaces = on;
  std::lock_guard<std::mutex> lock(g_raceMutex);
  checkedLaunches().clear();  // every kernel gets its checked launches again
}
}  // namespace nmb::testing
