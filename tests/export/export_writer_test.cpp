// The export writer thread: the queue bound of one waiting set, the first
// error winning, the drain at finish and the write counters.
#include "sim_effect/export/export_writer.h"
#include "sim_effect/export/vdb_export_grids.h"

#include <nmb_os/clock.h>
#include <nmb_os/pump.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class ExportWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initVdbLibrary();
    dir_ = fs::temp_directory_path() / ("vortan_export_writer_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    g_exportWriteMsTotal = 0;
    g_exportWriteCount = 0;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A set whose write takes a while: a solid block of density.
  VdbGridSet* bigSet(const std::string& path, int32_t edge = 64) {
    VdbGridSet* set = createVdbGridSet();
    set->path = path;
    for (int32_t z = 0; z < edge; ++z)
      for (int32_t y = 0; y < edge; ++y)
        for (int32_t x = 0; x < edge; ++x) set->density.setValue(x, y, z, 0.001f * float((x * 7 + y * 3 + z) % 997));
    set->voxelCount = int64_t(edge) * edge * edge;
    set->maxX = set->maxY = set->maxZ = edge - 1;
    return set;
  }
  std::string file(int n, const char* ext = "nvdb") const {
    return (dir_ / ("w." + std::to_string(n) + "." + ext)).string();
  }
  fs::path dir_;
};

// Pushes wait in pumped slices while a set is waiting; the queue never holds
// two; finish drains the queued and the busy set and joins. The writer starts
// from a message pumped by the second push, so that push has to wait however
// fast the writes are.
TEST_F(ExportWriterTest, OneWaitingSetAndFinishDrains) {
  ExportWriter writer;
  std::atomic<int> pumpedChecks{0};
  std::atomic<size_t> largestQueue{0};
  // A message pumped during a wait looks at the queue.
  const auto check = [&] {
    std::lock_guard<std::mutex> lock(writer.mutex);
    largestQueue = std::max(largestQueue.load(), writer.queue.size());
    ++pumpedChecks;
  };
  const uint64_t start = nmbos::tickCount64();
  exportQueuePush(&writer, bigSet(file(0), 80));
  nmbos::postMessage([&] {
    check();
    startExportWriter(&writer);
  });
  for (int i = 1; i < 5; ++i) {
    nmbos::postMessage(check);
    exportQueuePush(&writer, bigSet(file(i), 80));
    std::lock_guard<std::mutex> lock(writer.mutex);
    EXPECT_LE(writer.queue.size(), 1u);
  }
  ASSERT_TRUE(writer.thread.joinable());  // the second push waited and pumped
  EXPECT_GT(pumpedChecks.load(), 0);
  EXPECT_LE(largestQueue.load(), 1u);
  exportQueueFinish(&writer);
  EXPECT_FALSE(writer.thread.joinable());
  EXPECT_TRUE(writer.queue.empty());
  EXPECT_FALSE(writer.busy);
  EXPECT_EQ(writer.framesWritten, 5);
  EXPECT_TRUE(writer.firstError.empty());
  EXPECT_EQ(g_exportWriteCount.load(), 5);
  // One thread writes one set at a time: the time spent writing fits inside the test's span.
  EXPECT_GE(g_exportWriteMsTotal.load(), 0);
  EXPECT_LE(g_exportWriteMsTotal.load(), static_cast<int64_t>(nmbos::tickCount64() - start));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(file(i))) << i;
  destroyExportWriter(&writer);
  nmbos::pumpMessages();
}

// The third write fails: its line is kept, later sets are dropped (pushed
// ones destroyed at once), and the count stays at 2.
TEST_F(ExportWriterTest, FirstErrorWinsAndLaterSetsAreDropped) {
  ExportWriter writer;
  startExportWriter(&writer);
  exportQueuePush(&writer, bigSet(file(0), 16));
  exportQueuePush(&writer, bigSet(file(1), 16));
  exportQueuePush(&writer, bigSet((dir_ / "missing" / "w.2.nvdb").string(), 16));
  // Wait until the failure is recorded.
  for (int i = 0; i < 2000; ++i) {
    std::lock_guard<std::mutex> lock(writer.mutex);
    if (!writer.firstError.empty()) break;
    if (i == 1999) FAIL() << "no error recorded";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exportQueuePush(&writer, bigSet(file(3), 16));
  exportQueuePush(&writer, bigSet((dir_ / "missing" / "w.4.nvdb").string(), 16));
  exportQueueFinish(&writer);
  EXPECT_EQ(writer.framesWritten, 2);
  EXPECT_EQ(writer.firstError.rfind("VDB export: write failed: ", 0), 0u) << writer.firstError;
  EXPECT_NE(writer.firstError.find("w.2.nvdb"), std::string::npos) << writer.firstError;
  EXPECT_FALSE(fs::exists(file(3)));
  EXPECT_EQ(g_exportWriteCount.load(), 3);  // attempts only, drops not counted
  destroyExportWriter(&writer);
}

// A writer whose thread never started: finish returns at once; teardown of
// a running writer with sets still queued stops, joins and frees them.
TEST_F(ExportWriterTest, FinishWithoutThreadAndTeardown) {
  ExportWriter idle;
  exportQueueFinish(&idle);
  destroyExportWriter(&idle);

  ExportWriter writer;
  writer.queue.push_back(bigSet(file(7), 8));  // queued before the thread starts
  startExportWriter(&writer);
  destroyExportWriter(&writer);  // the queued set is still taken and written
  EXPECT_FALSE(writer.thread.joinable());
  EXPECT_TRUE(writer.queue.empty());
  EXPECT_EQ(writer.framesWritten, 1);
}

}  // namespace
