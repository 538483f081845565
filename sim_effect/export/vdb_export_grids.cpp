/*
 * Copies a live simulation's active box into sparse build grids and writes them as one frame file.
 * fillVdbGridsFromSim reads the solver slice by slice into shared image buffers, keeps the voxels
 * that pass a threshold, and records the resolved channel flags, box and voxel count in the set.
 * writeVdbFrame needs only that filled set, not the solver: it converts the flagged grids in file
 * order and picks the writer from the path's ending. The caller owns the set between the two steps
 * and frees it with deleteVdbGridSet.
 */
#include "sim_effect/export/vdb_export_grids.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "step/field_fits.h"
#include "core/sim_solver.h"
#include "volume_io/volume_reader.h"
#include "volume_io/vdb_adapter.h"

namespace {

// The slice images of one read-back, reused for every z.
enum SliceImage { kImgDensity, kImgTemperature, kImgFlame, kImgFuel, kImgVelX, kImgVelY, kImgVelZ,
                  // kImgCount sizes the buffer list, so a new image has to go before it.
                  kImgColR, kImgColG, kImgColB, kImgCount };

// Reads one channel slice; a failed read leaves zeros.
void readOrZero(SimSolver* solver, int32_t channel, int32_t z, int32_t x0, int32_t y0, int32_t w, int32_t h,
                std::vector<float>& image) {
  // The buffers are reused for every z, so without the fill a failed read would export the
  // previous slice's values again.
  if (!readSliceXY(solver, channel, z, x0, y0, w, h, image.data())) std::fill(image.begin(), image.end(), 0.0f);
}

// With the constant as first argument, std::max returns 0 for a NaN, so NaN clamps to 0 instead of
// spreading.
float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

}  // namespace

VdbGridSet* createVdbGridSet() { return new VdbGridSet(); }

void deleteVdbGridSet(VdbGridSet* set) { delete set; }

