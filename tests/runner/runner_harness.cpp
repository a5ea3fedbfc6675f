#include "runner/runner_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "business_uid_holder/package_manager_runner.h"

namespace runner_harness {

int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Call callRunner(const std::vector<std::string>& arguments,
                const Presets& presets) {
  Call call;
  call.output = presets.output;
  call.launchFailed = presets.launchFailed;
  call.finished = presets.finished;
  const int64_t start = steadyMilliseconds();
  call.result = business_uid_holder::runPackageManagerForTest(
      arguments, &call.output, &call.launchFailed, &call.finished);
  call.elapsedMs = steadyMilliseconds() - start;
  return call;
}

bool waitUntilGone(pid_t pid, int timeoutMs) {
  const int64_t deadline = steadyMilliseconds() + timeoutMs;
  for (;;) {
    if (!test_support::processIsRunning(pid)) return true;
    if (steadyMilliseconds() >= deadline) return false;
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

ProcessGuard::~ProcessGuard() {
  if (pid_ > 1) test_support::killAndForget(pid_);
}

std::string expand(const std::string& text, const std::string& directory) {
  std::string result = text;
  const std::string token = "@DIR@";
  for (size_t at = result.find(token); at != std::string::npos;
       at = result.find(token, at + directory.size())) {
    result.replace(at, token.size(), directory);
  }
  return result;
}

std::string relativeFromCwd(const std::string& absolute) {
  char buffer[4096];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return absolute.substr(1);
  const std::string cwd = buffer;
  std::string prefix = ".";
  // ".." at the root stays at the root, so one per component is enough.
  for (char c : cwd) {
    if (c == '/') prefix += "/..";
  }
  return prefix + absolute;
}

namespace {

// After a failed check: kills and reaps whatever children are left, so that
// one fault is reported once rather than by every test that follows.
void reapStrayChildren() {
  const pid_t self = getpid();
  DIR* directory = opendir("/proc");
  if (directory != nullptr) {
    while (dirent* entry = readdir(directory)) {
      const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string stat =
          test_support::readFile("/proc/" + std::to_string(pid) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
          parent == self) {
        kill(pid, SIGKILL);
      }
    }
    closedir(directory);
  }
  pid_t reaped;
  do {
    reaped = waitpid(-1, nullptr, 0);
  } while (reaped > 0 || (reaped < 0 && errno == EINTR));
}

// Names the app seccomp filter that the run installed around this program
// (scripts/runs.tsv), as "Android 13+14+15 x86_64".
constexpr char kAppFilterVariable[] = "BUSINESS_UID_HOLDER_TEST_APP_FILTER";

// Under an app filter a program that makes a call outside the app policy is
// killed with SIGSYS, the shell a test starts as much as the test: a shell
// whose C library makes calls that the filter does not allow dies as it
// starts.  Returns why the current test cannot run, or "" when no filter is
// named or /bin/sh survives it.
std::string whyHostProgramsCannotRun() {
  static const std::string reason = []() -> std::string {
    const char* filter = getenv(kAppFilterVariable);
    if (filter == nullptr) return "";
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return "";  // then the test runs, and shows what fails
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSYS) return "";
    return std::string("under the app seccomp filter of ") + filter + " (" + kAppFilterVariable +
           "), /bin/sh is killed with SIGSYS as it starts, and so would the programs this "
           "test starts be";
  }();
  return reason;
}

// The tests that start none of the host's programs: the runner refuses the
// call (a NUL byte in an argument; the controls without one run the
// script), its child fails to execute the shell, or the only shell is the
// device root's (DefaultPaths skips itself elsewhere).
bool startsNoHostProgram(const ::testing::TestInfo& test) {
  std::string suite = test.test_suite_name();
  suite = suite.substr(suite.rfind('/') + 1);  // after an instantiation's prefix
  const std::string name = test.name();
  return (suite == "NulArgument" && name.find("/control_") == std::string::npos) ||
         suite == "ShellOverride" || suite == "DefaultPaths" ||
         (suite == "Caller" && name == "PipeFailureStartsNothing");
}

}  // namespace

void RunnerFixture::SetUp() {
  descriptors_ = test_support::openDescriptors();
  group_ = getpgrp();
  session_ = getsid(0);
  ASSERT_FALSE(test_support::hasUnreapedChild())
      << "an earlier test left a child behind";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr && !startsNoHostProgram(*test)) {
    const std::string why = whyHostProgramsCannotRun();
    if (!why.empty()) GTEST_SKIP() << why;
  }
}

void RunnerFixture::TearDown() {
  EXPECT_EQ(descriptors_, test_support::openDescriptors())
      << "descriptors leaked or closed";
  if (test_support::hasUnreapedChild()) {
    ADD_FAILURE() << "a child was not reaped";
    reapStrayChildren();
  }
  EXPECT_EQ(group_, getpgrp());
  EXPECT_EQ(session_, getsid(0));
}

namespace {

struct ChildJob {
  ChildBody body;
  void* context;
  const char* reportPath;
};

int runJob(void* raw) {
  const ChildJob* job = static_cast<const ChildJob*>(raw);
  const std::string failure = job->body(job->context);
  if (failure.empty()) return 0;
  const int file =
      open(job->reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file >= 0) {
    ssize_t ignored = write(file, failure.data(), failure.size());
    (void)ignored;
    close(file);
  }
  return 1;
}

}  // namespace

std::string checkInChild(ChildBody body, void* context,
                         const std::string& reportPath) {
  unlink(reportPath.c_str());
  ChildJob job{body, context, reportPath.c_str()};
  const int status = test_support::runInChild(runJob, &job);
  if (status == -1) return "fork or wait failed";
  if (WIFSIGNALED(status)) {
    return "child died by signal " + std::to_string(WTERMSIG(status));
  }
  if (!WIFEXITED(status)) return "child ended oddly";
  if (WEXITSTATUS(status) == 0) return "";
  const std::string report = test_support::readFile(reportPath);
  return report.empty()
             ? "child exited with " + std::to_string(WEXITSTATUS(status))
             : report;
}

}  // namespace runner_harness
