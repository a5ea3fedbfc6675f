// Times the package-manager runner against a bare fork + exec + waitpid of
// the same program, and, from callers that have written every page of 0, 1
// and 4 GiB of memory, against posix_spawn + waitpid and fork + exec +
// waitpid that do the child's set-up and the pipe reading the runner does;
// measures how quickly it returns once the child has ended, how far it
// overshoots its time limit, and how much its caller's peak resident memory
// grows while a child floods the pipe.
//
// The figures sit in files by what they measure: start_cost_benchmarks.cpp
// (successful calls and the callers' memory), end_and_limit_benchmarks.cpp
// (the return after the child's end, the time limit, peak memory), with
// what they share in bench_common.cpp.  This file holds the options, the
// fixture files and main.
//
// The successful calls also report the caller's own CPU time per call (user
// and system of the calling thread, children excluded), which shows whether
// a way of waiting spins.
//
// Every call is timed on its own, so each benchmark reports the median, the
// 99th percentile and the maximum as counters (in milliseconds); the
// benchmark's own time column is the mean of the same figure.  Every call's
// results are checked as well: a wrong result stops the benchmark with an
// error, and the program then exits with status 1.
//
// Own options, before Google Benchmark's:
//   --calls=N        calls per quick benchmark (default 400)
//   --limit-calls=N  calls per benchmark that lasts 150 ms or more a call
//                    (default 200)
//   --heap-calls=N   calls per caller_heap benchmark (default 200)
//   --heap-mib=LIST  the caller_heap sizes in MiB, comma-separated
//                    (default 0,1024,4096); each is held only while its own
//                    benchmark runs
//   --samples-dir=D  also append every call's figures, one per line, to
//                    D/<variant>__<benchmark>__<figure>.txt (figure: call,
//                    base, cpu, posix_spawn, posix_spawn_vfork (bionic
//                    only), fork_exec or hwm_growth_kib), so that runs in
//                    several rounds can be pooled before the percentiles are
//                    taken
//
// On Android the pidfd program needs an SDK level of 31 or more (with
// BUSINESS_UID_HOLDER_TEST_SDK_LEVEL in a static test build), or it refuses
// to run: below that the runner would take its poll fallback.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>
#if defined(__ANDROID__)
#include <sys/system_properties.h>
#endif

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

#ifndef BUSINESS_UID_HOLDER_BENCHMARK_VARIANT
#define BUSINESS_UID_HOLDER_BENCHMARK_VARIANT "unknown"
#endif

namespace {

using runner_bench::gDashScript;
using runner_bench::gDirectory;
using runner_bench::gDynamicFixture;
using runner_bench::gStaticFixture;

int gQuickCalls = 400;
int gLimitCalls = 200;
int gHeapCalls = 200;
std::vector<long> gHeapMib{0, 1024, 4096};

bool parseText(const char* argument, const char* name, std::string* value) {
  const size_t length = strlen(name);
  if (strncmp(argument, name, length) != 0) return false;
  *value = argument + length;
  return true;
}

// A comma-separated list of sizes in MiB; false if any entry is not a whole
// number from 0 to 65536.
bool parseSizes(const char* argument, const char* name, std::vector<long>* sizes,
                bool* valid) {
  const size_t length = strlen(name);
  if (strncmp(argument, name, length) != 0) return false;
  sizes->clear();
  *valid = true;
  std::stringstream list(argument + length);
  std::string item;
  while (std::getline(list, item, ',')) {
    char* end = nullptr;
    const long value = strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || value < 0 || value > 65536) {
      *valid = false;
      break;
    }
    sizes->push_back(value);
  }
  *valid = *valid && !sizes->empty();
  return true;
}

bool parseCount(const char* argument, const char* name, int* value) {
  const size_t length = strlen(name);
  if (strncmp(argument, name, length) != 0) return false;
  *value = std::max(1, atoi(argument + length));
  return true;
}

