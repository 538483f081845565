// Static __shared__ memory of a module unloaded and loaded again in one
// process, as a host purges a plug-in and loads it again: every block of every
// load starts with the poison pattern in its own storage, whether the module
// lands where it was under the TLS module id it had, or where it was under
// another module's id. The engine never writes into an earlier load's freed
// storage nor into another module's.
#include "nmb_cuda.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kBlocks = 24;  // several blocks on every worker

struct Module {
  void* handle = nullptr;
  int (*unpoisonedReads)(int blocks) = nullptr;
  const char* (*section)() = nullptr;

  size_t tlsModuleId() const {
    size_t id = 0;
    dlinfo(handle, RTLD_DI_TLS_MODID, &id);
    return id;
  }
};

Module openModule() {
  Module m;
  m.handle = dlopen(SHARED_MODULE, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(m.handle, nullptr) << dlerror();
  if (!m.handle) return m;
  m.unpoisonedReads = reinterpret_cast<int (*)(int)>(dlsym(m.handle, "sharedModuleUnpoisonedReads"));
  m.section = reinterpret_cast<const char* (*)()>(dlsym(m.handle, "sharedModuleSection"));
  return m;
}

// Closes the module and checks that the loader let it go.
void closeModule(Module& m) {
  dlclose(m.handle);
  m.handle = nullptr;
  EXPECT_EQ(dlopen(SHARED_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";
}

// The pages the loaded module at `path` spans.
struct Extent {
  uintptr_t lo = 0, hi = 0;
};
Extent extentOf(const char* path) {
  struct Search {
    const char* path;
    Extent found;
  } search{path, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (std::strcmp(info->dlpi_name, s->path) != 0) return 0;
        s->found = {UINTPTR_MAX, 0};
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          s->found.lo = std::min(s->found.lo, lo);
          s->found.hi = std::max(s->found.hi, lo + ph.p_memsz);
        }
        return 1;
      },
      &search);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  return {search.found.lo & ~(page - 1), (search.found.hi + page - 1) & ~(page - 1)};
}

class StaticSharedReload : public ::testing::Test {
 protected:
  void TearDown() override { cudaDeviceReset(); }
};

// The loader puts a module closed and opened again at its old address with
// its old TLS module id: the workers' instances of the earlier load are freed.
TEST_F(StaticSharedReload, AModuleLoadedAgainWhereItWasStartsEveryBlockPoisoned) {
  const char* firstSection = nullptr;
  for (int load = 0; load < 4; ++load) {
    Module m = openModule();
    ASSERT_NE(m.handle, nullptr);
    if (load == 0) firstSection = m.section();
    ASSERT_EQ(m.section(), firstSection) << "load " << load << " landed elsewhere: the case is not made";
    for (int launch = 0; launch < 2; ++launch)
      EXPECT_EQ(m.unpoisonedReads(kBlocks), 0) << "load " << load << ", launch " << launch;
    closeModule(m);
  }
}

// Another module with thread-local storage, loaded while the first is away
// and its address range is held, takes its TLS module id: the first one comes
// back at its old address under a new id.
TEST_F(StaticSharedReload, AModuleLoadedAgainUnderAnotherTlsModuleIdStartsEveryBlockPoisoned) {
  Module first = openModule();
  ASSERT_NE(first.handle, nullptr);
  EXPECT_EQ(first.unpoisonedReads(kBlocks), 0);
  const char* section = first.section();
  const size_t id = first.tlsModuleId();
  const Extent where = extentOf(SHARED_MODULE);
  ASSERT_LT(where.lo, where.hi);
  closeModule(first);

  const size_t bytes = where.hi - where.lo;
  void* held = mmap(reinterpret_cast<void*>(where.lo), bytes, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(held, reinterpret_cast<void*>(where.lo));
  void* other = dlopen(TLS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr) << dlerror();
  munmap(held, bytes);

  Module again = openModule();
  ASSERT_NE(again.handle, nullptr);
  ASSERT_EQ(again.section(), section) << "the module landed elsewhere: the case is not made";
  ASSERT_NE(again.tlsModuleId(), id) << "the module kept its TLS module id: the case is not made";
  for (int launch = 0; launch < 2; ++launch) EXPECT_EQ(again.unpoisonedReads(kBlocks), 0) << "launch " << launch;
  closeModule(again);
  dlclose(other);
}

}  // namespace
