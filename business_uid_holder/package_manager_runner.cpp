#include "business_uid_holder/package_manager_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__ANDROID__)
#include <sys/system_properties.h>
#endif

#include <algorithm>

extern char** environ;

// pidfd_open has the same number on every architecture; older C library
// headers (the NDK's for old API levels among them) do not name it.
#ifndef __NR_pidfd_open
#define __NR_pidfd_open 434
#endif

namespace business_uid_holder {
namespace {

constexpr const char* kDefaultShell = "/system/bin/sh";
constexpr const char* kDefaultScript = "/system/bin/pm";
constexpr long kDefaultTimeLimitMs = 60000;
constexpr long kShortestTimeLimitMs = 20;
constexpr long kLongestTimeLimitMs = 60000;

constexpr size_t kCaptureLimit = 2048;
constexpr size_t kReadSize = 512;
constexpr int kReadAttempts = 16;
constexpr int64_t kPollSliceMs = 100;
constexpr int64_t kFirstFallbackSliceMs = 1;
// Without a pidfd nothing wakes the poll when a quiet child ends while
// another process holds the pipe, so its end is seen at most this late.
constexpr int64_t kLongestFallbackSliceMs = 8;

constexpr char kTimeoutMarker[] = "\n[package manager timeout]";
constexpr size_t kTimeoutMarkerLength = sizeof(kTimeoutMarker) - 1;

constexpr int kSetupFailedStatus = 126;
constexpr int kExecFailedStatus = 127;

enum class Outcome { kExited, kTimeout, kFailure, kLost };
enum class ReadResult { kPipeEmpty, kEndOfOutput, kFailed };
enum class ExitCheck { kRunning, kExited, kLost, kFailed };

// Monotonic milliseconds in 64-bit arithmetic: tv_sec is 32 bits wide on
// 32-bit ARM, and tv_sec * 1000 would overflow there.  Readings are rounded
// down; the start of a call is rounded up, so that a deadline in whole
// milliseconds never falls short of the time limit measured from entry.
bool monotonicMilliseconds(int64_t* now, bool roundUp = false) {
  timespec value{};
  if (clock_gettime(CLOCK_MONOTONIC, &value) != 0) return false;
  int64_t milliseconds =
      static_cast<int64_t>(value.tv_sec) * 1000 + value.tv_nsec / 1000000;
  if (roundUp && value.tv_nsec % 1000000 != 0) ++milliseconds;
  if (milliseconds < 0) return false;
  *now = milliseconds;
  return true;
}

// Judged on the long that strtol returns, before any narrowing, so that an
// out-of-range value saturates and is refused instead of wrapping into range.
long timeLimitMilliseconds() {
  const char* text = getenv("VORLANE_TEST_PM_TIMEOUT_MS");
  if (text == nullptr) return kDefaultTimeLimitMs;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < kShortestTimeLimitMs ||
      value > kLongestTimeLimitMs) {
    return kDefaultTimeLimitMs;
  }
  return value;
}

const char* absoluteOverride(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && value[0] == '/' ? value : fallback;
}

#if defined(BUSINESS_UID_HOLDER_FORCE_POLL_FALLBACK)
int openChildPidFd(pid_t) { return -1; }
#else
#if defined(__ANDROID__)
// Before Android 12 the seccomp filter that zygote installs in app processes
// does not list pidfd_open and kills the caller with SIGSYS, so only ask for
// a pidfd on devices that are known to allow it.
bool pidFdAllowed() {
  static const bool allowed = [] {
    char value[PROP_VALUE_MAX] = {};
    if (__system_property_get("ro.build.version.sdk", value) <= 0) return false;
    return strtol(value, nullptr, 10) >= 31;
  }();
  return allowed;
}
#else
constexpr bool pidFdAllowed() { return true; }
#endif

// A descriptor that becomes readable when the child ends, or -1 where the
// kernel offers none (ENOSYS before Linux 5.3, EPERM under some seccomp
// policies, EMFILE when the caller is short of descriptors).  pidfd_open
// always sets close-on-exec, and a pidfd never reaps.
int openChildPidFd(pid_t pid) {
  if (!pidFdAllowed()) return -1;
  const long descriptor = syscall(__NR_pidfd_open, pid, 0);
  return descriptor < 0 ? -1 : static_cast<int>(descriptor);
}
#endif

// Between fork and exec: async-signal-safe system calls only, no allocation,
// no locks, no stdio.  Every descriptor may sit on 0, 1 or 2 when the caller
// had those closed; the order below keeps each one in place once it is there.
[[noreturn]] void startChild(int readEnd, int writeEnd, const char* shell,
                             char* const* argv) {
  if (setpgid(0, 0) != 0) _exit(kSetupFailedStatus);
  // Frees the read end's number first, so /dev/null may take it.
  close(readEnd);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) _exit(kSetupFailedStatus);
  int result;
  do {
    result = dup2(devNull, STDIN_FILENO);
  } while (result < 0 && errno == EINTR);
  if (result < 0) _exit(kSetupFailedStatus);
  // A descriptor on 0..2 is either in place already or replaced by a later
  // dup2, so only higher ones are closed.
  if (devNull > STDERR_FILENO) close(devNull);
  for (int target = STDOUT_FILENO; target <= STDERR_FILENO; ++target) {
    do {
      result = dup2(writeEnd, target);
    } while (result < 0 && errno == EINTR);
    if (result < 0) _exit(kSetupFailedStatus);
  }
  if (writeEnd > STDERR_FILENO) close(writeEnd);
  // dup2 onto its own number keeps close-on-exec, so clear it explicitly.
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (fcntl(target, F_SETFD, 0) != 0) _exit(kSetupFailedStatus);
  }
  execve(shell, argv, environ);
  _exit(kExecFailedStatus);
}

