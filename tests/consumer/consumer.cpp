// Calls the runner as an outside program would and checks every result it
// hands back.  Exits 0 when all cases match, 1 otherwise.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"

namespace {

struct Case {
  std::vector<std::string> arguments;  // the first is the script's exit status
  std::string output;
  bool result;
  bool launchFailed;
  bool finished;
};

const char* text(bool value) { return value ? "true" : "false"; }

bool check(const Case& expected) {
  std::string output = "not written";
  bool launchFailed = !expected.launchFailed;
  bool finished = !expected.finished;
  const bool result = business_uid_holder::runPackageManagerForTest(
      expected.arguments, &output, &launchFailed, &finished);
  const bool matches = output == expected.output && result == expected.result &&
                       launchFailed == expected.launchFailed &&
                       finished == expected.finished;
  if (!matches) {
    std::fprintf(stderr,
                 "consumer: \"%s\": got output \"%s\", result %s, launchFailed %s, "
                 "finished %s; expected \"%s\", %s, %s, %s\n",
                 expected.output.c_str(), output.c_str(), text(result), text(launchFailed),
                 text(finished), expected.output.c_str(), text(expected.result),
                 text(expected.launchFailed), text(expected.finished));
  }
  return matches;
}

}  // namespace

int main() {
  if (setenv("VORLANE_TEST_PM_SHELL", "/bin/sh", 1) != 0 ||
      setenv("VORLANE_TEST_PM_SCRIPT", CONSUMER_PM_SCRIPT, 1) != 0) {
    std::perror("consumer: setenv");
    return 1;
  }
  // 127 is the status by which the runner recognises a launch failure.
  const Case cases[] = {
      {{"0", "list", "packages"}, "pm 0 list packages", true, false, true},
      {{"3", "install", "a b"}, "pm 3 install a b", false, false, true},
      {{"127"}, "pm 127", false, true, true},
  };
  int failures = 0;
  for (const Case& c : cases) {
    if (!check(c)) ++failures;
  }
  if (failures != 0) return 1;
  std::printf("consumer: %zu cases passed\n", sizeof cases / sizeof cases[0]);
  return 0;
}
