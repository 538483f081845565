/*
 * Moves finished grid sets from the UI thread to a worker that writes them to disk. A set enters
 * through exportQueuePush, is taken by exportWriterLoop and is deleted there; one mutex guards the
 * queue, the flags and the first error, and one condition variable signals their changes. The
 * caller starts the writer, pushes sets, finishes and then destroys it, and destroying also works
 * when the finish was skipped.
 */
#include "sim_effect/export/export_writer.h"

#include <chrono>

#include <nmb_os/clock.h>
#include <nmb_os/files_written.h>
#include <nmb_os/pump.h>

#include "sim_effect/export/vdb_export_grids.h"

std::atomic<int64_t> g_exportWriteMsTotal{0};
std::atomic<int32_t> g_exportWriteCount{0};

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(30);

// One slice of a UI-thread wait: up to 30 ms on the condition, then the
// thread's window messages with the mutex released.
void waitSliceAndPump(ExportWriter* writer, std::unique_lock<std::mutex>& lock) {
  writer->wake.wait_until(lock, std::chrono::steady_clock::now() + kWaitSlice);
  // The worker needs this mutex to take a set or record a result, so it must be free while
  // messages run.
  lock.unlock();
  nmbos::pumpMessages();
  lock.lock();
}

}  // namespace

void startExportWriter(ExportWriter* writer) {
  writer->thread = std::thread([writer] { exportWriterThreadEntry(writer); });
}

int exportWriterThreadEntry(ExportWriter* writer) {
  exportWriterLoop(writer);
  return 0;
}

void exportWriterLoop(ExportWriter* writer) {
  for (;;) {
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->wake.wait(lock, [writer] { return writer->stopRequested || !writer->queue.empty(); });
    if (writer->queue.empty()) return;
    VdbGridSet* set = writer->queue.front();
    writer->queue.pop_front();
    // Set under the same lock as the pop; otherwise exportQueueFinish could see an empty queue and
    // an idle writer while this set is still unwritten.
    writer->busy = true;
    const bool write = writer->firstError.empty();
    lock.unlock();
    // The slot is free before the slow write starts, so a waiting exportQueuePush can continue
    // during it.
    writer->wake.notify_all();

    bool ok = false;
    char report[512] = {0};
    if (write) {
      const uint64_t start = nmbos::tickCount64();
      ok = writeVdbFrame(set, report, sizeof(report));
      if (ok) nmbos::reportFileWritten(set->path.c_str());  // whole under its name: the host counts it
      g_exportWriteMsTotal += static_cast<int64_t>(nmbos::tickCount64() - start);
      g_exportWriteCount += 1;
    }
    deleteVdbGridSet(set);

    lock.lock();
    if (write) {
      if (ok)
        writer->framesWritten += 1;
      else if (writer->firstError.empty())
        writer->firstError = report[0] ? report : "VDB export: write failed";
    }
    writer->busy = false;
    lock.unlock();
    writer->wake.notify_all();
  }
}

void exportQueuePush(ExportWriter* writer, VdbGridSet* set) {
  std::unique_lock<std::mutex> lock(writer->mutex);
  while (!writer->queue.empty()) {
    if (!writer->firstError.empty()) {
      lock.unlock();
      deleteVdbGridSet(set);
      return;
    }
    waitSliceAndPump(writer, lock);
  }
  // Tested again because the loop is skipped for an empty queue, and an error can arrive during
  // the last wait.
  if (!writer->firstError.empty()) {
    lock.unlock();
    deleteVdbGridSet(set);
    return;
  }
  writer->queue.push_back(set);
  lock.unlock();
  writer->wake.notify_all();
}

void exportQueueFinish(ExportWriter* writer) {
  if (!writer->thread.joinable()) return;
  std::unique_lock<std::mutex> lock(writer->mutex);
  writer->stopRequested = true;
  writer->wake.notify_all();
  while (!writer->queue.empty() || writer->busy) waitSliceAndPump(writer, lock);
  lock.unlock();
  writer->thread.join();
}

void destroyExportWriter(ExportWriter* writer) {
  if (writer->thread.joinable()) {
    {
      // Without the mutex the worker could test the flag, miss the notify and sleep on, and the
      // join would hang.
      std::lock_guard<std::mutex> lock(writer->mutex);
      writer->stopRequested = true;
    }
    writer->wake.notify_all();
    writer->thread.join();
  }
  for (VdbGridSet* set : writer->queue) deleteVdbGridSet(set);
  writer->queue.clear();
  writer->firstError.clear();
}
