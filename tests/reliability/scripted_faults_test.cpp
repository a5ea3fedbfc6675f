// Every failure path of the runner's own calls, driven from inside: the
// program is linked with --wrap for each C-library call the runner's parent
// side makes, so a test can make one call fail, be interrupted, answer late,
// or see a clock of the test's own.  Outside a scripted call every wrapper
// passes straight through.
//
// The table of faults holds what each must give: the result, the three
// results written through the pointers, which kills were sent, and that no
// descriptor and no child is left.  The clock and the polls can be virtual:
// then the runner's time decisions (when the deadline falls, how long a poll
// may sleep) are checked exactly, whatever the machine's load.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "business_uid_holder/package_manager_runner.h"
#include "support/test_support.h"
#include "support/wrong_presets.h"

extern "C" {
ssize_t __real_read(int descriptor, void* buffer, size_t size);
int __real_poll(pollfd* entries, nfds_t count, int timeout);
int __real_waitid(idtype_t type, id_t id, siginfo_t* info, int options);
pid_t __real_waitpid(pid_t pid, int* status, int options);
int __real_clock_gettime(clockid_t clock, timespec* value);
int __real_pipe2(int* ends, int flags);
int __real_fcntl(int descriptor, int command, ...);
int __real_kill(pid_t pid, int signal);
int __real_setpgid(pid_t pid, pid_t group);
pid_t __real_getpgid(pid_t pid);
}

namespace {

using test_support::CallResult;
using test_support::describe;
using test_support::openDescriptors;
using test_support::TempDir;

constexpr char kMarker[] = "\n[package manager timeout]";
constexpr int64_t kNsPerMs = 1000 * 1000;

#if defined(BUSINESS_UID_HOLDER_TEST_POLL_FALLBACK)
constexpr bool kFallback = true;
#else
constexpr bool kFallback = false;
#endif

// What one scripted call may change.  Each hook answers the call itself and
// returns true, or returns false to let the real call run.
struct Script {
  std::function<bool(int descriptor, void* buffer, size_t size, ssize_t* result)> read;
  std::function<bool(pollfd* entries, nfds_t count, int timeout, int* result)> poll;
  std::function<bool(id_t pid, siginfo_t* info, int options, int* result)> waitid;
  std::function<bool(pid_t pid, int* status, int* result)> waitpid;
  std::function<bool(timespec* value, int* result)> clock;
  std::function<bool(int* ends, int flags, int* result)> pipe2;
  std::function<bool(int descriptor, int command, int* result)> fcntl;
  bool refuseGroupConfirmation = false;

  // What the runner did.
  std::vector<std::pair<pid_t, int>> kills;
  pid_t child = -1;
  bool reapAttempted = false;
  bool endOfOutputSeen = false;
  int reads = 0;
  int polls = 0;
};

Script* active = nullptr;

// A failed call: -1 with errno set, as the C library reports it.
template <typename Result>
bool fail(Result* result, int error) {
  errno = error;
  *result = -1;
  return true;
}

// ---------------------------------------------------------------------------
// A clock that moves only when the runner polls, by a step of the test's
// choosing but never by more than the poll asked for: a poll that wakes
// early, as on activity or an interruption.  Readiness is still the real
// descriptors' (a poll of no time).

struct VirtualTime {
  int64_t nowNs = 0;
  int64_t stepNs = 0;
  int64_t firstReadingNs = -1;
  int64_t lastReadingNs = -1;
  // For every poll: the runner's last reading before it, and the time-out
  // it asked for.
  std::vector<std::pair<int64_t, int>> polls;
};

void useVirtualTime(Script* script, VirtualTime* time) {
  script->clock = [time](timespec* value, int* result) {
    value->tv_sec = static_cast<time_t>(time->nowNs / 1000000000);
    value->tv_nsec = static_cast<long>(time->nowNs % 1000000000);
    if (time->firstReadingNs < 0) time->firstReadingNs = time->nowNs;
    time->lastReadingNs = time->nowNs;
    *result = 0;
    return true;
  };
  script->poll = [time](pollfd* entries, nfds_t count, int timeout, int* result) {
    time->polls.emplace_back(time->lastReadingNs, timeout);
    const int ready = __real_poll(entries, count, 0);
    if (ready == 0) {
      time->nowNs += std::min<int64_t>(time->stepNs, int64_t{timeout} * kNsPerMs);
    }
    *result = ready;
    return true;
  };
}

}  // namespace

