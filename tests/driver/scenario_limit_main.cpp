// business_uid_holder_scenario_limit DRIVER
//
// Prints, on one line, the scenario limit in milliseconds that a normal pass
// of DRIVER needs on this machine as it is now, for
// VORLANE_PROCESS_TEST_TIMEOUT_MS; standard error says how slow the slowest
// fixture start was.  Exit status 1, with nothing on standard output, when
// DRIVER's fixture cannot be started or does not do its part; 2 on a wrong
// command line.

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver_lines.h"
#include "scenario_limit.h"

namespace {

constexpr char kName[] = "business_uid_holder_scenario_limit";

// The runner takes only an absolute path for its shell and would start the
// device's own shell for any other.
bool absolutePath(const std::string& path, std::string* absolute) {
  if (!path.empty() && path[0] == '/') {
    *absolute = path;
    return true;
  }
  std::vector<char> directory(4096);
  for (;;) {
    if (getcwd(directory.data(), directory.size()) != nullptr) break;
    if (errno != ERANGE) return false;
    directory.resize(directory.size() * 2);
  }
  *absolute = std::string(directory.data()) + "/" + path;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: %s DRIVER\n", kName);
    return 2;
  }
  std::string driver;
  if (!absolutePath(argv[1], &driver)) {
    fprintf(stderr, "%s: cannot tell the working directory for %s\n", kName, argv[1]);
    return 1;
  }

  const scenario_limit::FixtureStarts starts = scenario_limit::measureFixtureStarts(driver);
  if (!starts.failure.empty()) {
    fprintf(stderr, "%s: %s\n", kName, starts.failure.c_str());
    return 1;
  }
  const int64_t limit = scenario_limit::limitForSlowestStartMs(
      starts.slowestMs, driver_lines::kScenarioLimitDefaultMs);
  if (starts.ranIntoLimit) {
    fprintf(stderr, "%s: slowest fixture start: %lld ms or more (start %d of %d ran into "
            "the runner's limit)\n",
            kName, static_cast<long long>(starts.slowestMs), starts.samples,
            scenario_limit::kFixtureStartSamples);
  } else {
    fprintf(stderr, "%s: slowest fixture start: %lld ms (of %d)\n", kName,
            static_cast<long long>(starts.slowestMs), starts.samples);
  }
  // A limit that never reached its reader must not pass for one that did.
  if (printf("%lld\n", static_cast<long long>(limit)) < 0 || fflush(stdout) != 0) {
    fprintf(stderr, "%s: cannot write to standard output\n", kName);
    return 1;
  }
  return 0;
}
