#include "business_uid_holder/package_manager_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
// Bionic has no thread cancellation.
#define BUSINESS_UID_HOLDER_HAS_CANCELLATION 0
#else
#include <pthread.h>
#define BUSINESS_UID_HOLDER_HAS_CANCELLATION 1
#endif

#include <algorithm>

extern char** environ;

// pidfd_open has the same number on every architecture; older C library
// headers (the NDK's for old API levels among them) do not name it.
#ifndef __NR_pidfd_open
#define __NR_pidfd_open 434
#endif

#if defined(__i386__)
// bionic's i386 vfork (Android 13's, as the NDK ships it) keeps its return
// address in %ecx across the C function that sets errno when the call fails,
// and then jumps to whatever that function left there: a failed vfork, at the
// caller's process limit for one, crashes the caller.  On i386 the runner
// enters the kernel itself, whatever the C library.  The return address is
// held in a register, since the child writes the stack it shares with the
// caller until it executes.  Returns the kernel's result, minus the error
// number on failure; errno is left alone.  A section group of its own keeps
// one copy when both runner variants are linked into one program.  The
// number comes from the headers, spelled into the instruction.
#define BUSINESS_UID_HOLDER_TEXT(x) #x
#define BUSINESS_UID_HOLDER_NUMBER_TEXT(x) BUSINESS_UID_HOLDER_TEXT(x)
extern "C" __attribute__((returns_twice)) long business_uid_holder_i386_vfork();
__asm__(
    ".pushsection .text.business_uid_holder_i386_vfork,\"axG\",@progbits,"
    "business_uid_holder_i386_vfork,comdat\n"
    ".globl business_uid_holder_i386_vfork\n"
    ".hidden business_uid_holder_i386_vfork\n"
    ".type business_uid_holder_i386_vfork,@function\n"
    "business_uid_holder_i386_vfork:\n"
    "  popl %ecx\n"
    "  movl $" BUSINESS_UID_HOLDER_NUMBER_TEXT(__NR_vfork) ", %eax\n"
    "  int $0x80\n"
    "  jmp *%ecx\n"
    ".size business_uid_holder_i386_vfork,.-business_uid_holder_i386_vfork\n"
    ".popsection\n");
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
// How many times the fallback looks again, giving up the processor in
// between, for a child whose output has just ended.
constexpr int kHangUpRechecks = 200;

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
// The seccomp filter that zygote installs in app processes kills the caller
// with SIGSYS at any call outside its policy, and pidfd_open enters that
// policy in Android 11 (SDK 30).  The runner asks for a pidfd from SDK 31
// (Android 12) on all the same: a normal pass under Android 11's filter at
// SDK 30 with the gate at 30 has passed on x86_64, but has not yet run on
// x86, whose i386 programs need a kernel that runs them.  A device whose
// kernel predates Linux 5.3 answers ENOSYS, and the runner polls.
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

// Signal masks and actions go to the kernel directly, as 64-bit sets: on
// 32-bit Android before API 28 the C library's sigset_t holds only signals 1
// to 31, so its calls could neither block nor reset the real-time ones.
//
// The layout is the same on every ABI Android ships (arm, arm64, x86, x86_64
// and riscv64).  Each kernel has 64 signals, and rt_sigprocmask and
// rt_sigaction take exactly an 8-byte set (any other size is EINVAL): two
// words on the 32-bit ABIs, one on the 64-bit ones, with signal n at bit n-1
// of the little-endian whole.  The sigaction record is handler, flags,
// restorer, mask on arm, arm64, x86 and x86_64, each field a word but the
// mask; riscv64 has no restorer field, so its record is one word shorter.
// On all five the handler is the first word, and a record of zeros beyond it
// means no flags, no restorer and an empty mask, so the buffers below, sized
// for the longer record, serve both.  Only SIG_IGN and SIG_DFL are ever
// installed, which need no restorer.  (MIPS, whose record starts with the
// flags and whose sets hold 128 signals, is no longer an Android ABI.)
constexpr int kLastSignal = 64;
constexpr size_t kKernelSigsetBytes = kLastSignal / 8;
constexpr size_t kKernelSigsetWords = kKernelSigsetBytes / sizeof(unsigned long);
// The kernel's sigaction record: handler, flags, restorer, mask.  Only the
// handler, the first word, is read or set here; the rest stays zero.
constexpr size_t kKernelSigactionWords = 3 + kKernelSigsetWords;

