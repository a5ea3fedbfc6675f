// Four threads call the runner at the same time, 200 calls each.  Every call
// passes its own tag and its own line count and exit status, so each can
// tell whether it got its own child's output and results rather than a
// neighbour's; some calls hang and are cut off by the time limit.
//
// The environment is process-wide, so the shell, the script and the limit
// are set once before the threads start; only the arguments differ.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "business_uid_holder/package_manager_runner.h"
#include "support/slow_start.h"
#include "support/test_support.h"

namespace {

constexpr int kThreads = 4;
constexpr int kCallsPerThread = 200;
constexpr int kHangEvery = 50;
// Generous: four threads share two cores with whatever else runs, and an
// ordinary call must never come near the limit; a slow machine gets more.
constexpr int64_t kLeastLimitMs = 2000;

const char kScript[] =
    "i=0\n"
    "while [ \"$i\" -lt \"$2\" ]; do\n"
    "  echo \"$1 line $i\"\n"
    "  i=$((i + 1))\n"
    "done\n"
    "case \"$3\" in hang) exec sleep 30 ;; esac\n"
    "exit \"$3\"\n";

struct Call {
  std::string tag;
  int lines;
  bool hangs;
  int status;
};

Call callFor(int thread, int number) {
  Call call;
  call.tag = "t" + std::to_string(thread) + "-c" + std::to_string(number);
  call.lines = (number * 7 + thread) % 21;
  call.hangs = number % kHangEvery == kHangEvery - 1 - thread;
  // Walks through every status, 0 and 127 among them, differently per thread.
  call.status = (number * 37 + thread * 61) % 256;
  return call;
}

std::string expectedOutput(const Call& call) {
  std::string text;
  for (int i = 0; i < call.lines; ++i) {
    text += call.tag + " line " + std::to_string(i) + "\n";
  }
  if (call.hangs) return text + "\n[package manager timeout]";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void callerThread(int thread, const std::atomic<bool>* go, std::vector<std::string>* problems) {
  while (!go->load()) std::this_thread::yield();
  for (int number = 0; number < kCallsPerThread; ++number) {
    const Call call = callFor(thread, number);
    std::string output = "junk";
    bool launchFailed = true;
    bool finished = call.hangs;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = business_uid_holder::runPackageManagerForTest(
        {call.tag, std::to_string(call.lines), call.hangs ? "hang" : std::to_string(call.status)},
        &output, &launchFailed, &finished);
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    const bool exited = !call.hangs;
    const bool wantOk = exited && call.status == 0;
    const bool wantLaunchFailed = exited && call.status == 127;
    const std::string wantOutput = expectedOutput(call);
    if (ok != wantOk || finished != exited || launchFailed != wantLaunchFailed ||
        output != wantOutput) {
      problems->push_back(call.tag + ": ok " + std::to_string(ok) + " finished " +
                          std::to_string(finished) + " launchFailed " +
                          std::to_string(launchFailed) + " output [" + output +
                          "] expected ok " + std::to_string(wantOk) + " output [" +
                          wantOutput + "], after " + std::to_string(elapsedMs) + " ms");
    }
  }
}

TEST(ConcurrentCallers, EveryCallGetsItsOwnChildsResults) {
  test_support::TempDir dir;
  const std::string script = dir.write("pm", kScript);
  const int64_t limitMs =
      test_support::limitForSlowStart("/bin/sh", kLeastLimitMs, kThreads);
  test_support::RunnerOverrides overrides("/bin/sh", script, std::to_string(limitMs));
  const std::vector<int> descriptorsBefore = test_support::openDescriptors();

  std::atomic<bool> go(false);
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back(callerThread, thread, &go, &problems[static_cast<size_t>(thread)]);
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  for (int thread = 0; thread < kThreads; ++thread) {
    const std::vector<std::string>& list = problems[static_cast<size_t>(thread)];
    EXPECT_TRUE(list.empty()) << "thread " << thread << ": " << list.size()
                              << " wrong calls at a limit of " << limitMs
                              << " ms, first: " << list.front();
  }
  EXPECT_EQ(test_support::openDescriptors(), descriptorsBefore);
  EXPECT_FALSE(test_support::hasUnreapedChild());
}

}  // namespace
