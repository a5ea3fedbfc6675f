// Verification driver for business_uid_holder::runPackageManagerForTest.
//
// Started with no special argument, it runs a fixed sequence of scenarios
// against the runner and prints one PASS line for each.  The runner is
// pointed at this same executable in place of the shell: started with a first
// argument "/fixture/<name>", the program acts out that fake package manager.
// The first failed check aborts with the C library's assertion report.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"
#include "whole_line.h"

// Every check below must run in every build type: many of them contain the
// very call they check.  Release builds define NDEBUG, so take it back here,
// after every other header, and include <cassert> last.
#undef NDEBUG
#include <cassert>

int32_t timeoutMilliseconds = 200;

namespace {

constexpr char kFixturePrefix[] = "/fixture/";
constexpr size_t kFixturePrefixLength = sizeof(kFixturePrefix) - 1;

volatile sig_atomic_t interruptions = 0;

void countInterruption(int) { interruptions = interruptions + 1; }

// strtol works in long, which is 64 bits wide on some hosts: saturate to the
// 32-bit range so that no out-of-range value can wrap into an accepted one.
int32_t saturatedInt32(long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A PASS line on standard output.  Where that cannot be written at all
// (descriptor 1 closed or its reader gone), the pass goes on: whoever reads
// the lines sees the one missing.
void printLine(const std::string& line) {
  (void)business_uid_holder_driver::writeWholeLine(STDOUT_FILENO, line);
}

[[noreturn]] void waitForever() {
  for (;;) pause();
}

// The fake package manager.  Writes go straight to descriptor 1, unbuffered.
int worker(const std::string& scriptName) {
  if (scriptName == "success") {
    assert(write(STDOUT_FILENO, "Success\n", 8) == 8);
    return 0;
  }
  if (scriptName == "failure") return 7;
  if (scriptName == "flood") {
    char block[1024];
    memset(block, 'x', sizeof(block));
    // A partial write counts as progress; the next write offers the whole
    // block again.  Ends once the reader has gone (or on any other failure).
    while (write(STDOUT_FILENO, block, sizeof(block)) > 0) {
    }
    return 0;
  }

  // Every other name starts a background writer that records its pid and
  // keeps the capture pipe open for as long as it lives.
  int ready[2];
  assert(pipe(ready) == 0);
  const pid_t writer = fork();
  assert(writer >= 0);
  if (writer == 0) {
    close(ready[0]);
    if (scriptName != "owned-writer") {
      assert(setsid() > 0);
    }
    const char* path = getenv("VORLANE_TEST_PM_WRITER_PID");
    assert(path);
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    assert(file >= 0);
    const std::string value = std::to_string(getpid());
    assert(write(file, value.data(), value.size()) ==
           static_cast<ssize_t>(value.size()));
    close(file);
    assert(write(ready[1], "R", 1) == 1);
    close(ready[1]);
    waitForever();
  }

  close(ready[1]);
  // Only after "R" is the writer in its final session and the pid file
  // complete and closed, which the driver relies on once the runner returns.
  char value = 0;
  assert(read(ready[0], &value, 1) == 1 && value == 'R');
  close(ready[0]);
  if (scriptName == "escaped-writer-exit") {
    assert(write(STDOUT_FILENO, "Success\n", 8) == 8);
    return 0;
  }
  waitForever();
}

// Reaps the writer a fixture left behind, ending it first if it still runs,
// and removes its pid file.  The driver is a child subreaper, so a writer
// whose fixture has gone is the driver's own child.
void cleanWriter(const std::string& pidFile, bool shouldSurvive) {
  std::ifstream stream(pidFile);
  pid_t pid = 0;
  stream >> pid;
  assert(pid > 1);

  int status = 0;
  const int polls = shouldSurvive ? 1 : 100;
  bool survived = true;
  for (int poll = 0; poll < polls; ++poll) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      survived = false;
      break;
    }
    assert(waited == 0);
    if (!shouldSurvive) usleep(10000);
  }
  if (survived) {
    assert(kill(pid, SIGKILL) == 0);
    assert(waitpid(pid, &status, 0) == pid);
  }
  assert(unlink(pidFile.c_str()) == 0);
  assert(survived == shouldSurvive);
}

