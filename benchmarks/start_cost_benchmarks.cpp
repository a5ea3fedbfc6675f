// What starting a child costs: a successful call through the runner against
// a bare fork + exec + waitpid of the same program, and, from callers that
// have written every page of 0, 1 and 4 GiB of memory, against posix_spawn +
// waitpid and fork + exec + waitpid doing the runner's child set-up and pipe
// reading.  The successful calls also record the caller's own CPU time.
//
// On bionic, posix_spawn forks unless it is given POSIX_SPAWN_USEVFORK (or
// neither file actions nor flags), and the peer needs file actions for its
// pipe: so it copies the caller's page tables as fork does.  There a second
// posix_spawn peer asks for POSIX_SPAWN_USEVFORK, the C library's own
// launch whose cost does not grow with the caller.  glibc (since 2.24) and
// musl accept the flag and ignore it, as their posix_spawn always starts the
// child in the caller's memory: there the second peer would time the same
// call again, so it is left out.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

extern char** environ;

namespace runner_bench {
namespace {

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

// A way of starting the child other than the runner, with the prefix of its
// figures.
struct Peer {
  const char* name;
  const char* prefix;
  bool spawn;        // posix_spawn, else fork + exec
  short spawnFlags;  // besides POSIX_SPAWN_SETPGROUP
};

constexpr Peer kPeers[] = {
    {"posix_spawn + waitpid", "posix_spawn_", true, 0},
#if defined(__BIONIC__)
    {"posix_spawn (POSIX_SPAWN_USEVFORK) + waitpid", "posix_spawn_vfork_", true,
     POSIX_SPAWN_USEVFORK},
#endif
    {"fork + exec + waitpid", "fork_exec_", false, 0},
};
constexpr size_t kPeerCount = sizeof(kPeers) / sizeof(kPeers[0]);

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

bool spawnPeerChild(int writeEnd, const char* path, char* const* argv, short flags,
                    pid_t* pid) {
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
      posix_spawnattr_setflags(&attributes,
                               static_cast<short>(POSIX_SPAWN_SETPGROUP | flags)) == 0;
  const bool started =
      prepared && posix_spawn(pid, path, &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

// One call of a peer: start "sh <script>" from `path` as the runner would,
// read the pipe to its end, reap the child, and check that it exited 0 after
// writing exactly "Success\n".  On a wrong result, `problem` says what.
bool peerCall(const Peer& peer, const std::string& path, const std::string& script,
              int64_t* elapsed, std::string* problem) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>(script.c_str()), nullptr};
  const int64_t start = nowNanoseconds();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *problem = std::string(peer.name) + ": no pipe";
    return false;
  }
  pid_t pid = -1;
  bool started;
  if (peer.spawn) {
    started = spawnPeerChild(ends[1], path.c_str(), argv, peer.spawnFlags, &pid);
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
    *problem = std::string(peer.name) + ": could not start or reap the child";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output != "Success\n") {
    std::ostringstream text;
    text << peer.name << ": status " << status << ", output of " << output.size()
         << " bytes: \"" << output.substr(0, 60) << "\"";
    *problem = text.str();
    return false;
  }
  return true;
}

// A successful call of the static fixture from a caller holding `mib` MiB of
// written memory, through the runner and through every peer.  They take
// turns call by call, and each goes first in as many rounds as the others,
// so that the machine's load and warm caches fall on all of them alike.
// Writing the memory is not timed.
void callerHeap(benchmark::State& state, const std::string& name, long mib) {
  setOverrides(gStaticFixture, kFixtureScript, 5000);
  const TouchedMemory memory(static_cast<size_t>(mib) << 20);
  if (!memory.ready()) {
    fail(state, "cannot map " + std::to_string(mib) + " MiB");
    return;
  }
  const std::vector<std::string> none;
  constexpr size_t kWays = kPeerCount + 1;  // the runner, then the peers
  std::vector<double> runner;
  std::vector<double> peers[kPeerCount];
  size_t turn = 0;
  for (auto _ : state) {
    Call call;
    int64_t peerElapsed[kPeerCount] = {};
    std::string problem;
    bool peersOk = true;
    for (size_t step = 0; step < kWays; ++step) {
      const size_t way = (turn + step) % kWays;
      if (way == 0) {
        call = callRunner(none);
      } else {
        peersOk = peerCall(kPeers[way - 1], gStaticFixture, kFixtureScript,
                           &peerElapsed[way - 1], &problem) && peersOk;
      }
    }
    turn = (turn + 1) % kWays;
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
    for (size_t index = 0; index < kPeerCount; ++index) {
      peers[index].push_back(milliseconds(peerElapsed[index]));
    }
  }
  report(state, name, "", runner);
  state.counters["heap_mib"] = static_cast<double>(mib);
  const double runnerMedian = summarise(runner).median;
  for (size_t index = 0; index < kPeerCount; ++index) {
    const std::string prefix = kPeers[index].prefix;
    report(state, name, prefix, peers[index]);
    const double peerMedian = summarise(peers[index]).median;
    if (peerMedian > 0) {
      state.counters["ratio_" + prefix.substr(0, prefix.size() - 1)] = runnerMedian / peerMedian;
    }
  }
}

}  // namespace

void registerStartCost(int quickCalls, int heapCalls, const std::vector<long>& heapMib) {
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
    if (success.shell->empty()) continue;  // no dynamic fixture in this build
    const std::string name = success.name;
    const std::string* shell = success.shell;
    const std::string* script = success.script;
    timeEachCall(benchmark::RegisterBenchmark(name.c_str(),
                                              [name, shell, script](benchmark::State& s) {
                                                successfulCall(s, name, *shell, *script);
                                              }),
                 quickCalls);
  }
  for (const long mib : heapMib) {
    const std::string name = "caller_heap/" + std::to_string(mib) + "mib";
    timeEachCall(benchmark::RegisterBenchmark(
                     name.c_str(), [name, mib](benchmark::State& s) { callerHeap(s, name, mib); }),
                 heapCalls);
  }
}

}  // namespace runner_bench
