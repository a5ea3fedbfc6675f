// The launch of the child: arguments refused before anything starts, the
// caller's signals while the child starts, the signal state that the child's
// program inherits, and the pipe's close-on-exec against other threads that
// start programs at the same moment.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"
#include "runner/runner_harness.h"

extern char** environ;

namespace {

using runner_harness::Call;
using runner_harness::callRunner;
using runner_harness::RunnerFixture;

constexpr char kShell[] = "/bin/sh";
constexpr int kLastSignal = 64;

// ---------------------------------------------------------------------------
// Arguments with a NUL byte.  The script leaves a mark when it runs, so a
// refused call shows that nothing was started at all.

struct NulCase {
  std::string name;
  std::vector<std::string> arguments;
  bool refused;
};

void PrintTo(const NulCase& c, std::ostream* out) { *out << c.name; }

std::vector<NulCase> nulCases() {
  using std::string;
  return {
      {"inside", {"uninstall", string("com.example\0.other", 18)}, true},
      {"nul_only", {string("\0", 1)}, true},
      {"leading", {"install", string("\0-r", 3)}, true},
      {"trailing", {"install", "-r", string("/unused-test.apk\0", 17)}, true},
      {"several", {string("a\0b\0c", 5), "d"}, true},
      // The same words without the NUL byte do run: the refusals above are
      // the runner's, not the script's.
      {"control_without_nul", {"uninstall", "com.example.other"}, false},
      {"control_other_bytes", {string("\x01\x7f\xff", 3)}, false},
  };
}

class NulArgument : public RunnerFixture,
                    public ::testing::WithParamInterface<NulCase> {};

TEST_P(NulArgument, IsRefusedBeforeAnythingStarts) {
  const NulCase& c = GetParam();
  const std::string mark = dir_.path() + "/started";
  const std::string pm =
      dir_.write("pm", "touch '" + mark + "'\necho Success\n");
  test_support::RunnerOverrides env(kShell, pm, "5000");
  const Call call = callRunner(c.arguments);
  if (c.refused) {
    EXPECT_FALSE(call.result);
    EXPECT_TRUE(call.finished);
    EXPECT_FALSE(call.launchFailed);
    EXPECT_EQ("", call.output);
    EXPECT_NE(0, access(mark.c_str(), F_OK)) << "the script ran";
  } else {
    EXPECT_TRUE(call.result);
    EXPECT_TRUE(call.finished);
    EXPECT_EQ("Success", call.output);
    EXPECT_EQ(0, access(mark.c_str(), F_OK)) << "the script did not run";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NulArgument, ::testing::ValuesIn(nulCases()),
                         [](const ::testing::TestParamInfo<NulCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// Shared by the signal tests: counts kept in a shared mapping, so that the
// caller, its signal sender and any child see the same ones.  A handler
// counts where it ran, which shows a handler that runs in a child whether
// the child shares the caller's memory or has a copy of it.

struct SharedCounts {
  std::atomic<long> inCaller;
  std::atomic<long> elsewhere;
  std::atomic<int> calls;
  std::atomic<int> stop;
};

SharedCounts* gCounts = nullptr;
pid_t gCaller = 0;

void countingHandler(int) {
  const int savedErrno = errno;
  if (static_cast<pid_t>(syscall(SYS_getpid)) == gCaller) {
    gCounts->inCaller.fetch_add(1, std::memory_order_relaxed);
  } else {
    gCounts->elsewhere.fetch_add(1, std::memory_order_relaxed);
  }
  errno = savedErrno;
}

SharedCounts* mapCounts() {
  void* memory = mmap(nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return new (memory) SharedCounts{{0}, {0}, {0}, {0}};
}

// Installs countingHandler, without SA_RESTART, for every signal that takes
// a handler here (the C library keeps a few real-time signals for itself,
// and an emulator may keep more).  Returns the signals it was installed for.
std::vector<int> catchEverySignal() {
  std::vector<int> caught;
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = countingHandler;
    // No nesting: a flood must not pile handler upon handler.
    sigfillset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) == 0) caught.push_back(signal);
  }
  return caught;
}

// Makes `calls` calls of a script that prints "Success" and returns a line
// for each call whose results differ; counts the calls in `progress`.
std::string callSuccessRepeatedly(int calls, std::atomic<int>* progress) {
  std::string failure;
  for (int index = 0; index < calls; ++index) {
    std::string output;
    bool launchFailed = true;
    bool finished = false;
    const bool result = business_uid_holder::runPackageManagerForTest(
        runner_harness::kInstallArguments, &output, &launchFailed, &finished);
    if (!result || !finished || launchFailed || output != "Success") {
      failure += "call " + std::to_string(index) + ": result " +
                 std::to_string(result) + ", finished " +
                 std::to_string(finished) + ", launchFailed " +
                 std::to_string(launchFailed) + ", output \"" + output +
                 "\"; ";
      if (failure.size() > 2000) break;
    }
    if (progress != nullptr) progress->fetch_add(1);
  }
  return failure;
}

// ---------------------------------------------------------------------------
// The caller's process group is flooded with every signal it catches, real-
// time ones included, while it makes call after call.  A signal that reaches
// the child before the child has left the caller's group must neither run a
// handler there nor kill the child; the caller still gets its own copy.

constexpr int kSignalsPerCall = 64;

std::string stormBody(void* raw) {
  const int calls = *static_cast<const int*>(raw);
  gCounts = mapCounts();
  if (gCounts == nullptr) return "mmap failed";
  // A group of our own, so that the flood reaches nobody outside this test.
  if (setpgid(0, 0) != 0) return "setpgid failed";
  gCaller = getpid();
  const pid_t group = gCaller;
  const std::vector<int> caught = catchEverySignal();
  if (caught.size() < 31) return "fewer than 31 signals take a handler";

  const pid_t signaller = fork();
  if (signaller < 0) return "fork failed";
  if (signaller == 0) {
    // Out of the flooded group before anything is sent.  One signal at a
    // time, tens of thousands a second at most: enough to land in the short
    // moment before each child leaves the group.  At most kSignalsPerCall
    // from the end of one call, so from the start of the next, where its
    // child leaves the group, to the end of that one: a caller that handles
    // signals more slowly than they come would otherwise spend all its time
    // in handlers and never get on with its calls, as on an emulated
    // processor under load.  Bounded, should the caller hang.
    setpgid(0, 0);
    const int64_t giveUp = runner_harness::steadyMilliseconds() + 120 * 1000;
    int callsSeen = gCounts->calls.load();
    int sentThisCall = 0;
    size_t sent = 0;
    for (size_t next = 0; gCounts->stop.load() == 0; ++next) {
      const int callsNow = gCounts->calls.load();
      if (callsNow != callsSeen) {
        callsSeen = callsNow;
        sentThisCall = 0;
      }
      if (sentThisCall < kSignalsPerCall) {
        kill(-group, caught[sent++ % caught.size()]);
        ++sentThisCall;
      }
      timespec pause{0, 20 * 1000};
      nanosleep(&pause, nullptr);
      if (next % 1024 == 0 &&
          (getppid() != group || runner_harness::steadyMilliseconds() > giveUp)) {
        break;
      }
    }
    _exit(0);
  }

  sigset_t before;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  std::string failure = callSuccessRepeatedly(calls, &gCounts->calls);
  const long seenBeforeStop = gCounts->inCaller.load();
  gCounts->stop.store(1);
  while (waitpid(signaller, nullptr, 0) < 0 && errno == EINTR) {
  }
  sigset_t after;
  sigprocmask(SIG_SETMASK, nullptr, &after);

  if (gCounts->elsewhere.load() != 0) {
    failure += std::to_string(gCounts->elsewhere.load()) +
               " handler runs outside the caller; ";
  }
  // The flood really reached the caller, with the runner's calls under way.
  if (seenBeforeStop == 0) failure += "no signal reached the caller; ";
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (sigismember(&before, signal) != sigismember(&after, signal)) {
      failure += "the caller's mask changed at signal " +
                 std::to_string(signal) + "; ";
    }
  }
  return failure;
}

class SignalStorm : public RunnerFixture {};

TEST_F(SignalStorm, CallsKeepTheirResultsAndNoHandlerRunsInTheChild) {
  int calls = 300;
  test_support::RunnerOverrides env(kShell, dir_.write("pm", "echo Success\n"),
                                    "20000");
  EXPECT_EQ("", runner_harness::checkInChild(stormBody, &calls,
                                             dir_.path() + "/report"));
}

// ---------------------------------------------------------------------------
// Stops from the terminal, at their default action, sent to the caller's
// group again and again, each followed by SIGCONT, as a user's ^Z and fg
// would.  A stop that reaches the child before it leaves the group must not
// freeze it later, outside the group, where the group's SIGCONT cannot reach
// it: the caller would then wait for the child's exec for ever.  The sender
// doubles as a watchdog and ends a caller that stops making progress.

std::string terminalStopBody(void* raw) {
  const int calls = *static_cast<const int*>(raw);
  SharedCounts* counts = mapCounts();
  if (counts == nullptr) return "mmap failed";
  if (setpgid(0, 0) != 0) return "setpgid failed";
  const pid_t group = getpid();
  for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
    if (!test_support::setSignalDisposition(signal, SIG_DFL)) return "sigaction failed";
  }

