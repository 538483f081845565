// Deferred streams (each stream's work runs later on its own worker) keep the
// device's ordering rules: pinned memory is read when a copy runs, an event
// wait waits for the record current at the call, the legacy default stream
// is ordered against blocking streams but not non-blocking ones, callbacks run
// after the work before them, streams can be destroyed while another thread
// synchronises, and a destroyed event's object goes once the work queued on
// it has run.
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds a stream at a callback until released (released at the latest when
// it goes out of scope, so a failing test does not hang). The callback shares
// the state, which outlives whichever of the two ends last.
class Gate {
 public:
  explicit Gate(cudaStream_t s) : state_(std::make_shared<State>()) {
    EXPECT_EQ(cudaStreamAddCallback(s, &hold, new std::shared_ptr<State>(state_), 0), cudaSuccess);
  }
  ~Gate() { release(); }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  static void CUDART_CB hold(cudaStream_t, cudaError_t, void* p) {
    std::unique_ptr<std::shared_ptr<State>> ref(static_cast<std::shared_ptr<State>*>(p));
    State& st = **ref;
    std::unique_lock<std::mutex> lock(st.mutex);
    st.cv.wait(lock, [&] { return st.open; });
  }
  std::shared_ptr<State> state_;
};

// True when the stream's work is all done within `limit`.
bool finishesWithin(cudaStream_t s, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cudaStreamQuery(s) == cudaSuccess) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class DeferredStreams : public ::testing::Test {
 protected:
  void SetUp() override { nmb::testing::setDeferredStreams(true); }
  void TearDown() override {
    cudaDeviceSynchronize();
    nmb::testing::resetHooks();
    cudaGetLastError();
  }
  template <class T>
  std::vector<T> download(const T* d, size_t n) {
    std::vector<T> h(n);
    EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
};

// Pinned (allocated or registered) memory is read when the copy runs, also at
// an offset into the buffer; pageable memory is taken at the call.
TEST_F(DeferredStreams, PinnedBuffersAreReadWhenTheCopyRunsAlsoAtAnOffset) {
  constexpr int n = 64, half = 32;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
  std::vector<int> registered(n, 1), pageable(n, 1);
  ASSERT_EQ(cudaHostRegister(registered.data(), n * sizeof(int), cudaHostRegisterDefault), cudaSuccess);
  for (int i = 0; i < n; ++i) pinned[i] = 1;
  int* d[3] = {};
  for (int*& p : d) ASSERT_EQ(cudaMalloc(&p, half * sizeof(int)), cudaSuccess);
  {
    Gate gate(s);
    const int* sources[3] = {pinned + half, registered.data() + half, pageable.data() + half};
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(cudaMemcpyAsync(d[k], sources[k], half * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
    for (int i = 0; i < n; ++i) pinned[i] = registered[i] = pageable[i] = 2;
  }
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(download(d[0], half), std::vector<int>(half, 2)) << "pinned at an offset";
  EXPECT_EQ(download(d[1], half), std::vector<int>(half, 2)) << "registered at an offset";
  EXPECT_EQ(download(d[2], half), std::vector<int>(half, 1)) << "pageable: taken at the call";
  for (int* p : d) cudaFree(p);
  EXPECT_EQ(cudaHostUnregister(registered.data()), cudaSuccess);
  cudaFreeHost(pinned);
  cudaStreamDestroy(s);
}

TEST_F(DeferredStreams, EventWaitsCaptureTheRecordCurrentAtTheCall) {
  cudaStream_t a = nullptr, b = nullptr, c = nullptr;
  for (cudaStream_t* s : {&a, &b, &c}) ASSERT_EQ(cudaStreamCreate(s), cudaSuccess);
  cudaEvent_t ev = nullptr, later = nullptr;
  ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&later), cudaSuccess);
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int)), cudaSuccess);
  {
    // b waits for the record on the held stream a; recording the event again
    // on the idle stream c does not release b.
    Gate gate(a);
    ASSERT_EQ(cudaEventRecord(ev, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, ev, 0), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(ev, c), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d, 7, 4 * sizeof(int), b), cudaSuccess);
    EXPECT_TRUE(finishesWithin(c, 5000ms));
    EXPECT_EQ(cudaEventSynchronize(ev), cudaSuccess) << "the latest record is complete";
    EXPECT_FALSE(finishesWithin(b, 50ms)) << "b waits for the earlier record";
  }
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  EXPECT_EQ(download(d, 4), std::vector<int>(4, 0x07070707));
  {
    // A wait issued before any record of the event waits for nothing, even
    // when a record is issued right after it.
    Gate gate(a);
    ASSERT_EQ(cudaStreamWaitEvent(b, later, 0), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(later, a), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d, 9, 4 * sizeof(int), b), cudaSuccess);
    EXPECT_TRUE(finishesWithin(b, 5000ms));
    EXPECT_EQ(cudaEventQuery(later), cudaErrorNotReady);
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(later), cudaSuccess);
  cudaEventDestroy(ev);
  cudaEventDestroy(later);
  cudaFree(d);
  for (cudaStream_t s : {a, b, c}) cudaStreamDestroy(s);
}