// Up to 16 reads of at most 512 bytes.  Whatever does not fit in the capture
// is read and dropped, so a chatty child never blocks on a full pipe.  An
// interrupted read counts as an attempt.
ReadResult readAvailable(int readEnd, std::string* captured, bool* gotData) {
  char buffer[kReadSize];
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const ssize_t count = read(readEnd, buffer, sizeof(buffer));
    if (count > 0) {
      *gotData = true;
      if (captured->size() < kCaptureLimit) {
        const size_t room = kCaptureLimit - captured->size();
        captured->append(buffer, std::min(static_cast<size_t>(count), room));
      }
      continue;
    }
    if (count == 0) return ReadResult::kEndOfOutput;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kPipeEmpty;
    return ReadResult::kFailed;
  }
  return ReadResult::kPipeEmpty;
}

// Looks without reaping: the zombie keeps the pid, and so the group ID, from
// being reused until the shutdown has signalled the group.
ExitCheck checkExited(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  if (waitid(P_PID, static_cast<id_t>(pid), &info,
             WEXITED | WNOHANG | WNOWAIT) == 0) {
    return info.si_pid == pid ? ExitCheck::kExited : ExitCheck::kRunning;
  }
  if (errno == EINTR) return ExitCheck::kRunning;
  if (errno == ECHILD) return ExitCheck::kLost;
  return ExitCheck::kFailed;
}

// Sleeps until output, hang-up, the child's end (when a pidfd watches it) or
// the end of the slice.  Without a pidfd the slices start at 1 ms and grow to
// 8 ms while nothing happens, so the end of a child is seen within a few
// milliseconds rather than a whole 100 ms slice later.  Returns false
// only on a poll failure other than EINTR.
bool waitForActivity(int readEnd, int pidFd, int64_t remaining,
                     int64_t* fallbackSliceMs) {
  pollfd entries[2] = {{readEnd, POLLIN | POLLHUP, 0}, {pidFd, POLLIN, 0}};
  const nfds_t count = pidFd >= 0 ? 2 : 1;
  const int64_t slice = pidFd >= 0 ? kPollSliceMs : *fallbackSliceMs;
  if (pidFd < 0) {
    *fallbackSliceMs = std::min(*fallbackSliceMs * 2, kLongestFallbackSliceMs);
  }
  const int timeout = static_cast<int>(std::min(remaining, slice));
  if (poll(entries, count, timeout) >= 0) return true;
  return errno == EINTR;
}

// Passes of bounded reads, an exit check and a short poll, until the child is
// seen to end, the deadline passes, something fails, or the child can no
// longer be waited for.  The deadline is absolute and every poll time-out is
// derived from it afresh, so interruptions neither stretch nor shorten it.
Outcome collect(pid_t pid, int readEnd, int pidFd, int64_t deadline,
                std::string* captured, bool* endOfOutput, bool* timedOut,
                bool* readFailed) {
  int64_t fallbackSliceMs = kFirstFallbackSliceMs;
  for (;;) {
    int64_t now = 0;
    if (!monotonicMilliseconds(&now)) return Outcome::kFailure;
    // Checked before anything else: a child that ended just before the
    // deadline without being seen to end counts as timed out.
    if (now >= deadline) {
      *timedOut = true;
      return Outcome::kTimeout;
    }
    bool activity = false;
    if (!*endOfOutput) {
      switch (readAvailable(readEnd, captured, &activity)) {
        case ReadResult::kPipeEmpty:
          break;
        case ReadResult::kEndOfOutput:
          *endOfOutput = true;
          activity = true;
          break;
        case ReadResult::kFailed:
          *readFailed = true;
          return Outcome::kFailure;
      }
    }
    if (activity) fallbackSliceMs = kFirstFallbackSliceMs;
    switch (checkExited(pid)) {
      case ExitCheck::kRunning:
        break;
      case ExitCheck::kExited:
        return Outcome::kExited;
      case ExitCheck::kLost:
        return Outcome::kLost;
      case ExitCheck::kFailed:
        return Outcome::kFailure;
    }
    if (!monotonicMilliseconds(&now)) return Outcome::kFailure;
    const int64_t remaining = deadline - now;
    if (remaining <= 0) {
      *timedOut = true;
      return Outcome::kTimeout;
    }
    if (!waitForActivity(*endOfOutput ? -1 : readEnd, pidFd, remaining,
                         &fallbackSliceMs)) {
      return Outcome::kFailure;
    }
  }
}

