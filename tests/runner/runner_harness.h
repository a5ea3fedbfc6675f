// Helpers for the runner suites: one call of the runner with its results and
// elapsed time, a fixture that checks every test leaves no descriptor, no
// unreaped child and no change of process group behind, and small process
// utilities for background writers.
#ifndef BUSINESS_UID_HOLDER_TESTS_RUNNER_RUNNER_HARNESS_H
#define BUSINESS_UID_HOLDER_TESTS_RUNNER_RUNNER_HARNESS_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace runner_harness {

constexpr char kTimeoutMarker[] = "\n[package manager timeout]";
constexpr size_t kTimeoutMarkerLength = sizeof(kTimeoutMarker) - 1;
inline const std::string kMarker(kTimeoutMarker, kTimeoutMarkerLength);
// The package manager's command line that the driver passes.
inline const std::vector<std::string> kInstallArguments = {
    "install", "-r", "/unused-test.apk"};
constexpr size_t kCaptureLimit = 2048;
// The driver allows a timed-out call this much beyond its limit.
constexpr int64_t kLateToleranceMs = 1300;

// What one call returned, and the values the pointers held beforehand.
struct Call {
  bool result = false;
  std::string output;
  bool launchFailed = false;
  bool finished = false;
  int64_t elapsedMs = 0;
};

// Presets chosen to differ from what the caller expects, so that a result the
// runner forgot to write shows up as a wrong value.
struct Presets {
  bool launchFailed = true;
  bool finished = false;
  std::string output = "stale";
};

Call callRunner(const std::vector<std::string>& arguments,
                const Presets& presets = Presets());

int64_t steadyMilliseconds();

// Polls until `pid` no longer runs (a zombie counts as gone).
bool waitUntilGone(pid_t pid, int timeoutMs);

// Kills a leftover background process when a test ends, however it ends.
class ProcessGuard {
 public:
  ProcessGuard() = default;
  ~ProcessGuard();
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;
  void watch(pid_t pid) { pid_ = pid; }

 private:
  pid_t pid_ = -1;
};

// Replaces every "@DIR@" in `text` by `directory`.
std::string expand(const std::string& text, const std::string& directory);

// "/a/b" as seen from the current directory, through enough "../" to reach
// the root, so that only a relative lookup can find it.
std::string relativeFromCwd(const std::string& absolute);

// Every test starts and ends with the same descriptors, the same process
// group and session, and no child left unreaped.
class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  test_support::TempDir dir_;

 private:
  std::vector<int> descriptors_;
  pid_t group_ = 0;
  pid_t session_ = 0;
};

// Runs `body` in a forked child that reports a failed check as text in a
// file; returns that text, or "" when every check held.  The child may close
// its standard descriptors or change process-wide state freely.
using ChildBody = std::string (*)(void* context);
std::string checkInChild(ChildBody body, void* context,
                         const std::string& reportPath);

}  // namespace runner_harness

#endif  // BUSINESS_UID_HOLDER_TESTS_RUNNER_RUNNER_HARNESS_H
