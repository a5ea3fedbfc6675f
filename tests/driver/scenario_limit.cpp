#include "scenario_limit.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"
#include "driver_lines.h"

namespace scenario_limit {
namespace {

struct SavedVariable {
  const char* name;
  bool present;
  std::string value;
};

SavedVariable save(const char* name) {
  const char* value = getenv(name);
  return SavedVariable{name, value != nullptr, value != nullptr ? value : ""};
}

void restore(const SavedVariable& saved) {
  if (saved.present) {
    setenv(saved.name, saved.value.c_str(), 1);
  } else {
    unsetenv(saved.name);
  }
}

}  // namespace

int64_t limitForSlowestStartMs(int64_t slowestStartMs, int64_t leastMs) {
  const int64_t measured = std::min(
      driver_lines::kScenarioLimitMostMs,
      std::max(driver_lines::kScenarioLimitLeastMs, kStartsPerLimit * slowestStartMs));
  return std::max(leastMs, measured);
}

FixtureStarts measureFixtureStarts(const std::string& driver) {
  FixtureStarts starts;
  if (driver.empty() || driver[0] != '/') {
    starts.failure = "'" + driver + "' is no absolute path";
    return starts;
  }
  const char* const names[] = {"VORLANE_TEST_PM_SHELL", "VORLANE_TEST_PM_SCRIPT",
                               "VORLANE_TEST_PM_TIMEOUT_MS"};
  std::vector<SavedVariable> saved;
  for (const char* name : names) saved.push_back(save(name));
  setenv("VORLANE_TEST_PM_SHELL", driver.c_str(), 1);
  setenv("VORLANE_TEST_PM_SCRIPT", "/fixture/success", 1);
  setenv("VORLANE_TEST_PM_TIMEOUT_MS",
         std::to_string(driver_lines::kScenarioLimitMostMs).c_str(), 1);

  const std::vector<std::string> arguments = {"install", "-r", "/unused-test.apk"};
  while (starts.samples < kFixtureStartSamples) {
    std::string output;
    bool launchFailed = false;
    bool finished = false;
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = business_uid_holder::runPackageManagerForTest(arguments, &output,
                                                                  &launchFailed, &finished);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ++starts.samples;
    starts.slowestMs = std::max<int64_t>(
        starts.slowestMs,
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (!finished) {
      starts.ranIntoLimit = true;
      break;
    }
    if (launchFailed) {
      starts.failure = driver + " could not be started (exit status 127)";
      break;
    }
    // Another program than the driver may well exit 0: only the driver's
    // fixture prints this.
    if (!ok || output != "Success") {
      starts.failure = driver + " /fixture/success did not succeed with \"Success\"" +
                       (ok ? "" : " and exit status 0") + ": its output was \"" + output + "\"";
      break;
    }
  }

  for (const SavedVariable& variable : saved) restore(variable);
  return starts;
}

}  // namespace scenario_limit
