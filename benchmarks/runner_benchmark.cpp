// Times the package-manager runner against a bare fork + exec + waitpid of
// the same program, and, from callers that have written every page of 0, 1
// and 4 GiB of memory, against posix_spawn + waitpid and fork + exec +
// waitpid that do the child's set-up and the pipe reading the runner does;
// measures how quickly it returns once the child has ended, how far it
// overshoots its time limit, and how much its caller's peak resident memory
// grows while a child floods the pipe.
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
//                    base, cpu, posix_spawn, fork_exec or hwm_growth_kib), so
//                    that runs in several rounds can be pooled before the
//                    percentiles are taken
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"

extern char** environ;

#ifndef BUSINESS_UID_HOLDER_BENCHMARK_VARIANT
#define BUSINESS_UID_HOLDER_BENCHMARK_VARIANT "unknown"
#endif

namespace {

constexpr char kTimeoutMarker[] = "\n[package manager timeout]";
constexpr size_t kCaptureLimit = 2048;
constexpr int64_t kLimitMs = 200;
constexpr long kEscapeQuietMs[] = {0, 150};

int gQuickCalls = 400;
int gLimitCalls = 200;
int gHeapCalls = 200;
std::vector<long> gHeapMib{0, 1024, 4096};
bool gFailed = false;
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
  state.SkipWithError(message.c_str());
}

struct Figures {
  double median;
  double p99;
  double max;
};

// Nearest-rank percentiles: with 200 calls or more, p99 is not simply the
// slowest call.
Figures summarise(std::vector<double> values) {
  if (values.empty()) return {0, 0, 0};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const auto rank = [&](double fraction) {
    const size_t index = static_cast<size_t>(std::ceil(fraction * n));
    return values[std::min(n, std::max<size_t>(index, 1)) - 1];
  };
  const double median =
      n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, rank(0.99), values.back()};
}

std::string figureName(const std::string& prefix) {
  return prefix.empty() ? "call" : prefix.substr(0, prefix.size() - 1);
}

void saveSamples(const std::string& benchmark, const std::string& prefix,
                 const std::vector<double>& values) {
  std::string name = benchmark;
  std::replace(name.begin(), name.end(), '/', '_');
  std::ofstream file(gSamplesDir + "/" + BUSINESS_UID_HOLDER_BENCHMARK_VARIANT +
                         "__" + name + "__" + figureName(prefix) + ".txt",
                     std::ios::app);
  file.precision(6);
  for (const double value : values) file << std::fixed << value << '\n';
}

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

struct Call {
  bool ok = false;
  bool launchFailed = true;
  bool finished = false;
  std::string output;
  int64_t elapsed = 0;
  int64_t returned = 0;
  int64_t cpu = 0;
};

Call callRunner(const std::vector<std::string>& arguments) {
  Call call;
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
  return call.ok && call.finished && !call.launchFailed && call.output == "Success";
}

// The baseline: what starting the same program costs without the runner.
// Its output goes to /dev/null; only the exit status is checked.
bool bareCall(const std::string& path, const std::vector<std::string>& arguments,
              int devNull, int64_t* elapsed) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("sh"));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const int64_t start = nowNanoseconds();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
      if (dup2(devNull, target) < 0) _exit(126);
    }
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  *elapsed = nowNanoseconds() - start;
  return reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A successful call through the runner, interleaved call by call with the
// baseline so that both see the same load; the order alternates so neither
// always runs on a cache warmed by the other.
void successfulCall(benchmark::State& state, const std::string& name,
                    const std::string& shell, const std::string& script) {
  setOverrides(shell, script, 5000);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    fail(state, "cannot open /dev/null");
    return;
  }
  const std::vector<std::string> none;
  const std::vector<std::string> bareArguments{script};
  std::vector<double> runner;
  std::vector<double> bare;
  std::vector<double> cpu;
  bool runnerFirst = true;
  for (auto _ : state) {
    Call call;
    int64_t bareElapsed = 0;
    bool bareOk;
    if (runnerFirst) {
      call = callRunner(none);
      bareOk = bareCall(shell, bareArguments, devNull, &bareElapsed);
    } else {
      bareOk = bareCall(shell, bareArguments, devNull, &bareElapsed);
      call = callRunner(none);
    }
    runnerFirst = !runnerFirst;
    if (!succeeded(call)) {
      fail(state, describe(call));
      break;
    }
    if (!bareOk) {
      fail(state, "the bare fork + exec + waitpid did not exit 0");
      break;
    }
    state.SetIterationTime(static_cast<double>(call.elapsed) / 1e9);
    runner.push_back(milliseconds(call.elapsed));
    bare.push_back(milliseconds(bareElapsed));
    cpu.push_back(milliseconds(call.cpu));
  }
  close(devNull);
  report(state, name, "", runner);
  report(state, name, "base_", bare);
  report(state, name, "cpu_", cpu);
  const double baseMedian = summarise(bare).median;
  if (baseMedian > 0) state.counters["ratio"] = summarise(runner).median / baseMedian;
}

