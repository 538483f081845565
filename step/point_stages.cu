// The point stages of a substep: "points splat", which deposits the segments
// the points travelled into the grid through one launch of the splat variant
// the frame's points need, and the burst pass before the divergence, which
// turns the points of exploding emitters into an expansion source.
#include "nmb_cuda.h"

#include "step/step_stages.h"

#include <algorithm>

#include "core/sim_solver.h"
#include "core/step_frame.h"
#include "core/device_array.h"
#include "sources/point_bursts.h"
#include "sources/point_splat.h"

// The variant bits and the uniform push of the frame's points.
static int32_t pointSplatVariant(const PointsFrameSummary& s, bool colour, bool trails, float* blend) {
  const bool perPoint = s.uniformBlend < 0.0f || s.anyBlendOverride || s.anyOverLife;
  *blend = perPoint ? 0.0f : std::clamp(s.uniformBlend, 0.0f, 1.0f);
  int32_t variant = perPoint ? kSplatPerPointPush : 0;
  if (colour) variant |= kSplatColour;
  if (s.anyExpansion) variant |= kSplatExpansion;
  if (trails) variant |= kSplatTrails;
  return variant;
}

void runPointsSplatStage(SimSolver* sim, const SimParams& params, int32_t) {
  if (!sim || !sim->stepFrame) return;
  const StepFrameValues& f = *sim->stepFrame;
  if (f.pointEntries < 1 || f.activeCount <= 0 || sim->pointCount <= 0) return;
  float blend = 0.0f;
  const int32_t variant = pointSplatVariant(f.points, f.pointsColour, sim->trailsOn, &blend);
  const bool colour = (variant & kSplatColour) != 0;
  __half* const colourR = colour ? static_cast<__half*>(sim->colourR.data) : nullptr;
  __half* const colourG = colour ? static_cast<__half*>(sim->colourG.data) : nullptr;
  __half* const colourB = colour ? static_cast<__half*>(sim->colourB.data) : nullptr;
  float* const expansion = (variant & kSplatExpansion) ? static_cast<float*>(sim->pressureA.data) : nullptr;
  const int32_t grid[3] = {f.activeCount, 32 / kSplatSliceThickness, 1};
  const int32_t block[3] = {32, 32, 1};
  const float heat = f.points.pointHeat;
  const int32_t depth = kSplatSliceThickness;
  const uint8_t trails = sim->trailsOn ? 1 : 0;
  const PointSplatLaunch launch{grid,     block,    sim,        &params,    &blend, &heat,
                                &colourR, &colourG, &colourB,  &expansion, &depth, &trails};
  uploadPointVelocityNoise(pointVelocityNoise(params, f.noiseOffset), &sim->stream);
  launchPointSplat(launch, variant);
}

void runPointBurstStage(SimSolver* sim, const SimParams& params) {
  if (!sim || !sim->stepFrame || sim->pointCount <= 0 || params.guidePointsOnly) return;
  const StepFrameValues& f = *sim->stepFrame;
  NmbBurstFrame frame;
  if (!buildBurstFrame(params, &frame)) return;
  if (sim->burstBins.count < static_cast<uint64_t>(kBurstBinValues) &&
      !allocDeviceArray64(&sim->burstBins, kBurstBinValues))
    return;
  if (sim->burstTable.count < static_cast<uint64_t>(kBurstTableValues)) {
    if (!allocDeviceArray32(&sim->burstTable, kBurstTableValues)) return;
    zeroDeviceArray32(&sim->burstTable, &sim->stream);
  }
  zeroDeviceArray64(&sim->burstBins, &sim->stream);
  auto* bins = sim->burstBins.as<unsigned long long>();
  float* table = sim->burstTable.as<float>();
  const int32_t live = sim->pointCount;
  NMB_LAUNCH(pointBurstBinKernel, (live + 255) / 256, 256, 0, sim->stream.stream)
  (sim->pointRecords.as<NmbSimPoint>(), sim->pointCapacity, sim->pointHead, live,
   sim->pointSegments.as<NmbPointSeg>(), frame, bins);
  NMB_LAUNCH(pointBurstFinaliseKernel, kBurstSlots, 512, 0, sim->stream.stream)(bins, table, frame);
  if (f.activeCount <= 0 || !sim->pressureA.data) return;
  NMB_LAUNCH(pointBurstExpandKernel, f.activeCount, dim3(32, 32), 0, sim->stream.stream)
  (sim->activeList.as<int32_t>(), sim->slotKeys.as<uint64_t>(), static_cast<float*>(sim->pressureA.data), table,
   frame, 0.25f / std::max(params.dt, 1e-6f));
}
