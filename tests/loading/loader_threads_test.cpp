/*
 * Checks how the loader picks its thread count and how it splits a run of items into half-open
 * ranges. The split tests go through one helper that records the ranges given to the callback and
 * whether another thread ran one. The last test counts visits per item instead, so a gap or an
 * overlap shows at any size.
 */
#include "volume_io/loader_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(LoaderThreads, CountFromTheEnvironmentValue) {
  struct Case {
    const char* env;
    uint32_t hardware;
    int32_t expected;
  };
  // Unset or negative text gives the hardware count held within 1 to 16; other text is read up to
  // its first non-digit, without that cap, and raised to at least 1.
  const Case cases[] = {
      {nullptr, 32, 16}, {nullptr, 4, 4},   {nullptr, 0, 1}, {"64", 32, 64}, {"0", 32, 1},  {"abc", 8, 1},
      {"-3", 32, 16},    {"-3", 6, 6},      {"  7x", 2, 7},  {"+5", 2, 5},   {"", 8, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loaderThreadCountFor(c.env, c.hardware), c.expected) << (c.env ? c.env : "(unset)") << " " << c.hardware;
  }
  EXPECT_GE(loaderThreadCount(), 1);
  EXPECT_EQ(loaderThreadCount(), loaderThreadCount());
}

std::vector<std::pair<int64_t, int64_t>> rangesOf(int32_t threads, int64_t n, int64_t grain, bool* sawOtherThread) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::mutex m;
  const auto caller = std::this_thread::get_id();
  *sawOtherThread = false;
  parallelForTilesWith(threads, n, grain, [&](int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lock(m);
    ranges.emplace_back(b, e);
    if (std::this_thread::get_id() != caller) *sawOtherThread = true;
  });
  // Threads finish in no fixed order, so the ranges are sorted before they are compared.
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

TEST(LoaderThreads, RangesCoverTheItemsAsPlanned) {
  bool other = false;
  // 500 items hold only one full grain of 256, so the caller runs them alone.
  EXPECT_EQ(rangesOf(8, 500, 256, &other), (std::vector<std::pair<int64_t, int64_t>>{{0, 500}}));
  EXPECT_FALSE(other);

  auto r = rangesOf(8, 1000, 64, &other);
  ASSERT_EQ(r.size(), 8u);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(r[k], std::make_pair(int64_t(k * 125), int64_t(k * 125 + 125)));
  EXPECT_TRUE(other);

  // 17 items over 16 threads round up to 2 each: eight pairs and a last single.
  r = rangesOf(16, 17, 1, &other);
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r.front(), std::make_pair(int64_t{0}, int64_t{2}));
  EXPECT_EQ(r.back(), std::make_pair(int64_t{16}, int64_t{17}));

  EXPECT_TRUE(rangesOf(8, 0, 1, &other).empty());
  EXPECT_EQ(rangesOf(1, 10000, 1, &other), (std::vector<std::pair<int64_t, int64_t>>{{0, 10000}}));
  EXPECT_FALSE(other);
}

TEST(LoaderThreads, EveryItemRunsExactlyOnce) {
  for (int64_t n : {1, 63, 64, 1000, 4097}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    parallelForTilesWith(7, n, 3, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1) << n;
  }
}

}  // namespace
