// The export writer: one worker thread that quantises, compresses and writes
// the frames of a sequence export while the UI thread simulates the next
// one. The queue holds at most one waiting frame; the first failed write is
// kept and every later frame is dropped. The waits of the UI thread are cut
// into 30 ms slices that pump its window messages. Each file written whole
// is reported to the record of files written (nmb_os/files_written.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct VdbGridSet;

struct ExportWriter {
  std::mutex mutex;
  std::condition_variable wake;      // a set queued or taken, a write done, a stop
  std::deque<VdbGridSet*> queue;     // owned; oldest first
  bool stopRequested = false;
  bool busy = false;                 // the writer holds a set
  int32_t framesWritten = 0;
  std::string firstError;            // empty while every write succeeded
  std::thread thread;
};

// Milliseconds spent in write attempts and their number, for the time
// estimate of the progress window; the driver zeroes both before it starts.
extern std::atomic<int64_t> g_exportWriteMsTotal;
extern std::atomic<int32_t> g_exportWriteCount;

// Starts the writer thread on an empty writer (throws std::system_error when
// the thread cannot be started).
void startExportWriter(ExportWriter* writer);
// Thread body: runs exportWriterLoop, returns 0.
int exportWriterThreadEntry(ExportWriter* writer);
// Takes sets until the queue is empty and a stop was requested; every set
// taken is destroyed, written only while no error is recorded.
void exportWriterLoop(ExportWriter* writer);
// Hands a set over (queued, or destroyed when a write has failed); waits
// while a set is already waiting.
void exportQueuePush(ExportWriter* writer, VdbGridSet* set);
// Asks for a stop after the queued work, waits until it is done and joins
// the thread; nothing when the thread is not running.
void exportQueueFinish(ExportWriter* writer);
// Teardown on any exit path: stops and joins a running thread and frees
// anything still queued.
void destroyExportWriter(ExportWriter* writer);
