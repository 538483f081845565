// Effect and stream references of the host's effect and stream suites, each
// given back when it leaves scope.
#pragma once

#include <nmb_host/suites.h>

// An effect reference given back when it leaves scope.
class EffectRef {
 public:
  explicit EffectRef(const AEGP_EffectSuite4* suite) : suite_(suite) {}
  ~EffectRef() {
    if (ref) suite_->AEGP_DisposeEffect(ref);
  }
  EffectRef(const EffectRef&) = delete;
  EffectRef& operator=(const EffectRef&) = delete;
  AEGP_EffectRefH ref = nullptr;

 private:
  const AEGP_EffectSuite4* suite_;
};

// A stream reference given back when it leaves scope.
class StreamHandle {
 public:
  explicit StreamHandle(const AEGP_StreamSuite11* suite) : suite_(suite) {}
  ~StreamHandle() {
    if (ref) suite_->AEGP_DisposeStream(ref);
  }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  AEGP_StreamRefH ref = nullptr;

 private:
  const AEGP_StreamSuite11* suite_;
};
