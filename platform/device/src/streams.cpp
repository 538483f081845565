// Streams, events and stream callbacks of the CPU device layer.
//
// In the default mode a stream's work runs at once, on the calling thread, so
// work on one stream trivially runs in issue order and every copy has taken
// its bytes when the call returns. In deferred mode every stream has a worker
// that runs its queue later, and the legacy default stream is ordered against
// the blocking streams as on the device. A destroyed stream keeps its record
// (its address is never handed out again), so a stale handle is recognised as
// invalid and work still queued on it never touches freed memory. An event's
// handle is a number, not its address: a destroyed event's handle is never
// handed out again while its object is freed once the work queued on it has
// run (a program creating and destroying events per frame holds no more of
// them than it keeps).
#include "nmb/cpu_runtime.h"
#include "state.h"

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct CUstream_st {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<nmb::detail::StreamWork> queue;
  uint64_t issued = 0;    // work items pushed so far
  uint64_t finished = 0;  // work items run so far (they run in order)
  bool stop = false;
  std::thread worker;
  unsigned flags = 0;

  void start() {
    worker = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        cv.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty() && stop) return;
        nmb::detail::StreamWork w = queue.front();
        queue.pop_front();
        lock.unlock();
        w.fn(w.ctx);
        if (w.dispose) w.dispose(w.ctx);
        lock.lock();
        ++finished;
        cv.notify_all();
      }
    });
  }
  void waitFor(uint64_t position) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return finished >= position; });
  }
  void drain() {
    uint64_t position;
    {
      std::lock_guard<std::mutex> lock(mutex);
      position = issued;
    }
    waitFor(position);
  }
  bool idle() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished == issued;
  }
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }
};

// Records are numbered: cudaEventRecord issues record n, the stream marks it
// complete when it gets there. A wait or synchronisation captures the number
// current at its call and waits for that record only: a later record
// completing on another stream does not release it.
struct CUevent_st {
  static inline std::atomic<size_t> held{0};  // objects alive, for nmb::testing::eventsHeld
  CUevent_st() { ++held; }
  ~CUevent_st() { --held; }
  CUevent_st(const CUevent_st&) = delete;
  CUevent_st& operator=(const CUevent_st&) = delete;

  std::mutex mutex;
  std::condition_variable cv;
  uint64_t recorded = 0;         // records issued
  std::set<uint64_t> pending;    // records issued and not yet complete
  uint64_t latestCompleted = 0;  // highest record completed, and when
  std::chrono::steady_clock::time_point when{};
  unsigned flags = 0;

  bool done(uint64_t record) const { return pending.count(record) == 0; }
  void waitFor(uint64_t record) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done(record); });
  }
};

