// Tests of the CPU backend's driver API: devices, primary context and context
// stack, limits, error strings, and the virtual-memory functions (reserved
// address space, physical allocations backed by shared memory, map, unmap,
// access rights and their accounting against device memory).
#include "nmb_cuda.h"
#include "nmb/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The virtual-memory tests take a reservation, a physical allocation, a mapping and access rights
// through their whole cycle, then undo them in the order unmap, release, free. Device addresses
// here are also host addresses, so the tests check mapped pages with plain loads and stores and
// read their protection from the process's own memory map. The device byte counter is compared
// with a baseline taken at the start of each of these tests, so a leaked allocation shows up as a
// difference. The driver tests work on the calling thread's context stack and on the retain count
// of the primary context, which they must bring back to zero because a later test expects that
// context to be inactive.
constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kGiB = size_t(1) << 30;

// Value-initialised, so the fields not set here are zero. Tests of bad properties take a fresh
// copy and spoil one field, which leaves that field as the only cause of the refusal.
CUmemAllocationProp deviceProp(int device = 0) {
  CUmemAllocationProp p{};
  p.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  p.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  p.location.id = device;
  return p;
}

CUmemAccessDesc access(CUmemAccess_flags flags) {
  CUmemAccessDesc d{};
  d.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  d.location.id = 0;
  d.flags = flags;
  return d;
}

// Permissions of the page holding addr as /proc/self/maps shows them ("rw-s").
std::string protectionAt(CUdeviceptr addr) {
  // Scans the maps line by line and stops at the first range that holds the address. The two
  // fallbacks differ so that a failed comparison tells an unreadable file ("?") from an address in
  // no range ("unmapped").
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return "?";
  char line[512];
  std::string result = "unmapped";
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    // The width 7 leaves room for the terminator in the 8-byte buffer. A range includes lo but not
    // hi, so an address on the border of two ranges belongs to the upper one.
    if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi) {
      result = perms;
      break;
    }
  }
  std::fclose(f);
  return result;
}

class Vmm : public ::testing::Test {
 protected:
  // Hooks are reset before cuInit so that a device count or memory limit set by an earlier test
  // cannot affect it. A failed ASSERT in here keeps the test body from running with a granularity
  // of zero.
  void SetUp() override {
    nmb::testing::resetHooks();
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cuMemGetAllocationGranularity(&gran, &prop, CU_MEM_ALLOC_GRANULARITY_MINIMUM),
              CUDA_SUCCESS);
    // Taken as a baseline rather than assumed to be zero, so memory already in use does not upset
    // the later comparisons.
    bytesAtStart = nmb::testing::deviceBytesInUse();
  }
  void TearDown() override { nmb::testing::resetHooks(); }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
  // creation the test goes on with whatever h holds. The caller owns the handle and has to release
  // it.
  CUmemGenericAllocationHandle create(size_t bytes) {
    CUmemGenericAllocationHandle h = 0;
    EXPECT_EQ(cuMemCreate(&h, bytes, &prop, 0), CUDA_SUCCESS);
    return h;
  }
  // Mapping alone gives no access, so both calls are needed before the range can be touched. The
  // offset counts bytes into the allocation, not into the address range. A failed ASSERT leaves
  // only this helper; the calling test carries on.
  void mapRW(CUdeviceptr at, size_t bytes, CUmemGenericAllocationHandle h, size_t offset = 0) {
    ASSERT_EQ(cuMemMap(at, bytes, offset, h, 0), CUDA_SUCCESS);
    const CUmemAccessDesc rw = access(CU_MEM_ACCESS_FLAGS_PROT_READWRITE);
    ASSERT_EQ(cuMemSetAccess(at, bytes, &rw, 1), CUDA_SUCCESS);
  }
  // Indexes count 4-byte words, so a 2 MiB page has 524288 of them and its last one is gran / 4 -
  // 1.
  static uint32_t* words(CUdeviceptr p) { return reinterpret_cast<uint32_t*>(p); }

  CUmemAllocationProp prop = deviceProp();
  size_t gran = 0;
  size_t bytesAtStart = 0;
};

