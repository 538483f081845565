/*
 * Turns simulation parameters into entries for the block operations. A request is chosen by index,
 * 0 taking the disturbance settings and any other index a fixed rotating setup, and is then
 * converted to voxels, layers, amplitude and pulse for the current resolution and time. The log
 * helpers print an entry at most once per index, using the flags that are the only state kept
 * here.
 */
#include "core/block_ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/debug_log.h"
#include "core/sim_params.h"
#include "core/tuning.h"

namespace {

constexpr float kDefaultBlockSize = 0.665f;
constexpr float kLacunarity = 2.1f;
constexpr float kRoughness = 0.5f;
constexpr float kPulsePeriod = 0.2f;
constexpr uint32_t kSaltStep = 625341585u;

std::atomic<bool> g_blockOpAnnounced[kBlockOpEntries];

}  // namespace

BlockOpRequest frameBlockOpRequest(const SimParams& p, int32_t index) {
  const float s = p.invSceneSize > 0.0f ? p.invSceneSize : 1.0f;
  BlockOpRequest r{};
  r.index = index;
  r.enabled = p.pyroModel != 0;
  r.name = "";
  if (index == 0) {
    r.rotate = false;
    r.sizeFactor = s * (p.disturbSize > 0.0f ? p.disturbSize : kDefaultBlockSize);
    r.maxLayers = 3;
    r.threshField = 0;
    if (p.disturbActsOn == 2) {
      r.threshLo = -1.0f;
      r.threshHi = -1.0f;
    } else {
      // With disturbActsOn at 0 the thresholds run from 0.05 down to 0; other values except 2 make
      // both 0.05.
      r.threshLo = 0.05f;
      r.threshHi = p.disturbActsOn != 0 ? 0.05f : 0.0f;
    }
    // Control field codes of the disturbance popup: off, density, speed,
    // temperature, flame. Codes outside the popup count as off.
    static constexpr int32_t kCtrlFieldOf[5] = {-1, 0, 3, 1, 2};
    const int32_t code = (p.disturbControlField >= 0 && p.disturbControlField <= 4) ? p.disturbControlField : 0;
    r.ctrlField = kCtrlFieldOf[code];
    r.ctrlLo = p.disturbRangeMin;
    r.ctrlHi = p.disturbRangeMax;
  } else {
    r.rotate = true;
    r.sizeFactor = s * kDefaultBlockSize;
    r.maxLayers = 1;
    r.threshField = 2;
    r.threshLo = 0.1f;
    r.threshHi = 1.0f;
    r.ctrlField = -1;
    r.ctrlLo = 0.0f;
    r.ctrlHi = 1.0f;
  }
  return r;
}

BlockOpEntry makeBlockOpEntry(const BlockOpContext& ctx, const BlockOpRequest& req, bool keepOwnBlockSize) {
  BlockOpEntry e{};
  if (!req.enabled) return e;

  e.enabled = 1;
  e.rotate = req.rotate ? 1 : 0;
  // At resolution 256 and factor 0.665 this is 0.3325 voxels, which the next line raises to at
  // least 1 unless the caller keeps its own size.
  float blockVox = std::max(static_cast<float>(ctx.resolution) * req.sizeFactor / 512.0f, 0.05f);
  if (!keepOwnBlockSize) blockVox = std::max({blockVox, tuning::blockMinVoxels, 1.0f});
  e.blockVox = blockVox;
  e.lac = std::max(kLacunarity, 1.01f);
  e.rough = kRoughness;

  if (blockVox < 1.0f) {
    e.octaves = 1;
    e.gain = std::pow(blockVox, 1.5f);
  } else {
    const double m = 1.0 / e.lac;
    const double t = std::ceil(std::log(1.0 / blockVox) / std::log(m));
    // A block of 8 voxels has room for ceil(log 8 / log 2.1) = 3, and maxLayers 3 caps u at 2,
    // giving 3 octaves.
    const double u = std::min(static_cast<double>(std::max(req.maxLayers - 1, 0)), t);
    e.octaves = u < 1.0 ? 1 : static_cast<int32_t>(u) + 1;
    const double q = static_cast<double>(e.rough) * e.rough * m * m * m;
    // Each layer's squared weight is q times the last; the gain makes their sum 1. Three octaves
    // give about 0.986.
    e.gain = static_cast<float>(std::sqrt((1.0 - q) / std::max(1.0 - std::pow(q, e.octaves), 1e-6)));
  }
  if (e.rotate) e.gain = 1.0f;

  const float pulse = std::floor(ctx.turbTime / std::max(kPulsePeriod, 0.001f));
  // The upper bound is the largest float below 2^31, so the cast cannot overflow; a NaN or
  // infinite time gives 0.
  e.pulse = std::isfinite(pulse) ? static_cast<int32_t>(std::clamp(pulse, -2147483648.0f, 2147483520.0f)) : 0;

  e.threshField = req.threshField;
  e.threshLo = req.threshLo;
  e.threshHi = req.threshHi;
  e.ctrlField = req.ctrlField;
  e.ctrlLo = req.ctrlLo;
  e.ctrlHi = req.ctrlHi;
  // Multiplied unsigned, where wrapping is defined.
  e.salt = static_cast<int32_t>(static_cast<uint32_t>(req.index + 1) * kSaltStep);
  return e;
}

bool blockOpKeepsOwnSize(const std::string& name) {
  char var[256];
  // Only the variable's presence counts, not its value.
  std::snprintf(var, sizeof(var), "%s_BLOCKVOX", name.c_str());
  return std::getenv(var) != nullptr;
}

std::string formatBlockOpLine(const std::string& name, const BlockOpEntry& e) {
  char line[512];
  std::snprintf(line, sizeof(line),
                "[block-op %s] %s, largest %.2f vox, %d layers, amp %.3f, thresh field %d [%.3f -> %.3f], ctrl %d\n",
                name.c_str(), e.rotate ? "ROTATE" : "ADD", e.blockVox, e.octaves, e.gain, e.threshField, e.threshLo,
                e.threshHi, e.ctrlField);
  return line;
}

bool announceBlockOpOnce(int32_t index, const std::string& name, const BlockOpEntry& e) {
  if (index < 0 || index >= kBlockOpEntries || !isLogEnabled()) return false;
  // Comes after the log check, so a call with logging off does not use up the announcement. The
  // exchange lets one thread through.
  if (g_blockOpAnnounced[index].exchange(true)) return false;
  const std::string line = formatBlockOpLine(name, e);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return true;
}
