// Scoped host stream references and stream values for the shape, path and
// mask readers: each is disposed of when it leaves scope, so a reader gives
// back everything it took on every path out.
#pragma once

#include <nmb_host/suites.h>

#include <cmath>

// A stream reference (may be none), disposed of with the Stream suite.
class ShapeStream {
 public:
  ShapeStream(const AEGP_StreamSuite11& suite, AEGP_StreamRefH ref) : suite_(suite), ref_(ref) {}
  ~ShapeStream() {
    if (ref_) suite_.AEGP_DisposeStream(ref_);
  }
  ShapeStream(const ShapeStream&) = delete;
  ShapeStream& operator=(const ShapeStream&) = delete;
  explicit operator bool() const { return ref_ != nullptr; }
  AEGP_StreamRefH get() const { return ref_; }

 private:
  const AEGP_StreamSuite11& suite_;
  AEGP_StreamRefH ref_;
};

// A stream's value at a comp time after expressions; false when the host
// could not give it. Disposed of when it leaves scope.
class ShapeStreamValue {
 public:
  ShapeStreamValue(const AEGP_StreamSuite11& suite, AEGP_PluginID pluginId, AEGP_StreamRefH stream,
                   const A_Time& compTime)
      : suite_(suite) {
    ok_ = stream && suite.AEGP_GetNewStreamValue(pluginId, stream, AEGP_LTimeMode_CompTime, &compTime, 0, &value_) == 0;
  }
  ~ShapeStreamValue() {
    if (ok_) suite_.AEGP_DisposeStreamValue(&value_);
  }
  ShapeStreamValue(const ShapeStreamValue&) = delete;
  ShapeStreamValue& operator=(const ShapeStreamValue&) = delete;
  explicit operator bool() const { return ok_; }
  const AEGP_StreamVal2& val() const { return value_.val; }

 private:
  const AEGP_StreamSuite11& suite_;
  AEGP_StreamValue2 value_{};
  bool ok_ = false;
};

// A choice stored as a float (fill rule, star type, path direction): rounded
// by adding 0.5 and truncating. A value that is not finite or lies far
// outside any choice gives 0, which matches no choice.
inline int roundedSetting(double value) {
  const double r = std::trunc(value + 0.5);
  return std::isfinite(r) && std::fabs(r) < 1e6 ? int(r) : 0;
}
