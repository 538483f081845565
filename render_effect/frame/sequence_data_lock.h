// The instance's stored record locked for one access: record() is null when
// there is no handle or it does not hold a RenderSequenceData.
#pragma once

#include "render_effect/frame/render_sequence_data.h"
#include "effect_kit/controls/host_handle.h"

class RenderSequenceDataLock {
 public:
  RenderSequenceDataLock(const PF_InData* in, PF_Handle h) : lock_(in, h, sizeof(RenderSequenceData)) {}
  // The handle the command was given.
  explicit RenderSequenceDataLock(const PF_InData* in)
      : RenderSequenceDataLock(in, in ? in->sequence_data : nullptr) {}
  RenderSequenceData* record() const {
    auto* d = lock_.as<RenderSequenceData>();
    return d && d->magic == kRenderSequenceMagic ? d : nullptr;
  }

 private:
  HostHandleLock lock_;
};
