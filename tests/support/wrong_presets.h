// One call of the runner with the package manager's install arguments, from
// deliberately wrong presets, so that a result the runner forgets to write
// shows up as a wrong value; and its results as one line of text, for checks
// that compare a whole call at once or report it through a pipe.
//
// Header-only: it calls the runner, and each test program links the runner
// of its own path.
#ifndef BUSINESS_UID_HOLDER_TESTS_SUPPORT_WRONG_PRESETS_H
#define BUSINESS_UID_HOLDER_TESTS_SUPPORT_WRONG_PRESETS_H

#include <string>

#include "business_uid_holder/package_manager_runner.h"

namespace test_support {

struct CallResult {
  bool ok = true;
  bool finished = false;
  bool launchFailed = true;
  std::string output = "junk";
};

inline CallResult callWithWrongPresets() {
  CallResult result;
  result.ok = business_uid_holder::runPackageManagerForTest(
      {"install", "-r", "/unused-test.apk"}, &result.output,
      &result.launchFailed, &result.finished);
  return result;
}

// "ok=0 finished=1 launchFailed=0 output=[...]"
inline std::string describe(const CallResult& result) {
  return std::string("ok=") + (result.ok ? "1" : "0") +
         " finished=" + (result.finished ? "1" : "0") +
         " launchFailed=" + (result.launchFailed ? "1" : "0") +
         " output=[" + result.output + "]";
}

}  // namespace test_support

#endif  // BUSINESS_UID_HOLDER_TESTS_SUPPORT_WRONG_PRESETS_H
