// The time limit a normal pass of the driver needs on this machine as it is
// now.  Each scenario's fixture must start, and write or record its writer,
// before the limit ends it: a start takes a few milliseconds on an idle
// host, but far more on an emulated processor whose host is busy, where the
// driver's own 200 ms would end scenarios that were never slow.
//
// Used by the driver's tests and by business_uid_holder_scenario_limit,
// which scripts call before a normal pass on slow machines.  No GoogleTest
// here: that program has none.
#ifndef BUSINESS_UID_HOLDER_TESTS_DRIVER_SCENARIO_LIMIT_H
#define BUSINESS_UID_HOLDER_TESTS_DRIVER_SCENARIO_LIMIT_H

#include <stdint.h>

#include <string>

namespace scenario_limit {

// A scenario's fixture does one start before the work that must precede the
// limit; ten leave room for the load to change between the measurement and
// the pass.
constexpr int64_t kStartsPerLimit = 10;
constexpr int kFixtureStartSamples = 3;

// The rule: kStartsPerLimit times the slowest fixture start, within the
// driver's range of scenario limits, and never below `leastMs`.
int64_t limitForSlowestStartMs(int64_t slowestStartMs, int64_t leastMs);

struct FixtureStarts {
  int samples = 0;           // starts made
  int64_t slowestMs = 0;     // the slowest of them
  bool ranIntoLimit = false; // the last did not end within the longest limit
  std::string failure;       // why the fixture did not do its part; "" when it did
};

// Starts `driver`'s fixture /fixture/success kFixtureStartSamples times as a
// scenario starts it: through the runner, with the scenario's arguments,
// the driver as the shell.  A start that runs into the driver's longest
// limit ends the measurement, as no slower one could raise the limit; so
// does one that fails, which `failure` describes.  `driver` must be an
// absolute path (the runner ignores any other).  Sets the runner's
// variables for the time of the call and restores them: for
// single-threaded callers.
FixtureStarts measureFixtureStarts(const std::string& driver);

}  // namespace scenario_limit

#endif  // BUSINESS_UID_HOLDER_TESTS_DRIVER_SCENARIO_LIMIT_H