void run(const std::string& scriptName, const std::string& pidFile,
         bool expectedSuccess, bool expectedFinished, bool hasWriter,
         bool shouldSurvive) {
  const std::string script = kFixturePrefix + scriptName;
  assert(setenv("VORLANE_TEST_PM_SCRIPT", script.c_str(), 1) == 0);

  std::string output;
  // Preset to the wrong values: the checks hold only if the runner writes
  // both flags.
  bool launchFailed = true;
  bool finished = !expectedFinished;
  const pid_t group = getpgrp();

  const auto start = std::chrono::steady_clock::now();
  const bool ok = business_uid_holder::runPackageManagerForTest(
      {"install", "-r", "/unused-test.apk"}, &output, &launchFailed, &finished);
  const auto end = std::chrono::steady_clock::now();
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start)
          .count();

  if (hasWriter) cleanWriter(pidFile, shouldSurvive);

  assert(ok == expectedSuccess);
  assert(finished == expectedFinished);
  assert(!launchFailed);
  assert(output.size() <= 2048);
  if (expectedSuccess) {
    assert(output == "Success");
  }
  if (scriptName == "flood") {
    assert(output.size() == 2048);
  }
  if (!expectedFinished) {
    assert(elapsed >= timeoutMilliseconds - 50);
    assert(output.find("[package manager timeout]") != std::string::npos);
  }
  assert(elapsed < timeoutMilliseconds + 1300);
  assert(getpgrp() == group);

  printLine(scriptName + ": " + std::to_string(elapsed) + "ms PASS");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]).find(kFixturePrefix) == 0) {
    return worker(std::string(argv[1]).substr(kFixturePrefixLength));
  }

  assert(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);

  const char* workRoot = getenv("VORLANE_PROCESS_TEST_WORK_ROOT");
  if (workRoot == nullptr) workRoot = "/data/local/tmp";
  assert(workRoot[0] == '/');

  const std::string pattern =
      std::string(workRoot) + "/uid-holder-process-test.XXXXXX";
  std::vector<char> directory(pattern.begin(), pattern.end());
  directory.push_back('\0');
  assert(mkdtemp(directory.data()));
  const std::string pidFile = std::string(directory.data()) + "/writer.pid";

  char self[4096];
  memset(self, 0, sizeof(self));
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  assert(length > 0 && length < static_cast<ssize_t>(sizeof(self) - 1));
  assert(setenv("VORLANE_TEST_PM_SHELL", self, 1) == 0);

  const bool production =
      argc == 2 && std::strcmp(argv[1], "--production-timeout") == 0;
  if (production) {
    timeoutMilliseconds = 60000;
    assert(unsetenv("VORLANE_TEST_PM_TIMEOUT_MS") == 0);
  } else {
    const char* selected = getenv("VORLANE_PROCESS_TEST_TIMEOUT_MS");
    if (selected != nullptr) {
      char* end = nullptr;
      timeoutMilliseconds = saturatedInt32(strtol(selected, &end, 10));
      assert(end != selected && *end == '\0' && timeoutMilliseconds >= 200 &&
             timeoutMilliseconds <= 5000);
    }
    assert(setenv("VORLANE_TEST_PM_TIMEOUT_MS",
                  std::to_string(timeoutMilliseconds).c_str(), 1) == 0);
  }
  assert(setenv("VORLANE_TEST_PM_WRITER_PID", pidFile.c_str(), 1) == 0);

  if (production) {
    run("owned-writer", pidFile, false, false, true, false);
    assert(rmdir(directory.data()) == 0);
    assert(prctl(PR_SET_CHILD_SUBREAPER, 0) == 0);
    printLine("production 60-second timeout: PASS");
    return 0;
  }

  run("success", pidFile, true, true, false, false);
  run("failure", pidFile, false, true, false, false);
  run("escaped-writer-exit", pidFile, true, true, true, true);
  run("owned-writer", pidFile, false, false, true, false);
  run("escaped-writer-timeout", pidFile, false, false, true, true);
  run("flood", pidFile, false, false, false, false);

  // Repeated interruption: the same owned-writer run under a SIGALRM every
  // 5 ms, with no automatic restart of interrupted calls.
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = countInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  assert(sigaction(SIGALRM, &action, nullptr) == 0);
  struct itimerval timer;
  timer.it_value.tv_sec = 0;
  timer.it_value.tv_usec = 5000;
  timer.it_interval.tv_sec = 0;
  timer.it_interval.tv_usec = 5000;
  assert(setitimer(ITIMER_REAL, &timer, nullptr) == 0);
  run("owned-writer", pidFile, false, false, true, false);
  timer.it_value.tv_sec = 0;
  timer.it_value.tv_usec = 0;
  timer.it_interval.tv_sec = 0;
  timer.it_interval.tv_usec = 0;
  assert(setitimer(ITIMER_REAL, &timer, nullptr) == 0);
  assert(interruptions > 5);

  // Closed standard descriptors: the runner's pipe lands on 0 and 1 in the
  // caller.  The forked caller reports through its exit status only.
  assert(setenv("VORLANE_TEST_PM_SCRIPT", "/fixture/success", 1) == 0);
  const pid_t closedCaller = fork();
  assert(closedCaller >= 0);
  if (closedCaller == 0) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    std::string output;
    bool launchFailed = false;
    bool finished = false;
    const bool ok = business_uid_holder::runPackageManagerForTest(
        {}, &output, &launchFailed, &finished);
    _exit(ok && finished && !launchFailed && output == "Success" ? 0 : 1);
  }
  int closedStatus = 0;
  assert(waitpid(closedCaller, &closedStatus, 0) == closedCaller);
  assert(WIFEXITED(closedStatus) && WEXITSTATUS(closedStatus) == 0);
  printLine("closed standard descriptors: PASS");

  // Launch failure: a shell that does not exist.
  assert(setenv("VORLANE_TEST_PM_SHELL", "/nonexistent-test-shell", 1) == 0);
  {
    std::string output;
    bool launchFailed = false;
    bool finished = false;
    assert(!business_uid_holder::runPackageManagerForTest({}, &output, &launchFailed, &finished));
    assert(launchFailed && finished);
  }

  assert(rmdir(directory.data()) == 0);
  assert(prctl(PR_SET_CHILD_SUBREAPER, 0) == 0);
  printLine("launch failure and repeated EINTR: PASS");
  return 0;
}
