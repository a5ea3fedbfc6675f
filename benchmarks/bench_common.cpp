/*
 * Times single runner calls and turns the collected times into benchmark counters. A benchmark
 * first sets the runner's environment through setOverrides, then in its loop takes a Call from
 * callRunner and checks it with succeeded or a test of its own. The collected milliseconds go to
 * report, which appends them to a sample file if a directory is set and stores their summary as
 * counters. The globals carry the options and fixture paths from main to the benchmarks, and
 * gFailed back to main's exit status.
 */
#include "bench_common.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "business_uid_holder/package_manager_runner.h"

#ifndef BUSINESS_UID_HOLDER_BENCHMARK_VARIANT
#define BUSINESS_UID_HOLDER_BENCHMARK_VARIANT "unknown"
#endif

namespace runner_bench {

bool gFailed = false;
// Set if prctl made this process a subreaper. Only then does endHolder wait for an escaped
// process, which is otherwise not our child to reap.
bool gSubreaper = false;
std::string gSamplesDir;
std::string gDirectory;
std::string gStaticFixture;
std::string gDynamicFixture;
std::string gDashScript;
const std::string kFixtureScript = "/bench-fixture";
const std::string kSystemShell = "/bin/sh";

int64_t nowNanoseconds() {
  timespec value{};
  // The fixture stamps its end with this same clock, so times from the two processes can be
  // subtracted.
  clock_gettime(CLOCK_MONOTONIC, &value);
  return static_cast<int64_t>(value.tv_sec) * 1000000000LL + value.tv_nsec;
}

// The calling thread's own CPU time, user and system together.  Children
// are excluded: what a child spends between fork and exec, or running, is
// not the caller's.
int64_t threadCpuNanoseconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const int64_t microseconds =
      (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return microseconds * 1000;
}

double milliseconds(int64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1e6;
}

void fail(benchmark::State& state, const std::string& message) {
  gFailed = true;
  // This does not leave the caller's loop, so callers break or return after it.
  state.SkipWithError(message.c_str());
}

// Nearest-rank percentiles: with 200 calls or more, p99 is not simply the
// slowest call.
Figures summarise(std::vector<double> values) {
  // Callers test for a median above 0 before dividing by it, so an empty set gives no ratio.
  if (values.empty()) return {0, 0, 0};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const auto rank = [&](double fraction) {
    // With 200 values the rank is 198, so p99 is values[197], the third largest.
    const size_t index = static_cast<size_t>(std::ceil(fraction * n));
    return values[std::min(n, std::max<size_t>(index, 1)) - 1];
  };
  const double median =
      n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, rank(0.99), values.back()};
}

namespace {

std::string figureName(const std::string& prefix) {
  return prefix.empty() ? "call" : prefix.substr(0, prefix.size() - 1);
}

void saveSamples(const std::string& benchmark, const std::string& prefix,
                 const std::vector<double>& values) {
  std::string name = benchmark;
  // A slash would name a subdirectory: success/dash_script becomes success_dash_script.
  std::replace(name.begin(), name.end(), '/', '_');
  std::ofstream file(gSamplesDir + "/" + BUSINESS_UID_HOLDER_BENCHMARK_VARIANT +
                         "__" + name + "__" + figureName(prefix) + ".txt",
                     std::ios::app);
  file.precision(6);
  for (const double value : values) file << std::fixed << value << '\n';
}

}  // namespace

void report(benchmark::State& state, const std::string& benchmark,
            const std::string& prefix, const std::vector<double>& values) {
  if (!gSamplesDir.empty() && !state.error_occurred()) {
    saveSamples(benchmark, prefix, values);
  }
  const Figures figures = summarise(values);
  state.counters[prefix + "median"] = figures.median;
  state.counters[prefix + "p99"] = figures.p99;
  state.counters[prefix + "max"] = figures.max;
}

void setOverrides(const std::string& shell, const std::string& script,
                  int64_t timeLimitMs) {
  setenv("VORLANE_TEST_PM_SHELL", shell.c_str(), 1);
  setenv("VORLANE_TEST_PM_SCRIPT", script.c_str(), 1);
  setenv("VORLANE_TEST_PM_TIMEOUT_MS", std::to_string(timeLimitMs).c_str(), 1);
}

Call callRunner(const std::vector<std::string>& arguments) {
  Call call;
  // The CPU readings enclose the clock readings, which keeps the cost of getrusage out of elapsed.
  const int64_t cpuStart = threadCpuNanoseconds();
  const int64_t start = nowNanoseconds();
  call.ok = business_uid_holder::runPackageManagerForTest(
      arguments, &call.output, &call.launchFailed, &call.finished);
  call.returned = nowNanoseconds();
  call.cpu = threadCpuNanoseconds() - cpuStart;
  call.elapsed = call.returned - start;
  return call;
}

std::string describe(const Call& call) {
  std::ostringstream text;
  text << "runner returned " << call.ok << ", finished " << call.finished
       << ", launchFailed " << call.launchFailed << ", output of "
       << call.output.size() << " bytes: \"" << call.output.substr(0, 60)
       << "\"";
  return text.str();
}

bool succeeded(const Call& call) {
  // The fixture writes a newline after Success, but the comparison is exact: output that still
  // ends in one counts as a failure.
  return call.ok && call.finished && !call.launchFailed && call.output == "Success";
}

void timeEachCall(benchmark::internal::Benchmark* benchmark, int calls) {
  benchmark->Iterations(calls)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace runner_bench
