// Transport stage order: what the two transport stages of a substep do, in
// which order, with which settings and scratch buffers.
//   * Advection ("advect"): colour, then density (monotone cubic, tap-neutral
//     fix, conservative MacCormack, band limit, positivity, flow filter),
//     temperature, the fire channels, fuel, and last the velocity.
//   * Diffusion ("diffuse"): temperature, density, viscosity on the velocity,
//     density-weighted colour diffusion.
// The scratch pools pressureA, pressureB and divergence carry intermediates
// from one launch to the next within the advection stage only.
//
// The step builds a TransportStep over its locals for each substep and calls
// runAdvectionStage and runDiffusionStage in their slots; the step closures
// below are the pieces they are made of (the step also uses the halo-fill
// closures and the snap shift directly). Everything is queued on the
// solver's stream; nothing synchronises with the host, and launch errors are
// left for the step's end-of-frame check.
#pragma once

#include "nmb_cuda.h"

#include "core/sim_params.h"

#include <cstdint>

struct SimSolver;

// Fixed values of the transport stages (not settings).
namespace transport_fixed {
inline constexpr int32_t scheme = 4;               // conservative MacCormack with positivity and rescale
inline constexpr int32_t densityHighOrder = 1;     // monotone cubic for density
inline constexpr float errorSmoothing = 1.0f;      // MacCormack error smoothing
inline constexpr float rescaleLow = 0.5f;          // bounds of every conservative rescale factor
inline constexpr float rescaleHigh = 2.0f;
inline constexpr float densityBandLimit = 1.0f;
inline constexpr float velocityBandLimit = 1.0f;
inline constexpr float flowFilter = 0.15f;
inline constexpr int32_t tapNeutral = 1;
}  // namespace transport_fixed

// The step's locals that the transport stages read, for one substep.
struct TransportStep {
  SimSolver* sim = nullptr;
  int32_t activeCount = 0;            // host copy of the active tile count (grid size)
  const SimParams* params = nullptr;  // the step's adjusted copy (dt, substeps, macStrength, ...)
  NmbAdvectSurfaces surfaces{};       // this substep's floor and colliders (all zero when none)
  int32_t requestedSubsteps = 0;      // `substeps` as the step received it, before its own choice
};

// ---- halo-fill closures (solver tables and stream) ---------------------------------------
void stepHaloFillFloat(const TransportStep& step, float* field, int32_t rule, int32_t layers);
void stepHaloFillHalf(const TransportStep& step, __half* field, int32_t rule, int32_t layers);
void stepHaloFillHalf3(const TransportStep& step, __half* x, __half* y, __half* z, int32_t rule, int32_t layers);
// One layer, zero rule, launched directly.
void stepHaloFillHalfMapped(const TransportStep& step, __half* field);

// ---- scalar closures ----------------------------------------------------------------------
// Plain trilinear advection of `channel` into `scratch`.
void stepAdvectScalarTile(const TransportStep& step, __half* channel, float* scratch);
// Monotone cubic advection with the surface blend when the substep has surfaces.
void stepAdvectScalarTileSurfaces(const TransportStep& step, __half* channel, float* scratch);
void stepTapNeutralTile(const TransportStep& step, __half* channel, float* scratch);
// Zeroes the mass cells, corrects `channel` from `scratch` (refreshed aprons)
// with divergence as corrected output and pressureB as error scratch, then
// rescales the whole channel. `name` only labels the call.
void stepMacCormackScalarCons(const TransportStep& step, __half* channel, float* scratch, const char* name,
                              int32_t highOrder);
// Zeroes the mass cells, clips negatives with per-tile rescaling, then the
// global rescale.
void stepConservativePositivity(const TransportStep& step, __half* channel, const char* name);
void stepAdvectScalarInPlace(const TransportStep& step, __half* channel);

// ---- velocity, colour, diffusion, snap shift -------------------------------------------------
void stepAdvectVelocity(const TransportStep& step);
void stepAdvectColorWeightedRGB(const TransportStep& step);
// Nothing when amount <= 0; else diffusionPasses(amount) passes, each a
// one-layer zero-rule apron refresh and a diffusion of amount / passes.
void stepDiffuseScalar(const TransportStep& step, __half* channel, float amount);
// One snap shift of `channel` by `shift` voxels along `axis`: inner-apron
// refresh with `rule`, then the shift with `mode` and the substep's surfaces.
void stepWindSnapShift(const TransportStep& step, __half* channel, int32_t rule, int32_t mode, int32_t axis,
                       int32_t shift);

// Logs how many backtraces of the substeps since the overrun cell was last
// cleared reached further back than an in-place write-back ring holds (and
// were pulled up to its oldest slice); the step reads the cell at the end of
// the frame and calls this with its value. Nothing is logged for 0.
void logTransportOverruns(int32_t clampedBacktraces);

// ---- the stages ---------------------------------------------------------------------------
void runAdvectionStage(const TransportStep& step);
void runDiffusionStage(const TransportStep& step);