extern "C" {

ssize_t __wrap_read(int descriptor, void* buffer, size_t size) {
  Script* script = active;
  if (script == nullptr) return __real_read(descriptor, buffer, size);
  ++script->reads;
  ssize_t result = 0;
  if (!(script->read && script->read(descriptor, buffer, size, &result))) {
    result = __real_read(descriptor, buffer, size);
  }
  if (result == 0) script->endOfOutputSeen = true;
  return result;
}

int __wrap_poll(pollfd* entries, nfds_t count, int timeout) {
  Script* script = active;
  if (script == nullptr) return __real_poll(entries, count, timeout);
  ++script->polls;
  int result = 0;
  if (script->poll && script->poll(entries, count, timeout, &result)) return result;
  return __real_poll(entries, count, timeout);
}

int __wrap_waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  Script* script = active;
  if (script == nullptr) return __real_waitid(type, id, info, options);
  script->child = static_cast<pid_t>(id);
  int result = 0;
  if (script->waitid && script->waitid(id, info, options, &result)) return result;
  return __real_waitid(type, id, info, options);
}

pid_t __wrap_waitpid(pid_t pid, int* status, int options) {
  Script* script = active;
  if (script == nullptr) return __real_waitpid(pid, status, options);
  script->child = pid;
  script->reapAttempted = true;
  int result = 0;
  if (script->waitpid && script->waitpid(pid, status, &result)) return result;
  return __real_waitpid(pid, status, options);
}

int __wrap_clock_gettime(clockid_t clock, timespec* value) {
  Script* script = active;
  if (script == nullptr || clock != CLOCK_MONOTONIC) {
    return __real_clock_gettime(clock, value);
  }
  int result = 0;
  if (script->clock && script->clock(value, &result)) return result;
  return __real_clock_gettime(clock, value);
}

int __wrap_pipe2(int* ends, int flags) {
  Script* script = active;
  int result = 0;
  if (script != nullptr && script->pipe2 && script->pipe2(ends, flags, &result)) {
    return result;
  }
  return __real_pipe2(ends, flags);
}

// The third argument is taken as a word, as the C library takes it, so that
// an int and a pointer both pass through unchanged.
int __wrap_fcntl(int descriptor, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  Script* script = active;
  int result = 0;
  if (script != nullptr && script->fcntl &&
      script->fcntl(descriptor, command, &result)) {
    return result;
  }
  return __real_fcntl(descriptor, command, argument);
}

int __wrap_kill(pid_t pid, int signal) {
  Script* script = active;
  if (script != nullptr) script->kills.emplace_back(pid, signal);
  return __real_kill(pid, signal);
}

int __wrap_setpgid(pid_t pid, pid_t group) {
  Script* script = active;
  if (script != nullptr && script->refuseGroupConfirmation) {
    errno = EACCES;
    return -1;
  }
  return __real_setpgid(pid, group);
}