namespace nmb::detail {
namespace {

std::mutex g_streamsMutex;  // the live sets below
std::mutex g_issueMutex;    // makes the cross-stream ordering of one issue atomic

std::unordered_set<CUstream_st*>& liveStreams() {
  static auto* s = new std::unordered_set<CUstream_st*>();
  return *s;
}
// Destroyed streams: their records stay (a stale handle is then refused,
// never a reused address), held here so they are not counted as leaks.
std::vector<CUstream_st*>& retiredStreams() {
  static auto* s = new std::vector<CUstream_st*>();
  return *s;
}
// Live events by handle. Work queued on an event (a record, a wait) holds
// its own reference, so a destroyed event's object lives until that has run.
std::unordered_map<cudaEvent_t, std::shared_ptr<CUevent_st>>& liveEvents() {
  static auto* s = new std::unordered_map<cudaEvent_t, std::shared_ptr<CUevent_st>>();
  return *s;
}
uintptr_t g_eventsCreated = 0;  // under g_streamsMutex

// The handle of the n-th event created. Handles count up by 16 from 16: far
// below any address of the heap or a stack, so never another object's, and
// never reused.
cudaEvent_t eventHandle(uintptr_t n) { return reinterpret_cast<cudaEvent_t>(n << 4); }
CUstream_st* defaultStream() {
  static auto* s = new CUstream_st();
  return s;
}

bool isDefaultHandle(cudaStream_t s) {
  return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread;
}

CUstream_st* resolve(cudaStream_t s) { return isDefaultHandle(s) ? defaultStream() : s; }

// The live event of a handle, or null for a destroyed or foreign one.
std::shared_ptr<CUevent_st> findEvent(cudaEvent_t e) {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  const auto it = liveEvents().find(e);
  return it == liveEvents().end() ? nullptr : it->second;
}

// A queued wait for `position` of another stream.
struct StreamWait {
  CUstream_st* stream;
  uint64_t position;
  static void run(void* p) {
    auto* w = static_cast<StreamWait*>(p);
    w->stream->waitFor(w->position);
  }
  static void dispose(void* p) { delete static_cast<StreamWait*>(p); }
};

uint64_t push(CUstream_st* s, StreamWork work) {
  std::lock_guard<std::mutex> lock(s->mutex);
  if (!s->worker.joinable()) s->start();
  s->queue.push_back(work);
  s->cv.notify_all();
  return ++s->issued;
}

// Queues on `s` a wait for everything issued so far on `other`, when some of
// it is still to run.
void pushWaitFor(CUstream_st* s, CUstream_st* other) {
  uint64_t position;
  {
    std::lock_guard<std::mutex> lock(other->mutex);
    if (other->finished == other->issued) return;
    position = other->issued;
  }
  push(s, {&StreamWait::run, new StreamWait{other, position}, &StreamWait::dispose});
}

}  // namespace

bool validStream(cudaStream_t s) {
  if (isDefaultHandle(s)) return true;
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  return liveStreams().count(s) != 0;
}

uint64_t enqueue(cudaStream_t stream, StreamWork work) {
  if (!deferredStreams()) {
    work.fn(work.ctx);
    if (work.dispose) work.dispose(work.ctx);
    return 0;
  }
  CUstream_st* s = resolve(stream);
  std::lock_guard<std::mutex> issue(g_issueMutex);
  if (s == defaultStream()) {
    std::vector<CUstream_st*> blocking;
    {
      std::lock_guard<std::mutex> lock(g_streamsMutex);
      for (CUstream_st* b : liveStreams())
        if (!(b->flags & cudaStreamNonBlocking)) blocking.push_back(b);
    }
    for (CUstream_st* b : blocking) pushWaitFor(s, b);
  } else if (!(s->flags & cudaStreamNonBlocking)) {
    pushWaitFor(s, defaultStream());
  }
  return push(s, work);
}

void waitForWork(cudaStream_t stream, uint64_t position) {
  if (position != 0) resolve(stream)->waitFor(position);
}

void runSynchronously(StreamWork work) { waitForWork(nullptr, enqueue(nullptr, work)); }

void synchronizeAllStreams() {
  if (!deferredStreams()) return;
  std::vector<CUstream_st*> all;
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    all.assign(liveStreams().begin(), liveStreams().end());
  }
  all.push_back(defaultStream());
  for (CUstream_st* s : all) s->drain();  // records are never freed: safe if destroyed meanwhile
}

}  // namespace nmb::detail

using namespace nmb::detail;

namespace {

void noop(void*) {}

// Destroy calls still release their object on a faulted context and then
// report the fault.
cudaError_t afterDestroy() {
  if (cudaError_t e = stickyError()) return setLastError(e);
  return cudaSuccess;
}

}  // namespace

#define NMB_REQUIRE_CONTEXT() \
  do { if (cudaError_t e_ = contextError()) return setLastError(e_); } while (0)

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  NMB_REQUIRE_CONTEXT();
  if (!stream || (flags & ~unsigned(cudaStreamNonBlocking)) != 0) return setLastError(cudaErrorInvalidValue);
  auto* s = new CUstream_st();
  s->flags = flags;
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  liveStreams().insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t e = deviceError()) return setLastError(e);
  if (isDefaultHandle(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    if (liveStreams().erase(stream) == 0) return setLastError(cudaErrorInvalidResourceHandle);
    retiredStreams().push_back(stream);
  }
  // Work already issued still completes, as on the device. The record stays.
  stream->drain();
  stream->shutdown();
  return afterDestroy();
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (cudaError_t e = deviceError()) return setLastError(e);
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  if (deferredStreams()) {
    if (isDefaultHandle(stream)) runSynchronously({&noop, nullptr, nullptr});  // waits for blocking streams too
    else stream->drain();
  }
  if (cudaError_t e = stickyError()) return setLastError(e);
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  NMB_REQUIRE_CONTEXT();
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  return resolve(stream)->idle() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t handle, unsigned int flags) {
  NMB_REQUIRE_CONTEXT();
  const std::shared_ptr<CUevent_st> event = findEvent(handle);
  if (!validStream(stream) || !event) return setLastError(cudaErrorInvalidResourceHandle);
  if (flags != 0 && flags != cudaEventWaitDefault) return setLastError(cudaErrorInvalidValue);
  if (!deferredStreams()) return cudaSuccess;
  struct Wait {
    std::shared_ptr<CUevent_st> event;
    uint64_t record;
    static void run(void* p) {
      auto* w = static_cast<Wait*>(p);
      w->event->waitFor(w->record);
    }
    static void dispose(void* p) { delete static_cast<Wait*>(p); }
  };
  uint64_t record;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    record = event->recorded;  // the record current now, not a later one
    if (event->done(record)) return cudaSuccess;
  }
  enqueue(stream, {&Wait::run, new Wait{event, record}, &Wait::dispose});
  return cudaSuccess;
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData,
                                  unsigned int flags) {
  NMB_REQUIRE_CONTEXT();
  if (!callback || flags != 0) return setLastError(cudaErrorInvalidValue);
  if (!validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  struct Call {
    cudaStream_t stream;
    cudaStreamCallback_t callback;
    void* userData;
    static void run(void* p) {
      auto* c = static_cast<Call*>(p);
      c->callback(c->stream, stickyError(), c->userData);
    }
    static void dispose(void* p) { delete static_cast<Call*>(p); }
  };
  enqueue(stream, {&Call::run, new Call{stream, callback, userData}, &Call::dispose});
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  NMB_REQUIRE_CONTEXT();
  constexpr unsigned kKnown = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (!event || (flags & ~kKnown) != 0) return setLastError(cudaErrorInvalidValue);
  auto e = std::make_shared<CUevent_st>();
  e->flags = flags;
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  const cudaEvent_t handle = eventHandle(++g_eventsCreated);
  liveEvents().emplace(handle, std::move(e));
  *event = handle;
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (cudaError_t e = deviceError()) return setLastError(e);
  std::shared_ptr<CUevent_st> released;
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    const auto it = liveEvents().find(event);
    if (it == liveEvents().end()) return setLastError(cudaErrorInvalidResourceHandle);
    released = std::move(it->second);
    liveEvents().erase(it);
  }
  // A record or wait still queued holds the object until it has run; nothing
  // waits here.
  return afterDestroy();
}