long setSignalMask(const unsigned long* mask, unsigned long* previous) {
  return syscall(__NR_rt_sigprocmask, SIG_SETMASK, mask, previous,
                 kKernelSigsetBytes);
}

// System calls for the child of vfork, issued by the instruction itself.
// Each returns what the kernel returned: the result, or minus the error
// number.  The C library's wrappers will not do there: they set errno, which
// lives in the caller's thread; open and close are cancellation points, at
// which glibc would unwind the caller's thread from inside the child; and a
// wrapper that was never called before is bound by the dynamic linker on its
// first call, which writes the caller's tables.  Every argument is a word.
#if defined(__x86_64__)
inline long childSyscall(long number, long a = 0, long b = 0, long c = 0,
                         long d = 0) {
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__i386__)
inline long childSyscall(long number, long a = 0, long b = 0, long c = 0,
                         long d = 0) {
  long result;
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d)
                   : "memory");
  return result;
}
#elif defined(__aarch64__)
inline long childSyscall(long number, long a = 0, long b = 0, long c = 0,
                         long d = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3)
                   : "memory");
  return x0;
}
#elif defined(__arm__)
// The number goes in r7, which Thumb code may use as its frame pointer and so
// cannot be named as an operand: it is saved and put back around the call.
inline long childSyscall(long number, long a = 0, long b = 0, long c = 0,
                         long d = 0) {
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  long saved;
  __asm__ volatile(
      "mov %[saved], r7\n\t"
      "mov r7, %[number]\n\t"
      "svc 0\n\t"
      "mov r7, %[saved]"
      : "+r"(r0), [saved] "=&r"(saved)
      : [number] "r"(number), "r"(r1), "r"(r2), "r"(r3)
      : "memory");
  return r0;
}
#elif defined(__riscv) && __riscv_xlen == 64
inline long childSyscall(long number, long a = 0, long b = 0, long c = 0,
                         long d = 0) {
  register long a7 __asm__("a7") = number;
  register long a0 __asm__("a0") = a;
  register long a1 __asm__("a1") = b;
  register long a2 __asm__("a2") = c;
  register long a3 __asm__("a3") = d;
  __asm__ volatile("ecall"
                   : "+r"(a0)
                   : "r"(a7), "r"(a1), "r"(a2), "r"(a3)
                   : "memory");
  return a0;
}
#else
// Elsewhere the C library's generic entry, which is no cancellation point;
// the errno it may set is never read by the caller.
inline long childSyscall(long number, long a = 0, long b = 0, long c = 0,
                         long d = 0) {
  const long result = syscall(number, a, b, c, d);
  return result == -1 ? -errno : result;
}
#endif

// The kernel answers an error with minus its number, from -4095 to -1.
inline bool childFailed(long result) {
  return result < 0 && result > -4096;
}

template <typename Pointer>
inline long word(Pointer* pointer) {
  return static_cast<long>(reinterpret_cast<uintptr_t>(pointer));
}

[[noreturn]] inline void childExit(int status) {
  for (;;) childSyscall(__NR_exit_group, status);
}

// Puts every caught signal back to its default action, so that none of the
// caller's handlers can run in a child that still shares its memory.  Passing
// through SIG_IGN first drops an instance that is already pending: one sent
// to the caller's group before the child left it would otherwise take the
// default action, often death, once the caller's mask is restored.  A
// pending stop from the terminal (SIGTSTP, SIGTTIN, SIGTTOU) is dropped the
// same way: it would stop the child after it had left the group, where the
// group's SIGCONT no longer reaches it, and the caller would wait for its
// exec for ever.  Ignored signals stay ignored, as the program that the
// child executes would have inherited them.
void resetSignalsForChild() {
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    unsigned long action[kKernelSigactionWords] = {};
    if (childSyscall(__NR_rt_sigaction, signal, 0, word(action),
                     kKernelSigsetBytes) != 0) {
      continue;  // SIGKILL, SIGSTOP, or a number the kernel does not have
    }
    const unsigned long handler = action[0];
    const bool terminalStop =
        signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
    if (handler == reinterpret_cast<unsigned long>(SIG_IGN) ||
        (handler == reinterpret_cast<unsigned long>(SIG_DFL) && !terminalStop)) {
      continue;
    }
    unsigned long replacement[kKernelSigactionWords] = {};
    replacement[0] = reinterpret_cast<unsigned long>(SIG_IGN);
    childSyscall(__NR_rt_sigaction, signal, word(replacement), 0,
                 kKernelSigsetBytes);
    replacement[0] = reinterpret_cast<unsigned long>(SIG_DFL);
    childSyscall(__NR_rt_sigaction, signal, word(replacement), 0,
                 kKernelSigsetBytes);
  }
}

