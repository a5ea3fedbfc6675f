// Thread cancellation around a call.  The call is no cancellation point: a
// request made before it, or while it runs, is acted on at the thread's next
// cancellation point after it returns, so no child, zombie or descriptor is
// ever left behind and the caller's stack is never unwound from inside the
// child.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "business_uid_holder/package_manager_runner.h"
#include "runner/runner_harness.h"

namespace {

using runner_harness::RunnerFixture;

class Cancellation : public RunnerFixture {};

#if defined(__BIONIC__) || defined(BUSINESS_UID_HOLDER_TEST_ANDROID_PATHS)
// Bionic has no thread cancellation: no pthread_cancel and no cancellation
// points, so there is nothing for a call to hold off.  A glibc build of the
// runner's Android paths is the runner as a device has it, which leaves
// cancellation alone.
TEST_F(Cancellation, NeedsTheCLibrarysThreadCancellation) {
#if defined(__BIONIC__)
  GTEST_SKIP() << "bionic has no thread cancellation (no pthread_cancel)";
#else
  GTEST_SKIP() << "the runner is built with its Android paths, as for bionic, which has no "
                  "thread cancellation";
#endif
}
#else
using runner_harness::kInstallArguments;

constexpr char kShell[] = "/bin/sh";

struct CancelledCall {
  bool cancelItself = false;
  bool result = false;
  bool launchFailed = true;
  bool finished = false;
  std::string output = "stale";
  bool returned = false;
  bool survivedCancellationPoint = false;
};

void* callAndReachACancellationPoint(void* raw) {
  CancelledCall* call = static_cast<CancelledCall*>(raw);
  // Deferred: pending until the thread reaches a cancellation point.
  if (call->cancelItself) pthread_cancel(pthread_self());
  call->result = business_uid_holder::runPackageManagerForTest(
      kInstallArguments, &call->output, &call->launchFailed, &call->finished);
  call->returned = true;
  pthread_testcancel();
  call->survivedCancellationPoint = true;
  return nullptr;
}

// Waits up to 20 s for `path` to exist.
bool waitForFile(const std::string& path) {
  for (int waited = 0; waited < 20000; waited += 5) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(5000);
  }
  return false;
}

// A cancellation already pending when the call starts: before, it was acted
// on at the first close in the child of vfork, which unwound the caller's
// thread on the caller's stack and crashed the process.
TEST_F(Cancellation, PendingBeforeTheCallIsActedOnAfterIt) {
  const std::string pm = dir_.write("pm", "echo Success\n");
  test_support::RunnerOverrides env(kShell, pm, "10000");
  CancelledCall call;
  call.cancelItself = true;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, callAndReachACancellationPoint, &call));
  void* status = nullptr;
  ASSERT_EQ(0, pthread_join(thread, &status));

  EXPECT_EQ(PTHREAD_CANCELED, status);
  EXPECT_TRUE(call.returned);
  EXPECT_FALSE(call.survivedCancellationPoint);
  EXPECT_TRUE(call.result);
  EXPECT_TRUE(call.finished);
  EXPECT_FALSE(call.launchFailed);
  EXPECT_EQ("Success", call.output);
}

// A cancellation requested while the call waits for its child: the call
// still ends as it would have, with its child reaped and its descriptors
// closed, and the thread is cancelled right after.
TEST_F(Cancellation, RequestedDuringTheCallWaitsForItsEnd) {
  const std::string started = dir_.path() + "/started";
  const std::string gate = dir_.path() + "/gate";
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
  // The child waits at the gate until the test has asked for the
  // cancellation, so the request certainly falls inside the call.
  const std::string pm = dir_.write(
      "pm", ": > " + started + "\nread line < " + gate + "\necho Success\n");
  test_support::RunnerOverrides env(kShell, pm, "20000");
  CancelledCall call;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, callAndReachACancellationPoint, &call));
  const bool childStarted = waitForFile(started);
  EXPECT_EQ(0, pthread_cancel(thread));
  // Opening the gate for writing waits for the child's read; the line ends
  // its wait.
  if (childStarted) {
    const int gateEnd = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(gateEnd, 0) << strerror(errno);
    if (gateEnd >= 0) {
      EXPECT_EQ(1, write(gateEnd, "\n", 1));
      close(gateEnd);
    }
  }
  void* status = nullptr;
  ASSERT_EQ(0, pthread_join(thread, &status));
  ASSERT_TRUE(childStarted) << "the child never started";

  EXPECT_EQ(PTHREAD_CANCELED, status);
  EXPECT_TRUE(call.returned) << "the call was cut short";
  EXPECT_FALSE(call.survivedCancellationPoint);
  EXPECT_TRUE(call.result);
  EXPECT_TRUE(call.finished);
  EXPECT_FALSE(call.launchFailed);
  EXPECT_EQ("Success", call.output);
}

// The caller's own cancellation state comes back as it was.
TEST_F(Cancellation, CallersStateIsRestored) {
  const std::string pm = dir_.write("pm", "echo Success\n");
  test_support::RunnerOverrides env(kShell, pm, "10000");
  for (const int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
    int previous = 0;
    ASSERT_EQ(0, pthread_setcancelstate(state, &previous));
    std::string output;
    EXPECT_TRUE(business_uid_holder::runPackageManagerForTest({}, &output, nullptr,
                                                              nullptr));
    int after = -1;
    ASSERT_EQ(0, pthread_setcancelstate(previous, &after));
    EXPECT_EQ(state, after);
  }
}

#endif

}  // namespace
