// One call of the runner whose shell cannot be executed, so that the child
// ends without ever running another program: under LD_DEBUG=bindings, any
// symbol that the dynamic linker binds in the child shows up under the
// child's pid.  Exits 0 when the call reported the launch failure.
#include <stdlib.h>

#include <string>

#include "business_uid_holder/package_manager_runner.h"

int main() {
  setenv("VORLANE_TEST_PM_SHELL", "/nonexistent-test-shell", 1);
  setenv("VORLANE_TEST_PM_SCRIPT", "/nonexistent-test-script", 1);
  setenv("VORLANE_TEST_PM_TIMEOUT_MS", "20000", 1);
  std::string output;
  bool launchFailed = false;
  bool finished = false;
  const bool result = business_uid_holder::runPackageManagerForTest(
      {}, &output, &launchFailed, &finished);
  return !result && launchFailed && finished ? 0 : 1;
}
