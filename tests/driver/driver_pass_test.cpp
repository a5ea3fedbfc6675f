// The driver executable in its driver role: complete normal passes, the
// choice between driver and fixture role, and configurations it must refuse.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_lines.h"
#include "driver_lines_check.h"
#include "driver_process.h"
#include "support/test_support.h"

namespace {

using driver_test::DriverRun;
using driver_test::MarkedProcesses;

// A normal pass at the largest limit runs four scenarios into it; this is
// far beyond the longest accepted pass.
constexpr int kPassPatienceMs = 60000;
constexpr int kAbortPatienceMs = 20000;

// A placeholder in a work root that stands for the test's fresh directory.
constexpr char kFresh[] = "@";

std::string expand(const std::string& text, const std::string& directory) {
  std::string result = text;
  const size_t at = result.find(kFresh);
  if (at != std::string::npos) result.replace(at, 1, directory);
  return result;
}

std::string showRun(const DriverRun& run) {
  return "\n" + driver_test::describeStatus(run.status) + "\n--- stdout\n" + run.out +
         "--- stderr\n" + run.err;
}

// ---------------------------------------------------------------------------
// Complete normal passes.

// In a case's environment, kLimit stands for the limit the pass runs with:
// the case's own, or a longer one where this machine needs it (see
// driver_test::scenarioLimitMs).
constexpr char kLimit[] = "LIMIT";

struct PassCase {
  const char* label;
  std::vector<std::string> arguments;
  std::string workRoot;  // kFresh stands for the fresh directory
  std::vector<std::string> environment;
  int64_t limit;  // the least limit the runner must have applied
  bool builtIn;   // the limit is the driver's own, which no variable changes
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.label; }

class NormalPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(NormalPass, PrintsNineLinesAndLeavesNothingBehind) {
  const PassCase& c = GetParam();
  const int64_t limit = driver_test::scenarioLimitMs(c.limit);
  if (c.builtIn && limit > c.limit) {
    GTEST_SKIP() << "a fixture start is too slow here for the driver's own " << c.limit
                 << " ms limit (this machine needs " << limit
                 << " ms); the cases that set the limit run the pass";
  }
  test_support::TempDir workRoot;
  MarkedProcesses marked;
  std::vector<std::string> environment = driver_test::cleanEnvironment(marked.marker());
  environment.push_back("VORLANE_PROCESS_TEST_WORK_ROOT=" + expand(c.workRoot, workRoot.path()));
  for (std::string variable : c.environment) {
    const size_t at = variable.find(kLimit);
    if (at != std::string::npos) {
      variable.replace(at, sizeof(kLimit) - 1, std::to_string(limit));
    }
    environment.push_back(variable);
  }

  const DriverRun run =
      driver_test::runDriver(c.arguments, environment, marked.marker(), kPassPatienceMs);

