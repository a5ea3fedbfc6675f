// Small helpers shared by the test suites: temporary directories, fixture
// scripts, environment overrides and process bookkeeping.
#ifndef BUSINESS_UID_HOLDER_TESTS_SUPPORT_TEST_SUPPORT_H
#define BUSINESS_UID_HOLDER_TESTS_SUPPORT_TEST_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// A real shell that stands in for the device's /system/bin/sh.  The runner
// starts every shell with argument 0 "sh", which is also what makes busybox
// run its sh applet.
struct Shell {
  std::string name;  // "dash", "mksh", "busybox"
  std::string path;
};

// The shells of dash, mksh and busybox that are installed on this machine,
// and then the one that BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL names as
// LABEL=/PATH (Android's own mksh, say: "android_mksh=/.../mksh").  A value
// that parseExtraShell refuses aborts the program with the reason: a shell
// that was asked for is never quietly left out.
std::vector<Shell> installedShells();

constexpr char kExtraShellVariable[] = "BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL";

// The shell that a value of BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL names; when
// the value is refused, `why` says why (else it is empty) and the shell is
// empty.  The label becomes part of test names, so it holds only letters,
// digits and '_', and is none of the installed shells' labels; the path is
// absolute and executable.
Shell parseExtraShell(const std::string& value, std::string* why);

// Name of a Shell for gtest's parameterised test names.
std::string shellName(const Shell& shell);

// A directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `body` to a file in the directory and returns its absolute path.
  std::string write(const std::string& name, const std::string& body,
                    mode_t mode = 0644) const;

 private:
  std::string path_;
};

// Why this process may not execute the files it writes at `path`, or "": an
// app from Android 10 on may not execute a file of its data directory, which
// the harness names in BUSINESS_UID_HOLDER_TEST_FORBIDDEN_EXEC_DIR where it
// runs the tests as such an app.  A test that would execute a file of its
// own there is skipped with this reason (ForbiddenShell shows what the
// runner reports for one).
std::string executionForbidden(const std::string& path);

// Sets (or, with a null value, removes) an environment variable for the
// lifetime of the object and restores the earlier state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_;
  std::string oldValue_;
};

// Points the runner at `shell` running the script `script`, with the given
// time limit ("" leaves VORLANE_TEST_PM_TIMEOUT_MS unset).
class RunnerOverrides {
 public:
  RunnerOverrides(const std::string& shell, const std::string& script,
                  const std::string& timeoutMs);

 private:
  ScopedEnv shell_;
  ScopedEnv script_;
  ScopedEnv timeout_;
};

// Descriptors open in this process, from /proc/self/fd.
std::vector<int> openDescriptors();

// True when this process has a child (running or zombie) that it has not
// reaped.  Does not reap anything.
bool hasUnreapedChild();

// True when a process with this pid exists and is not a zombie.
bool processIsRunning(pid_t pid);

// Reads the whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Waits up to `timeoutMs` for `path` to hold a positive decimal pid and
// returns it, or -1.
pid_t waitForPidFile(const std::string& path, int timeoutMs);

// Kills `pid` with SIGKILL if it still runs and waits, up to `timeoutMs`, for
// it to be gone (reaping it when it is our child).
void killAndForget(pid_t pid, int timeoutMs = 2000);

// Installs a seccomp filter in this process (and so in every child it
// starts) that makes system call `number` fail with `error`; with
// `onlySecondArgument` >= 0, only when the low word of its second argument
// has that value.  Returns "" when installed, else why it could not be
// (qemu-user, for one, refuses seccomp filters).  For forked callers only:
// a filter can never be taken away again.
std::string refuseSystemCall(long number, int error, int onlySecondArgument = -1);

// The same, but the process is killed by SIGSYS at the call, as an app is
// under Android's seccomp filter.
std::string forbidSystemCall(long number);

// Whether the runner asks the kernel for a pidfd to watch its child: never
// when built without that path (`builtWithPidfd` false); on Android only
// from SDK level 31, read as the runner reads it: ro.build.version.sdk, from
// the device's property area, or from the test build's answer for it
// (BUSINESS_UID_HOLDER_TEST_SDK_LEVEL).
bool runnerAsksForPidfd(bool builtWithPidfd);

// Sets the disposition of `signal` to `handler` (SIG_IGN, SIG_DFL or a
// function) with sigaction, no flags and an empty mask.  signal() itself is
// no function in bionic before API 21, only an inline over bsd_signal.
bool setSignalDisposition(int signal, void (*handler)(int));

// Fork a child that runs `body` and _exits with its return value; returns
// the raw wait status.  Lets a test change process-wide state (descriptors,
// limits, signal dispositions, credentials) without touching the test runner.
int runInChild(int (*body)(void*), void* context);

}  // namespace test_support

#endif  // BUSINESS_UID_HOLDER_TESTS_SUPPORT_TEST_SUPPORT_H