std::string directoryOfThisProgram() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return ".";
  self[length] = '\0';
  std::string path(self);
  return path.substr(0, path.rfind('/'));
}

bool prepareFiles() {
  const char* temporary = getenv("TMPDIR");
  std::string templ = std::string(temporary != nullptr && temporary[0] == '/'
                                       ? temporary
                                       : "/tmp") +
                      "/runner-benchmark-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return false;
  gDirectory = name.data();
  gDashScript = gDirectory + "/pm";
  std::ofstream script(gDashScript);
  script << "echo Success\n";
  script.close();
  const std::string here = directoryOfThisProgram();
  gStaticFixture = here + "/business_uid_holder_bench_fixture";
#if defined(BUSINESS_UID_HOLDER_BENCH_DYNAMIC_FIXTURE)
  gDynamicFixture = here + "/business_uid_holder_bench_fixture_dynamic";
  if (access(gDynamicFixture.c_str(), X_OK) != 0) return false;
#endif
  return script.good() && access(gStaticFixture.c_str(), X_OK) == 0;
}

#if defined(__ANDROID__) && defined(BUSINESS_UID_HOLDER_BENCH_PIDFD_RUNNER)
// The runner asks for a pidfd only from SDK level 31 on; below, this program
// would time the poll fallback under the pidfd path's name.
bool pidFdPathTaken() {
  char value[PROP_VALUE_MAX] = {};
  if (__system_property_get("ro.build.version.sdk", value) > 0 &&
      strtol(value, nullptr, 10) >= 31) {
    return true;
  }
  fprintf(stderr,
          "the runner takes its pidfd path from SDK level 31 on, and the level here is \"%s\": "
          "set BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=31 or more\n",
          value);
  return false;
}
#endif

void removeFiles() {
  unlink((gDirectory + "/escape-state").c_str());
  unlink(gDashScript.c_str());
  rmdir(gDirectory.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  bool sizesValid = true;
  for (int index = 0; index < argc; ++index) {
    if (index > 0 && (parseCount(argv[index], "--calls=", &gQuickCalls) ||
                      parseCount(argv[index], "--limit-calls=", &gLimitCalls) ||
                      parseCount(argv[index], "--heap-calls=", &gHeapCalls) ||
                      parseSizes(argv[index], "--heap-mib=", &gHeapMib, &sizesValid) ||
                      parseText(argv[index], "--samples-dir=", &runner_bench::gSamplesDir))) {
      if (!sizesValid) {
        fprintf(stderr, "%s: expected sizes in MiB such as 0,1024,4096\n", argv[index]);
        return 2;
      }
      continue;
    }
    rest.push_back(argv[index]);
  }
  int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);

#if defined(__ANDROID__) && defined(BUSINESS_UID_HOLDER_BENCH_PIDFD_RUNNER)
  if (!pidFdPathTaken()) return 2;
#endif
  // Escaped holders are reparented to us and reaped here, not left to a
  // pid 1 that may never wait for them.
  runner_bench::gSubreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  if (!prepareFiles()) {
    fprintf(stderr, "cannot prepare the benchmark's files or find its fixtures\n");
    removeFiles();
    return 1;
  }
  benchmark::AddCustomContext("runner_variant", BUSINESS_UID_HOLDER_BENCHMARK_VARIANT);
#if defined(__ANDROID__)
  char sdkLevel[PROP_VALUE_MAX] = {};
  __system_property_get("ro.build.version.sdk", sdkLevel);
  benchmark::AddCustomContext("android_sdk_level", sdkLevel);
#endif
  if (gDynamicFixture.empty()) {
    benchmark::AddCustomContext("dynamic_fixture", "none: every program of this build is static");
  }
  runner_bench::registerStartCost(gQuickCalls, gHeapCalls, gHeapMib);
  runner_bench::registerEndAndLimit(gQuickCalls, gLimitCalls);
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) {
    removeFiles();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  removeFiles();
  return runner_bench::gFailed ? 1 : 0;
}
