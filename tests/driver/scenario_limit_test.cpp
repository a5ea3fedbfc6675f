// The rule for a normal pass's scenario limit, and
// business_uid_holder_scenario_limit, which prints it for scripts.

#include <sys/wait.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_lines.h"
#include "driver_process.h"
#include "scenario_limit.h"
#include "support/test_support.h"

namespace {

using driver_test::DriverRun;

// ---------------------------------------------------------------------------
// The rule.

struct RuleCase {
  const char* label;
  int64_t slowestStartMs;
  int64_t leastMs;
  int64_t limitMs;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

class LimitRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LimitRule, TenSlowestStartsWithinTheDriversRangeNeverBelowTheLeast) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(scenario_limit::limitForSlowestStartMs(c.slowestStartMs, c.leastMs), c.limitMs);
}

INSTANTIATE_TEST_SUITE_P(
    ScenarioLimit, LimitRule,
    ::testing::Values(
        RuleCase{"noStartMeasured", 0, 200, 200},
        RuleCase{"idleMachine", 3, 200, 200},
        RuleCase{"tenStartsAtTheDriversLeast", 20, 200, 200},
        RuleCase{"tenStartsJustAboveTheDriversLeast", 21, 200, 210},
        RuleCase{"busyMachine", 123, 200, 1230},
        RuleCase{"tenStartsAtTheDriversMost", 500, 200, 5000},
        RuleCase{"tenStartsBeyondTheDriversMost", 501, 200, 5000},
        RuleCase{"startRanIntoTheLongestLimit", 5003, 200, 5000},
        RuleCase{"leastAboveTenStarts", 30, 1000, 1000},
        RuleCase{"tenStartsAboveTheLeast", 150, 1000, 1500},
        RuleCase{"leastAtTheDriversMost", 2, 5000, 5000}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// The program.

// A start of the driver's fixture takes milliseconds; this only runs out
// when the program hangs.
constexpr int kPatienceMs = 30000;

const char* programPath() { return BUSINESS_UID_HOLDER_SCENARIO_LIMIT_PATH; }

DriverRun runProgram(const std::vector<std::string>& arguments,
                     const std::string& directory = "") {
  driver_test::MarkedProcesses marked;
  driver_test::Launch launch;
  launch.program = programPath();
  launch.directory = directory;
  launch.arguments = {"business_uid_holder_scenario_limit"};
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  launch.environment = driver_test::cleanEnvironment(marked.marker());
  return driver_test::runLaunch(launch, marked.marker(), kPatienceMs);
}

std::string showRun(const DriverRun& run) {
  return "\n" + driver_test::describeStatus(run.status) + "\n--- stdout\n" + run.out +
         "--- stderr\n" + run.err;
}

// The limit the program printed agrees with the rule over the slowest start
// it reports, at the driver's default as the least.
void expectLimitOfReportedStart(const DriverRun& run) {
  ASSERT_TRUE(run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << showRun(run);
  std::smatch limit;
  ASSERT_TRUE(std::regex_match(run.out, limit, std::regex("([1-9][0-9]{0,8})\n"))) << run.out;
  std::smatch start;
  ASSERT_TRUE(std::regex_match(
      run.err, start,
      std::regex("business_uid_holder_scenario_limit: slowest fixture start: (0|[1-9][0-9]{0,8}) "
                 "ms (\\(of 3\\)|or more \\(start [1-3] of 3 ran into the runner's limit\\))\n")))
      << run.err;
  EXPECT_EQ(std::stoll(limit[1].str()),
            scenario_limit::limitForSlowestStartMs(std::stoll(start[1].str()),
                                                   driver_lines::kScenarioLimitDefaultMs))
      << showRun(run);
  EXPECT_EQ(run.left, std::vector<pid_t>{});
}

TEST(ScenarioLimitProgram, PrintsTheRulesLimitForTheSlowestOfThreeDriverStarts) {
  const DriverRun run = runProgram({driver_test::driverPath()});
  expectLimitOfReportedStart(run);
  EXPECT_NE(run.err.find("(of 3)"), std::string::npos) << run.err;
}

// The runner would start the device's shell for a relative path.
TEST(ScenarioLimitProgram, TakesADriverPathRelativeToItsWorkingDirectory) {
  const std::string driver = driver_test::driverPath();
  const size_t slash = driver.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  const DriverRun run = runProgram({driver.substr(slash + 1)}, driver.substr(0, slash));
  expectLimitOfReportedStart(run);
}

// No start slower than the runner's limit could raise the limit further.
TEST(ScenarioLimitProgram, AFixtureThatRunsIntoTheLimitGivesTheDriversMost) {
  const test_support::TempDir dir;
  const std::string hanging = dir.write("hanging-driver", "#!/bin/sh\nexec sleep 60\n", 0755);
  const DriverRun run = runProgram({hanging});
  expectLimitOfReportedStart(run);
  EXPECT_EQ(run.out, std::to_string(driver_lines::kScenarioLimitMostMs) + "\n");
  EXPECT_NE(run.err.find("start 1 of 3 ran into"), std::string::npos) << run.err;
}

struct RefusedCase {
  const char* label;
  std::vector<std::string> arguments;  // "SCRIPT" stands for a script with `body`
  const char* body;
  int exitStatus;
  const char* error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class ScenarioLimitRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ScenarioLimitRefusal, PrintsNoLimit) {
  const RefusedCase& c = GetParam();
  const test_support::TempDir dir;
  std::vector<std::string> arguments = c.arguments;
  for (std::string& argument : arguments) {
    if (argument == "SCRIPT") argument = dir.write("not-the-driver", c.body, 0755);
  }
  const DriverRun run = runProgram(arguments);
  ASSERT_TRUE(run.status != -1 && WIFEXITED(run.status) &&
              WEXITSTATUS(run.status) == c.exitStatus)
      << showRun(run);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  EXPECT_EQ(run.left, std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    ScenarioLimit, ScenarioLimitRefusal,
    ::testing::Values(
        RefusedCase{"noDriver", {}, "", 2, "usage: "},
        RefusedCase{"twoDrivers", {"/a", "/b"}, "", 2, "usage: "},
        RefusedCase{"emptyDriver", {""}, "", 2, "usage: "},
        RefusedCase{"missingDriver", {"/nonexistent/driver"}, "", 1,
                    "/nonexistent/driver could not be started"},
        // Exit status 0 alone does not make a driver.
        RefusedCase{"quietProgram", {"SCRIPT"}, "#!/bin/sh\nexit 0\n", 1,
                    "did not succeed with \"Success\": its output was \"\""},
        RefusedCase{"failingFixture", {"SCRIPT"}, "#!/bin/sh\necho Success\nexit 7\n", 1,
                    "did not succeed with \"Success\" and exit status 0"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

}  // namespace