TEST_F(DeferredStreams, LegacyDefaultStreamIsOrderedAgainstBlockingStreamsOnly) {
  cudaStream_t blocking = nullptr, nonBlocking = nullptr;
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&nonBlocking, cudaStreamNonBlocking), cudaSuccess);
  constexpr size_t bytes = 256;
  unsigned char* d = nullptr;
  unsigned char* e = nullptr;
  ASSERT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&e, bytes), cudaSuccess);
  {
    // Work on the legacy stream waits for earlier work on a blocking stream.
    Gate gate(blocking);
    ASSERT_EQ(cudaMemsetAsync(d, 1, bytes, blocking), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d, 2, bytes, nullptr), cudaSuccess);
    EXPECT_FALSE(finishesWithin(nullptr, 50ms));
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(download(d, bytes), std::vector<unsigned char>(bytes, 2));
  {
    // A blocking stream waits for earlier legacy work; a non-blocking one
    // does not.
    Gate gate(nullptr);
    ASSERT_EQ(cudaMemsetAsync(d, 3, bytes, blocking), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(e, 4, bytes, nonBlocking), cudaSuccess);
    EXPECT_TRUE(finishesWithin(nonBlocking, 5000ms));
    EXPECT_FALSE(finishesWithin(blocking, 50ms));
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(download(d, bytes), std::vector<unsigned char>(bytes, 3));
  EXPECT_EQ(download(e, bytes), std::vector<unsigned char>(bytes, 4));
  {
    // A synchronous copy is legacy-stream work: it does not wait for a held
    // non-blocking stream.
    Gate gate(nonBlocking);
    std::vector<unsigned char> h(bytes);
    std::atomic<bool> copied{false};
    std::thread t([&] {
      EXPECT_EQ(cudaMemcpy(h.data(), e, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
      copied = true;
    });
    const auto end = std::chrono::steady_clock::now() + 5000ms;
    while (!copied && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(copied);
    gate.release();
    t.join();
  }
  cudaFree(d);
  cudaFree(e);
  cudaStreamDestroy(blocking);
  cudaStreamDestroy(nonBlocking);
}

struct CallbackLog {
  std::vector<int> seen;
  cudaError_t status = cudaErrorUnknown;
  const int* watched = nullptr;
};

void CUDART_CB logCallback(cudaStream_t, cudaError_t status, void* p) {
  auto* log = static_cast<CallbackLog*>(p);
  log->status = status;
  log->seen.assign(log->watched, log->watched + 4);
}

// A callback runs after the work issued before it, in either stream mode.
TEST_F(DeferredStreams, CallbacksRunAfterTheWorkBeforeThem) {
  for (bool deferred : {false, true}) {
    nmb::testing::setDeferredStreams(deferred);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* pinned = nullptr;
    int* d = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 4 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int)), cudaSuccess);
    CallbackLog log;
    log.watched = pinned;
    ASSERT_EQ(cudaMemsetAsync(d, 0, 4 * sizeof(int), s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(pinned, d, 4 * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaStreamAddCallback(s, &logCallback, &log, 0), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(log.seen, std::vector<int>(4, 0)) << deferred;
    EXPECT_EQ(log.status, cudaSuccess);
    EXPECT_EQ(cudaStreamAddCallback(s, &logCallback, &log, 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamAddCallback(s, nullptr, &log, 0), cudaErrorInvalidValue);
    cudaFree(d);
    cudaFreeHost(pinned);
    cudaStreamDestroy(s);
  }
}

// Destroying a stream while another thread synchronises the device (and so
// drains every stream) is safe.
TEST_F(DeferredStreams, StreamsCanBeDestroyedWhileAnotherThreadSynchronises) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1024), cudaSuccess);
  {
    // The synchronising thread waits at a held stream while the others are
    // destroyed under it; it drains them afterwards.
    std::vector<cudaStream_t> others(8);
    for (cudaStream_t& s : others) {
      ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
      ASSERT_EQ(cudaMemsetAsync(d, 1, 1024, s), cudaSuccess);
    }
    cudaStream_t held = nullptr;
    ASSERT_EQ(cudaStreamCreate(&held), cudaSuccess);
    std::thread sync;
    {
      Gate gate(held);
      sync = std::thread([] { EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess); });
      std::this_thread::sleep_for(20ms);
      for (cudaStream_t s : others) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    }
    sync.join();
    EXPECT_EQ(cudaStreamDestroy(held), cudaSuccess);
  }
  for (int round = 0; round < 100; ++round) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(cudaMemsetAsync(d, k, 1024, s), cudaSuccess);
    std::thread sync([] { EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess); });
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    sync.join();
  }
  cudaFree(d);
}

