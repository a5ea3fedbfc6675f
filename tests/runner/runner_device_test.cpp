// The runner as a device runs it: no environment override, so the child is
// /system/bin/sh running /system/bin/pm.  That needs the device root of
// scripts/harness/device.py, a root of Android's shape holding Android's
// own mksh as /system/bin/sh and a small /system/bin/pm; anywhere else these
// tests are skipped, and say so.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A shell this domain may not execute.  From Android 10 on an app may not
// execute a file of its own data directory (SELinux refuses execute_no_trans
// on app_data_file): the harness names such a directory in
// BUSINESS_UID_HOLDER_TEST_FORBIDDEN_EXEC_DIR where it runs the program as
// such an app, under Android's policy; anywhere else this is skipped.
class ForbiddenShell : public RunnerFixture {};

// The errno an exec of `path` fails with in a child, or 0 when it started.
int execErrno(const std::string& path) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (child == 0) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    const int error = errno;
    ssize_t written;
    do {
      written = write(ends[1], &error, sizeof(error));
    } while (written < 0 && errno == EINTR);
    _exit(127);
  }
  close(ends[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(ends[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof(error)) ? error : 0;
}

TEST_F(ForbiddenShell, RunnerReportsALaunchFailure) {
  const char* directory = getenv("BUSINESS_UID_HOLDER_TEST_FORBIDDEN_EXEC_DIR");
  if (directory == nullptr || *directory == '\0') {
    GTEST_SKIP() << "no directory whose files this domain may not execute: the harness names "
                    "one (BUSINESS_UID_HOLDER_TEST_FORBIDDEN_EXEC_DIR) for an app under "
                    "Android's SELinux policy";
  }
  const std::string shell = std::string(directory) + "/forbidden-shell";
  {
    const std::string text = "#!/system/bin/sh\necho this shell ran\n";
    const int fd = open(shell.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0) << shell << ": " << strerror(errno);
    const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), written);
  }
  // The file is there and executable by its mode: only the policy refuses it.
  struct stat info;
  ASSERT_EQ(0, stat(shell.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777u);
  EXPECT_EQ(EACCES, execErrno(shell));

  test_support::ScopedEnv shellVariable("VORLANE_TEST_PM_SHELL", shell.c_str());
  test_support::ScopedEnv script("VORLANE_TEST_PM_SCRIPT", kPackageManager);
  Presets presets;
  presets.launchFailed = false;
  presets.finished = false;
  const Call call = callRunner({"list", "packages"}, presets);
  unlink(shell.c_str());

  EXPECT_FALSE(call.result);
  EXPECT_TRUE(call.finished);
  EXPECT_TRUE(call.launchFailed);
  EXPECT_EQ("", call.output);
  EXPECT_FALSE(test_support::hasUnreapedChild());
}

}  // namespace
