// The runner as a device runs it: no environment override, so the child is
// /system/bin/sh running /system/bin/pm.  That needs the device root of
// scripts/harness/device.py, a root of Android's shape holding Android's
// own mksh as /system/bin/sh and a small /system/bin/pm; anywhere else these
// tests are skipped, and say so.

#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"
#include "runner/runner_harness.h"

namespace {

using runner_harness::Call;
using runner_harness::callRunner;
using runner_harness::Presets;
using runner_harness::RunnerFixture;

constexpr char kPackageManager[] = "/system/bin/pm";
// The comment under the #! line of the device root's /system/bin/pm: a
// device's own pm is never run by these tests.
constexpr char kLayoutMark[] = "# The package manager of the device root (scripts/harness/device.py)";
// Android's system shell, mksh R59c (scripts/android/userland-build.sh).
constexpr char kShellVersion[] = "@(#)MIRBSD KSH R59 2020/10/31";

// Why this is not the device root, or "".
std::string notTheLayout() {
  if (access(kPackageManager, F_OK) != 0) {
    return "no /system/bin/pm here: runs in the device root of scripts/harness/device.py";
  }
  if (test_support::readFile(kPackageManager).find(kLayoutMark) == std::string::npos) {
    return "this /system/bin/pm is not the device root's (scripts/harness/device.py): a "
           "device's own is never run";
  }
  return "";
}

struct DefaultCase {
  std::string name;
  std::vector<std::string> arguments;
  bool result;
  bool launchFailed;
};

void PrintTo(const DefaultCase& c, std::ostream* out) { *out << c.name; }

// What the device root's pm writes for `arguments`: the shell that runs it, the
// path it was started as, the TMPDIR it sees (the caller's), a line read
// from a here-document (which mksh keeps in a file under TMPDIR, or
// /data/local/tmp where that is unset), and its arguments one to a line.
// "exit N" makes it end with status N.
std::string packageManagerOutput(const std::vector<std::string>& arguments) {
  const char* tmpdir = getenv("TMPDIR");
  std::string text = std::string("shell: ") + kShellVersion + "\n" +
                     "script: /system/bin/pm\n" + "TMPDIR: " +
                     (tmpdir != nullptr ? tmpdir : "unset") + "\n" +
                     "here-document: read\n" +
                     "arguments: " + std::to_string(arguments.size());
  for (const std::string& argument : arguments) text += "\n[" + argument + "]";
  return text;
}

class DefaultPaths : public RunnerFixture,
                     public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultPaths, CallReturnsWhatThePackageManagerSaid) {
  const std::string why = notTheLayout();
  if (!why.empty()) GTEST_SKIP() << why;
  const DefaultCase& c = GetParam();
  test_support::ScopedEnv shell("VORLANE_TEST_PM_SHELL", nullptr);
  test_support::ScopedEnv script("VORLANE_TEST_PM_SCRIPT", nullptr);
  test_support::ScopedEnv limit("VORLANE_TEST_PM_TIMEOUT_MS", nullptr);
  Presets presets;
  presets.launchFailed = !c.launchFailed;
  const Call call = callRunner(c.arguments, presets);

  EXPECT_EQ(c.result, call.result);
  EXPECT_TRUE(call.finished);
  EXPECT_EQ(c.launchFailed, call.launchFailed);
  EXPECT_EQ(packageManagerOutput(c.arguments), call.output);
  EXPECT_FALSE(test_support::hasUnreapedChild());
}

INSTANTIATE_TEST_SUITE_P(
    DeviceLayout, DefaultPaths,
    ::testing::Values(
        DefaultCase{"install", {"install", "-r", "/data/local/tmp/a b.apk"}, true, false},
        DefaultCase{"no_arguments", {}, true, false},
        DefaultCase{"exit_3", {"exit", "3"}, false, false},
        DefaultCase{"exit_127_is_launch_failure", {"exit", "127"}, false, true}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) { return info.param.name; });

}  // namespace