// Memory the caller has written page by page and keeps while it calls, so
// that whatever a way of starting the child copies of the caller's address
// space shows in its cost.  Huge pages are refused: a heap made of many
// ordinary allocations sits in 4 KiB pages, and fork copies a huge page's
// single entry far more cheaply than 512 small ones.
class TouchedMemory {
 public:
  explicit TouchedMemory(size_t bytes) : bytes_(bytes) {
    if (bytes_ == 0) return;
    void* base = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    madvise(base_, bytes_, MADV_NOHUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // Faulting the pages in with one call is several times quicker than page
    // by page from the memset, which matters at 4 GiB in a virtual machine.
    madvise(base_, bytes_, MADV_POPULATE_WRITE);
#endif
    memset(base_, 1, bytes_);
  }
  ~TouchedMemory() {
    if (base_ != nullptr) munmap(base_, bytes_);
  }
  TouchedMemory(const TouchedMemory&) = delete;
  TouchedMemory& operator=(const TouchedMemory&) = delete;

  bool ready() const { return bytes_ == 0 || base_ != nullptr; }

 private:
  size_t bytes_;
  char* base_ = nullptr;
};

enum class Peer { kPosixSpawn, kForkExec };

const char* peerName(Peer peer) {
  return peer == Peer::kPosixSpawn ? "posix_spawn + waitpid" : "fork + exec + waitpid";
}

// The child's set-up the runner does, for the peers' fork path: a process
// group of its own, standard input from /dev/null, standard output and error
// to the pipe.  Only async-signal-safe calls until exec.
[[noreturn]] void startPeerChild(int writeEnd, const char* path, char* const* argv) {
  if (setpgid(0, 0) != 0) _exit(126);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0) _exit(126);
  if (dup2(writeEnd, STDOUT_FILENO) < 0 || dup2(writeEnd, STDERR_FILENO) < 0) _exit(126);
  execve(path, argv, environ);
  _exit(127);
}

bool spawnPeerChild(int writeEnd, const char* path, char* const* argv, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  const bool prepared =
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO) == 0 &&
      posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0;
  const bool started =
      prepared && posix_spawn(pid, path, &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

// One call of a peer: start "sh <script>" from `path` as the runner would,
// read the pipe to its end, reap the child, and check that it exited 0 after
// writing exactly "Success\n".  On a wrong result, `problem` says what.
bool peerCall(Peer peer, const std::string& path, const std::string& script,
              int64_t* elapsed, std::string* problem) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>(script.c_str()), nullptr};
  const int64_t start = nowNanoseconds();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *problem = std::string(peerName(peer)) + ": no pipe";
    return false;
  }
  pid_t pid = -1;
  bool started;
  if (peer == Peer::kPosixSpawn) {
    started = spawnPeerChild(ends[1], path.c_str(), argv, &pid);
  } else {
    pid = fork();
    if (pid == 0) startPeerChild(ends[1], path.c_str(), argv);
    started = pid > 0;
  }
  close(ends[1]);
  std::string output;
  char buffer[512];
  for (;;) {
    const ssize_t got = read(ends[0], buffer, sizeof(buffer));
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(ends[0]);
  int status = 0;
  pid_t reaped = -1;
  if (started) {
    do {
      reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
  }
  *elapsed = nowNanoseconds() - start;
  if (!started || reaped != pid) {
    *problem = std::string(peerName(peer)) + ": could not start or reap the child";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output != "Success\n") {
    std::ostringstream text;
    text << peerName(peer) << ": status " << status << ", output of " << output.size()
         << " bytes: \"" << output.substr(0, 60) << "\"";
    *problem = text.str();
    return false;
  }
  return true;
}

// A successful call of the static fixture from a caller holding `mib` MiB of
// written memory, through the runner and through both peers.  The three take
// turns call by call, and each goes first in a third of the rounds, so that
// the machine's load and warm caches fall on all of them alike.  Writing the
// memory is not timed.
void callerHeap(benchmark::State& state, const std::string& name, long mib) {
  setOverrides(gStaticFixture, kFixtureScript, 5000);
  const TouchedMemory memory(static_cast<size_t>(mib) << 20);
  if (!memory.ready()) {
    fail(state, "cannot map " + std::to_string(mib) + " MiB");
    return;
  }
  const std::vector<std::string> none;
  std::vector<double> runner;
  std::vector<double> spawned;
  std::vector<double> forked;
  int turn = 0;
  for (auto _ : state) {
    Call call;
    int64_t spawnElapsed = 0;
    int64_t forkElapsed = 0;
    std::string problem;
    bool peersOk = true;
    for (int step = 0; step < 3; ++step) {
      switch ((turn + step) % 3) {
        case 0:
          call = callRunner(none);
          break;
        case 1:
          peersOk = peerCall(Peer::kPosixSpawn, gStaticFixture, kFixtureScript,
                             &spawnElapsed, &problem) && peersOk;
          break;
        default:
          peersOk = peerCall(Peer::kForkExec, gStaticFixture, kFixtureScript,
                             &forkElapsed, &problem) && peersOk;
          break;
      }
    }
    turn = (turn + 1) % 3;
    if (!succeeded(call)) {
      fail(state, describe(call));
      break;
    }
    if (!peersOk) {
      fail(state, problem);
      break;
    }
    state.SetIterationTime(static_cast<double>(call.elapsed) / 1e9);
    runner.push_back(milliseconds(call.elapsed));
    spawned.push_back(milliseconds(spawnElapsed));
    forked.push_back(milliseconds(forkElapsed));
  }
  report(state, name, "", runner);
  report(state, name, "posix_spawn_", spawned);
  report(state, name, "fork_exec_", forked);
  state.counters["heap_mib"] = static_cast<double>(mib);
  const double runnerMedian = summarise(runner).median;
  const double spawnMedian = summarise(spawned).median;
  const double forkMedian = summarise(forked).median;
  if (spawnMedian > 0) state.counters["ratio_posix_spawn"] = runnerMedian / spawnMedian;
  if (forkMedian > 0) state.counters["ratio_fork_exec"] = runnerMedian / forkMedian;
}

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
  gDynamicFixture = here + "/business_uid_holder_bench_fixture_dynamic";
  return script.good() && access(gStaticFixture.c_str(), X_OK) == 0 &&
         access(gDynamicFixture.c_str(), X_OK) == 0;
}