// Puts `from` on `to` and leaves it without close-on-exec.  dup3 refuses a
// descriptor onto its own number, which then is already in place.
bool childPlace(int from, int to) {
  if (from != to) {
    long result;
    do {
      result = childSyscall(__NR_dup3, from, to, 0);
    } while (result == -EINTR);
    if (childFailed(result)) return false;
  }
  // A descriptor already in place keeps the close-on-exec it was made with.
  return !childFailed(childSyscall(__NR_fcntl, to, F_SETFD, 0));
}

// The child of vfork.  It runs on the caller's stack, in the caller's memory,
// until execve or its exit: it makes raw system calls only, writes nothing
// that the caller reads afterwards, and never returns.  Every signal is
// blocked when it starts.  Every descriptor may sit on 0, 1 or 2 when the
// caller had those closed; the order below keeps each one in place once it is
// there.
[[noreturn]] __attribute__((noinline)) void childSetUp(
    int readEnd, int writeEnd, const char* shell, char* const* argv,
    const unsigned long* callerMask) {
  // First out of the caller's group, so that no later signal sent to that
  // group reaches the child.
  if (childFailed(childSyscall(__NR_setpgid, 0, 0))) {
    childExit(kSetupFailedStatus);
  }
  resetSignalsForChild();
  // Frees the read end's number first, so /dev/null may take it.
  childSyscall(__NR_close, readEnd);
  const long devNull = childSyscall(__NR_openat, AT_FDCWD, word("/dev/null"),
                                    O_RDONLY | O_CLOEXEC);
  if (childFailed(devNull)) childExit(kSetupFailedStatus);
  if (!childPlace(static_cast<int>(devNull), STDIN_FILENO)) {
    childExit(kSetupFailedStatus);
  }
  // A descriptor on 0..2 is either in place already or replaced by a later
  // dup3, so only higher ones are closed.
  if (devNull > STDERR_FILENO) childSyscall(__NR_close, devNull);
  if (!childPlace(writeEnd, STDOUT_FILENO) ||
      !childPlace(writeEnd, STDERR_FILENO)) {
    childExit(kSetupFailedStatus);
  }
  if (writeEnd > STDERR_FILENO) childSyscall(__NR_close, writeEnd);
  // The program starts with the caller's mask, as if nothing had been blocked.
  childSyscall(__NR_rt_sigprocmask, SIG_SETMASK, word(callerMask), 0,
               kKernelSigsetBytes);
  childSyscall(__NR_execve, word(shell), word(argv), word(environ));
  childExit(kExecFailedStatus);
}