VdbGridSet* fillVdbGridsFromSim(SimSolver* solver, const char* path, int32_t baseResolution, float voxelSize,
                                float densityThreshold, int32_t exportFlags, float ignitionTemperature,
                                float flameSwitch, const float* referenceRanges, char* errorBuffer,
                                int32_t errorLength) {
  // Checked before the set is allocated, so the null return leaves nothing to free.
  if (!solver || !path) {
    if (errorBuffer && errorLength > 0) writeMessage(errorBuffer, errorLength, "%s", "VDB export: null solver/path");
    return nullptr;
  }
  VdbGridSet* set = createVdbGridSet();
  set->path = path;

  int32_t box[6] = {0, 0, 0, -1, -1, -1};
  // A failed read may have touched the box, so it is put back to 0..-1, which gives width 0 and no
  // slices.
  if (!readSimActiveBounds(solver, box)) {
    box[0] = box[1] = box[2] = 0;
    box[3] = box[4] = box[5] = -1;
  }
  int32_t width = box[3] - box[0] + 1;
  int32_t height = box[4] - box[1] + 1;
  // An empty extent on one axis empties the whole frame: max z becomes min z - 1, so the slice
  // loop never runs and the voxel count stays 0.
  if (width <= 0 || height <= 0 || box[5] < box[2]) {
    width = height = 0;
    box[5] = box[2] - 1;
  }

  const bool temperatureOn = (exportFlags & kVdbExportTemperature) != 0;
  const bool velocityOn = (exportFlags & kVdbExportVelocity) != 0;
  // Colour needs both the flag and a colour field in the solver; the result is stored in
  // hasColour, so the writer follows what was really read.
  const bool colourOn = (exportFlags & kVdbExportColour) != 0 && getSimColourR(solver) != nullptr;
  // Flame has no flag bit here; a positive flameSwitch alone turns it on.
  const bool flameOn = flameSwitch > 0.0f;
  // Half the width of the derived flame's ramp, a quarter of the ignition temperature. The floor
  // of 1 keeps the later division by 2 * halfWidth away from zero.
  const float halfWidth = std::max(1.0f, ignitionTemperature * 0.25f);

  const double s = voxelSize > 0.0f ? static_cast<double>(voxelSize) : 1.0;
  float origin[3] = {0.0f, 0.0f, 0.0f};
  getSimDomainOrigin(solver, origin);
  VolumeBuildGrid* data[9] = {&set->density,   &set->temperature, &set->flame,   &set->velocityX, &set->velocityY,
                              &set->velocityZ, &set->colourR,     &set->colourG, &set->colourB};
  // All nine data grids share one transform so they stay aligned: with s 0.5 and origin 10, index
  // 4 lies at (4 + 10) * 0.5 = 7.
  for (VolumeBuildGrid* g : data) g->setTransform(s, origin[0] * s, origin[1] * s, origin[2] * s);

  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<std::vector<float>> img(kImgCount, std::vector<float>(pixels, 0.0f));
  int64_t count = 0;
  for (int32_t z = box[2]; z <= box[5]; ++z) {
    // Without density the whole slice is skipped, even where temperature or flame would have
    // selected voxels.
    if (!readSliceXY(solver, kSliceDensity, z, box[0], box[1], width, height, img[kImgDensity].data())) continue;
    // Remembers whether this slice's temperature is loaded: the flame fallback needs it even when
    // temperature is not exported, and should not read it twice.
    bool temperatureRead = false;
    if (temperatureOn) {
      readOrZero(solver, kSliceTemperature, z, box[0], box[1], width, height, img[kImgTemperature]);
      temperatureRead = true;
    }
    if (flameOn && !readSliceXY(solver, kSliceFlame, z, box[0], box[1], width, height, img[kImgFlame].data())) {
      // No flame channel: flame rises smoothly through ignition, scaled by fuel up to 3.
      if (!temperatureRead) readOrZero(solver, kSliceTemperature, z, box[0], box[1], width, height, img[kImgTemperature]);
      readOrZero(solver, kSliceFuel, z, box[0], box[1], width, height, img[kImgFuel]);
      const float low = ignitionTemperature - halfWidth;
      for (size_t i = 0; i < pixels; ++i) {
        const float u = clamp01((img[kImgTemperature][i] - low) / (2.0f * halfWidth));
        // Smoothstep times fuel. With ignition 400 the ramp runs from 300 to 500; at 400, u is 0.5
        // and the step 0.5, and fuel 1.5 halves that to 0.25.
        img[kImgFlame][i] = u * u * (3.0f - 2.0f * u) * clamp01(img[kImgFuel][i] / 3.0f);
      }
    }
    if (velocityOn) {
      readOrZero(solver, kSliceVelocityX, z, box[0], box[1], width, height, img[kImgVelX]);
      readOrZero(solver, kSliceVelocityY, z, box[0], box[1], width, height, img[kImgVelY]);
      readOrZero(solver, kSliceVelocityZ, z, box[0], box[1], width, height, img[kImgVelZ]);
    }
    if (colourOn) {
      readOrZero(solver, kSliceColourR, z, box[0], box[1], width, height, img[kImgColR]);
      readOrZero(solver, kSliceColourG, z, box[0], box[1], width, height, img[kImgColG]);
      readOrZero(solver, kSliceColourB, z, box[0], box[1], width, height, img[kImgColB]);
    }
    for (int32_t r = 0; r < height; ++r) {
      const int32_t y = box[1] + r;
      for (int32_t c = 0; c < width; ++c) {
        // Images are row-major from the box corner: at width 10, row 2, column 3 is pixel 23.
        const size_t i = static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c);
        const int32_t x = box[0] + c;
        const float d = img[kImgDensity][i];
        const float t = temperatureOn ? img[kImgTemperature][i] : 0.0f;
        const float f = flameOn ? img[kImgFlame][i] : 0.0f;
        // One passing channel keeps the voxel for the others too, so a hot voxel with thin density
        // still gets temperature, flame, velocity and colour but no density value.
        const bool selected = d > densityThreshold || (temperatureOn && t > 1.0f) || (flameOn && f > 0.001f);
        if (!selected) continue;
        if (d > densityThreshold) set->density.setValue(x, y, z, d);
        if (temperatureOn) set->temperature.setValue(x, y, z, t);
        if (flameOn) set->flame.setValue(x, y, z, f);
        if (velocityOn) {
          set->velocityX.setValue(x, y, z, img[kImgVelX][i]);
          set->velocityY.setValue(x, y, z, img[kImgVelY][i]);
          set->velocityZ.setValue(x, y, z, img[kImgVelZ][i]);
        }
        if (colourOn) {
          // Only the upper end is capped; values below 0 pass through.
          set->colourR.setValue(x, y, z, std::min(img[kImgColR][i], 1.0f));
          set->colourG.setValue(x, y, z, std::min(img[kImgColG][i], 1.0f));
          set->colourB.setValue(x, y, z, std::min(img[kImgColB][i], 1.0f));
        }
        // Counts selected voxels, not density voxels, so a frame with heat but no density still
        // counts as non-empty in writeVdbFrame.
        ++count;
      }
    }
  }

  ReferenceRanges fitted;  // 0, 0, 0, 0, 0, 1 unless the fit changes the first four
  // Resets the ranges so that a failed fit cannot leave partly changed values in the metadata.
  if (!fitReferenceRanges(solver, 1e-4f, &fitted)) fitted = ReferenceRanges{};
  const float metaValues[13] = {
      static_cast<float>(baseResolution),
      fitted.densityMax,
      fitted.temperatureMax,
      fitted.densityMin,
      fitted.temperatureMin,
      fitted.flameMax,
      fitted.flameMin,
      referenceRanges ? referenceRanges[0] : 0.0f,
      referenceRanges ? referenceRanges[1] : 0.0f,
      referenceRanges ? referenceRanges[2] : 0.0f,
      referenceRanges ? referenceRanges[3] : 0.0f,
      referenceRanges ? referenceRanges[4] : 0.0f,
      referenceRanges ? referenceRanges[5] : 0.0f,
  };
  for (int32_t i = 0; i < 13; ++i) set->meta.setValue(i, 0, 0, metaValues[i]);
  if (origin[0] != 0.0f || origin[1] != 0.0f || origin[2] != 0.0f)
    for (int32_t i = 0; i < 3; ++i) set->meta.setValue(13 + i, 0, 0, origin[i]);

  set->hasTemperature = temperatureOn;
  set->hasFlame = flameOn;
  set->hasVelocity = velocityOn;
  set->hasColour = colourOn;
  set->voxelCount = count;
  // This is the solver's active box, not a tight fit around the kept voxels.
  set->minX = box[0];
  set->minY = box[1];
  set->minZ = box[2];
  set->maxX = box[3];
  set->maxY = box[4];
  set->maxZ = box[5];
  // Stores the size actually used in the transforms, so an input of 0 or less is reported as 1.
  set->voxelSize = s;
  return set;
}

