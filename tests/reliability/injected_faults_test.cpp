// Faults injected around a runner call: fork and pipe exhaustion in the
// caller, a child whose set-up cannot open /dev/null, cannot leave the
// caller's group or cannot put its descriptors in place, and shells that
// cannot be executed.  Every call starts from deliberately wrong presets, so a flag
// that the runner forgets to write shows up as a failure.
//
// Faults that change process-wide state (limits, credentials, mounts) are
// made in a forked caller, which reports its results through a pipe.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business_uid_holder/package_manager_runner.h"
#include "support/test_support.h"
#include "support/wrong_presets.h"

namespace {

using test_support::CallResult;
using test_support::callWithWrongPresets;
using test_support::openDescriptors;
using test_support::RunnerOverrides;
using test_support::TempDir;

// Exit status of a forked caller that could not arrange its fault (no
// privilege for it here); the test is then skipped, not passed.
constexpr int kCannotInject = 77;

void writeAll(int descriptor, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count =
        write(descriptor, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += static_cast<size_t>(count);
  }
}

struct Caller {
  // Arranges the fault; returns an empty string, or why it could not.
  std::string (*inject)(Caller*);
  // Runs after the call, inside the faulty caller; returns "" when the
  // caller's own state is as it was, else what is wrong.
  std::string (*checkAfter)(Caller*);
  int reportFd = -1;
  std::vector<int> fillers;
  int freeSlot = -1;
  std::vector<int> before;
};

int callerBody(void* context) {
  Caller* caller = static_cast<Caller*>(context);
  const std::string problem = caller->inject(caller);
  if (!problem.empty()) {
    writeAll(caller->reportFd, "cannot inject: " + problem);
    return kCannotInject;
  }
  const CallResult result = callWithWrongPresets();
  const std::string after = caller->checkAfter(caller);
  writeAll(caller->reportFd, describe(result) + (after.empty() ? "" : " after: " + after));
  return 0;
}

// Forks the caller, and returns what it reported; skips the test when the
// fault could not be arranged here.
std::string runFaultyCaller(Caller* caller, bool* skipped) {
  int report[2];
  EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  caller->reportFd = report[1];
  const int status = test_support::runInChild(callerBody, caller);
  close(report[1]);
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t count = read(report[0], buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  close(report[0]);
  EXPECT_TRUE(WIFEXITED(status)) << "raw status " << status;
  *skipped = WIFEXITED(status) && WEXITSTATUS(status) == kCannotInject;
  if (!*skipped) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  }
  return text;
}

// What every call that fails before or at the fork must report.
const char kRefusedBeforeLaunch[] = "ok=0 finished=1 launchFailed=0 output=[]";

class InjectedFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.write("pm", "echo Success\nexit 0\n");
  }
  TempDir dir_;
  std::string script_;
};

std::string exhaustProcesses(Caller* caller) {
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit: " + std::string(strerror(errno));
  // Root is exempt from RLIMIT_NPROC, so become an ordinary user first.
  if (geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      return "dropping privileges: " + std::string(strerror(errno));
    }
  }
  const pid_t probe = fork();
  if (probe == 0) _exit(0);
  if (probe > 0) {
    waitpid(probe, nullptr, 0);
    return "fork still succeeds under RLIMIT_NPROC 0";
  }
  if (errno != EAGAIN) return "probe fork: " + std::string(strerror(errno));
  caller->before = openDescriptors();
  return "";
}

TEST_F(InjectedFaults, ForkFailureLeavesEntryValuesAndNoDescriptor) {
  RunnerOverrides overrides("/bin/sh", script_, "");
  Caller caller;
  caller.inject = exhaustProcesses;
  caller.checkAfter = [](Caller* self) -> std::string {
    // The pipe made before the failed fork must be closed again.
    if (openDescriptors() != self->before) return "descriptors differ from before the call";
    if (test_support::hasUnreapedChild()) return "a child is left unreaped";
    return "";
  };
  bool skipped = false;
  const std::string report = runFaultyCaller(&caller, &skipped);
  if (skipped) GTEST_SKIP() << report;
  EXPECT_EQ(report, kRefusedBeforeLaunch);
}

std::string fillDescriptorTable(Caller* caller) {
  int highest = 2;
  for (int descriptor : openDescriptors()) highest = std::max(highest, descriptor);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
  limit.rlim_cur = static_cast<rlim_t>(highest + 8);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit: " + std::string(strerror(errno));
  for (;;) {
    const int descriptor = open("/dev/null", O_RDONLY);
    if (descriptor < 0) {
      if (errno != EMFILE) return "filling: " + std::string(strerror(errno));
      break;
    }
    caller->fillers.push_back(descriptor);
  }
  if (caller->fillers.empty()) return "no descriptor could be filled";
  // One free slot: enough for neither a pipe nor a leak to go unseen.
  caller->freeSlot = caller->fillers.back();
  caller->fillers.pop_back();
  close(caller->freeSlot);
  int probe[2];
  if (pipe(probe) == 0) {
    close(probe[0]);
    close(probe[1]);
    return "pipe still succeeds with one free descriptor";
  }
  if (errno != EMFILE) return "probe pipe: " + std::string(strerror(errno));
  return "";
}

TEST_F(InjectedFaults, PipeFailureLeavesEntryValuesAndTheFreeSlot) {
  RunnerOverrides overrides("/bin/sh", script_, "");
  Caller caller;
  caller.inject = fillDescriptorTable;
  caller.checkAfter = [](Caller* self) -> std::string {
    if (fcntl(self->freeSlot, F_GETFD) != -1) return "the one free slot was taken";
    const int descriptor = open("/dev/null", O_RDONLY);
    if (descriptor != self->freeSlot) return "the free slot is no longer the only one";
    close(descriptor);
    if (test_support::hasUnreapedChild()) return "a child is left unreaped";
    return "";
  };
  bool skipped = false;
  const std::string report = runFaultyCaller(&caller, &skipped);
  if (skipped) GTEST_SKIP() << report;
  EXPECT_EQ(report, kRefusedBeforeLaunch);
}