TEST_F(Vmm, GranularityIsTwoMiBMinimumAndRecommended) {
  EXPECT_EQ(gran, 2 * kMiB);
  size_t rec = 0;
  EXPECT_EQ(cuMemGetAllocationGranularity(&rec, &prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED),
            CUDA_SUCCESS);
  EXPECT_EQ(rec, 2 * kMiB);
  // With one device present, ordinal 7 names none, so a well-formed property set still fails on
  // its location.
  CUmemAllocationProp bad = deviceProp();
  bad.location.id = 7;
  EXPECT_EQ(cuMemGetAllocationGranularity(&rec, &bad, CU_MEM_ALLOC_GRANULARITY_MINIMUM),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemGetAllocationGranularity(&rec, nullptr, CU_MEM_ALLOC_GRANULARITY_MINIMUM),
            CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Vmm, LargeReservationCommitsPagesOneByOne) {
  const size_t range = 64 * kGiB;
  CUdeviceptr base = 0;
  ASSERT_EQ(cuMemAddressReserve(&base, range, 0, 0, 0), CUDA_SUCCESS);
  EXPECT_EQ(base % gran, 0u);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart) << "address space costs nothing";

  // Pages at the start, spread over the range, and at its very end.
  std::vector<CUdeviceptr> at;
  // The first eight pages are neighbours, which checks that adjacent mappings stay separate.
  for (int i = 0; i < 8; ++i) at.push_back(base + i * gran);
  // Picks the last page below each 8 GiB boundary, from 8 GiB - 2 MiB up to 56 GiB - 2 MiB. The
  // loop stops at 7 because i = 8 would give the page added on the next line, and mapping that
  // page twice would fail.
  for (int i = 1; i < 8; ++i) at.push_back(base + i * 8 * kGiB - gran);
  at.push_back(base + range - gran);
  std::vector<CUmemGenericAllocationHandle> pages;
  // The counter is read after both creation and mapping and may have grown by one page only, so
  // mapping itself must cost nothing. After all 16 pages it stands at 32 MiB above the baseline,
  // out of 64 GiB reserved.
  for (size_t i = 0; i < at.size(); ++i) {
    pages.push_back(create(gran));
    mapRW(at[i], gran, pages.back());
    EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart + (i + 1) * gran);
  }
  // Every page is written before any is read back. If two addresses shared memory by mistake, the
  // later write would replace the earlier tag and the second loop would find it. Tagging the first
  // and last word covers both ends of each page.
  for (size_t i = 0; i < at.size(); ++i) {
    uint32_t* w = words(at[i]);
    w[0] = 0xA0000000u + static_cast<uint32_t>(i);
    w[gran / 4 - 1] = 0xB0000000u + static_cast<uint32_t>(i);
  }
  for (size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ(words(at[i])[0], 0xA0000000u + i);
    EXPECT_EQ(words(at[i])[gran / 4 - 1], 0xB0000000u + i);
  }
  for (size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ(cuMemUnmap(at[i], gran), CUDA_SUCCESS);
    EXPECT_EQ(cuMemRelease(pages[i]), CUDA_SUCCESS);
  }
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
  // This has to follow the unmaps, since a reservation with anything still mapped in it is
  // refused.
  EXPECT_EQ(cuMemAddressFree(base, range), CUDA_SUCCESS);
}

