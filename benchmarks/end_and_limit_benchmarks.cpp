// How the runner ends: how quickly it returns once its child has ended while
// an escaped process still holds the pipe, how far it overshoots a 200 ms
// limit for a silent and for a flooding child, and how much its caller's
// peak resident memory grows meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"

namespace runner_bench {
namespace {

constexpr char kTimeoutMarker[] = "\n[package manager timeout]";
constexpr size_t kCaptureLimit = 2048;
constexpr int64_t kLimitMs = 200;
constexpr long kEscapeQuietMs[] = {0, 150};

// What the fixture recorded just before it exited.
bool readState(const std::string& path, pid_t* holder, int64_t* endedAt) {
  std::ifstream file(path);
  long pid = 0;
  long long nanoseconds = 0;
  if (!(file >> pid >> nanoseconds) || pid <= 0) return false;
  *holder = static_cast<pid_t>(pid);
  *endedAt = nanoseconds;
  return true;
}

void endHolder(pid_t holder) {
  kill(holder, SIGKILL);
  if (!gSubreaper) return;
  while (waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// From the child's exit to the runner's return, while a process that left
// the child's group keeps the write end of the pipe open, so no end of output
// ever wakes the runner.  The child stays quiet for a while after its last
// output before it ends.
void escapedHolder(benchmark::State& state, const std::string& name, long quietMs) {
  setOverrides(gStaticFixture, kFixtureScript, 5000);
  const std::string stateFile = gDirectory + "/escape-state";
  const std::vector<std::string> arguments{"escape", stateFile,
                                           std::to_string(quietMs)};
  std::vector<double> latency;
  for (auto _ : state) {
    unlink(stateFile.c_str());
    const Call call = callRunner(arguments);
    pid_t holder = 0;
    int64_t endedAt = 0;
    const bool recorded = readState(stateFile, &holder, &endedAt);
    if (recorded) endHolder(holder);
    if (!succeeded(call)) {
      fail(state, describe(call));
      break;
    }
    if (!recorded || endedAt > call.returned) {
      fail(state, "the fixture left no usable record of its end");
      break;
    }
    const int64_t sinceEnd = call.returned - endedAt;
    state.SetIterationTime(static_cast<double>(sinceEnd) / 1e9);
    latency.push_back(milliseconds(sinceEnd));
  }
  report(state, name, "", latency);
}

bool readHighWaterKib(long* kib) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) {
      *kib = strtol(line.c_str() + 6, nullptr, 10);
      return true;
    }
  }
  return false;
}

// Sets the peak resident size back to the current one, so that each call's
// own peak can be seen; false where the kernel does not allow it.
bool resetHighWater() {
  const int file = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  const bool reset = write(file, "5", 1) == 1;
  close(file);
  return reset;
}

bool timedOutAsExpected(const Call& call, const std::string& mode) {
  if (call.ok || call.finished || call.launchFailed) return false;
  const std::string marker = kTimeoutMarker;
  if (mode == "silent") return call.output == marker;
  return call.output.size() == kCaptureLimit &&
         call.output.compare(kCaptureLimit - marker.size(), marker.size(), marker) == 0;
}

// How far past a 200 ms limit the runner returns, for a child that never
// writes and for one that never stops writing, and how much the caller's
// peak resident memory grows meanwhile.
void pastTheLimit(benchmark::State& state, const std::string& name,
                  const std::string& mode) {
  setOverrides(gStaticFixture, kFixtureScript, kLimitMs);
  const std::vector<std::string> arguments{mode};
  std::vector<double> overshoot;
  std::vector<double> growth;
  bool resettable = true;
  for (auto _ : state) {
    long before = 0;
    long after = 0;
    resettable = resettable && resetHighWater();
    const bool measured = readHighWaterKib(&before);
    const Call call = callRunner(arguments);
    if (!timedOutAsExpected(call, mode)) {
      fail(state, describe(call));
      break;
    }
    // The runner keeps its deadline in whole milliseconds, so a call may end
    // up to a millisecond short of the limit as the nanosecond clock sees it.
    const int64_t past = call.elapsed - kLimitMs * 1000000LL;
    if (past < -1000000LL) {
      fail(state, "the runner returned " + std::to_string(milliseconds(-past)) +
                      " ms before its time limit");
      break;
    }
    state.SetIterationTime(static_cast<double>(std::max<int64_t>(past, 0)) / 1e9);
    overshoot.push_back(milliseconds(past));
    if (measured && readHighWaterKib(&after)) {
      growth.push_back(static_cast<double>(after - before));
    }
  }
  report(state, name, "", overshoot);
  report(state, name, "hwm_growth_kib_", growth);
  state.counters["hwm_reset"] = resettable ? 1 : 0;
}

}  // namespace

void registerEndAndLimit(int quickCalls, int limitCalls) {
  for (const long quietMs : kEscapeQuietMs) {
    const std::string name = "escaped_holder/quiet_" + std::to_string(quietMs) + "ms";
    timeEachCall(benchmark::RegisterBenchmark(
                     name.c_str(),
                     [name, quietMs](benchmark::State& s) { escapedHolder(s, name, quietMs); }),
                 quietMs >= 150 ? limitCalls : quickCalls);
  }
  for (const char* mode : {"silent", "flood"}) {
    const std::string name = std::string("limit_200ms/") + mode;
    const std::string modeName = mode;
    timeEachCall(benchmark::RegisterBenchmark(
                     name.c_str(),
                     [name, modeName](benchmark::State& s) { pastTheLimit(s, name, modeName); }),
                 limitCalls);
  }
}

}  // namespace runner_bench