// An empty /dev in a private mount namespace: the child's open of /dev/null
// fails after the fork, and nothing outside this caller sees the mount.
std::string hideDevNull(Caller*) {
  if (unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making mounts private: " + std::string(strerror(errno));
  }
  if (mount("none", "/dev", "tmpfs", 0, "size=16k") != 0) {
    return "tmpfs on /dev: " + std::string(strerror(errno));
  }
  const int probe = open("/dev/null", O_RDONLY);
  if (probe >= 0) {
    close(probe);
    return "/dev/null still opens";
  }
  return "";
}

std::string noChildLeft(Caller*) {
  if (test_support::hasUnreapedChild()) return "a child is left unreaped";
  return "";
}

TEST_F(InjectedFaults, ChildSetUpFailureIsAnOrdinaryExit126) {
  RunnerOverrides overrides("/bin/sh", script_, "");
  Caller caller;
  caller.inject = hideDevNull;
  caller.checkAfter = noChildLeft;
  bool skipped = false;
  const std::string report = runFaultyCaller(&caller, &skipped);
  if (skipped) GTEST_SKIP() << report;
  // The script would have printed "Success": its absence shows that the
  // child never reached the shell.
  EXPECT_EQ(report, "ok=0 finished=1 launchFailed=0 output=[]");
}

// The child's own system calls, refused by a seccomp filter that the child
// inherits: each makes its set-up fail, which must end as an ordinary exit
// with status 126 before the script runs.

struct Refusal {
  const char* name;
  long number;
  int error;
  int onlyCommand;  // refused only with this second argument; -1 for any
  // Makes the refused call harmlessly; returns its result (-1 and errno
  // when refused).
  long (*probe)();
};

long probeSetpgid() { return syscall(__NR_setpgid, 0, getpgrp()); }

long probeDup3() {
  const int spare = 900;
  if (fcntl(spare, F_GETFD) != -1) return -2;
  const long result = syscall(__NR_dup3, STDERR_FILENO, spare, O_CLOEXEC);
  if (result >= 0) close(spare);
  return result;
}

long probeSetFd() {
  const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return -2;
  const long result = syscall(__NR_fcntl, descriptor, F_SETFD, FD_CLOEXEC);
  close(descriptor);
  return result;
}

const Refusal kRefusals[] = {
    {"LeavingTheGroup", __NR_setpgid, EPERM, -1, probeSetpgid},
    {"PlacingADescriptor", __NR_dup3, EMFILE, -1, probeDup3},
    {"ClearingCloseOnExec", __NR_fcntl, EBADF, F_SETFD, probeSetFd},
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

const Refusal* currentRefusal = nullptr;

std::string refuseChildCall(Caller*) {
  const Refusal& refusal = *currentRefusal;
  const std::string refused = test_support::refuseSystemCall(
      refusal.number, refusal.error, refusal.onlyCommand);
  if (!refused.empty()) return refused;
  errno = 0;
  const long probe = refusal.probe();
  if (probe != -1 || errno != refusal.error) {
    return "the filter did not refuse the call (" + std::to_string(probe) + ", " +
           strerror(errno) + ")";
  }
  return "";
}

class ChildCallRefused : public InjectedFaults,
                         public ::testing::WithParamInterface<Refusal> {};

TEST_P(ChildCallRefused, IsAnOrdinaryExit126) {
  RunnerOverrides overrides("/bin/sh", script_, "");
  currentRefusal = &GetParam();
  Caller caller;
  caller.inject = refuseChildCall;
  caller.checkAfter = noChildLeft;
  bool skipped = false;
  const std::string report = runFaultyCaller(&caller, &skipped);
  if (skipped) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok=0 finished=1 launchFailed=0 output=[]");
}

INSTANTIATE_TEST_SUITE_P(Calls, ChildCallRefused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

struct UnrunnableShell {
  const char* name;
  // Builds the shell path inside `dir`.
  std::string (*make)(const TempDir& dir);
};

const UnrunnableShell kUnrunnableShells[] = {
    {"Missing", [](const TempDir& dir) { return dir.path() + "/no-such-shell"; }},
    {"NotExecutable",
     [](const TempDir& dir) { return dir.write("plain", "#!/bin/sh\necho hi\n", 0644); }},
    {"Directory", [](const TempDir& dir) { return dir.path(); }},
    {"NoFormat",
     [](const TempDir& dir) { return dir.write("garbage", std::string("\x7f\x01\x02junk", 7), 0755); }},
};

void PrintTo(const UnrunnableShell& shell, std::ostream* out) { *out << shell.name; }

class UnrunnableShellTest : public ::testing::TestWithParam<UnrunnableShell> {};

TEST_P(UnrunnableShellTest, ExecFailureIsALaunchFailure) {
  TempDir dir;
  const std::string script = dir.write("pm", "echo Success\nexit 0\n");
  RunnerOverrides overrides(GetParam().make(dir), script, "");
  const std::vector<int> before = openDescriptors();
  const CallResult result = callWithWrongPresets();
  EXPECT_EQ(describe(result), "ok=0 finished=1 launchFailed=1 output=[]");
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(test_support::hasUnreapedChild());
}

INSTANTIATE_TEST_SUITE_P(Shells, UnrunnableShellTest, ::testing::ValuesIn(kUnrunnableShells),
                         [](const ::testing::TestParamInfo<UnrunnableShell>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