TEST_F(Vmm, MappingIsInaccessibleUntilAccessIsGranted) {
  CUdeviceptr base = 0;
  ASSERT_EQ(cuMemAddressReserve(&base, 2 * gran, 0, 0, 0), CUDA_SUCCESS);
  // The last letter tells the two states apart: the bare reservation is a private mapping (p),
  // while a mapped allocation is shared (s) because shared memory backs it.
  EXPECT_EQ(protectionAt(base), "---p");
  const CUmemGenericAllocationHandle h = create(gran);
  ASSERT_EQ(cuMemMap(base, gran, 0, h, 0), CUDA_SUCCESS);
  EXPECT_EQ(protectionAt(base), "---s");
  const CUmemAccessDesc ro = access(CU_MEM_ACCESS_FLAGS_PROT_READ);
  ASSERT_EQ(cuMemSetAccess(base, gran, &ro, 1), CUDA_SUCCESS);
  EXPECT_EQ(protectionAt(base), "r--s");
  EXPECT_EQ(words(base)[0], 0xffffffffu) << "fresh pages hold the poison pattern";
  const CUmemAccessDesc rw = access(CU_MEM_ACCESS_FLAGS_PROT_READWRITE);
  // A second call replaces the rights of a live mapping, with no need to unmap and map again.
  ASSERT_EQ(cuMemSetAccess(base, gran, &rw, 1), CUDA_SUCCESS);
  EXPECT_EQ(protectionAt(base), "rw-s");
  ASSERT_EQ(cuMemUnmap(base, gran), CUDA_SUCCESS);
  EXPECT_EQ(protectionAt(base), "---p") << "unmap restores the bare reservation";
  EXPECT_EQ(cuMemRelease(h), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAddressFree(base, 2 * gran), CUDA_SUCCESS);
}