// The hooks can be changed while other threads use the device.
TEST_F(DeferredStreams, HooksChangeWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop) {
      size_t freeBytes = 0, total = 0;
      EXPECT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
      void* p = nullptr;
      if (cudaMalloc(&p, 4096) == cudaSuccess) cudaFree(p);
      cudaGetLastError();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    nmb::testing::setExternalUsage(size_t(i % 7) << 20);
    nmb::testing::setDeviceMemory((size_t(1) << 30) + (size_t(i % 3) << 20));
    nmb::testing::setComputeCapability(7, i % 6);
    nmb::testing::setDeferredStreams(i % 2 == 0);
  }
  stop = true;
  user.join();
}

// An event's object goes when the event is destroyed, or once a record or a
// wait queued on it has run: pairs of create and destroy leave no object
// behind, and a destroyed handle stays refused after many new events.
TEST_F(DeferredStreams, DestroyedEventsLeaveNoObjectBehind) {
  const size_t before = nmb::testing::eventsHeld();
  cudaEvent_t first = nullptr;
  ASSERT_EQ(cudaEventCreate(&first), cudaSuccess);
  EXPECT_EQ(nmb::testing::eventsHeld(), before + 1);
  ASSERT_EQ(cudaEventDestroy(first), cudaSuccess);
  EXPECT_EQ(nmb::testing::eventsHeld(), before);

  cudaStream_t s = nullptr, other = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  {
    // Destroyed with a record and a wait still queued behind the gate: held
    // until they have run.
    Gate gate(s);
    cudaEvent_t queued = nullptr;
    ASSERT_EQ(cudaEventCreate(&queued), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(queued, s), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(other, queued, 0), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(queued), cudaSuccess);
    EXPECT_EQ(nmb::testing::eventsHeld(), before + 1);
  }
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
  EXPECT_EQ(nmb::testing::eventsHeld(), before);

  for (int i = 0; i < 1000; ++i) {
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    EXPECT_NE(e, first);
    if (i % 2) ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(e), cudaSuccess);
  }
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(nmb::testing::eventsHeld(), before);
  EXPECT_EQ(cudaEventQuery(first), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventDestroy(first), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  cudaStreamDestroy(s);
  cudaStreamDestroy(other);
}

}  // namespace
