// What every runner benchmark shares: the clocks, the per-call figures and
// their samples, the runner's environment overrides, one timed runner call
// and its check, and the paths of the fixtures.
#ifndef BUSINESS_UID_HOLDER_BENCHMARKS_BENCH_COMMON_H_
#define BUSINESS_UID_HOLDER_BENCHMARKS_BENCH_COMMON_H_

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace runner_bench {

extern bool gFailed;
extern bool gSubreaper;
extern std::string gSamplesDir;
extern std::string gDirectory;
extern std::string gStaticFixture;
extern std::string gDynamicFixture;
extern std::string gDashScript;
extern const std::string kFixtureScript;
extern const std::string kSystemShell;

int64_t nowNanoseconds();
int64_t threadCpuNanoseconds();
double milliseconds(int64_t nanoseconds);

// Marks the program as failed and stops the benchmark with `message`.
void fail(benchmark::State& state, const std::string& message);

struct Figures {
  double median;
  double p99;
  double max;
};

Figures summarise(std::vector<double> values);

// The median, p99 and maximum of `values` as counters named after `prefix`,
// and, with --samples-dir, every value appended to the figure's samples.
void report(benchmark::State& state, const std::string& benchmark,
            const std::string& prefix, const std::vector<double>& values);

void setOverrides(const std::string& shell, const std::string& script,
                  int64_t timeLimitMs);

struct Call {
  bool ok = false;
  bool launchFailed = true;
  bool finished = false;
  std::string output;
  int64_t elapsed = 0;
  int64_t returned = 0;
  int64_t cpu = 0;
};

Call callRunner(const std::vector<std::string>& arguments);
std::string describe(const Call& call);
bool succeeded(const Call& call);

// Every benchmark runs a fixed number of calls and times each call itself.
void timeEachCall(benchmark::internal::Benchmark* benchmark, int calls);

// What each file measures, registered with its call counts.
void registerStartCost(int quickCalls, int heapCalls, const std::vector<long>& heapMib);
void registerEndAndLimit(int quickCalls, int limitCalls);

}  // namespace runner_bench

#endif  // BUSINESS_UID_HOLDER_BENCHMARKS_BENCH_COMMON_H_