namespace {

bool endsWithVdb(const std::string& path) {
  // Keeps the tail pointer from starting before the string. "a.VDB" matches; "a.nvdb" ends in
  // "nvdb" and goes to the NanoVDB writer.
  if (path.size() < 4) return false;
  const char* tail = path.c_str() + path.size() - 4;
  return strncasecmp(tail, ".vdb", 4) == 0;
}

}  // namespace

bool writeVdbFrame(VdbGridSet* set, char* reportBuffer, int32_t reportLength) {
  if (!set) return false;
  const bool report = reportBuffer && reportLength > 0;
  std::vector<VolumeGridHandle> handles;
  std::string failure;
  bool ok = true;
  // Does nothing after the first failure, so that message survives. The order of the calls below
  // is the grid order in the file.
  auto add = [&](const VolumeBuildGrid& g, VolumeStoreType type) {
    if (!ok) return;
    VolumeGridHandle h;
    if (!convertBuildGrid(g, type, &h, &failure)) {
      ok = false;
      return;
    }
    handles.push_back(std::move(h));
  };
  if (set->voxelCount > 0) {
    add(set->density, VolumeStoreType::Fp16);
    if (set->hasTemperature) add(set->temperature, VolumeStoreType::Fp16);
    if (set->hasFlame) add(set->flame, VolumeStoreType::Fp16);
    if (set->hasVelocity) {
      add(set->velocityX, VolumeStoreType::Fp16);
      add(set->velocityY, VolumeStoreType::Fp16);
      add(set->velocityZ, VolumeStoreType::Fp16);
    }
    if (set->hasColour) {
      add(set->colourR, VolumeStoreType::Fp16);
      add(set->colourG, VolumeStoreType::Fp16);
      add(set->colourB, VolumeStoreType::Fp16);
    }
  } else {
    // An empty frame still gets a file, holding just density and metadata whatever the flags say.
    add(set->density, VolumeStoreType::Float);
  }
  add(set->meta, VolumeStoreType::Float);

  if (ok) {
    if (endsWithVdb(set->path)) {
      char error[256] = {0};
      if (!writeOpenVdbFile(handles, set->path.c_str(), error, sizeof(error))) {
        ok = false;
        // The buffer starts zeroed, so an empty first character means the writer gave no text and
        // the fixed message is used.
        failure = error[0] ? error : "OpenVDB .vdb write failed";
      }
    } else if (!writeNanoVdbFile(set->path.c_str(), handles, &failure)) {
      ok = false;
    }
  }
  // Frees the converted grids on success and failure alike, before the report is built.
  handles.clear();
  if (!ok) {
    if (report) writeMessage(reportBuffer, reportLength, "VDB export: write failed: %s", failure.c_str());
    return false;
  }
  if (report) {
    if (set->voxelCount > 0) {
      writeMessage(reportBuffer, reportLength,
                   "wrote %s | %lld voxels | grids: density%s%s%s%s | aabb [%d,%d,%d]-[%d,%d,%d] | voxelSize %.4f",
                   printableName(set->path).c_str(), static_cast<long long>(set->voxelCount), set->hasTemperature ? "+temp" : "",
                   set->hasFlame ? "+flame" : "", set->hasVelocity ? "+vel" : "", set->hasColour ? "+Cd" : "",
                   set->minX, set->minY, set->minZ, set->maxX, set->maxY, set->maxZ, set->voxelSize);
    } else {
      writeMessage(reportBuffer, reportLength, "wrote %s | EMPTY frame (0 voxels)", printableName(set->path).c_str());
    }
  }
  return true;
}

bool writeOpenVdbFile(const std::vector<VolumeGridHandle>& handles, const char* path, char* errorBuffer,
                      int32_t errorLength) {
  std::string error;
  if (writeOpenVdbGrids(path, handles, &error)) return true;
  if (errorBuffer && errorLength > 0) writeMessage(errorBuffer, errorLength, "%s", error.c_str());
  return false;
}

void initVdbLibrary() { vdbInitialize(); }