  ASSERT_TRUE(run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << showRun(run);
  EXPECT_EQ(run.err, "");
  driver_test::expectDriverLines(run.out, driver_lines::kNormalLines, limit);

  // The private directory, with any pid file in it, is gone, and so is
  // every fixture and writer.
  EXPECT_EQ(driver_test::directoryEntries(workRoot.path()), std::vector<std::string>{});
  EXPECT_EQ(run.left, std::vector<pid_t>{});
}

// Arguments other than "--production-timeout" alone run the normal sequence.
// A stale runner limit in the caller's environment must be replaced: left in
// place, "20" would end the scenarios that run into the limit far too early.
INSTANTIATE_TEST_SUITE_P(
    Driver, NormalPass,
    ::testing::Values(
        PassCase{"defaults", {}, kFresh, {}, 200, true},
        PassCase{"limitFromEnvironmentOverStaleRunnerLimit",
                 {},
                 kFresh,
                 {"VORLANE_PROCESS_TEST_TIMEOUT_MS=LIMIT", "VORLANE_TEST_PM_TIMEOUT_MS=20"},
                 300,
                 false},
        PassCase{"productionOptionWithAnotherArgument",
                 {"--production-timeout", "extra"},
                 kFresh,
                 {"VORLANE_PROCESS_TEST_TIMEOUT_MS= LIMIT", "VORLANE_TEST_PM_TIMEOUT_MS=20"},
                 300,
                 false},
        PassCase{"fixturePathNotAtStart",
                 {"x/fixture/success"},
                 std::string(kFresh) + "/",
                 {"VORLANE_PROCESS_TEST_TIMEOUT_MS=+LIMIT"},
                 300,
                 false},
        PassCase{"fixtureWithoutSlash",
                 {"/fixture"},
                 kFresh,
                 {"VORLANE_PROCESS_TEST_TIMEOUT_MS=LIMIT", "VORLANE_TEST_PM_TIMEOUT_MS=60000"},
                 200,
                 false},
        PassCase{"productionOptionPrefix",
                 {"--production-timeout-"},
                 kFresh,
                 {"VORLANE_PROCESS_TEST_TIMEOUT_MS=LIMIT"},
                 5000,
                 false}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Where the runner asks for a pidfd.  Before Android 11 an app's seccomp
// filter kills a process at pidfd_open, and the runner asks only from SDK
// level 31.  With that call forbidden, a normal pass completes exactly where
// the runner is not to ask, and is killed by SIGSYS in its first scenario
// where it is.

#if defined(BUSINESS_UID_HOLDER_DRIVER_POLL_FALLBACK)
constexpr bool kDriverWithPidfd = false;
#else
constexpr bool kDriverWithPidfd = true;
#endif
constexpr long kPidfdOpen = 434;  // the same number on every ABI here

TEST(PidfdGate, ANormalPassAsksForAPidfdExactlyWhereTheRunnerMay) {
  // qemu-user, for one, refuses seccomp filters.
  const int probe = test_support::runInChild(
      [](void*) { return test_support::forbidSystemCall(kPidfdOpen).empty() ? 0 : 1; },
      nullptr);
  if (!WIFEXITED(probe) || WEXITSTATUS(probe) != 0) {
    GTEST_SKIP() << "no seccomp filter can be installed here";
  }
  const bool asks = test_support::runnerAsksForPidfd(kDriverWithPidfd);
  test_support::TempDir workRoot;
  MarkedProcesses marked;
  std::vector<std::string> environment = driver_test::cleanEnvironment(marked.marker());
  environment.push_back("VORLANE_PROCESS_TEST_WORK_ROOT=" + workRoot.path());
  environment.push_back("VORLANE_PROCESS_TEST_TIMEOUT_MS=" +
                        std::to_string(driver_test::scenarioLimitMs(200)));

  const DriverRun run = driver_test::runDriver({}, environment, marked.marker(),
                                               kPassPatienceMs, kPidfdOpen);

  if (asks) {
    ASSERT_TRUE(run.status != -1 && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSYS)
        << "the runner did not ask for a pidfd" << showRun(run);
    EXPECT_EQ(run.out, "");
  } else {
    ASSERT_TRUE(run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << showRun(run);
    EXPECT_EQ(driver_test::lines(run.out).size(), std::size(driver_lines::kNormalLines))
        << run.out;
    EXPECT_EQ(run.left, std::vector<pid_t>{});
  }
}

// ---------------------------------------------------------------------------
// Configurations that stop the driver at a named check.

struct RefusedCase {
  const char* label;
  std::vector<std::string> arguments;
  const char* workRoot;  // nullptr: unset; kFresh stands for the fresh directory
  const char* limit;     // nullptr: unset
  std::string expression;
  bool madeDirectory;  // the check comes after the private directory was made
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class RefusedConfiguration : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedConfiguration, AbortsAtTheNamedCheck) {
  const RefusedCase& c = GetParam();
  if (c.workRoot == nullptr && access("/data/local/tmp", F_OK) == 0) {
    GTEST_SKIP() << "this machine has the default work root";
  }
  test_support::TempDir workRoot;
  MarkedProcesses marked;
  std::vector<std::string> environment = driver_test::cleanEnvironment(marked.marker());
  if (c.workRoot != nullptr) {
    environment.push_back("VORLANE_PROCESS_TEST_WORK_ROOT=" + expand(c.workRoot, workRoot.path()));
  }
  if (c.limit != nullptr) {
    environment.push_back(std::string("VORLANE_PROCESS_TEST_TIMEOUT_MS=") + c.limit);
  }

  const DriverRun run =
      driver_test::runDriver(c.arguments, environment, marked.marker(), kAbortPatienceMs);

  ASSERT_TRUE(run.status != -1 && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT)
      << showRun(run);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(driver_test::assertionReport(c.expression)), std::string::npos)
      << run.err;
  // Argument 0 does not carry the name, so this is the source file's.
  EXPECT_NE(run.err.find("business_uid_holder_process_test"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("main("), std::string::npos) << run.err;
  EXPECT_EQ(run.left, std::vector<pid_t>{});

  // A failed check cleans nothing up: a directory made before it stays,
  // empty.  Nothing is made before the work root has been accepted.
  const std::vector<std::string> entries = driver_test::directoryEntries(workRoot.path());
  if (c.madeDirectory) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(std::regex_match(entries[0],
                                 std::regex("uid-holder-process-test\\.[A-Za-z0-9]{6}")))
        << entries[0];
    EXPECT_EQ(driver_test::directoryEntries(workRoot.path() + "/" + entries[0]),
              std::vector<std::string>{});
  } else {
    EXPECT_EQ(entries, std::vector<std::string>{});
  }
}

const char kRootCheck[] = "workRoot[0] == '/'";
const char kMakeCheck[] = "mkdtemp(directory.data())";
const char kLimitCheck[] =
    "end != selected && *end == '\\0' && timeoutMilliseconds >= 200 && "
    "timeoutMilliseconds <= 5000";

INSTANTIATE_TEST_SUITE_P(
    Driver, RefusedConfiguration,
    ::testing::Values(
        RefusedCase{"emptyWorkRoot", {}, "", nullptr, kRootCheck, false},
        RefusedCase{"relativeWorkRoot", {}, "tmp", nullptr, kRootCheck, false},
        RefusedCase{"relativeWorkRootInProductionMode", {"--production-timeout"}, "tmp",
                    nullptr, kRootCheck, false},
        // A fixture path that does not start the argument selects the driver.
        RefusedCase{"fixturePathNotAtStart", {"x/fixture/success"}, "relative", nullptr,
                    kRootCheck, false},
        RefusedCase{"missingWorkRoot", {}, "@/missing", nullptr, kMakeCheck, false},
        RefusedCase{"defaultWorkRootMissing", {}, nullptr, nullptr, kMakeCheck, false},
        RefusedCase{"limitBelowRange", {}, kFresh, "199", kLimitCheck, true},
        RefusedCase{"limitAboveRange", {}, kFresh, "5001", kLimitCheck, true},
        RefusedCase{"limitEmpty", {}, kFresh, "", kLimitCheck, true},
        RefusedCase{"limitWithoutDigits", {}, kFresh, "abc", kLimitCheck, true},
        RefusedCase{"limitWithTrailingSpace", {}, kFresh, "200 ", kLimitCheck, true},
        // 2^32 + 200 and -(2^32 - 200): both wrap to 200 in 32 bits.
        RefusedCase{"limitWrappingFromAbove", {}, kFresh, "4294967496", kLimitCheck, true},
        RefusedCase{"limitWrappingFromBelow", {}, kFresh, "-4294967096", kLimitCheck, true},
        RefusedCase{"limitNegative", {}, kFresh, "-200", kLimitCheck, true},
        RefusedCase{"limitHexadecimal", {}, kFresh, "0x100", kLimitCheck, true}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

}  // namespace