// vfork suspends the caller until the child has executed or ended, and copies
// neither its memory nor its page tables, so a call costs the same from a
// large caller as from a small one.  Kept apart and out of line, so that the
// child's frames lie below this one and share no slot with the caller's.
__attribute__((noinline)) pid_t startChild(int readEnd, int writeEnd,
                                           const char* shell, char* const* argv,
                                           const unsigned long* callerMask) {
#if defined(__i386__)
  const long result = business_uid_holder_i386_vfork();
  if (result == 0) childSetUp(readEnd, writeEnd, shell, argv, callerMask);
  return result < 0 ? -1 : static_cast<pid_t>(result);
#else
  const pid_t pid = vfork();
  if (pid == 0) childSetUp(readEnd, writeEnd, shell, argv, callerMask);
  return pid;
#endif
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

// The deadline test of a pass.  True, with the outcome, when the clock cannot
// be read or the deadline has come; otherwise false, with the time read.
bool deadlineDecides(int64_t deadline, int64_t* now, bool* timedOut,
                     Outcome* outcome) {
  if (!monotonicMilliseconds(now)) {
    *outcome = Outcome::kFailure;
    return true;
  }
  if (*now < deadline) return false;
  *timedOut = true;
  *outcome = Outcome::kTimeout;
  return true;
}

// The exit check of a pass.  True, with the outcome, unless the child is
// still running (or the check was interrupted).
bool exitDecides(pid_t pid, Outcome* outcome) {
  switch (checkExited(pid)) {
    case ExitCheck::kRunning:
      return false;
    case ExitCheck::kExited:
      *outcome = Outcome::kExited;
      return true;
    case ExitCheck::kLost:
      *outcome = Outcome::kLost;
      return true;
    case ExitCheck::kFailed:
      break;
  }
  *outcome = Outcome::kFailure;
  return true;
}

// Without a pidfd, for the moment the output has ended: the child closes its
// descriptors a little before the kernel turns it into a zombie, so the exit
// check of that pass usually finds it still running, and a poll slice would
// then sleep a whole millisecond.  The hang-up wakes this thread, and the
// wake-up often preempts the exiting child on this very processor: a check
// that keeps the processor can never see the child end, so every re-check
// comes after sched_yield.  Bounded in number and, at every step, by the
// deadline, which is tested first as in a pass; looks without reaping, like
// every exit check.  True, with the outcome, when the call is decided; false
// when the child still runs and the passes go on.
bool recheckAfterHangUp(pid_t pid, int64_t deadline, bool* timedOut,
                        Outcome* outcome) {
  for (int recheck = 0; recheck < kHangUpRechecks; ++recheck) {
    sched_yield();
    int64_t now = 0;
    if (deadlineDecides(deadline, &now, timedOut, outcome) ||
        exitDecides(pid, outcome)) {
      return true;
    }
  }
  return false;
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
  Outcome outcome = Outcome::kFailure;
  for (;;) {
    int64_t now = 0;
    // Tested before anything else: a child that ended just before the
    // deadline without being seen to end counts as timed out.
    if (deadlineDecides(deadline, &now, timedOut, &outcome)) return outcome;
    bool activity = false;
    bool hungUp = false;
    if (!*endOfOutput) {
      switch (readAvailable(readEnd, captured, &activity)) {
        case ReadResult::kPipeEmpty:
          break;
        case ReadResult::kEndOfOutput:
          *endOfOutput = true;
          activity = true;
          hungUp = true;
          break;
        case ReadResult::kFailed:
          *readFailed = true;
          return Outcome::kFailure;
      }
    }
    if (activity) fallbackSliceMs = kFirstFallbackSliceMs;
    if (exitDecides(pid, &outcome)) return outcome;
    // A pidfd wakes the poll at the child's end by itself.
    if (hungUp && pidFd < 0 &&
        recheckAfterHangUp(pid, deadline, timedOut, &outcome)) {
      return outcome;
    }
    if (deadlineDecides(deadline, &now, timedOut, &outcome)) return outcome;
    if (!waitForActivity(*endOfOutput ? -1 : readEnd, pidFd, deadline - now,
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

// A NUL byte would end the word early: the package manager would be handed
// a different argument than the caller passed.
bool holdsNulByte(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return true;
  }
  return false;
}

// The pipe, the child's argument vector, the child itself and the
// confirmation of its group.  Returns false when no child was started; then
// nothing is left open.  After a start the caller owns the pid, the read end
// and the pidfd (-1 when there is none).
bool launch(const std::vector<std::string>& arguments, pid_t* pid,
            int* readEnd, int* pidFd, bool* groupConfirmed) {
  // Close-on-exec from the start: a thread of the caller that forks and
  // executes at the same moment must not hand either end to its program.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    closeDescriptor(ends[0]);
    closeDescriptor(ends[1]);
    return false;
  }

  // Complete before the child starts: it may not allocate.  The vector points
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
    closeDescriptor(ends[0]);
    closeDescriptor(ends[1]);
    throw;
  }
  const char* shell = absoluteOverride("VORLANE_TEST_PM_SHELL", kDefaultShell);

  // No handler of the caller may run in the child while it shares the
  // caller's memory, so every signal waits in this thread until the child
  // has executed.  The caller's handlers then see them as usual.
  unsigned long everything[kKernelSigsetWords];
  memset(everything, 0xff, sizeof(everything));
  unsigned long callerMask[kKernelSigsetWords] = {};
  const bool blocked = setSignalMask(everything, callerMask) == 0;
  const pid_t child =
      blocked ? startChild(ends[0], ends[1], shell, argv.data(), callerMask) : -1;
  if (blocked) setSignalMask(callerMask, nullptr);
  closeDescriptor(ends[1]);
  if (child < 0) {
    closeDescriptor(ends[0]);
    return false;
  }

  *pid = child;
  *readEnd = ends[0];
  *pidFd = openChildPidFd(child);
  // The child made its own group before it executed.  Once it has executed,
  // the parent's setpgid fails and getpgid tells; if the child's own call
  // failed it has ended with 126 and its group is not its pid.
  *groupConfirmed = setpgid(child, child) == 0 || getpgid(child) == child;
  return true;
}

// The results that the caller sees, from what the collection and shutdown
// left behind.
bool report(std::string* captured, bool childExited, bool timedOut,
            bool readFailed, int waitStatus, std::string* output,
            bool* launchFailed) {
  if (timedOut) {
    if (captured->size() > kCaptureLimit - kTimeoutMarkerLength) {
      captured->resize(kCaptureLimit - kTimeoutMarkerLength);
    }
    captured->append(kTimeoutMarker, kTimeoutMarkerLength);
  }
  if (output != nullptr) {
    *output = *captured;
    sanitise(output);
  }
  const bool exitedNormally = childExited && WIFEXITED(waitStatus);
  if (launchFailed != nullptr && exitedNormally &&
      WEXITSTATUS(waitStatus) == kExecFailedStatus) {
    *launchFailed = true;
  }
  return exitedNormally && !readFailed && WEXITSTATUS(waitStatus) == 0;
}

// `finished` is written twice: at entry, true, which is the answer for every
// return (or allocation failure) before a child was started, and at the end,
// once the outcome is known.  From the start of a child to that second write
// nothing can return or throw: the capture's room is reserved beforehand.
bool runPackageManager(const std::vector<std::string>& arguments,
                       std::string* output, bool* launchFailed,
                       bool* finished) {
  if (finished != nullptr) *finished = true;
  if (output != nullptr) output->clear();
  if (launchFailed != nullptr) *launchFailed = false;
  if (holdsNulByte(arguments)) return false;

  int64_t start = 0;
  if (!monotonicMilliseconds(&start, true)) return false;
  const int64_t deadline = start + timeLimitMilliseconds();

  std::string captured;
  captured.reserve(kCaptureLimit);

  pid_t pid = -1;
  int readEnd = -1;
  int pidFd = -1;
  bool groupConfirmed = false;
  if (!launch(arguments, &pid, &readEnd, &pidFd, &groupConfirmed)) {
    return false;
  }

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
  return report(&captured, childExited, timedOut, readFailed, waitStatus,
                output, launchFailed);
}

#if BUSINESS_UID_HOLDER_HAS_CANCELLATION
// Keeps the calling thread's cancellation disabled for as long as it lives,
// then puts back the state the thread had, on a return and on a throw alike.
class CancellationDisabled {
 public:
  CancellationDisabled()
      : disabled_(pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callerState_) == 0) {}
  ~CancellationDisabled() {
    int ignored = 0;
    if (disabled_) pthread_setcancelstate(callerState_, &ignored);
  }
  CancellationDisabled(const CancellationDisabled&) = delete;
  CancellationDisabled& operator=(const CancellationDisabled&) = delete;

 private:
  int callerState_ = PTHREAD_CANCEL_ENABLE;
  const bool disabled_;
};
#endif

}  // namespace

// Where the C library has thread cancellation, a call is no cancellation
// point.  Acted on inside it, a cancellation would unwind the thread past a
// child that is neither killed nor reaped and past open descriptors; acted on
// in the child of vfork, it would unwind the caller's thread on the caller's
// own stack.  A request made before or during the call stays pending, and is
// acted on at the caller's next cancellation point after it.
bool runPackageManagerForTest(const std::vector<std::string>& arguments,
                              std::string* output, bool* launchFailed,
                              bool* finished) {
#if BUSINESS_UID_HOLDER_HAS_CANCELLATION
  const CancellationDisabled noCancellationPoint;
#endif
  return runPackageManager(arguments, output, launchFailed, finished);
}

}  // namespace business_uid_holder
