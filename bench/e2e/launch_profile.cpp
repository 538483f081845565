/*
 * Interposes the device layer's launch entry point to count and time each kernel launch, then
 * reports the totals by kernel name. A launch enters the local launchKernel, is forwarded to the
 * next definition that the dynamic linker finds, and is added to a table keyed by kernel address.
 * That table is shared state behind one mutex. Addresses become names only when a report is asked
 * for, through the symbol table of the program's own file. Without the CPU backend the same
 * functions return empty results.
 */
#include "nmb_cuda.h"

#include "bench/e2e/launch_profile.h"

#if defined(NMB_BACKEND_CPU)

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct Counter {
  uint64_t launches = 0;
  uint64_t threads = 0;
  double ms = 0.0;
};

std::mutex& profileMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<const void*, Counter>& counters() {
  static std::unordered_map<const void*, Counter> c;
  return c;
}

// Function symbols of the program's own file: (address, name), sorted.
struct SymbolTable {
  // Stays empty when the file can't be read, isn't 64-bit ELF or has no SHT_SYMTAB section; every
  // kernel is then reported as "(unnamed kernel)".
  std::vector<std::pair<uintptr_t, std::string>> symbols;
  // Load address of the program. Symbol values in a position-independent executable are relative
  // to it, so nameOf subtracts it from the run-time address.
  uintptr_t base = 0;

  SymbolTable() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) {
          static_cast<SymbolTable*>(self)->base = info->dlpi_addr;
          return 1;  // the first object is the program
        },
        this);
    // The full symbol table isn't part of the loaded image, so it is read from the file on disk.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) return;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return;
    if (eh->e_shoff + static_cast<uint64_t>(eh->e_shnum) * sizeof(Elf64_Shdr) > file.size()) return;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (sh[i].sh_offset + sh[i].sh_size > file.size() || strs.sh_offset + strs.sh_size > file.size()) continue;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(file.data() + sh[i].sh_offset);
      const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      for (size_t k = 0; k < n; ++k)
        if (ELF64_ST_TYPE(sym[k].st_info) == STT_FUNC && sym[k].st_value != 0 && sym[k].st_name < strs.sh_size)
          symbols.emplace_back(sym[k].st_value, std::string(file.data() + strs.sh_offset + sym[k].st_name));
    }
    std::sort(symbols.begin(), symbols.end());
  }

  std::string nameOf(const void* address) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(address) - base;
    // The empty string sorts before any name, so this lands on the first symbol at address a, if
    // there is one. Where several symbols share an address, the alphabetically first name wins.
    auto it = std::lower_bound(symbols.begin(), symbols.end(), std::make_pair(a, std::string()));
    if (it == symbols.end() || it->first != a) return "(unnamed kernel)";
    int status = 0;
    char* d = abi::__cxa_demangle(it->second.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && d ? d : it->second;
    std::free(d);
    // Without the parameter list (template arguments stay).
    int depth = 0;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '<') ++depth;
      if (name[i] == '>') --depth;
      if (name[i] == '(' && depth == 0) return name.substr(0, i);
    }
    return name;
  }
};

using LaunchFn = cudaError_t (*)(const nmb::detail::LaunchConfig&, void (*)(void*), void*, void (*)(void*));

// The string is the mangled name of launchKernel below and must change with its signature, or the
// lookup yields null and launches are refused.
LaunchFn realLaunch() {
  static const LaunchFn fn =
      reinterpret_cast<LaunchFn>(dlsym(RTLD_NEXT, "_ZN3nmb6detail12launchKernelERKNS0_12LaunchConfigEPFvPvES4_S6_"));
  return fn;
}

__global__ void emptyKernel() {}

double timeEmptyLaunches(int32_t launches, int32_t blocks) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < launches; ++i) NMB_LAUNCH(emptyKernel, blocks, dim3(32, 32), 0, nullptr)();
  cudaDeviceSynchronize();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Every launch of the program passes through here on its way to the device layer.
namespace nmb::detail {
// Takes the lock only after the real launch returns, so waiting for it isn't timed. Launches that
// return an error are counted too.
cudaError_t launchKernel(const LaunchConfig& config, void (*body)(void*), void* ctx, void (*dispose)(void*)) {
  const LaunchFn real = realLaunch();
  if (!real) {
    // The real launch would have taken ctx along with its dispose function; here nothing else will
    // release it.
    dispose(ctx);
    return cudaErrorNotSupported;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const cudaError_t e = real(config, body, ctx, dispose);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The leading 1ull makes the whole product 64-bit.
  const uint64_t threads = 1ull * config.grid.x * config.grid.y * config.grid.z * config.block.x * config.block.y *
                           config.block.z;
  std::lock_guard<std::mutex> lock(profileMutex());
  Counter& c = counters()[config.kernel];
  ++c.launches;
  c.threads += threads;
  c.ms += ms;
  return e;
}
}  // namespace nmb::detail

std::map<std::string, KernelTotals> launchProfileByKernel() {
  static const SymbolTable table;
  std::map<std::string, KernelTotals> out;
  std::lock_guard<std::mutex> lock(profileMutex());
  for (const auto& [kernel, c] : counters()) {
    // Kernels at different addresses can share a name, such as overloads once their parameter
    // lists are cut, so their totals are added together.
    KernelTotals& t = out[table.nameOf(kernel)];
    t.launches += c.launches;
    t.threads += c.threads;
    t.ms += c.ms;
  }
  return out;
}

KernelTotals launchProfileTotal() {
  KernelTotals t;
  std::lock_guard<std::mutex> lock(profileMutex());
  for (const auto& [kernel, c] : counters()) {
    t.launches += c.launches;
    t.threads += c.threads;
    t.ms += c.ms;
  }
  return t;
}

void resetLaunchProfile() {
  std::lock_guard<std::mutex> lock(profileMutex());
  counters().clear();
}

// Solves two timings for a fixed and a per-thread cost. With 0.011 ms for 1 block and 0.0755 ms
// for 64, the 63 * 1024 extra threads cost about 0.000001 ms each, leaving about 0.010 ms per
// launch. The clamps keep timing noise from giving negative costs.
LaunchCost measureLaunchCost() {
  std::unordered_map<const void*, Counter> saved;
  {
    // Released before the timed launches, which take the same non-recursive mutex in launchKernel.
    std::lock_guard<std::mutex> lock(profileMutex());
    saved = counters();
  }
  timeEmptyLaunches(20, 1);  // warm-up
  constexpr int32_t kLaunches = 200, kBlocks = 64;
  const double one = timeEmptyLaunches(kLaunches, 1) / kLaunches;
  const double many = timeEmptyLaunches(kLaunches, kBlocks) / kLaunches;
  LaunchCost cost;
  cost.msPerThread = std::max(0.0, (many - one) / ((kBlocks - 1) * 1024.0));
  cost.msPerLaunch = std::max(0.0, one - 1024.0 * cost.msPerThread);
  std::lock_guard<std::mutex> lock(profileMutex());
  // Replaces the whole table, so launches made by other threads during the measurement are dropped
  // as well.
  counters() = saved;
  return cost;
}

#else  // real CUDA runtime: launches are not seen here

std::map<std::string, KernelTotals> launchProfileByKernel() { return {}; }
KernelTotals launchProfileTotal() { return {}; }
void resetLaunchProfile() {}
LaunchCost measureLaunchCost() { return {}; }

#endif
