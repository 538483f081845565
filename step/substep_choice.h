// Substep count of a frame: the Courant limits on the input speed, the wind's
// terminal drift and the speed measured in the previous frame, with a
// hysteresis that raises the count at once and lowers it step by step, and
// the kick ratio held back when the count is capped.
#pragma once

#include <cstdint>

// What the choice keeps across frames (members of the SimSolver).
struct SubstepMemory {
  int32_t substeps = 0;       // count chosen last
  int32_t refSubsteps = 0;    // the same on the Courant proposal alone
  float clampRatio = 0.0f;    // kick held back by the cap
  float measuredMaxSpeed = 0.0f;
  int32_t fastCells = 0;
  int32_t fastCellsAux = 0;
  int32_t lastRunSubsteps = 0;
};

struct SubstepInput {
  int32_t resolution;
  int32_t substeps;            // as the driver gave it
  float dt;                    // as the driver gave it
  float maxInputSpeed;         // voxels per second
  float wind[3];
  float velocityDissipation;
};

struct SubstepChoice {
  int32_t substeps;
  float dt;
  float kneeRef;  // kick over the count when the count held it back, else 1
};

// Chooses the count and updates the memory. A driver count of 0 or less is
// a frame without substeps: it is returned unchanged and the memory is left alone.
SubstepChoice chooseSubsteps(SubstepMemory& memory, const SubstepInput& in);