pid_t __wrap_getpgid(pid_t pid) {
  Script* script = active;
  if (script != nullptr && script->refuseGroupConfirmation) {
    errno = ESRCH;
    return -1;
  }
  return __real_getpgid(pid);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// A failing allocator: while armed, the n-th allocation throws.

namespace {
long allocationsBeforeFailure = -1;
}  // namespace

void* operator new(size_t size) {
  if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
    throw std::bad_alloc();
  }
  if (void* memory = malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The replacement operator new takes its memory from malloc, so free is the
// matching release.  g++ cannot tell, once it has inlined both into one
// caller, and would call the pair mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// The kills a call sent, as "-G" for a group and "P" for a process, each
// relative to the child: "-child child".
std::string describeKills(const Script& script) {
  std::string text;
  for (const auto& kill : script.kills) {
    if (!text.empty()) text += ' ';
    if (kill.second != SIGKILL) text += "signal" + std::to_string(kill.second) + ":";
    if (kill.first == -script.child) {
      text += "-child";
    } else if (kill.first == script.child) {
      text += "child";
    } else {
      text += std::to_string(kill.first);
    }
  }
  return text;
}

CallResult scriptedCall(Script* script) {
  active = script;
  const CallResult result = test_support::callWithWrongPresets();
  active = nullptr;
  return result;
}

// Kills and reaps a child that a case left on purpose (a lost child, or one
// whose reap was made to fail).
void reapLeftChild(pid_t child) {
  if (child <= 0) return;
  __real_kill(child, SIGKILL);
  while (__real_waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The real exit check, but waiting for the child's end: a check made at the
// moment the test chooses, after which the child is certainly a zombie.
bool waitForEnd(id_t pid, siginfo_t* info, int* result) {
  int answer;
  do {
    memset(info, 0, sizeof(*info));
    answer = __real_waitid(P_PID, pid, info, WEXITED | WNOWAIT);
  } while (answer < 0 && errno == EINTR);
  *result = answer;
  return true;
}

bool reportRunning(siginfo_t* info, int* result) {
  memset(info, 0, sizeof(*info));
  *result = 0;
  return true;
}

struct FaultCase {
  const char* name;
  const char* body;      // the script the shell runs
  const char* limitMs;   // VORLANE_TEST_PM_TIMEOUT_MS
  void (*arrange)(Script* script);
  const char* expected;  // describe() of the call
  const char* kills;     // describeKills() of the call
  bool childLeft;        // the case leaves the child to the test on purpose
  bool startsNothing = false;  // refused before any child exists
};

// A child that stays until it is killed, and says nothing.
constexpr char kHang[] = "exec sleep 30\n";
constexpr char kSuccess[] = "echo Success\n";
constexpr char kRefused[] = "ok=0 finished=1 launchFailed=0 output=[]";
constexpr char kFailed[] = "ok=0 finished=0 launchFailed=0 output=[]";

const FaultCase kFaultCases[] = {
    // Before the child exists: the entry values stand and nothing is left.
    {"PipeFails", kSuccess, "5000",
     [](Script* s) { s->pipe2 = [](int*, int, int* r) { return fail(r, EMFILE); }; },
     kRefused, "", false, true},
    {"NonBlockingFlagFails", kSuccess, "5000",
     [](Script* s) {
       s->fcntl = [](int, int command, int* r) {
         return command == F_SETFL && fail(r, EBADF);
       };
     },
     kRefused, "", false, true},
    {"ClockFailsAtEntry", kSuccess, "5000",
     [](Script* s) { s->clock = [](timespec*, int* r) { return fail(r, EINVAL); }; },
     kRefused, "", false, true},
    {"ClockNegativeAtEntry", kSuccess, "5000",
     [](Script* s) {
       s->clock = [](timespec* value, int* r) {
         value->tv_sec = -1;
         value->tv_nsec = 0;
         *r = 0;
         return true;
       };
     },
     kRefused, "", false, true},

    // Failures while the child runs: the group and the child are killed,
    // the child is reaped, and the call reports no finish.
    {"ClockFailsInAPass", kHang, "5000",
     [](Script* s) {
       auto readings = std::make_shared<int>(0);
       s->clock = [readings](timespec*, int* r) {
         return ++*readings > 1 && fail(r, EINVAL);
       };
     },
     kFailed, "-child child", false},
    {"ReadFails", kHang, "5000",
     [](Script* s) {
       s->read = [](int, void*, size_t, ssize_t* r) { return fail(r, EIO); };
     },
     kFailed, "-child child", false},
    {"ReadFailsAfterSomeOutput", "echo partial\nexec sleep 30\n", "5000",
     [](Script* s) {
       auto gotData = std::make_shared<bool>(false);
       s->read = [gotData](int descriptor, void* buffer, size_t size, ssize_t* r) {
         if (*gotData) return fail(r, EIO);
         *r = __real_read(descriptor, buffer, size);
         if (*r > 0) *gotData = true;
         return true;
       };
     },
     "ok=0 finished=0 launchFailed=0 output=[partial]", "-child child", false},
    {"ExitCheckFails", kHang, "5000",
     [](Script* s) {
       s->waitid = [](id_t, siginfo_t*, int, int* r) { return fail(r, EINVAL); };
     },
     kFailed, "-child child", false},
    {"PollFails", kHang, "5000",
     [](Script* s) {
       s->poll = [](pollfd*, nfds_t, int, int* r) { return fail(r, EINVAL); };
     },
     kFailed, "-child child", false},

    // The child can no longer be waited for: nothing is signalled, nothing
    // is waited for.
    {"ExitCheckLosesTheChild", kHang, "5000",
     [](Script* s) {
       s->waitid = [](id_t, siginfo_t*, int, int* r) { return fail(r, ECHILD); };
     },
     kFailed, "", true},

    // The child ended, but the reap fails: not finished, not a success.
    {"ReapFails", kSuccess, "5000",
     [](Script* s) {
       s->waitid = [](id_t pid, siginfo_t* info, int, int* r) {
         return waitForEnd(pid, info, r);
       };
       s->waitpid = [](pid_t, int*, int* r) { return fail(r, ECHILD); };
     },
     "ok=0 finished=0 launchFailed=0 output=[Success]", "-child", true},

    // A read of the last drain fails: the child finished, but its output
    // could not all be read, which is never a success.
    {"FinalDrainFails", kSuccess, "5000",
     [](Script* s) {
       s->read = [s](int, void*, size_t, ssize_t* r) {
         return fail(r, s->reapAttempted ? EIO : EAGAIN);
       };
       s->waitid = [](id_t pid, siginfo_t* info, int, int* r) {
         return waitForEnd(pid, info, r);
       };
     },
     "ok=0 finished=1 launchFailed=0 output=[]", "-child", false},
    // Output that comes after the last pass's read, before the exit check
    // that sees the end: only the drain after the shutdown can keep it.
    {"OutputAfterTheLastPassIsKept", kSuccess, "5000",
     [](Script* s) {
       s->read = [s](int descriptor, void* buffer, size_t size, ssize_t* r) {
         if (!s->reapAttempted) return fail(r, EAGAIN);
         *r = __real_read(descriptor, buffer, size);
         return true;
       };
       s->waitid = [](id_t pid, siginfo_t* info, int, int* r) {
         return waitForEnd(pid, info, r);
       };
     },
     "ok=1 finished=1 launchFailed=0 output=[Success]", "-child", false},

    // Interruptions change nothing.
    {"EveryCallInterruptedAtFirst", kSuccess, "5000",
     [](Script* s) {
       auto counts = std::make_shared<std::vector<int>>(4, 0);
       s->read = [counts](int, void*, size_t, ssize_t* r) {
         return ++(*counts)[0] <= 40 && fail(r, EINTR);
       };
       s->poll = [counts](pollfd*, nfds_t, int, int* r) {
         return ++(*counts)[1] <= 3 && fail(r, EINTR);
       };
       s->waitid = [counts](id_t, siginfo_t*, int, int* r) {
         return ++(*counts)[2] <= 3 && fail(r, EINTR);
       };
       s->waitpid = [counts](pid_t, int*, int* r) {
         return ++(*counts)[3] <= 3 && fail(r, EINTR);
       };
     },
     "ok=1 finished=1 launchFailed=0 output=[Success]", "-child", false},

    // The child's group cannot be confirmed: only the child is signalled.
    {"GroupNotConfirmed", kHang, "300",
     [](Script* s) { s->refuseGroupConfirmation = true; },
     "ok=0 finished=0 launchFailed=0 output=[\n[package manager timeout]]",
     "child", false},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class InjectedCallFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test_support::hasUnreapedChild());
    before_ = openDescriptors();
  }
  void TearDown() override {
    EXPECT_EQ(before_, openDescriptors()) << "descriptors leaked or closed";
    EXPECT_FALSE(test_support::hasUnreapedChild());
  }
  TempDir dir_;
  std::vector<int> before_;
};

TEST_P(InjectedCallFault, GivesItsResultsAndLeavesNothing) {
  const FaultCase& c = GetParam();
  // The script marks its start, so a case refused before the launch shows
  // that it started nothing.
  const std::string started = dir_.path() + "/started";
  const std::string pm =
      dir_.write("pm", std::string(": > ") + started + "\n" + c.body);
  test_support::RunnerOverrides env("/bin/sh", pm, c.limitMs);
  Script script;
  c.arrange(&script);
  const CallResult outcome = scriptedCall(&script);
  const bool childWasLeft = script.child > 0 && test_support::hasUnreapedChild();
  if (c.childLeft) reapLeftChild(script.child);

  EXPECT_EQ(c.expected, describe(outcome));
  EXPECT_EQ(c.kills, describeKills(script));
  EXPECT_EQ(c.childLeft, childWasLeft);
  if (c.startsNothing) {
    EXPECT_EQ(-1, script.child) << "a child was started";
    EXPECT_NE(0, access(started.c_str(), F_OK)) << "the script ran";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InjectedCallFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The runner's time decisions, on a virtual clock.

class TimeDecisions : public InjectedCallFault {};

// Deadline of a call whose first reading was `firstNs`: the start in whole
// milliseconds is rounded up, so the limit is never cut short.
int64_t deadlineMs(int64_t firstNs, int64_t limitMs) {
  return (firstNs + kNsPerMs - 1) / kNsPerMs + limitMs;
}

// A silent child on a clock that starts in the middle of a millisecond and
// moves in steps that are no fraction of one: the call ends at the first
// reading at or past the limit from its first reading, never before, and no
// poll is asked to sleep past the time that was left, nor longer than its
// slice.
TEST_F(TimeDecisions, DeadlineIsNeverEarlyAndNoPollSleepsPastIt) {
  struct Limit {
    int64_t ms;
    int64_t stepNs;
  };
  for (const Limit limit : {Limit{250, 370000}, Limit{20, 130000},
                            Limit{333, 7300000}, Limit{1000, 41000000}}) {
    SCOPED_TRACE("limit " + std::to_string(limit.ms) + " ms, step " +
                 std::to_string(limit.stepNs) + " ns");
    const std::string pm = dir_.write("pm", kHang);
    test_support::RunnerOverrides env("/bin/sh", pm, std::to_string(limit.ms));
    Script script;
    VirtualTime time;
    time.nowNs = int64_t{5000} * kNsPerMs + 900000;  // 5000.9 ms
    time.stepNs = limit.stepNs;
    useVirtualTime(&script, &time);
    const CallResult outcome = scriptedCall(&script);

    EXPECT_EQ(std::string("ok=0 finished=0 launchFailed=0 output=[") + kMarker + "]",
              describe(outcome));
    EXPECT_EQ("-child child", describeKills(script));
    const int64_t deadline = deadlineMs(time.firstReadingNs, limit.ms);
    EXPECT_GE(time.lastReadingNs, time.firstReadingNs + limit.ms * kNsPerMs)
        << "the call ended before its limit";
    EXPECT_LT(time.lastReadingNs - limit.stepNs, deadline * kNsPerMs)
        << "the call went on past its deadline";
    ASSERT_FALSE(time.polls.empty());
    const int slice = kFallback ? 8 : 100;
    for (const auto& poll : time.polls) {
      const int64_t left = deadline - poll.first / kNsPerMs;
      EXPECT_GT(poll.second, 0) << "a poll of no time at " << poll.first;
      EXPECT_LE(poll.second, left) << "a poll past the deadline at " << poll.first;
      EXPECT_LE(poll.second, slice);
    }
  }
}

// The child's output ends, the child is not yet seen to end, and the clock
// has meanwhile passed the deadline.  Whatever the runner does next, it
// must not look for the child's end again without a deadline test first: a
// child found ended after the deadline has timed out.  Without a pidfd the
// runner looks again several times before it polls; each look must come
// after a deadline test.
TEST_F(TimeDecisions, AnEndSeenOnlyAfterTheDeadlineIsATimeOut) {
  const std::string pm = dir_.write("pm", kSuccess);
  test_support::RunnerOverrides env("/bin/sh", pm, "5000");
  Script script;
  VirtualTime time;
  time.nowNs = int64_t{7000} * kNsPerMs;
  time.stepNs = 50000;
  useVirtualTime(&script, &time);
  bool hidden = false;
  script.read = [&](int descriptor, void* buffer, size_t size, ssize_t* r) {
    *r = __real_read(descriptor, buffer, size);
    if (*r == 0) time.nowNs = (deadlineMs(time.firstReadingNs, 5000) + 5) * kNsPerMs;
    return true;
  };
  script.waitid = [&](id_t pid, siginfo_t* info, int, int* r) {
    // Before the output ends, and at the first look after it, the child is
    // "still running"; every later look waits for its real end.
    if (!script.endOfOutputSeen || !hidden) {
      hidden = script.endOfOutputSeen;
      return reportRunning(info, r);
    }
    return waitForEnd(pid, info, r);
  };
  const CallResult outcome = scriptedCall(&script);
  EXPECT_TRUE(hidden) << "the output never ended";
  EXPECT_EQ(std::string("ok=0 finished=0 launchFailed=0 output=[Success\n") + kMarker + "]",
            describe(outcome));
  EXPECT_EQ("-child child", describeKills(script));
}

// Where a pidfd can be had, every poll watches it, so the end of a quiet
// child wakes the runner even while another process holds the pipe.  Where
// the runner does not ask for one, no poll does.
TEST_F(TimeDecisions, EveryPollWatchesTheChildsPidfd) {
  const bool asks = test_support::runnerAsksForPidfd(!kFallback);
  if (asks) {
    const long probe = syscall(434 /* pidfd_open */, getpid(), 0);
    if (probe < 0) GTEST_SKIP() << "no pidfd here: " << strerror(errno);
    close(static_cast<int>(probe));
  }

  const std::string pm = dir_.write(
      "pm", "sleep 0.2\n(exec sleep 0.3) &\necho Success\n");
  test_support::RunnerOverrides env("/bin/sh", pm, "5000");
  Script script;
  std::vector<std::string> problems;
  script.poll = [&](pollfd* entries, nfds_t count, int, int*) {
    bool watched = false;
    for (nfds_t i = 0; i < count; ++i) {
      char target[64] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(entries[i].fd);
      if (entries[i].fd >= 0 &&
          readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          std::string(target) == "anon_inode:[pidfd]" &&
          (entries[i].events & POLLIN) != 0) {
        watched = true;
      }
    }
    if (watched != asks) {
      problems.push_back("a poll of " + std::to_string(count) + " entries " +
                         (asks ? "without" : "with") + " the pidfd");
    }
    return false;
  };
  const CallResult outcome = scriptedCall(&script);
  EXPECT_EQ("ok=1 finished=1 launchFailed=0 output=[Success]", describe(outcome));
  EXPECT_GT(script.polls, 0);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// ---------------------------------------------------------------------------
// Allocation failures: at every allocation the call makes, in turn, the
// standard exception reaches the caller, and no descriptor and no child is
// left behind.

TEST_F(TimeDecisions, EveryAllocationFailureReachesTheCallerAndLeavesNothing) {
  const std::string pm = dir_.write("pm", kSuccess);
  test_support::RunnerOverrides env("/bin/sh", pm, "5000");
  const std::vector<std::string> arguments = {"install", "-r", "/unused-test.apk"};
  int failures = 0;
  for (long allocation = 1;; ++allocation) {
    SCOPED_TRACE("allocation " + std::to_string(allocation));
    std::string output = "stale";
    bool launchFailed = true;
    bool finished = false;
    bool threw = false;
    bool result = false;
    allocationsBeforeFailure = allocation;
    try {
      result = business_uid_holder::runPackageManagerForTest(
          arguments, &output, &launchFailed, &finished);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocationsBeforeFailure = -1;
    EXPECT_EQ(before_, openDescriptors());
    EXPECT_FALSE(test_support::hasUnreapedChild());
    if (!threw) {
      EXPECT_TRUE(result && finished && !launchFailed && output == "Success")
          << "after the last allocation: output " << output;
      break;
    }
    ++failures;
    ASSERT_LT(allocation, 100) << "the call never got past its allocations";
  }
  // The capture and the argument vector at least: the failures did reach
  // the runner.
  EXPECT_GE(failures, 2);
}

}  // namespace
