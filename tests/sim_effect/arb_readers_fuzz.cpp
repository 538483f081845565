// Fuzz entry of the readers of stored arbitrary-data values (ramps, curves,
// kelvin ranges, camera cull data): the first byte picks the reader, the rest
// is the value behind the control's handle, placed so that its last byte is
// the last readable one. A libFuzzer target under clang; elsewhere a program
// that runs damaged and truncated forms of valid values (and replays files
// given as arguments).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "effect_kit/controls/curve.h"
#include "effect_kit/controls/kelvin_range.h"
#include "effect_kit/controls/ramp.h"
#include "sim_effect/controls/camera_cull_data.h"
#include "effect_kit/display/colour_settings.h"
#include "sim_effect/controls/control_readers.h"

namespace {

GuardedBuffer* g_value = nullptr;
void* g_pointer = nullptr;
int g_checkedOut = 0;

PF_Err checkout(PF_ProgPtr, PF_ParamIndex, A_long, A_long, A_u_long, PF_ParamDef* p) {
  std::memset(p, 0, sizeof *p);
  p->param_type = PF_Param_ARBITRARY_DATA;
  g_pointer = g_value->data();
  p->u.arb_d.value = reinterpret_cast<PF_Handle>(&g_pointer);
  ++g_checkedOut;
  return PF_Err_NONE;
}
PF_Err checkin(PF_ProgPtr, PF_ParamDef*) {
  --g_checkedOut;
  return PF_Err_NONE;
}
void* lock(PF_Handle h) { return *h; }
void unlock(PF_Handle) {}
A_u_long handleSize(PF_Handle) { return A_u_long(g_value->size()); }

void runOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  GuardedBuffer value(data + 1, size - 1);
  g_value = &value;
  PF_UtilCallbacks utils{};
  utils.host_lock_handle = lock;
  utils.host_unlock_handle = unlock;
  utils.host_get_handle_size = handleSize;
  PF_InData in{};
  in.utils = &utils;
  in.inter.checkout_param = checkout;
  in.inter.checkin_param = checkin;
  in.time_scale = 2400;
  in.time_step = 100;
  ColourSettings cs;
  initColourSettings(cs);
  describeNoWorkingSpace(cs);
  float samples[kSampledCurvePoints];
  NMB_RampGpu ramp{};
  float lo = 0, hi = 0;
  CameraCullData cull;
  switch (data[0] % 6) {
    case 0: readRampParam(&in, 409, cs, true, ramp); break;
    case 1: readRampParam(&in, 384, cs, false, ramp); break;
    case 2: sampleRampLuma32(&in, 218, 0, samples); break;
    case 3: sampleCurveParam32(&in, 214, 0, samples); break;
    case 4: readKelvinRangeParam(&in, 411, lo, hi); break;
    case 5: readCameraCullDataAt(&in, 16, 0, cull); break;
  }
  if (ramp.count < 0 || ramp.count > kRampStops) __builtin_trap();
  if (g_checkedOut != 0) __builtin_trap();
  g_value = nullptr;
}

}  // namespace

#ifdef NMB_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runOne(data, size);
  return 0;
}
#else
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    runOne(bytes.data(), bytes.size());
  }
  if (argc > 1) return 0;
  // Valid values of each kind, then cut short and with random bytes changed.
  Ramp r;
  fillClassicFireRamp(r);
  Curve c;
  fillCurveDefaultMulti(c);
  KelvinRange k;
  fillKelvinDefault1000(k);
  CameraCullData cull;
  fillDefaultCameraCullData(cull);
  cull.planeCount = 3;
  const std::vector<std::pair<const void*, size_t>> seeds = {
      {&r, sizeof r}, {&c, sizeof c}, {&k, sizeof k}, {&cull, sizeof cull}};
  std::mt19937 rng(20261214);
  for (int n = 0; n < 5000; ++n) {
    const auto& seed = seeds[rng() % seeds.size()];
    std::vector<uint8_t> bytes(1 + seed.second);
    bytes[0] = uint8_t(rng());
    std::memcpy(bytes.data() + 1, seed.first, seed.second);
    const int flips = int(rng() % 8);
    for (int f = 0; f < flips; ++f) bytes[1 + rng() % seed.second] = uint8_t(rng());
    bytes.resize(1 + rng() % (seed.second + 1));
    runOne(bytes.data(), bytes.size());
  }
  std::printf("arbitrary-value readers: 5000 damaged values read within their bounds\n");
  return 0;
}
#endif