  const pid_t sender = fork();
  if (sender < 0) return "fork failed";
  if (sender == 0) {
    setpgid(0, 0);
    const int stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
    int lastCalls = -1;
    int64_t lastProgress = runner_harness::steadyMilliseconds();
    for (size_t next = 0; counts->stop.load() == 0 && getppid() == group;
         ++next) {
      kill(-group, stops[next % 3]);
      timespec pause{0, 30 * 1000};
      nanosleep(&pause, nullptr);
      kill(-group, SIGCONT);
      nanosleep(&pause, nullptr);
      const int64_t now = runner_harness::steadyMilliseconds();
      if (counts->calls.load() != lastCalls) {
        lastCalls = counts->calls.load();
        lastProgress = now;
      } else if (now - lastProgress > 10 * 1000) {
        kill(-group, SIGKILL);
        break;
      }
    }
    _exit(0);
  }

  const std::string failure = callSuccessRepeatedly(calls, &counts->calls);
  counts->stop.store(1);
  while (waitpid(sender, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failure;
}

class TerminalStop : public RunnerFixture {};

TEST_F(TerminalStop, NeverFreezesTheChildOutsideTheCallersGroup) {
  int calls = 200;
  test_support::RunnerOverrides env(kShell, dir_.write("pm", "echo Success\n"),
                                    "20000");
  const std::string failure = runner_harness::checkInChild(
      terminalStopBody, &calls, dir_.path() + "/report");
  EXPECT_EQ("", failure) << "(killed by signal 9: the watchdog found the "
                            "caller making no progress for 10 s)";
}

// ---------------------------------------------------------------------------
// The program that the child executes starts with the caller's mask and the
// caller's ignored signals, real-time ones included; the signals the caller
// catches are at their default action there.  The caller's own state is as
// it was after the call.

struct SignalStateContext {
  std::string shell;
  std::string script;
  std::vector<std::string> arguments;
  bool maskReachesProgram;
};

// The kernel's 64-bit set as /proc/<pid>/status prints it.
unsigned long long statusBits(const std::vector<int>& signals) {
  unsigned long long bits = 0;
  for (int signal : signals) bits |= 1ULL << (signal - 1);
  return bits;
}

// The hexadecimal value of a "Name:\t<hex>" line, or all ones if missing.
unsigned long long statusField(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + ":\t");
  if (at == std::string::npos) return ~0ULL;
  return strtoull(text.c_str() + at + name.size() + 2, nullptr, 16);
}

// Runs `path` with `argv` through a plain fork and exec, standard output to a
// pipe, and returns that output without its trailing line feeds.
std::string plainChildOutput(const std::string& path, char* const* argv) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], STDOUT_FILENO);
    execve(path.c_str(), argv, environ);
    _exit(127);
  }
  close(ends[1]);
  std::string output;
  char buffer[512];
  for (;;) {
    const ssize_t count = read(ends[0], buffer, sizeof(buffer));
    if (count > 0) {
      output.append(buffer, static_cast<size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(ends[0]);
  while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::string signalStateBody(void* raw) {
  const SignalStateContext* context = static_cast<SignalStateContext*>(raw);
  gCounts = mapCounts();
  if (gCounts == nullptr) return "mmap failed";
  gCaller = getpid();
  // SIGRTMIN is 32 in the kernel; the C library keeps the first few (glibc
  // 32 and 33, bionic 32 to 40), so the real-time signals used here sit above
  // them.  On 32-bit bionic sigset_t holds signals 1 to 32 only: there the
  // real-time ones cannot be blocked through it, and only their actions are
  // set.
  const std::vector<int> blocked = {SIGUSR2, SIGTERM, 44, 63};
  const std::vector<int> ignored = {SIGHUP, SIGPIPE, 45, 64};
  const std::vector<int> caught = {SIGUSR1, SIGINT, 42, 50};

  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : blocked) sigaddset(&mask, signal);
  if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) return "sigprocmask failed";
  // What the kernel took: an emulator may refuse some real-time signals.
  sigset_t actual;
  sigprocmask(SIG_SETMASK, nullptr, &actual);
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  for (int signal : ignored) {
    if (sigaction(signal, &action, nullptr) != 0) {
      return "cannot ignore signal " + std::to_string(signal);
    }
  }
  action.sa_handler = countingHandler;
  for (int signal : caught) {
    if (sigaction(signal, &action, nullptr) != 0) {
      return "cannot catch signal " + std::to_string(signal);
    }
  }

  setenv("VORLANE_TEST_PM_SHELL", context->shell.c_str(), 1);
  setenv("VORLANE_TEST_PM_SCRIPT", context->script.c_str(), 1);
  setenv("VORLANE_TEST_PM_TIMEOUT_MS", "10000", 1);
  std::string output;
  bool launchFailed = true;
  bool finished = false;
  const bool result = business_uid_holder::runPackageManagerForTest(
      context->arguments, &output, &launchFailed, &finished);

  // What the same program sees when a plain fork and exec start it: the
  // mask and the ignored signals that any child of this caller inherits.
  // Taken as the reference rather than bits computed here, since an emulator
  // may move real-time signals to other numbers.
  std::vector<char*> argv = {const_cast<char*>("sh"),
                             const_cast<char*>(context->script.c_str())};
  for (const std::string& argument : context->arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const std::string reference = plainChildOutput(context->shell, argv.data());

  std::string failure;
  if (!result || !finished || output != reference) {
    failure += "the program saw \"" + output + "\", a plain child \"" +
               reference + "\"; ";
  }
  // The reference itself holds what was set up, at least for the signals
  // 1 to 31 (bits 0 to 30), which keep their numbers everywhere and which no
  // C library keeps for itself.
  const unsigned long long classic = 0x7fffffffULL;
  if (context->maskReachesProgram &&
      (statusField(reference, "SigBlk") & classic) !=
          (statusBits(blocked) & classic)) {
    failure += "the reference mask is not the one set up; ";
  }
  if ((statusField(reference, "SigIgn") & classic) !=
      (statusBits(ignored) & classic)) {
    failure += "the reference ignored set is not the one set up; ";
  }
  sigset_t after;
  sigprocmask(SIG_SETMASK, nullptr, &after);
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (sigismember(&actual, signal) != sigismember(&after, signal)) {
      failure += "the caller's mask changed at signal " +
                 std::to_string(signal) + "; ";
    }
  }
  for (int signal : ignored) {
    struct sigaction now;
    sigaction(signal, nullptr, &now);
    if (now.sa_handler != SIG_IGN) {
      failure += "signal " + std::to_string(signal) + " no longer ignored; ";
    }
  }
  for (int signal : caught) {
    struct sigaction now;
    sigaction(signal, nullptr, &now);
    if (now.sa_handler != countingHandler) {
      failure += "handler of signal " + std::to_string(signal) + " lost; ";
    }
  }
  if (gCounts->elsewhere.load() != 0) failure += "a handler ran in the child; ";
  return failure;
}

class ChildSignalState : public RunnerFixture {};

// env in place of the shell executes the "script", grep, with no shell in
// between, so grep reads exactly the state that the runner's child had at
// execve.
TEST_F(ChildSignalState, IsTheCallersMaskAndIgnoredSignals) {
  const char* env = access("/usr/bin/env", X_OK) == 0 ? "/usr/bin/env" : "/bin/env";
  const char* grep = access("/usr/bin/grep", X_OK) == 0 ? "/usr/bin/grep" : "/bin/grep";
  SignalStateContext context{
      env, grep, {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, true};
  EXPECT_EQ("", runner_harness::checkInChild(signalStateBody, &context,
                                             dir_.path() + "/report"));
}

// Through each real shell the ignored signals still reach the package
// manager.  The mask is left out here: a shell may set its own when it
// starts, as mksh does.
class ShellSignalState
    : public RunnerFixture,
      public ::testing::WithParamInterface<test_support::Shell> {};

TEST_P(ShellSignalState, KeepsTheCallersIgnoredSignals) {
  SignalStateContext context{
      GetParam().path,
      dir_.write("pm", "exec grep -E '^SigIgn:' /proc/self/status\n"), {},
      false};
  EXPECT_EQ("", runner_harness::checkInChild(signalStateBody, &context,
                                             dir_.path() + "/report"));
}

INSTANTIATE_TEST_SUITE_P(
    Shells, ShellSignalState,
    ::testing::ValuesIn(test_support::installedShells()),
    [](const ::testing::TestParamInfo<test_support::Shell>& info) {
      return test_support::shellName(info.param);
    });

// ---------------------------------------------------------------------------
// Other threads start long-lived programs while calls run.  None of those
// programs may hold a runner pipe: the pipe must be close-on-exec from the
// moment it exists, not a moment later.

// The pipes among a process's descriptors above 2, as "pipe:[inode]" texts.
std::vector<std::string> pipesOf(pid_t pid) {
  std::vector<std::string> pipes;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return pipes;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) <= 2) continue;
    char target[128];
    const std::string link = directory + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (strncmp(target, "pipe:", 5) == 0) pipes.push_back(target);
  }
  closedir(listing);
  return pipes;
}

