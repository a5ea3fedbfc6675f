// 2,000 consecutive runner calls of mixed kinds: success, failure, a silent
// child and a flood cut off at 20 ms, a background process left in the
// child's group, and one escaped from it with setsid (the child exiting or
// hanging).  Every call's results are checked; at the end the process holds
// the descriptors, children and resident memory it held after the warm-up,
// and no process that the test started is left running.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business_uid_holder/package_manager_runner.h"
#include "support/slow_start.h"
#include "support/test_support.h"

namespace {

using test_support::processIsRunning;
using test_support::readFile;

constexpr int kCalls = 2000;
constexpr int kWarmUpCalls = 96;
constexpr long kResidentToleranceKiB = 1024;
constexpr int kGoneWithinMs = 2000;

// AddressSanitizer holds freed blocks in quarantine, so resident memory grows
// there without a leak; its own leak check stands in for the bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// Arguments: kind, pid file, fifo.
const char kScript[] =
    "case \"$1\" in\n"
    "  success) echo Success; exit 0 ;;\n"
    "  failure) echo failed; exit 3 ;;\n"
    "  silent) sleep 10 ;;\n"
    "  flood) while :; do echo floodfloodfloodflood; done ;;\n"
    "  owned) sleep 30 & echo $! > \"$2\"; echo Success; exit 0 ;;\n"
    "  escaped-exit|escaped-hang)\n"
    // The escaped process reports on the fifo only after setsid has taken it
    // out of the group, so the group kill cannot reach it.
    "    setsid sh -c 'echo $$ > \"$1\"; echo R > \"$2\"; exec sleep 30' sh \"$2\" \"$3\" &\n"
    "    read ready < \"$3\"\n"
    "    case \"$1\" in escaped-hang) exec sleep 30 ;; esac\n"
    "    echo Success; exit 0 ;;\n"
    "esac\n"
    "exit 99\n";

enum Kind { kSuccess, kFailure, kSilent, kFlood, kOwned, kEscapedExit, kEscapedHang };

const char* const kKindNames[] = {"success", "failure", "silent", "flood",
                                  "owned", "escaped-exit", "escaped-hang"};

// A repeating pattern with three of each short kind, so that roughly 750
// calls end at the 20 ms limit.
const Kind kPattern[] = {kSuccess, kSilent, kFailure, kFlood,  kOwned, kSuccess,
                         kFlood,   kFailure, kSilent, kEscapedExit,  kSuccess, kSilent,
                         kOwned,   kFailure, kFlood,  kEscapedHang};

// escapedHangMs: long enough for the escape to finish before the deadline
// on a busy machine.
std::string limitFor(Kind kind, int64_t escapedHangMs) {
  switch (kind) {
    case kSilent:
    case kFlood:
      return "20";
    case kEscapedHang:
      return std::to_string(escapedHangMs);
    default:
      return "10000";
  }
}

const std::string kMarker = "\n[package manager timeout]";

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isFloodPrefix(const std::string& text) {
  const std::string line = "floodfloodfloodflood\n";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != line[i % line.size()]) return false;
  }
  return true;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool goneWithin(pid_t pid, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (processIsRunning(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// Processes other than this one whose environment carries `entry`: every
// process the test starts inherits it.
std::vector<pid_t> processesCarrying(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* item = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(item->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    while (start < environment.size()) {
      const size_t end = environment.find('\0', start);
      const size_t length = (end == std::string::npos ? environment.size() : end) - start;
      if (environment.compare(start, length, entry) == 0 && processIsRunning(pid)) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  closedir(proc);
  return found;
}

struct Snapshot {
  std::vector<int> descriptors;
  bool unreapedChild;
  long residentKiB;
};

Snapshot take() {
  return {test_support::openDescriptors(), test_support::hasUnreapedChild(), residentKiB()};
}

std::string join(const std::vector<int>& values) {
  std::string text;
  for (int value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
  return text;
}

TEST(Stress, TwoThousandMixedCallsLeaveNothingBehind) {
  test_support::TempDir dir;
  const std::string script = dir.write("pm", kScript);
  const std::string pidFile = dir.path() + "/background.pid";
  const std::string fifo = dir.path() + "/ready";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string tag = "BUSINESS_UID_HOLDER_STRESS_TAG=" + std::to_string(getpid()) + "-" +
                          std::to_string(time(nullptr));
  const size_t equals = tag.find('=');
  test_support::ScopedEnv tagged(tag.substr(0, equals), tag.substr(equals + 1).c_str());

  Snapshot before{};
  int wrong = 0;
  const auto begun = std::chrono::steady_clock::now();
  for (int call = 0; call < kCalls; ++call) {
    if (call == kWarmUpCalls) before = take();
    const Kind kind = kPattern[call % (sizeof(kPattern) / sizeof(kPattern[0]))];
    // Measured again before each such call: the run lasts a minute or more,
    // and the machine's load may change a great deal meanwhile.
    const int64_t escapedHangMs =
        kind == kEscapedHang ? test_support::limitForSlowStart("/bin/sh", 400) : 0;
    test_support::RunnerOverrides overrides("/bin/sh", script, limitFor(kind, escapedHangMs));
    unlink(pidFile.c_str());

    std::string output = "junk";
    bool launchFailed = true;
    const bool timesOut = kind == kSilent || kind == kFlood || kind == kEscapedHang;
    bool finished = timesOut;
    const bool ok = business_uid_holder::runPackageManagerForTest(
        {kKindNames[kind], pidFile, fifo}, &output, &launchFailed, &finished);

    std::string problem;
    if (launchFailed || finished == timesOut) problem = "flags";
    switch (kind) {
      case kSuccess:
      case kOwned:
      case kEscapedExit:
        if (!ok || output != "Success") problem += " result";
        break;
      case kFailure:
        if (ok || output != "failed") problem += " result";
        break;
      case kSilent:
        if (ok || output != kMarker) problem += " result";
        break;
      case kFlood:
        // On a busy machine the shell may not have written anything within
        // 20 ms; whatever it wrote is a prefix of its lines.
        if (ok || output.size() > 2048 || !endsWith(output, kMarker) ||
            !isFloodPrefix(output.substr(0, output.size() - kMarker.size()))) {
          problem += " result";
        }
        break;
      case kEscapedHang:
        if (ok || output != kMarker) problem += " result";
        break;
    }
    if (kind == kOwned || kind == kEscapedExit || kind == kEscapedHang) {
      const pid_t background = test_support::waitForPidFile(pidFile, 2000);
      if (background <= 0) {
        problem += " no background pid";
      } else {
        if (kind == kOwned && !goneWithin(background, kGoneWithinMs)) {
          problem += " owned background survived the group kill";
        }
        if (kind != kOwned) {
          if (!processIsRunning(background)) problem += " escaped background was killed";
          test_support::killAndForget(background);
        }
      }
    }
    if (!problem.empty() && ++wrong <= 10) {
      ADD_FAILURE() << "call " << call << " (" << kKindNames[kind] << "):" << problem << "; ok "
                    << ok << " finished " << finished << " launchFailed " << launchFailed
                    << " output [" << output << "]";
    }
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const Snapshot after = take();

  std::cout << "stress: " << kCalls << " calls in " << seconds << " s; after " << kWarmUpCalls
            << " warm-up calls: descriptors [" << join(before.descriptors) << "] -> ["
            << join(after.descriptors) << "], unreaped child " << before.unreapedChild << " -> "
            << after.unreapedChild << ", VmRSS " << before.residentKiB << " kB -> "
            << after.residentKiB << " kB" << std::endl;

  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_FALSE(before.unreapedChild);
  EXPECT_FALSE(after.unreapedChild);
  ASSERT_GT(before.residentKiB, 0);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LE(after.residentKiB, before.residentKiB + kResidentToleranceKiB);
  }
  // What is left is found by the tag, not by the background processes'
  // numbers: the run starts some 3,500 processes and the tests beside it
  // many more, so that the kernel can hand out every number of a pid_max of
  // 32768 (Linux's default, and many devices') within one run, and a number
  // recorded at its start may well be another process's by its end.
  std::vector<pid_t> leftovers;
  // A process killed a moment ago may still be on its way out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoneWithinMs);
  do {
    leftovers = processesCarrying(tag);
  } while (!leftovers.empty() && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(leftovers.empty()) << "still running: " << join(std::vector<int>(leftovers.begin(), leftovers.end()));
}

}  // namespace