TEST_F(Vmm, MappedPagesAreDeviceMemoryToPointerAttributes) {
  CUdeviceptr base = 0;
  ASSERT_EQ(cuMemAddressReserve(&base, 2 * gran, 0, 0, 0), CUDA_SUCCESS);
  const CUmemGenericAllocationHandle h = create(gran);
  mapRW(base, gran, h);
  cudaPointerAttributes a;
  // An address inside the page, not just its start, must be recognised.
  ASSERT_EQ(cudaPointerGetAttributes(&a, reinterpret_cast<void*>(base + 100)), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  // base + gran is the first byte after the mapping, so this also checks that the mapped range
  // excludes its end.
  ASSERT_EQ(cudaPointerGetAttributes(&a, reinterpret_cast<void*>(base + gran)), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered) << "reserved but not mapped";
  ASSERT_EQ(cuMemUnmap(base, gran), CUDA_SUCCESS);
  // The handle is still alive here: what an address is reported as depends on the mapping, not on
  // the allocation's lifetime.
  ASSERT_EQ(cudaPointerGetAttributes(&a, reinterpret_cast<void*>(base)), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
  EXPECT_EQ(cuMemRelease(h), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAddressFree(base, 2 * gran), CUDA_SUCCESS);
}

// Data belongs to the allocation, not to the address. It is written through one reservation,
// unmapped, and read back through another.
TEST_F(Vmm, RemappedPageKeepsItsData) {
  CUdeviceptr a = 0, b = 0;
  ASSERT_EQ(cuMemAddressReserve(&a, 4 * gran, 0, 0, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuMemAddressReserve(&b, 4 * gran, 0, 0, 0), CUDA_SUCCESS);
  // Two pages in one allocation; the second is later mapped alone by offset.
  const CUmemGenericAllocationHandle h = create(2 * gran);
  mapRW(a, 2 * gran, h);
  words(a)[5] = 1234;
  words(a + gran)[7] = 5678;
  ASSERT_EQ(cuMemUnmap(a, 2 * gran), CUDA_SUCCESS);
  // The offset of one page selects the allocation's second page, so the value written at a + gran,
  // word 7, appears at word 7 of b's last page.
  mapRW(b + 3 * gran, gran, h, gran);
  EXPECT_EQ(words(b + 3 * gran)[7], 5678u);
  // The whole allocation is mapped while its second page is still mapped elsewhere. That page is
  // now visible at both b + gran and b + 3 * gran, and each mapping later needs its own unmap.
  mapRW(b, 2 * gran, h);
  EXPECT_EQ(words(b)[5], 1234u);
  EXPECT_EQ(words(b + gran)[7], 5678u);
  EXPECT_EQ(cuMemUnmap(b, 2 * gran), CUDA_SUCCESS);
  EXPECT_EQ(cuMemUnmap(b + 3 * gran, gran), CUDA_SUCCESS);
  EXPECT_EQ(cuMemRelease(h), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAddressFree(a, 4 * gran), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAddressFree(b, 4 * gran), CUDA_SUCCESS);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
}

TEST_F(Vmm, OnePageMappedTwiceIsSharedAndLivesUntilLastUnmap) {
  CUdeviceptr base = 0;
  ASSERT_EQ(cuMemAddressReserve(&base, 4 * gran, 0, 0, 0), CUDA_SUCCESS);
  const CUmemGenericAllocationHandle h = create(gran);
  mapRW(base, gran, h);
  mapRW(base + 2 * gran, gran, h);
  // Sampling every 4099 words gives 128 checks per page instead of 524288. A step is 16396 bytes,
  // 12 more than four 4 KiB pages, so the samples also fall on different offsets within those
  // pages.
  for (size_t i = 0; i < gran / 4; i += 4099) {
    ASSERT_EQ(words(base)[i], 0xffffffffu) << "fresh pages hold the poison pattern";
    ASSERT_EQ(words(base + 2 * gran)[i], 0xffffffffu);
  }
  // A write through one address must be seen through the other, which shows that both reach the
  // same memory and not copies.
  words(base)[100] = 42;
  EXPECT_EQ(words(base + 2 * gran)[100], 42u);

  // Released while mapped: still counted and still readable.
  ASSERT_EQ(cuMemRelease(h), CUDA_SUCCESS);
  // One page is counted although it is mapped twice: the accounting follows allocations, not
  // mappings.
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart + gran);
  ASSERT_EQ(cuMemUnmap(base, gran), CUDA_SUCCESS);
  EXPECT_EQ(words(base + 2 * gran)[100], 42u);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart + gran);
  // A released handle cannot be mapped again.
  EXPECT_EQ(cuMemMap(base, gran, 0, h, 0), CUDA_ERROR_INVALID_HANDLE);
  // With the handle already released, this last unmap is what gives the memory back, as the next
  // check shows.
  ASSERT_EQ(cuMemUnmap(base + 2 * gran, gran), CUDA_SUCCESS);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
  EXPECT_EQ(cuMemAddressFree(base, 4 * gran), CUDA_SUCCESS);
}

TEST_F(Vmm, AllocationBeyondDeviceMemoryFailsCleanly) {
  // The limit is set relative to the baseline, so exactly eight more pages fit whatever was in use
  // before.
  nmb::testing::setDeviceMemory(bytesAtStart + 8 * gran);
  // A recognisable start value shows whether a failed creation writes to its output.
  CUmemGenericAllocationHandle h = 77;
  EXPECT_EQ(cuMemCreate(&h, 9 * gran, &prop, 0), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(h, 77u) << "no handle on failure";
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);

  // Fill the device, then one page more fails; freeing makes room again.
  std::vector<CUmemGenericAllocationHandle> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(create(gran));
  EXPECT_EQ(cuMemCreate(&h, gran, &prop, 0), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart + 8 * gran);
  // One page is given back and replaced in the same slot, so the vector holds eight live handles
  // and the loop below releases each of them once.
  ASSERT_EQ(cuMemRelease(pages.back()), CUDA_SUCCESS);
  pages.back() = create(gran);
  for (auto p : pages) EXPECT_EQ(cuMemRelease(p), CUDA_SUCCESS);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
}

TEST_F(Vmm, FailureHookAppliesToPhysicalAllocations) {
  // The count starts at this call: the first creation succeeds, the second fails and the third
  // succeeds again, so the hook hits one allocation only. There is plenty of memory left, so the
  // error comes from the hook.
  nmb::testing::failNthAllocation(2);
  const CUmemGenericAllocationHandle first = create(gran);
  CUmemGenericAllocationHandle second = 0;
  EXPECT_EQ(cuMemCreate(&second, gran, &prop, 0), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart + gran);
  const CUmemGenericAllocationHandle third = create(gran);
  // Both allocations are alive at once, so their handles have to differ.
  EXPECT_NE(first, third);
  EXPECT_EQ(cuMemRelease(first), CUDA_SUCCESS);
  EXPECT_EQ(cuMemRelease(third), CUDA_SUCCESS);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
}

TEST_F(Vmm, InvalidRequestsReturnTheDriverCodes) {
  CUdeviceptr base = 0;
  ASSERT_EQ(cuMemAddressReserve(&base, 4 * gran, 0, 0, 0), CUDA_SUCCESS);
  const CUmemGenericAllocationHandle h = create(2 * gran);
  mapRW(base, 2 * gran, h);  // pages 0 and 1 mapped, 2 and 3 free
  CUmemGenericAllocationHandle released = create(gran);
  ASSERT_EQ(cuMemRelease(released), CUDA_SUCCESS);
  const CUmemAccessDesc rw = access(CU_MEM_ACCESS_FLAGS_PROT_READWRITE);
  CUmemAccessDesc badFlags = rw;
  // The named flags have the values 0, 1 and 3, so 2 matches none of them.
  badFlags.flags = static_cast<CUmemAccess_flags>(2);
  CUmemAllocationProp badType = deviceProp();
  badType.type = CU_MEM_ALLOCATION_TYPE_INVALID;

  // Each call is stored as a closure and runs in the loop below, not while the table is built. The
  // text identifies the row when a check fails.
  struct Case {
    const char* what;
    std::function<CUresult()> call;
    CUresult expected;
  };
  CUdeviceptr p = 0;
  CUmemGenericAllocationHandle out = 0;
  // Most rows break one rule while the rest of the request is valid. "Map beyond the allocation"
  // targets the free pages 2 and 3, but an offset of one page plus two pages needs three from an
  // allocation of two. "Access on unmapped" starts on mapped page 1 and runs into free page 2, so
  // the whole range is refused. Codes depend on the call: a range with nothing mapped gives
  // NOT_MAPPED while cutting through a mapping gives INVALID_VALUE, and a released handle is
  // INVALID_HANDLE to map but INVALID_VALUE to release.
  const Case cases[] = {
      {"reserve zero", [&] { return cuMemAddressReserve(&p, 0, 0, 0, 0); }, CUDA_ERROR_INVALID_VALUE},
      {"reserve unaligned size", [&] { return cuMemAddressReserve(&p, gran + 4096, 0, 0, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"reserve bad alignment", [&] { return cuMemAddressReserve(&p, gran, 3 * gran, 0, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"create unaligned size", [&] { return cuMemCreate(&out, gran / 2, &prop, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"create bad type", [&] { return cuMemCreate(&out, gran, &badType, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"map unaligned address", [&] { return cuMemMap(base + 2 * gran + 4096, gran, 0, h, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"map outside reservations", [&] { return cuMemMap(base + 16 * gran, gran, 0, h, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"map past the reservation end", [&] { return cuMemMap(base + 3 * gran, 2 * gran, 0, h, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"map over a mapping", [&] { return cuMemMap(base + gran, gran, 0, h, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"map beyond the allocation", [&] { return cuMemMap(base + 2 * gran, 2 * gran, gran, h, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"map unknown handle", [&] { return cuMemMap(base + 2 * gran, gran, 0, 0xdead, 0); },
       CUDA_ERROR_INVALID_HANDLE},
      {"map released handle", [&] { return cuMemMap(base + 2 * gran, gran, 0, released, 0); },
       CUDA_ERROR_INVALID_HANDLE},
      {"unmap unmapped", [&] { return cuMemUnmap(base + 2 * gran, gran); }, CUDA_ERROR_NOT_MAPPED},
      {"unmap part of a mapping", [&] { return cuMemUnmap(base, gran); }, CUDA_ERROR_INVALID_VALUE},
      {"unmap past a mapping", [&] { return cuMemUnmap(base, 3 * gran); }, CUDA_ERROR_INVALID_VALUE},
      {"unmap unaligned", [&] { return cuMemUnmap(base + 4096, gran); }, CUDA_ERROR_INVALID_VALUE},
      {"access on unmapped", [&] { return cuMemSetAccess(base + gran, 2 * gran, &rw, 1); },
       CUDA_ERROR_INVALID_VALUE},
      {"access bad flags", [&] { return cuMemSetAccess(base, gran, &badFlags, 1); },
       CUDA_ERROR_INVALID_VALUE},
      {"access no descriptors", [&] { return cuMemSetAccess(base, gran, &rw, 0); },
       CUDA_ERROR_INVALID_VALUE},
      {"free part of a reservation", [&] { return cuMemAddressFree(base, 2 * gran); },
       CUDA_ERROR_INVALID_VALUE},
      {"free with memory mapped", [&] { return cuMemAddressFree(base, 4 * gran); },
       CUDA_ERROR_INVALID_VALUE},
      {"free unknown range", [&] { return cuMemAddressFree(base + gran, gran); },
       CUDA_ERROR_INVALID_VALUE},
      {"release twice", [&] { return cuMemRelease(released); }, CUDA_ERROR_INVALID_VALUE},
      {"release unknown", [&] { return cuMemRelease(0xdead); }, CUDA_ERROR_INVALID_VALUE},
  };
  // EXPECT lets the remaining rows run after a mismatch. The rows share one reservation and
  // mapping, so each refused call must leave that state unchanged for the next.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  // None of the failures disturbed the live mapping or the accounting.
  words(base + gran)[3] = 99;
  // Writing to page 1 also shows that the refused access changes left it readable and writable.
  EXPECT_EQ(words(base + gran)[3], 99u);
  // Only the two pages of h are counted; the released handle and the refused creations add
  // nothing.
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart + 2 * gran);
  EXPECT_EQ(cuMemUnmap(base, 2 * gran), CUDA_SUCCESS);
  EXPECT_EQ(cuMemRelease(h), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAddressFree(base, 4 * gran), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAddressFree(base, 4 * gran), CUDA_ERROR_INVALID_VALUE) << "double free";
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
}

TEST_F(Vmm, UnmapOfSeveralWholeMappingsAtOnce) {
  CUdeviceptr base = 0;
  ASSERT_EQ(cuMemAddressReserve(&base, 3 * gran, 0, 0, 0), CUDA_SUCCESS);
  const CUmemGenericAllocationHandle a = create(gran), b = create(2 * gran);
  mapRW(base, gran, a);
  mapRW(base + gran, 2 * gran, b);
  // One unmap may span mappings of different allocations as long as both its ends fall on mapping
  // borders. Here it covers one page of a and two of b; a range that cut through b would be
  // refused.
  EXPECT_EQ(cuMemUnmap(base, 3 * gran), CUDA_SUCCESS);
  EXPECT_EQ(cuMemRelease(a), CUDA_SUCCESS);
  EXPECT_EQ(cuMemRelease(b), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAddressFree(base, 3 * gran), CUDA_SUCCESS);
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
}

TEST_F(Vmm, ConcurrentCommitAndReleaseKeepAccounting) {
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::thread> threads;
  // Sized before any thread starts, and each thread writes only its own element, so no lock is
  // needed. The main thread reads the counts after joining.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. The rest is captured by reference
    // and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      CUdeviceptr base = 0;
      if (cuMemAddressReserve(&base, 4 * gran, 0, 0, 0) != CUDA_SUCCESS) {
        ++failures[t];
        return;
      }
      const CUmemAccessDesc rw = access(CU_MEM_ACCESS_FLAGS_PROT_READWRITE);
      for (int r = 0; r < kRounds; ++r) {
        CUmemGenericAllocationHandle h = 0;
        // Rounds cycle through the four pages, so from round 4 on an address is reused with a new
        // allocation behind it.
        const CUdeviceptr at = base + (r % 4) * gran;
        if (cuMemCreate(&h, gran, &prop, 0) != CUDA_SUCCESS || cuMemMap(at, gran, 0, h, 0) != CUDA_SUCCESS ||
            cuMemSetAccess(at, gran, &rw, 1) != CUDA_SUCCESS) {
          ++failures[t];
          continue;
        }
        // Rounds stay below 1000, so each thread and round has its own value: thread 3 in round 7
        // writes 3007. Memory shared between threads by mistake could then show up as a wrong
        // number.
        words(at)[r] = static_cast<uint32_t>(t * 1000 + r);
        if (words(at)[r] != static_cast<uint32_t>(t * 1000 + r)) ++failures[t];
        if (cuMemUnmap(at, gran) != CUDA_SUCCESS || cuMemRelease(h) != CUDA_SUCCESS) ++failures[t];
      }
      if (cuMemAddressFree(base, 4 * gran) != CUDA_SUCCESS) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Read after the joins, when no thread can still be changing the counter.
  EXPECT_EQ(nmb::testing::deviceBytesInUse(), bytesAtStart);
}

// ---------------------------------------------------------------------------
// Devices, contexts, limits, errors

class Driver : public ::testing::Test {
 protected:
  void SetUp() override { nmb::testing::resetHooks(); }
  void TearDown() override {
    // Leave the thread without a current context for the next test.
    CUcontext c = nullptr;
    // Pops until the call fails on an empty stack. This also cleans up after a test that an ASSERT
    // ended early, but it does not undo a retain of the primary context.
    while (cuCtxPopCurrent(&c) == CUDA_SUCCESS) {
    }
    nmb::testing::resetHooks();
  }
};

TEST_F(Driver, DevicesAndVersion) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  EXPECT_EQ(cuInit(1), CUDA_ERROR_INVALID_VALUE);
  // Out of range on purpose, so that a call which succeeds without writing its output is noticed.
  int n = -1;
  ASSERT_EQ(cuDeviceGetCount(&n), CUDA_SUCCESS);
  EXPECT_EQ(n, 1);
  CUdevice d = -1;
  EXPECT_EQ(cuDeviceGet(&d, 0), CUDA_SUCCESS);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(cuDeviceGet(&d, 1), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cuDeviceGet(&d, -1), CUDA_ERROR_INVALID_DEVICE);
  int v = 0;
  EXPECT_EQ(cuDriverGetVersion(&v), CUDA_SUCCESS);
  EXPECT_GE(v, 13020);
  int vmm = 0;
  EXPECT_EQ(cuDeviceGetAttribute(&vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, 0),
            CUDA_SUCCESS);
  EXPECT_EQ(vmm, 1);
  int major = 0;
  EXPECT_EQ(cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 0),
            CUDA_SUCCESS);
  EXPECT_GE(major, 7);

  // The change applies at once, even though cuInit already succeeded. Counting devices still works
  // and gives 0, while asking for device 0 now reports NO_DEVICE instead of the INVALID_DEVICE
  // given for a bad ordinal.
  nmb::testing::setDeviceCount(0);
  EXPECT_EQ(cuInit(0), CUDA_ERROR_NO_DEVICE);
  EXPECT_EQ(cuDeviceGetCount(&n), CUDA_SUCCESS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cuDeviceGet(&d, 0), CUDA_ERROR_NO_DEVICE);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAddressReserve(&p, 2 * kMiB, 0, 0, 0), CUDA_ERROR_NO_DEVICE);
  // The failed calls above return their codes directly. The runtime keeps its own last error,
  // which they must not set.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "driver calls leave the runtime error alone";
}

TEST_F(Driver, PrimaryContextRetainCount) {
  CUcontext a = nullptr, b = nullptr;
  // Both outputs start at 1, so the inactive state must really be written by the call.
  unsigned flags = 1;
  int active = 1;
  // Relies on no earlier test having left the context retained. From here the count goes 0, 1, 2,
  // 1, 0, and the context is active whenever it is above zero.
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(active, 0);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&a, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&b, 0), CUDA_SUCCESS);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b) << "one primary context per device";
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(active, 1) << "still retained once";
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_ERROR_INVALID_CONTEXT) << "one release too many";
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&a, 3), CUDA_ERROR_INVALID_DEVICE);
}

TEST_F(Driver, CurrentContextStackIsPerThread) {
  // cur starts as a non-null dummy, so the null found below must come from the call.
  CUcontext ctx = nullptr, cur = reinterpret_cast<CUcontext>(1);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, nullptr);
  ASSERT_EQ(cuCtxSetCurrent(ctx), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, ctx);
  CUdevice d = -1;
  EXPECT_EQ(cuCtxGetDevice(&d), CUDA_SUCCESS);
  EXPECT_EQ(d, 0);

  // A new thread starts with an empty stack although this one has a current context. Joining at
  // once keeps the order of the checks fixed.
  std::thread([&] {
    CUcontext other = reinterpret_cast<CUcontext>(1);
    EXPECT_EQ(cuCtxGetCurrent(&other), CUDA_SUCCESS);
    EXPECT_EQ(other, nullptr);
  }).join();

  // The stack now holds the same context twice. One pop must leave one entry, so the check after
  // it tests the depth of the stack.
  ASSERT_EQ(cuCtxPushCurrent(ctx), CUDA_SUCCESS);
  CUcontext popped = nullptr;
  ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, ctx);
  ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, ctx) << "the pushed context sat on top of the set one";
  // Setting null removes the only entry left, which is why the pop below finds nothing.
  ASSERT_EQ(cuCtxSetCurrent(nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(cuCtxPopCurrent(&popped), CUDA_ERROR_INVALID_CONTEXT);
  // A non-null pointer that is not a context handle must be rejected, not made current.
  EXPECT_EQ(cuCtxSetCurrent(reinterpret_cast<CUcontext>(&cur)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
}

TEST_F(Driver, LimitsNeedAContextAndAreStored) {
  size_t v = 0;
  // Reading and setting a limit both act on the current context, and none has been pushed yet.
  EXPECT_EQ(cuCtxGetLimit(&v, CU_LIMIT_STACK_SIZE), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxSetLimit(CU_LIMIT_STACK_SIZE, 448), CUDA_ERROR_INVALID_CONTEXT);
  CUcontext ctx = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxPushCurrent(ctx), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetLimit(&v, CU_LIMIT_STACK_SIZE), CUDA_SUCCESS);
  // Kept so that the stack limit can be put back at the end; otherwise the small value set below
  // could remain in the primary context for later tests.
  const size_t before = v;
  EXPECT_GE(before, 1024u);
  ASSERT_EQ(cuCtxSetLimit(CU_LIMIT_STACK_SIZE, 448), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetLimit(&v, CU_LIMIT_STACK_SIZE), CUDA_SUCCESS);
  EXPECT_EQ(v, 448u);
  size_t runtimeView = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&runtimeView, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(runtimeView, 448u) << "the runtime sees the primary context's limit";
  ASSERT_EQ(cuCtxSetLimit(CU_LIMIT_MALLOC_HEAP_SIZE, 64 * kMiB), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetLimit(&v, CU_LIMIT_MALLOC_HEAP_SIZE), CUDA_SUCCESS);
  EXPECT_EQ(v, 64 * kMiB);
  // CU_LIMIT_MAX marks the end of the enum and is no limit itself. Together with -1 on the next
  // line, it tests values just past both ends of the valid range.
  EXPECT_EQ(cuCtxSetLimit(CU_LIMIT_MAX, 1), CUDA_ERROR_UNSUPPORTED_LIMIT);
  EXPECT_EQ(cuCtxGetLimit(&v, static_cast<CUlimit>(-1)), CUDA_ERROR_UNSUPPORTED_LIMIT);
  ASSERT_EQ(cuCtxSetLimit(CU_LIMIT_STACK_SIZE, before), CUDA_SUCCESS);
  CUcontext popped = nullptr;
  ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
}

TEST_F(Driver, ErrorNamesAndStrings) {
  struct Case {
    CUresult code;
    const char* name;
  };
  const Case cases[] = {{CUDA_SUCCESS, "CUDA_SUCCESS"},
                        {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY"},
                        {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE"},
                        {CUDA_ERROR_NOT_MAPPED, "CUDA_ERROR_NOT_MAPPED"},
                        {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE"},
                        {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT"},
                        {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE"}};
  // Names must match exactly, while the description only has to exist and not be empty, so its
  // wording can change freely.
  for (const Case& c : cases) {
    const char* name = nullptr;
    const char* text = nullptr;
    ASSERT_EQ(cuGetErrorName(c.code, &name), CUDA_SUCCESS);
    EXPECT_STREQ(name, c.name);
    ASSERT_EQ(cuGetErrorString(c.code, &text), CUDA_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
  }
  // Starts as a non-null string because an unknown code must set the output to null as well as
  // return an error.
  const char* s = "x";
  EXPECT_EQ(cuGetErrorName(static_cast<CUresult>(123456), &s), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(s, nullptr);
  // The code is valid here, so the missing output pointer alone causes the refusal.
  EXPECT_EQ(cuGetErrorString(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