// What a leak report needs in order to tell a pipe without close-on-exec from
// a program caught before its exec: the descriptor, its flags (octal, as the
// kernel shows them) and the program the process runs.
std::string describeHolder(pid_t pid, const std::string& pipe) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::string description = pipe;
  DIR* listing = opendir((process + "/fd").c_str());
  if (listing != nullptr) {
    while (dirent* entry = readdir(listing)) {
      char target[128];
      const std::string link = process + "/fd/" + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
      if (length <= 0) continue;
      target[length] = '\0';
      if (pipe != target) continue;
      description += std::string(" on ") + entry->d_name;
      if (FILE* info = fopen((process + "/fdinfo/" + entry->d_name).c_str(), "r")) {
        char line[128];
        while (fgets(line, sizeof(line), info) != nullptr) {
          if (strncmp(line, "flags:", 6) == 0) {
            line[strcspn(line, "\n")] = '\0';
            description += std::string(", ") + line;
          }
        }
        fclose(info);
      }
    }
    closedir(listing);
  }
  char program[256];
  const ssize_t length =
      readlink((process + "/exe").c_str(), program, sizeof(program) - 1);
  if (length > 0) {
    program[length] = '\0';
    description += std::string(", in ") + program;
  }
  return description;
}

// The highest descriptor number a process may use here, capped so that a
// huge limit does not make every child's descriptor table that large; far
// above any descriptor this program holds.
int highestDescriptor() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const rlim_t cap = 1024;
  return static_cast<int>(std::min(limit.rlim_cur, cap)) - 1;
}