void removeFiles() {
  unlink((gDirectory + "/escape-state").c_str());
  unlink(gDashScript.c_str());
  rmdir(gDirectory.c_str());
}

void registerAll() {
  const auto quick = [](benchmark::internal::Benchmark* b, int calls) {
    b->Iterations(calls)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  const struct {
    const char* name;
    const std::string* shell;
    const std::string* script;
  } successes[] = {
      {"success/static_fixture", &gStaticFixture, &kFixtureScript},
      {"success/dynamic_fixture", &gDynamicFixture, &kFixtureScript},
      {"success/dash_script", &kSystemShell, &gDashScript},
  };
  for (const auto& success : successes) {
    const std::string name = success.name;
    const std::string* shell = success.shell;
    const std::string* script = success.script;
    quick(benchmark::RegisterBenchmark(name.c_str(),
                                       [name, shell, script](benchmark::State& s) {
                                         successfulCall(s, name, *shell, *script);
                                       }),
          gQuickCalls);
  }
  for (const long mib : gHeapMib) {
    const std::string name = "caller_heap/" + std::to_string(mib) + "mib";
    quick(benchmark::RegisterBenchmark(
              name.c_str(), [name, mib](benchmark::State& s) { callerHeap(s, name, mib); }),
          gHeapCalls);
  }
  for (const long quietMs : kEscapeQuietMs) {
    const std::string name = "escaped_holder/quiet_" + std::to_string(quietMs) + "ms";
    quick(benchmark::RegisterBenchmark(
              name.c_str(),
              [name, quietMs](benchmark::State& s) { escapedHolder(s, name, quietMs); }),
          quietMs >= 150 ? gLimitCalls : gQuickCalls);
  }
  for (const char* mode : {"silent", "flood"}) {
    const std::string name = std::string("limit_200ms/") + mode;
    const std::string modeName = mode;
    quick(benchmark::RegisterBenchmark(
              name.c_str(),
              [name, modeName](benchmark::State& s) { pastTheLimit(s, name, modeName); }),
          gLimitCalls);
  }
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
                      parseText(argv[index], "--samples-dir=", &gSamplesDir))) {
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

  // Escaped holders are reparented to us and reaped here, not left to a
  // pid 1 that may never wait for them.
  gSubreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  if (!prepareFiles()) {
    fprintf(stderr, "cannot prepare the benchmark's files or find its fixtures\n");
    removeFiles();
    return 1;
  }
  benchmark::AddCustomContext("runner_variant", BUSINESS_UID_HOLDER_BENCHMARK_VARIANT);
  registerAll();
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) {
    removeFiles();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  removeFiles();
  return gFailed ? 1 : 0;
}
