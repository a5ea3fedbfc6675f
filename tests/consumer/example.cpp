// The README's example call: the runner as a caller on a device uses it,
// against a stand-in package manager (example_pm.sh) so that it runs
// anywhere.  scripts/ci/15-package.sh builds it and holds its output to the
// README's.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"

namespace {

// Prints what one call gave back, the output's line feeds as \n.
void call(const std::vector<std::string>& arguments) {
  std::string output;
  bool launchFailed = false;
  bool finished = false;
  const bool ok = business_uid_holder::runPackageManagerForTest(arguments, &output,
                                                                &launchFailed, &finished);
  std::string shown;
  for (char c : output) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::printf("%-8s ok=%d finished=%d launchFailed=%d output=\"%s\"\n", arguments[0].c_str(), ok,
              finished, launchFailed, shown.c_str());
}

}  // namespace

int main() {
  // On a device the runner starts /system/bin/sh /system/bin/pm with these
  // arguments; here the environment points it at a stand-in, with a short
  // limit for the call that hangs.
  setenv("VORLANE_TEST_PM_SHELL", "/bin/sh", 1);
  setenv("VORLANE_TEST_PM_SCRIPT", EXAMPLE_PM_SCRIPT, 1);
  setenv("VORLANE_TEST_PM_TIMEOUT_MS", "300", 1);
  call({"list", "packages"});
  call({"install", "/data/local/tmp/missing.apk"});
  call({"hang"});
  setenv("VORLANE_TEST_PM_SHELL", "/nonexistent/sh", 1);
  call({"list", "packages"});
  return 0;
}
