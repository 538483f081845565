// Scoped access to a host suite: acquired on construction, released on
// destruction. A suite the host cannot supply throws the integer error given
// (PF_Err_BAD_CALLBACK_PARAM unless told otherwise), which the plug-in's
// entry point returns to the host.
#pragma once

#include "nmb_host/suites.h"

template <typename Suite>
class SuiteScope {
 public:
  SuiteScope(const SPBasicSuite* basic, const char* name, A_long version,
             PF_Err missingError = PF_Err_BAD_CALLBACK_PARAM)
      : basic_(basic), name_(name), version_(version) {
    const void* p = nullptr;
    if (!basic_ || basic_->AcquireSuite(name_, version_, &p) != kSPNoError || !p) throw missingError;
    suite_ = static_cast<const Suite*>(p);
  }
  // Optional form: no throw; check get() for null.
  SuiteScope(const SPBasicSuite* basic, const char* name, A_long version, std::nullptr_t)
      : basic_(basic), name_(name), version_(version) {
    const void* p = nullptr;
    if (basic_ && basic_->AcquireSuite(name_, version_, &p) == kSPNoError) suite_ = static_cast<const Suite*>(p);
  }
  ~SuiteScope() {
    if (suite_) basic_->ReleaseSuite(name_, version_);
  }
  SuiteScope(const SuiteScope&) = delete;
  SuiteScope& operator=(const SuiteScope&) = delete;
  const Suite* operator->() const { return suite_; }
  const Suite* get() const { return suite_; }

 private:
  const SPBasicSuite* basic_;
  const char* name_;
  A_long version_;
  const Suite* suite_ = nullptr;
};