// Starts `sleep 30` with /dev/null on 0..2 and returns its pid once it has
// executed: the close-on-exec pipe that reports the exec then reads end of
// file.  The exec closes close-on-exec descriptors in ascending order, and
// may be preempted between two of them, so the child first moves its write
// end to `highest`: the end of file then means that every other one is
// closed too.  Only async-signal-safe calls between fork and exec.
pid_t startSleeper(char* const* argv, int highest) {
  int sync[2];
  if (pipe2(sync, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (fcntl(sync[1], F_DUPFD_CLOEXEC, highest) != highest) _exit(126);
    close(sync[1]);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) _exit(126);
    for (int target = 0; target <= 2; ++target) dup2(devNull, target);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  close(sync[1]);
  if (pid > 0) {
    char byte;
    while (read(sync[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  close(sync[0]);
  return pid;
}

void stopSleeper(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class PipeInheritance : public RunnerFixture {};

TEST_F(PipeInheritance, ProgramsOfOtherThreadsNeverHoldTheRunnerPipe) {
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(0, access(sleepPath, X_OK));
  const int highest = highestDescriptor();
  ASSERT_GT(highest, 255);
  const std::vector<std::string> inherited = pipesOf(getpid());

  // The check can see a leak: a pipe without close-on-exec shows up in the
  // program.
  {
    int open[2];
    ASSERT_EQ(0, pipe(open));
    const pid_t pid = startSleeper(argv, highest);
    ASSERT_GT(pid, 0);
    const std::vector<std::string> seen = pipesOf(pid);
    stopSleeper(pid);
    close(open[0]);
    close(open[1]);
    EXPECT_EQ(inherited.size() + 2, seen.size());
  }

  test_support::RunnerOverrides env(kShell, dir_.write("pm", "echo Success\n"),
                                    "20000");
  constexpr int kStarters = 4;
  constexpr int kProgramsEach = 200;
  constexpr int kCallers = 2;
  std::atomic<int> startersLeft{kStarters};
  std::atomic<int> failedCalls{0};
  std::atomic<int> calls{0};
  std::vector<std::vector<std::string>> leaks(kStarters);
  std::vector<int> failedStarts(kStarters, 0);

  std::vector<std::thread> threads;
  for (int caller = 0; caller < kCallers; ++caller) {
    threads.emplace_back([&] {
      while (startersLeft.load() > 0) {
        if (!callSuccessRepeatedly(1, &calls).empty()) failedCalls.fetch_add(1);
      }
    });
  }
  for (int starter = 0; starter < kStarters; ++starter) {
    threads.emplace_back([&, starter] {
      const std::set<std::string> ours(inherited.begin(), inherited.end());
      for (int program = 0; program < kProgramsEach; ++program) {
        const pid_t pid = startSleeper(argv, highest);
        if (pid < 0) {
          ++failedStarts[starter];
          continue;
        }
        for (const std::string& pipe : pipesOf(pid)) {
          if (ours.count(pipe) == 0) {
            leaks[starter].push_back(describeHolder(pid, pipe) + " (here: " +
                                     describeHolder(getpid(), pipe) + ")");
          }
        }
        stopSleeper(pid);
      }
      startersLeft.fetch_sub(1);
    });
  }
  for (std::thread& thread : threads) thread.join();

  size_t leaked = 0;
  std::string report;
  for (const std::vector<std::string>& found : leaks) {
    leaked += found.size();
    for (const std::string& leak : found) report += "; " + leak;
  }
  EXPECT_EQ(0u, leaked) << "runner pipes held by other threads' programs"
                        << report;
  for (int starter = 0; starter < kStarters; ++starter) {
    EXPECT_EQ(0, failedStarts[starter]);
  }
  EXPECT_EQ(0, failedCalls.load());
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
