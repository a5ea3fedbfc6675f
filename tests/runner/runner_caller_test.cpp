// The runner's environment overrides and callers in unusual states: short of
// descriptors, or refused pidfd_open by a seccomp filter.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>


#include "business_uid_holder/package_manager_runner.h"
#include "runner/runner_harness.h"

namespace {

using runner_harness::Call;
using runner_harness::callRunner;
using runner_harness::kInstallArguments;
using runner_harness::kLateToleranceMs;
using runner_harness::kMarker;
using runner_harness::Presets;
using runner_harness::RunnerFixture;

// Runs small shell scripts through the runner, with the shell, script path and time limit passed
// in environment variables set before the call, and compares the returned flags and text with what
// the script must give. Tests that leave the process as it was go through callRunner. Those that
// replace standard input, lower the descriptor limit or install a system call filter do so in a
// function handed to checkInChild. That function returns an empty string for success and a
// description of what went wrong otherwise, and the test checks this text.
constexpr char kShell[] = "/bin/sh";

// ---------------------------------------------------------------------------
// The time-limit variable.  An accepted limit is seen as the time at which a
// child that would run for 5 s is cut off; a refused one leaves the default of
// 60 s, which a child that ends by itself after 400 ms never reaches.

struct LimitCase {
  std::string name;
  const char* text;  // null: unset
  int acceptedMs;    // 0: refused, the default applies
};

// The accepted rows show that a leading blank or plus sign is allowed. The refused ones sit just
// outside the range of 20 to 60000 or would look valid to a looser parser: 0x100 is 256 in base
// 16, and 4294967316 is 2^32 + 20, which becomes 20 when cut to 32 bits. For 60000 the limit
// equals the default, so that row runs the child that ends by itself.
std::vector<LimitCase> limitCases() {
  return {
      {"twenty", "20", 20},
      {"two_fifty", "250", 250},
      {"leading_blank", " 250", 250},
      {"leading_plus", "+250", 250},
      {"longest", "60000", 0},
      {"unset", nullptr, 0},
      {"below_range", "19", 0},
      {"above_range", "60001", 0},
      {"negative", "-250", 0},
      {"unit_suffix", "250ms", 0},
      {"hexadecimal", "0x100", 0},
      {"empty", "", 0},
      {"wraps_to_20_in_32_bits", "4294967316", 0},
      {"long_max", "9223372036854775807", 0},
      {"beyond_long", "99999999999999999999", 0},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LimitCase; without it a failing case is printed as the raw bytes of the struct.
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

// The fixture supplies the temporary directory and WithParamInterface adds GetParam, which TEST_P
// needs.
class TimeLimit : public RunnerFixture,
                  public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TimeLimit, IsParsedStrictly) {
  const LimitCase& c = GetParam();
  const bool accepted = c.acceptedMs > 0;
  // The refused script outlasts the small limits that a lax parser would take from its text. If
  // "250ms" were read as 250, the child would be cut off before its 400 ms are over and Success
  // would be missing. In the accepted script, exec turns the shell itself into the sleep, so no
  // second process is involved.
  const std::string pm =
      dir_.write("pm", accepted ? "exec sleep 5\n" : "sleep 0.4\necho Success\n");
  test_support::ScopedEnv shell("VORLANE_TEST_PM_SHELL", kShell);
  test_support::ScopedEnv script("VORLANE_TEST_PM_SCRIPT", pm.c_str());
  test_support::ScopedEnv limit("VORLANE_TEST_PM_TIMEOUT_MS", c.text);
  const Call call = callRunner(kInstallArguments);

  if (accepted) {
    EXPECT_FALSE(call.result);
    EXPECT_FALSE(call.finished);
    EXPECT_EQ(kMarker, call.output);
    // The lower bound catches a limit that fires early, the upper one a limit that was ignored:
    // for "250" the call must take at least 250 ms and less than 250 plus the tolerance.
    EXPECT_GE(call.elapsedMs, c.acceptedMs);
    EXPECT_LT(call.elapsedMs, c.acceptedMs + kLateToleranceMs);
  } else {
    EXPECT_TRUE(call.result);
    EXPECT_TRUE(call.finished);
    EXPECT_EQ("Success", call.output);
    EXPECT_GE(call.elapsedMs, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, TimeLimit, ::testing::ValuesIn(limitCases()),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           // GoogleTest requires these names to be unique and made of letters,
                           // digits and underscores, hence the underscores in the case names.
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// The script override.  The shell is a stand-in that prints the script
// operand it was handed.

struct ScriptOverrideCase {
  std::string name;
  const char* value;  // null: unset; "@REL@": a relative path to a real script
  const char* expected;
};

void PrintTo(const ScriptOverrideCase& c, std::ostream* out) {
  *out << c.name;
}

class ScriptOverride : public RunnerFixture,
                       public ::testing::WithParamInterface<ScriptOverrideCase> {};

TEST_P(ScriptOverride, OnlyAbsolutePathsAreUsed) {
  const ScriptOverrideCase& c = GetParam();
  const std::string why = test_support::executionForbidden(dir_.path() + "/fake-shell");
  if (!why.empty()) GTEST_SKIP() << why;
  // Mode 0755 is needed because this file is executed directly, while the other scripts are only
  // read by /bin/sh. The quotes around $1 keep "/a b/pm" in one piece.
  const std::string fakeShell =
      dir_.write("fake-shell", "#!/bin/sh\nprintf '%s\\n' \"$1\"\n", 0755);
  // Found from the current directory, it would answer "Success" if run.
  const std::string relative =
      runner_harness::relativeFromCwd(dir_.write("pm", "echo Success\n"));
  // The null test comes first because building a std::string from a null pointer is undefined. An
  // unset case gets an empty string here only as a filler.
  const std::string value =
      c.value != nullptr && std::string(c.value) == "@REL@" ? relative
      : c.value != nullptr                                 ? c.value
                                                           : "";
  test_support::ScopedEnv shell("VORLANE_TEST_PM_SHELL", fakeShell.c_str());
  // Passes null again for the unset case, so that "unset" and "empty" remain two different inputs
  // to the runner.
  test_support::ScopedEnv script("VORLANE_TEST_PM_SCRIPT",
                                 c.value != nullptr ? value.c_str() : nullptr);
  test_support::ScopedEnv limit("VORLANE_TEST_PM_TIMEOUT_MS", "5000");
  const Call call = callRunner(kInstallArguments);
  EXPECT_TRUE(call.result);
  EXPECT_EQ(c.expected, call.output);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScriptOverride,
    ::testing::Values(
        ScriptOverrideCase{"unset", nullptr, "/system/bin/pm"},
        ScriptOverrideCase{"empty", "", "/system/bin/pm"},
        ScriptOverrideCase{"bare_name", "pm", "/system/bin/pm"},
        ScriptOverrideCase{"relative_to_real_script", "@REL@", "/system/bin/pm"},
        ScriptOverrideCase{"absolute", "/absolute/pm", "/absolute/pm"},
        ScriptOverrideCase{"absolute_with_blank", "/a b/pm", "/a b/pm"}),
    [](const ::testing::TestParamInfo<ScriptOverrideCase>& info) {
      return info.param.name;
    });

// ---------------------------------------------------------------------------
// The shell override.  Every case ends in a failed exec: the relative value
// would find a working shell from the current directory if it were used, but
// the default /system/bin/sh is taken instead, which the host lacks.

struct ShellOverrideCase {
  std::string name;
  const char* value;  // "@REL@": a relative path to a working shell
};

void PrintTo(const ShellOverrideCase& c, std::ostream* out) {
  *out << c.name;
}

class ShellOverride : public RunnerFixture,
                      public ::testing::WithParamInterface<ShellOverrideCase> {};

TEST_P(ShellOverride, FailsToLaunch) {
  const ShellOverrideCase& c = GetParam();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: ""
  // and "@REL@" count as using the default, "/nonexistent/sh" does not.
  const bool usesDefault = std::string(c.value).rfind("/", 0) != 0;
  // With a real shell at the default path the script would run and print Success, so the expected
  // launch failure could not occur.
  if (usesDefault && access("/system/bin/sh", F_OK) == 0) {
    GTEST_SKIP() << "this machine has /system/bin/sh";
  }
  const std::string link = dir_.path() + "/shell";
  ASSERT_EQ(0, symlink(kShell, link.c_str()));
  const std::string value = std::string(c.value) == "@REL@"
                                ? runner_harness::relativeFromCwd(link)
                                : c.value;
  const std::string pm = dir_.write("pm", "echo Success\n");
  test_support::RunnerOverrides env(value, pm, "5000");
  Presets presets;
  // Both flags start as the opposite of what is expected below, so a runner that left them
  // untouched would fail the test.
  presets.launchFailed = false;
  presets.finished = false;
  const Call call = callRunner(kInstallArguments, presets);
  EXPECT_FALSE(call.result);
  EXPECT_TRUE(call.launchFailed);
  EXPECT_TRUE(call.finished);
  EXPECT_EQ("", call.output);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ShellOverride,
    ::testing::Values(ShellOverrideCase{"relative_to_real_shell", "@REL@"},
                      ShellOverrideCase{"empty", ""},
                      ShellOverrideCase{"absolute_missing", "/nonexistent/sh"}),
    [](const ::testing::TestParamInfo<ShellOverrideCase>& info) {
      return info.param.name;
    });

class Caller : public RunnerFixture {};

// Overrides are read on every call, not once.
TEST_F(Caller, OverridesAreReadOnEveryCall) {
  const std::string first = dir_.write("first", "echo first\n");
  const std::string second = dir_.write("second", "echo second\n");
  {
    test_support::RunnerOverrides env(kShell, first, "5000");
    EXPECT_EQ("first", callRunner({}).output);
  }
  {
    // This call is made in the same process as the one above, so a script path remembered from the
    // first call would print "first" again.
    test_support::RunnerOverrides env(kShell, second, "5000");
    EXPECT_EQ("second", callRunner({}).output);
  }
}

// The child reads /dev/null, never the caller's standard input: here a pipe
// that holds a line and then ends.
std::string withInputOnStandardInput(void*) {
  int input[2];
  if (pipe(input) != 0) return "pipe failed";
  const std::string line = "the caller's input\n";
  // One short line fits in the pipe's buffer, so the write does not block although nobody is
  // reading yet.
  if (write(input[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return "write failed";
  }
  // With the write end closed, a reader gets end of file after the line. Left open, the final read
  // below would block if the line had already been consumed.
  close(input[1]);
  if (dup2(input[0], STDIN_FILENO) != STDIN_FILENO) return "dup2 failed";
  close(input[0]);
  std::string output;
  bool launchFailed = true;
  bool finished = false;
  const bool result = business_uid_holder::runPackageManagerForTest(
      {}, &output, &launchFailed, &finished);
  std::string failure;
  if (!result || !finished || launchFailed) failure += "the call failed; ";
  // At end of file the shell's read leaves the variable empty, which gives "read:[]"; the second
  // line is the target of descriptor 0. The last newline is missing because the runner's output
  // comes without it.
  if (output != "read:[]\n/dev/null") failure += "output \"" + output + "\"; ";
  // The caller's input is still there for the caller.
  char buffer[64] = {};
  // Reading one byte less than the buffer holds keeps its last zero as the terminator for the
  // comparison.
  if (read(STDIN_FILENO, buffer, sizeof(buffer) - 1) <= 0 ||
      std::string(buffer) != line) {
    failure += "the caller's input was consumed; ";
  }
  return failure;
}

TEST_F(Caller, ChildReadsDevNullNotTheCallersInput) {
  // The shell expands $$ to its own pid before readlink starts, so the link read is that of the
  // shell's standard input.
  const std::string pm = dir_.write(
      "pm", "read line\necho \"read:[$line]\"\nreadlink /proc/$$/fd/0\n");
  test_support::RunnerOverrides env(kShell, pm, "5000");
  EXPECT_EQ("", runner_harness::checkInChild(withInputOnStandardInput, nullptr,
                                             dir_.path() + "/report"));
}

// ---------------------------------------------------------------------------
// A caller out of descriptors: the pipe cannot be made and no child starts.

struct PipeFailureContext {
  std::string startedPath;
};

std::string withoutFreeDescriptors(void* raw) {
  const PipeFailureContext* context = static_cast<PipeFailureContext*>(raw);
  rlimit original;
  if (getrlimit(RLIMIT_NOFILE, &original) != 0) return "getrlimit failed";
  // Finds the first unused descriptor. With 0, 1 and 2 open this is 3, and a soft limit of 3 then
  // permits only numbers below 3, which are all taken. Descriptors already open above the limit
  // keep working.
  int lowestFree = 0;
  while (fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit tight = original;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return "setrlimit failed";

  std::string failure;
  int probe[2];
  // Confirms that the shortage is real and is reported as EMFILE; otherwise the checks on the
  // runner would prove nothing about it.
  if (pipe(probe) == 0) {
    close(probe[0]);
    close(probe[1]);
    failure += "pipe still possible; ";
  } else if (errno != EMFILE) {
    failure += "pipe failed with " + std::string(strerror(errno)) + "; ";
  }
  // The text and both flags start as the opposite of the expected outcome: empty output,
  // launchFailed false and finished true. A failed pipe is thus kept apart from a failed exec,
  // which sets launchFailed.
  std::string output = "junk";
  bool launchFailed = true;
  bool finished = false;
  const bool result = business_uid_holder::runPackageManagerForTest(
      kInstallArguments, &output, &launchFailed, &finished);
  // Room again for the report.
  setrlimit(RLIMIT_NOFILE, &original);

  if (result) failure += "result true; ";
  if (!finished) failure += "finished false; ";
  if (launchFailed) failure += "launchFailed true; ";
  if (!output.empty()) failure += "output \"" + output + "\"; ";
  // The two checks complement each other: this one sees a child that was not waited for, the next
  // one a script that ran and was already reaped.
  if (test_support::hasUnreapedChild()) failure += "a child was started; ";
  if (access(context->startedPath.c_str(), F_OK) == 0) failure += "script ran; ";
  return failure;
}

TEST_F(Caller, PipeFailureStartsNothing) {
  PipeFailureContext context{dir_.path() + "/started"};
  const std::string pm =
      dir_.write("pm", "touch " + context.startedPath + "\necho Success\n");
  test_support::RunnerOverrides env(kShell, pm, "5000");
  EXPECT_EQ("", runner_harness::checkInChild(withoutFreeDescriptors, &context,
                                             dir_.path() + "/report"));
}

// ---------------------------------------------------------------------------
// pidfd_open refused at run time (old kernels, restrictive seccomp policies):
// the runner must fall back to polling and give the same results.

constexpr char kSkipPrefix[] = "SKIP: ";

// The filter and the probe share this number, so the call that is tested is the one that was
// refused.
constexpr long kPidfdOpen = 434;

struct RefusalContext {
  int error;
  std::string successScript;
  std::string hangScript;
};

// Returns an empty string once the refusal is confirmed, a text starting with kSkipPrefix when the
// filter could not be installed, and any other text as a failure. A seccomp filter cannot be
// removed from a process, so this belongs in a function run by checkInChild.
std::string refusePidfdOpen(int error) {
  const std::string refused = test_support::refuseSystemCall(kPidfdOpen, error);
  if (!refused.empty()) return std::string(kSkipPrefix) + refused;
  errno = 0;
  // Asks about the process itself, which exists, so a refusal cannot come from a bad pid. The
  // error must also be the requested one: an EPERM case is not satisfied by a kernel that answers
  // ENOSYS.
  const long probe = syscall(kPidfdOpen, getpid(), 0);
  if (probe != -1 || errno != error) {
    return "the filter did not refuse pidfd_open";
  }
  return "";
}

std::string withPidfdOpenRefused(void* raw) {
  const RefusalContext* context = static_cast<RefusalContext*>(raw);
  const std::string setup = refusePidfdOpen(context->error);
  // Passes both a skip and a failure up unchanged; the caller tells them apart by the prefix.
  if (!setup.empty()) return setup;

  std::string failure;
  std::string output;
  bool launchFailed = true;
  bool finished = false;
  setenv("VORLANE_TEST_PM_SCRIPT", context->successScript.c_str(), 1);
  setenv("VORLANE_TEST_PM_TIMEOUT_MS", "5000", 1);
  bool result = business_uid_holder::runPackageManagerForTest(
      kInstallArguments, &output, &launchFailed, &finished);
  if (!result || !finished || launchFailed || output != "Success") {
    failure += "success run: output \"" + output + "\"; ";
  }

  const int limitMs = 100;
  setenv("VORLANE_TEST_PM_SCRIPT", context->hangScript.c_str(), 1);
  setenv("VORLANE_TEST_PM_TIMEOUT_MS", std::to_string(limitMs).c_str(), 1);
  const int64_t start = runner_harness::steadyMilliseconds();
  // The variables still hold the first run's "Success" and finished true, so the marker and
  // finished false can only come from this call.
  result = business_uid_holder::runPackageManagerForTest(
      kInstallArguments, &output, &launchFailed, &finished);
  const int64_t elapsedMs = runner_harness::steadyMilliseconds() - start;
  if (result || finished || launchFailed || output != kMarker) {
    failure += "timeout run: output \"" + output + "\"; ";
  }
  // A polling loop can give up too early or oversleep its deadline; with a limit of 100 ms the
  // call must end no sooner than that and within the tolerance after it.
  if (elapsedMs < limitMs || elapsedMs >= limitMs + kLateToleranceMs) {
    failure += "timeout run took " + std::to_string(elapsedMs) + " ms; ";
  }
  if (test_support::hasUnreapedChild()) failure += "child left behind; ";
  return failure;
}

class PidfdRefused : public RunnerFixture,
                     public ::testing::WithParamInterface<int> {};

// The parameter is the errno value that the filter returns. The shell is set here and inherited by
// the child process, which sets the script and the limit itself for each of its two runs.
TEST_P(PidfdRefused, FallsBackToPolling) {
  RefusalContext context{GetParam(), dir_.write("success", "echo Success\n"),
                         dir_.write("hang", "exec sleep 30\n")};
  test_support::ScopedEnv shell("VORLANE_TEST_PM_SHELL", kShell);
  const std::string failure = runner_harness::checkInChild(
      withPidfdOpenRefused, &context, dir_.path() + "/report");
  // The skip is declared here because the function run by checkInChild can only hand back text.
  if (failure.rfind(kSkipPrefix, 0) == 0) GTEST_SKIP() << failure;
  EXPECT_EQ("", failure);
}

INSTANTIATE_TEST_SUITE_P(Errors, PidfdRefused,
                         ::testing::Values(ENOSYS, EPERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Anything other than ENOSYS is named EPERM, so a third value in the
                           // list would need a name of its own: GoogleTest rejects duplicates.
                           return std::string(info.param == ENOSYS ? "ENOSYS"
                                                                   : "EPERM");
                         });

}  // namespace
