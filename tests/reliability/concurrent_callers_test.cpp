// Four threads call the runner at the same time, 200 calls each.  Every call
// passes its own tag and its own line count and exit status, so each can
// tell whether it got its own child's output and results rather than a
// neighbour's; some calls hang and are cut off by the time limit.
//
// The environment is process-wide, so the shell, the script and the limit
// are set once before the threads start; only the arguments differ.

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// An emulated machine whose host is busy can stop for seconds at a time, or
// crawl, running only now and then: a call then reaches its limit before its
// child has had the processor to finish, which says nothing of the runner.  A
// witness thread that wakes every few milliseconds sees either as gaps in its
// own wake-ups; a call that timed out is put down to the machine only where
// such gaps add up to a second or more within it, and it must still have
// held its limit and given nothing but the start of its own output.  A runner
// that let an ended child wait for the limit would show no gaps, and fails
// the test.
constexpr int64_t kStopMs = 1000;
// A wake-up this late counts as a gap; the witness asks for one every 5 ms.
constexpr int64_t kLateMs = 50;
using Clock = std::chrono::steady_clock;

class StopWitness {
 public:
  StopWitness() : thread_([this] { watch(); }) {}
  ~StopWitness() { finish(); }
  // Ends the watch, with the last gap recorded.
  void finish() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  StopWitness(const StopWitness&) = delete;
  StopWitness& operator=(const StopWitness&) = delete;

  // What the witness saw of the machine within [from, to]: the time its gaps
  // took there, in all and the longest, in milliseconds.
  struct Seen {
    int64_t lostMs = 0;
    int64_t longestMs = 0;
  };
  Seen within(Clock::time_point from, Clock::time_point to) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Seen seen;
    for (const auto& gap : gaps_) {
      const Clock::time_point start = std::max(gap.first, from);
      const Clock::time_point end = std::min(gap.second, to);
      if (end <= start) continue;
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
      seen.lostMs += ms;
      seen.longestMs = std::max(seen.longestMs, ms);
    }
    return seen;
  }

 private:
  void watch() {
    Clock::time_point last = Clock::now();
    while (!done_.load()) {
      const struct timespec tick = {0, 5 * 1000 * 1000};
      nanosleep(&tick, nullptr);
      const Clock::time_point now = Clock::now();
      if (now - last >= std::chrono::milliseconds(kLateMs)) {
        const std::lock_guard<std::mutex> lock(mutex_);
        gaps_.emplace_back(last, now);
      }
      last = now;
    }
  }

  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> gaps_;
  std::thread thread_;
};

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

// A timed-out call that the machine's stop explains: it held its limit and
// gave the start of its own output, then the marker.
bool timedOutCleanly(const std::string& output, bool ok, bool finished, bool launchFailed,
                     int64_t elapsedMs, int64_t limitMs, const Call& call) {
  const std::string marker = "\n[package manager timeout]";
  if (ok || finished || launchFailed || elapsedMs < limitMs) return false;
  if (output.size() < marker.size() ||
      output.compare(output.size() - marker.size(), marker.size(), marker) != 0) {
    return false;
  }
  const std::string before = output.substr(0, output.size() - marker.size());
  Call whole = call;
  whole.hangs = true;
  return expectedOutput(whole).compare(0, before.size(), before) == 0;
}

// A call whose results were not what its child would give, judged once the
// witness has seen the whole run: a stop shows only when the witness wakes.
struct WrongCall {
  std::string text;
  bool timedOutCleanly;
  Clock::time_point start;
  Clock::time_point end;
};

void callerThread(int thread, int64_t limitMs, const std::atomic<bool>* go,
                  std::vector<WrongCall>* wrong) {
  while (!go->load()) std::this_thread::yield();
  for (int number = 0; number < kCallsPerThread; ++number) {
    const Call call = callFor(thread, number);
    std::string output = "junk";
    bool launchFailed = true;
    bool finished = call.hangs;
    const auto start = Clock::now();
    const bool ok = business_uid_holder::runPackageManagerForTest(
        {call.tag, std::to_string(call.lines), call.hangs ? "hang" : std::to_string(call.status)},
        &output, &launchFailed, &finished);
    const auto end = Clock::now();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    const bool exited = !call.hangs;
    const bool wantOk = exited && call.status == 0;
    const bool wantLaunchFailed = exited && call.status == 127;
    const std::string wantOutput = expectedOutput(call);
    if (ok != wantOk || finished != exited || launchFailed != wantLaunchFailed ||
        output != wantOutput) {
      wrong->push_back({call.tag + ": ok " + std::to_string(ok) + " finished " +
                            std::to_string(finished) + " launchFailed " +
                            std::to_string(launchFailed) + " output [" + output +
                            "] expected ok " + std::to_string(wantOk) + " output [" +
                            wantOutput + "], after " + std::to_string(elapsedMs) + " ms",
                        exited && timedOutCleanly(output, ok, finished, launchFailed,
                                                  elapsedMs, limitMs, call),
                        start, end});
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
  std::vector<std::vector<WrongCall>> wrong(kThreads);
  StopWitness witness;
  {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back(callerThread, thread, limitMs, &go,
                           &wrong[static_cast<size_t>(thread)]);
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
  }
  witness.finish();
  std::vector<std::vector<std::string>> problems(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    for (const WrongCall& call : wrong[static_cast<size_t>(thread)]) {
      const StopWitness::Seen seen = witness.within(call.start, call.end);
      const std::string gaps = "the machine stopped for " + std::to_string(seen.lostMs) +
                               " ms within the call (longest stop " +
                               std::to_string(seen.longestMs) + " ms)";
      if (call.timedOutCleanly && seen.lostMs >= kStopMs) {
        std::printf("%s: %s\n", gaps.c_str(), call.text.c_str());
      } else {
        problems[static_cast<size_t>(thread)].push_back(call.text + "; " + gaps);
      }
    }
  }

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