// Kills what is left of the child's group, then the child, and reaps it.  The
// group is signalled only here, while the child is still unreaped, so its ID
// cannot belong to anybody else yet.
void shutDown(pid_t pid, bool groupConfirmed, bool* childExited,
              int* waitStatus) {
  if (groupConfirmed) kill(-pid, SIGKILL);
  if (!*childExited) kill(pid, SIGKILL);
  pid_t reaped;
  do {
    reaped = waitpid(pid, waitStatus, 0);
  } while (reaped < 0 && errno == EINTR);
  *childExited = *childExited && reaped == pid;
}

void closeDescriptor(int descriptor) {
  // Never retried: on Linux the descriptor is gone even after EINTR.
  if (descriptor >= 0) close(descriptor);
}

void sanitise(std::string* text) {
  for (char& byte : *text) {
    const unsigned char value = static_cast<unsigned char>(byte);
    if (value < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      byte = ' ';
    }
  }
  const size_t last = text->find_last_not_of("\t\n\r ");
  text->erase(last == std::string::npos ? 0 : last + 1);
}

bool runPackageManager(const std::vector<std::string>& arguments,
                       std::string* output, bool* launchFailed,
                       bool* finished) {
  if (finished != nullptr) *finished = true;
  if (output != nullptr) output->clear();
  if (launchFailed != nullptr) *launchFailed = false;

  int64_t start = 0;
  if (!monotonicMilliseconds(&start, true)) return false;
  const int64_t deadline = start + timeLimitMilliseconds();

  std::string captured;
  captured.reserve(kCaptureLimit);

  int ends[2];
  if (pipe(ends) != 0) return false;
  const int readEnd = ends[0];
  const int writeEnd = ends[1];
  if (fcntl(readEnd, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(writeEnd, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(readEnd, F_SETFL, O_NONBLOCK) != 0) {
    closeDescriptor(readEnd);
    closeDescriptor(writeEnd);
    return false;
  }

  // Complete before the fork: the child may not allocate.  The vector points
  // into the caller's arguments and into the environment.
  std::vector<char*> argv;
  try {
    argv.reserve(arguments.size() + 3);
    argv.push_back(const_cast<char*>("sh"));
    argv.push_back(const_cast<char*>(
        absoluteOverride("VORLANE_TEST_PM_SCRIPT", kDefaultScript)));
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
  } catch (...) {
    closeDescriptor(readEnd);
    closeDescriptor(writeEnd);
    throw;
  }
  const char* shell = absoluteOverride("VORLANE_TEST_PM_SHELL", kDefaultShell);

  const pid_t pid = fork();
  if (pid < 0) {
    closeDescriptor(readEnd);
    closeDescriptor(writeEnd);
    return false;
  }
  if (pid == 0) startChild(readEnd, writeEnd, shell, argv.data());

  const int pidFd = openChildPidFd(pid);
  if (finished != nullptr) *finished = false;
  closeDescriptor(writeEnd);
  // Both sides call setpgid, so the group exists as soon as either has run.
  // Once the child has executed, the parent's call fails and getpgid tells.
  const bool groupConfirmed = setpgid(pid, pid) == 0 || getpgid(pid) == pid;

  bool endOfOutput = false;
  bool timedOut = false;
  bool readFailed = false;
  const Outcome outcome = collect(pid, readEnd, pidFd, deadline, &captured,
                                  &endOfOutput, &timedOut, &readFailed);
  closeDescriptor(pidFd);

  bool childExited = outcome == Outcome::kExited;
  int waitStatus = 0;
  // Lost: the child was reaped behind our back (SIGCHLD ignored, or another
  // waiter), so neither its pid nor its group ID can be trusted any more.
  if (outcome != Outcome::kLost) {
    shutDown(pid, groupConfirmed, &childExited, &waitStatus);
  }

  // One last look, which stops at an empty pipe: a process that escaped the
  // group may hold the write end for ever.
  if (!endOfOutput) {
    bool ignored = false;
    if (readAvailable(readEnd, &captured, &ignored) == ReadResult::kFailed) {
      readFailed = true;
    }
  }

  if (finished != nullptr) *finished = childExited;
  closeDescriptor(readEnd);

  if (timedOut) {
    if (captured.size() > kCaptureLimit - kTimeoutMarkerLength) {
      captured.resize(kCaptureLimit - kTimeoutMarkerLength);
    }
    captured.append(kTimeoutMarker, kTimeoutMarkerLength);
  }
  if (output != nullptr) {
    *output = captured;
    sanitise(output);
  }
  const bool exitedNormally = childExited && WIFEXITED(waitStatus);
  if (launchFailed != nullptr && exitedNormally &&
      WEXITSTATUS(waitStatus) == kExecFailedStatus) {
    *launchFailed = true;
  }
  return exitedNormally && !readFailed && WEXITSTATUS(waitStatus) == 0;
}

}  // namespace

bool runPackageManagerForTest(const std::vector<std::string>& arguments,
                              std::string* output, bool* launchFailed,
                              bool* finished) {
  return runPackageManager(arguments, output, launchFailed, finished);
}

}  // namespace business_uid_holder