cudaError_t cudaEventRecord(cudaEvent_t handle, cudaStream_t stream) {
  NMB_REQUIRE_CONTEXT();
  const std::shared_ptr<CUevent_st> event = findEvent(handle);
  if (!event || !validStream(stream)) return setLastError(cudaErrorInvalidResourceHandle);
  struct Stamp {
    std::shared_ptr<CUevent_st> event;
    uint64_t record;
    static void run(void* p) {
      auto* s = static_cast<Stamp*>(p);
      CUevent_st& e = *s->event;
      std::lock_guard<std::mutex> lock(e.mutex);
      e.pending.erase(s->record);
      if (s->record > e.latestCompleted) {
        e.latestCompleted = s->record;
        e.when = std::chrono::steady_clock::now();
      }
      e.cv.notify_all();
    }
    static void dispose(void* p) { delete static_cast<Stamp*>(p); }
  };
  uint64_t record;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    record = ++event->recorded;
    event->pending.insert(record);
  }
  enqueue(stream, {&Stamp::run, new Stamp{event, record}, &Stamp::dispose});
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t handle) {
  if (cudaError_t e = deviceError()) return setLastError(e);
  const std::shared_ptr<CUevent_st> event = findEvent(handle);
  if (!event) return setLastError(cudaErrorInvalidResourceHandle);
  uint64_t record;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    record = event->recorded;
  }
  event->waitFor(record);
  if (cudaError_t e = stickyError()) return setLastError(e);
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t handle) {
  NMB_REQUIRE_CONTEXT();
  const std::shared_ptr<CUevent_st> event = findEvent(handle);
  if (!event) return setLastError(cudaErrorInvalidResourceHandle);
  std::lock_guard<std::mutex> lock(event->mutex);
  return event->done(event->recorded) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t startHandle, cudaEvent_t endHandle) {
  NMB_REQUIRE_CONTEXT();
  if (!ms) return setLastError(cudaErrorInvalidValue);
  const std::shared_ptr<CUevent_st> start = findEvent(startHandle), end = findEvent(endHandle);
  if (!start || !end) return setLastError(cudaErrorInvalidResourceHandle);
  if ((start->flags | end->flags) & cudaEventDisableTiming) return setLastError(cudaErrorInvalidResourceHandle);
  struct Seen {
    uint64_t recorded;
    bool done;
    std::chrono::steady_clock::time_point when;
  };
  const auto look = [](const std::shared_ptr<CUevent_st>& e) {
    std::lock_guard<std::mutex> lock(e->mutex);
    return Seen{e->recorded, e->done(e->recorded), e->when};
  };
  const Seen a = look(start), b = look(end);
  if (a.recorded == 0 || b.recorded == 0) return setLastError(cudaErrorInvalidResourceHandle);
  if (!a.done || !b.done) return cudaErrorNotReady;
  *ms = std::chrono::duration<float, std::milli>(b.when - a.when).count();
  return cudaSuccess;
}

}  // extern "C"

namespace nmb::testing {
size_t eventsHeld() { return CUevent_st::held.load(); }
}  // namespace nmb::testing
