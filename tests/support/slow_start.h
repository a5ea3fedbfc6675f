// Time limits for calls whose child must get something done before the limit
// ends it: write its output, record a background writer, fill the capture.
// How long that takes depends on the machine, not on the runner: a shell
// starts in a millisecond on an idle host, and in a second or more on an
// emulated processor whose host is busy.  Such a test asks for the limit
// here, which measures the machine as it is now and never goes below the
// test's own.
//
// Header-only: it calls the runner, and each test program links the runner
// of its own path.
#ifndef BUSINESS_UID_HOLDER_TESTS_SUPPORT_SLOW_START_H
#define BUSINESS_UID_HOLDER_TESTS_SUPPORT_SLOW_START_H

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "business_uid_holder/package_manager_runner.h"
#include "support/test_support.h"

namespace test_support {

// A child that times out in these tests starts at most three programs before
// the work that must precede the limit; ten starts leave room for the load to
// change between the measurement and the call.
constexpr int64_t kStartsPerLimit = 10;
constexpr int kStartSamples = 3;
// The runner's own range ends here.
constexpr int64_t kLongestLimitMs = 60000;

// The slowest of a few calls that start `shell` on a script that records its
// pid in a file, as the tests' scripts record their writers, in
// milliseconds: a busy disk slows that as much as busy processors slow the
// start.  0 when a call fails, which the test's own call then shows.
inline int64_t slowestShellStartMs(const std::string& shell) {
  const TempDir dir;
  const std::string script = dir.write("start", "echo $$ > \"$0.pid\"\n");
  int64_t slowest = 0;
  for (int sample = 0; sample < kStartSamples; ++sample) {
    RunnerOverrides env(shell, script, std::to_string(kLongestLimitMs));
    std::string output;
    bool launchFailed = false;
    bool finished = false;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = business_uid_holder::runPackageManagerForTest(
        {}, &output, &launchFailed, &finished);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) return 0;
    slowest = std::max<int64_t>(
        slowest, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return slowest;
}

// `leastMs`, or kStartsPerLimit starts of `shell` on this machine as it is
// now when that is longer, within the runner's range.  Calls that run side
// by side, `concurrentCalls` of them, share the processors: each start is
// counted that many times.
inline int64_t limitForSlowStart(const std::string& shell, int64_t leastMs,
                                 int concurrentCalls = 1) {
  const int64_t measured =
      kStartsPerLimit * concurrentCalls * slowestShellStartMs(shell);
  return std::min(kLongestLimitMs, std::max(leastMs, measured));
}

}  // namespace test_support

#endif  // BUSINESS_UID_HOLDER_TESTS_SUPPORT_SLOW_START_H
