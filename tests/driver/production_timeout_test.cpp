// The driver's production mode: one owned-writer run that only the runner's
// built-in limit of 60000 ms can end.

#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_lines.h"
#include "driver_lines_check.h"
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
  // The driver's own window around the runner's built-in limit.
  driver_test::expectDriverLines(run.out, driver_lines::kProductionLines,
                                 driver_lines::kProductionLimitMs);

  EXPECT_EQ(driver_test::directoryEntries(workRoot.path()), std::vector<std::string>{});
  EXPECT_EQ(run.left, std::vector<pid_t>{});
}

}  // namespace
