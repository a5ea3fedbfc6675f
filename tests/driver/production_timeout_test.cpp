// The driver's production mode: one owned-writer run that only the runner's
// built-in limit of 60000 ms can end.

#include <sys/wait.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_process.h"
#include "support/test_support.h"

namespace {

TEST(ProductionTimeout, RunsIntoTheBuiltInLimitWhateverTheEnvironmentSays) {
  test_support::TempDir workRoot;
  driver_test::MarkedProcesses marked;
  std::vector<std::string> environment = driver_test::cleanEnvironment(marked.marker());
  environment.push_back("VORLANE_PROCESS_TEST_WORK_ROOT=" + workRoot.path());
  // This mode does not read the scenario limit at all, and it must remove a
  // runner limit it inherits: "20" would end the run far too early.
  environment.push_back("VORLANE_PROCESS_TEST_TIMEOUT_MS=abc");
  environment.push_back("VORLANE_TEST_PM_TIMEOUT_MS=20");

  const driver_test::DriverRun run = driver_test::runDriver(
      {"--production-timeout"}, environment, marked.marker(), 140000);

  ASSERT_TRUE(run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << driver_test::describeStatus(run.status) << "\n--- stdout\n"
      << run.out << "--- stderr\n"
      << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  const std::vector<std::string> lines = driver_test::lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match,
                               std::regex("^owned-writer: ([1-9][0-9]{0,8})ms PASS$")))
      << lines[0];
  // The driver's own window around the 60000 ms limit.
  const int64_t elapsed = std::stoll(match[1].str());
  EXPECT_GE(elapsed, 59950);
  EXPECT_LT(elapsed, 61300);
  EXPECT_EQ(lines[1], "production 60-second timeout: PASS");

  EXPECT_EQ(driver_test::directoryEntries(workRoot.path()), std::vector<std::string>{});
  EXPECT_EQ(run.left, std::vector<pid_t>{});
}

}  // namespace
