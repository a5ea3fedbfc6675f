// The runner driven through the real shells that stand in for the device's
// /system/bin/sh, each running a small script in place of the package
// manager.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"
#include "runner/runner_harness.h"
#include "support/slow_start.h"

namespace test_support {
// Keeps gtest from dumping the raw bytes of a parameter.
void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.path; }
}  // namespace test_support

namespace {

using runner_harness::Call;
using runner_harness::callRunner;
using runner_harness::expand;
using runner_harness::kCaptureLimit;
using runner_harness::kInstallArguments;
using runner_harness::kLateToleranceMs;
using runner_harness::kMarker;
using runner_harness::kTimeoutMarkerLength;
using runner_harness::Presets;
using runner_harness::ProcessGuard;
using runner_harness::RunnerFixture;
using test_support::Shell;


// The list is taken from installedShells() each time it is asked for, so an extra shell named
// through the environment takes part in the suites below that are instantiated with shells().
std::vector<Shell> shells() { return test_support::installedShells(); }

// ---------------------------------------------------------------------------
// One table of scripts, run under every shell.

struct ScriptCase {
  // Becomes part of the gtest test name, so it must be unique in the table and hold nothing but
  // letters, digits and underscores.
  std::string name;
  std::string body;  // "@DIR@" stands for the test's directory
  // An empty string means that no file is written, so a row whose body reads @DIR@/data must
  // supply some bytes here.
  std::string data;  // written to @DIR@/data first, when not empty
  int limitMs;  // the least; see limitFor()
  bool result;
  bool finished;
  bool launchFailed;
  // Compared in full with what the runner returned, the time-out marker included.
  std::string output;
};

// A row that times out with output before the marker needs the script to
// have written it before the limit: on a slow machine it gets a longer one.
int64_t limitFor(const ScriptCase& c, const Shell& shell) {
  // silent_past_20ms expects the bare marker and keeps its 20 ms, since nothing has to happen
  // before the limit. output_closed_past_limit expects "Success\n" plus the marker, so its 1000 ms
  // goes through limitForSlowStart().
  const bool writesFirst = !c.finished && c.output != kMarker;
  return writesFirst ? test_support::limitForSlowStart(shell.path, c.limitMs)
                     : c.limitMs;
}

// The endless output of `yes 0123456789`, as far as `length` bytes.
std::string yesStream(size_t length) {
  std::string stream;
  while (stream.size() < length) stream += "0123456789\n";
  // The loop overshoots by less than one 11-byte line and the cut may fall inside a line. For a
  // length of 25 it builds 33 bytes and keeps two full lines and "012".
  stream.resize(length);
  return stream;
}

// Builds text without blanks or control bytes, so neither trimming nor replacement can alter it
// and a length difference can come from the capture limit alone. 7 and 94 share no factor, so 94
// different characters pass before the pattern repeats: '!' for 0, '(' for 1, and 14 wraps round
// to '%' (98 % 94 = 4). A shifted or missing piece therefore shows up in the comparison.
std::string printableRun(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text.push_back(static_cast<char>('!' + (i * 7) % 94));
  }
  return text;
}

std::vector<ScriptCase> scriptCases() {
  const std::string cat = "cat @DIR@/data\n";
  const std::string longText = printableRun(3000);
  return {
      {"success", "echo Success\n", "", 5000, true, true, false, "Success"},
      {"exit_7_silent", "exit 7\n", "", 5000, false, true, false, ""},
      {"exit_127_is_launch_failure", "echo gone >&2\nexit 127\n", "", 5000,
       false, true, true, "gone"},
      {"killed_by_own_signal", "kill -TERM $$\necho survived\n", "", 5000,
       false, true, false, ""},
      {"silent_past_20ms", "exec sleep 30\n", "", 20, false, false, false,
       kMarker},
      // The capture is filled by one write before the endless flood: toybox's
      // yes, Android's, writes a line at a time, and on an emulated processor
      // whose host is busy a few hundred lines can take longer than the limit,
      // whatever the runner does.
      {"flood_past_limit", cat + "exec yes 0123456789\n", yesStream(2200),
       1000, false, false, false,
       yesStream(kCaptureLimit - kTimeoutMarkerLength) + kMarker},
      // The output ends well before the child does: whatever looks for the
      // child's end after the hang-up must let the call go on, and must not
      // stretch the deadline.
      {"output_closed_then_exit_0", "echo Success\nexec >&- 2>&-\nsleep 0.1\n", "",
       5000, true, true, false, "Success"},
      {"output_closed_past_limit", "echo Success\nexec >&- 2>&-\nexec sleep 30\n",
       "", 1000, false, false, false, std::string("Success\n") + kMarker},
      {"long_output_is_cut", cat, longText, 5000, true, true, false,
       longText.substr(0, kCaptureLimit)},
      {"stdout_and_stderr_share_the_pipe",
       "echo out\necho err >&2\necho out2\n", "", 5000, true, true, false,
       "out\nerr\nout2"},
      {"stdin_is_dev_null",
       "if read -r line; then echo \"read:$line\"; else echo eof; fi\n"
       "readlink /proc/$$/fd/0\n",
       "", 5000, true, true, false, "eof\n/dev/null"},
      {"control_bytes_become_spaces", cat,
       std::string("a\0b\x1b" "c\x0b" "d\x0c" "e\x01" "f\x1f" "g\th\ni\rj\x7f"
                   "k\x80\xff" "l",
                   24),
       5000, true, true, false,
       "a b c d e f g\th\ni\rj\x7f" "k\x80\xff" "l"},
      {"leading_blanks_stay", cat, " \t\r\nx", 5000, true, true, false,
       " \t\r\nx"},
      {"trailing_blanks_go", cat, "x y\t\r\n \n\t", 5000, true, true, false,
       "x y"},
      {"trailing_control_bytes_go", cat, std::string("x\0\x0b\x0c\x1b\n", 6),
       5000, true, true, false, "x"},
      {"blank_only_is_empty", cat, " \t\r\n\n  ", 5000, true, true, false, ""},
  };
}

// gtest finds this overload through argument-dependent lookup, so it has to stay in the namespace
// of ScriptCase.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

// The parameter pairs a shell with a table row, so a new row is run under each shell without
// further code.
class ShellScripts
    : public RunnerFixture,
      public ::testing::WithParamInterface<std::tuple<Shell, ScriptCase>> {};

TEST_P(ShellScripts, ResultsMatch) {
  const Shell& shell = std::get<0>(GetParam());
  const ScriptCase& c = std::get<1>(GetParam());
  // The data file must exist before the call, because the script reads it as soon as it starts.
  if (!c.data.empty()) dir_.write("data", c.data);
  const std::string script = dir_.write("pm", expand(c.body, dir_.path()));
  const int64_t limitMs = limitFor(c, shell);
  // This object has to be in force when callRunner() runs, since it is what points the runner at
  // the shell, the script and the limit of this row.
  test_support::RunnerOverrides env(shell.path, script,
                                    std::to_string(limitMs));
  Presets presets;
  // The two flags start as the opposite of the expected answers. A runner that forgot to write one
  // of them would leave the wrong value behind and fail the checks below.
  presets.launchFailed = !c.launchFailed;
  presets.finished = !c.finished;
  const Call call = callRunner(kInstallArguments, presets);

  EXPECT_EQ(c.result, call.result);
  EXPECT_EQ(c.finished, call.finished);
  EXPECT_EQ(c.launchFailed, call.launchFailed);
  // Comparing the sizes first gives a short message for a wrong cut, before the next check prints
  // texts that may be thousands of bytes long.
  EXPECT_EQ(c.output.size(), call.output.size());
  EXPECT_EQ(c.output, call.output);
  if (!c.finished) {
    // The deadline runs from entry.
    EXPECT_GE(call.elapsedMs, limitMs);
    // The upper bound catches a deadline that is restarted or extended, for instance by the steady
    // output of the flood row or by the early hang-up of output_closed_past_limit.
    EXPECT_LT(call.elapsedMs, limitMs + kLateToleranceMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllShells, ShellScripts,
    ::testing::Combine(::testing::ValuesIn(shells()),
                       ::testing::ValuesIn(scriptCases())),
    [](const ::testing::TestParamInfo<ShellScripts::ParamType>& info) {
      // Shell name and row name together keep the test names distinct, as in mksh_success and
      // mksh_exit_7_silent.
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------
// Behaviours that need more than a table row, under every shell.

class EachShell : public RunnerFixture,
                  public ::testing::WithParamInterface<Shell> {
 protected:
  std::string script(const std::string& body) {
    return dir_.write("pm", expand(body, dir_.path()));
  }
  std::string pidFile() const { return dir_.path() + "/writer.pid"; }
};

// Starts a writer that leaves the child's group and session, records its pid
// and keeps the capture pipe open; the script waits until that has happened.
// It looks for the pid file rather than reading a named pipe: adb's shell
// may make no named pipe under Android's policy.  A sleep that takes no
// fraction of a second waits a whole one.
constexpr char kEscapeWriter[] =
    "setsid /bin/sh -c 'echo $$ > \"$1\"; exec sleep 30' sh @DIR@/writer.pid &\n"
    "while [ ! -s @DIR@/writer.pid ]; do sleep 0.02 2>/dev/null || sleep 1; done\n";

// The background sleep inherits the write end of the capture pipe, and a shell running a script
// without job control leaves it in its own process group. End of file on the pipe would therefore
// come 30 s later, long after the shell itself has exited.
TEST_P(EachShell, WriterLeftInTheGroupIsKilled) {
  ProcessGuard guard;
  const std::string pm = script(
      "sleep 30 &\n"
      "echo $! > @DIR@/writer.pid\n"
      "echo Success\n");
  const int64_t limitMs = test_support::limitForSlowStart(GetParam().path, 5000);
  test_support::RunnerOverrides env(GetParam().path, pm, std::to_string(limitMs));
  const Call call = callRunner(kInstallArguments);
  // The script records the pid before it prints Success, so the file is complete by the time a
  // successful call returns.
  const pid_t writer = test_support::waitForPidFile(pidFile(), 0);
  guard.watch(writer);

  EXPECT_TRUE(call.result);
  EXPECT_TRUE(call.finished);
  EXPECT_FALSE(call.launchFailed);
  EXPECT_EQ("Success", call.output);
  // The writer would hold the pipe for 30 s, past the limit: it is killed,
  // not waited for.
  EXPECT_LT(call.elapsedMs, limitMs);
  // This must come before the next check: zero or a negative number would not name a single
  // process.
  ASSERT_GT(writer, 0);
  // A signalled process does not vanish at once, so its end is awaited for up to 2000 ms instead
  // of being checked a single time.
  EXPECT_TRUE(runner_harness::waitUntilGone(writer, 2000))
      << "the writer in the child's group survived";
}

TEST_P(EachShell, EscapedWriterIsNotWaitedFor) {
  ProcessGuard guard;
  const std::string pm = script(std::string(kEscapeWriter) + "echo Success\n");
  const int64_t limitMs = test_support::limitForSlowStart(GetParam().path, 5000);
  test_support::RunnerOverrides env(GetParam().path, pm, std::to_string(limitMs));
  const Call call = callRunner(kInstallArguments);
  const pid_t writer = test_support::waitForPidFile(pidFile(), 0);
  guard.watch(writer);

  EXPECT_TRUE(call.result);
  EXPECT_TRUE(call.finished);
  EXPECT_FALSE(call.launchFailed);
  EXPECT_EQ("Success", call.output);
  EXPECT_LT(call.elapsedMs, limitMs);
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(test_support::processIsRunning(writer))
      << "a process outside the child's group was signalled";
}

TEST_P(EachShell, EscapedWriterSurvivesTimeout) {
  ProcessGuard guard;
  const std::string pm =
      script(std::string(kEscapeWriter) + "echo started\nexec sleep 30\n");
  const int64_t limitMs = test_support::limitForSlowStart(GetParam().path, 1000);
  test_support::RunnerOverrides env(GetParam().path, pm,
                                    std::to_string(limitMs));
  const Call call = callRunner(kInstallArguments);
  const pid_t writer = test_support::waitForPidFile(pidFile(), 0);
  guard.watch(writer);

  EXPECT_FALSE(call.result);
  EXPECT_FALSE(call.finished);
  EXPECT_FALSE(call.launchFailed);
  EXPECT_EQ("started\n" + kMarker, call.output);
  EXPECT_GE(call.elapsedMs, limitMs);
  EXPECT_LT(call.elapsedMs, limitMs + kLateToleranceMs);
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(test_support::processIsRunning(writer));
}

// The separator follows each part, the last one included, which matches the NUL-terminated strings
// of /proc/<pid>/cmdline. The parts "a" and "" give "a", NUL, NUL, so an empty argument remains
// visible; an empty list gives an empty string.
std::string joinWith(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (const std::string& part : parts) {
    joined += part;
    joined += separator;
  }
  return joined;
}

TEST_P(EachShell, ArgumentsArriveUnchanged) {
  // Each entry would change if a shell parsed it again: blanks, expansions, quotes, a newline, a
  // command separator. The empty string would vanish, and "-c" would be taken as an option if it
  // came before the script path.
  const std::vector<std::string> arguments = {
      "a b", "$HOME", ";rm -rf /", "*", "\"'", "", "x\ny", "-c", "`id`", "\\"};
  // The script reports its arguments twice, once as raw bytes from /proc and once as the shell
  // sees them. The brackets make the empty argument show up as [].
  const std::string pm = script(
      "cat /proc/$$/cmdline > @DIR@/cmdline\n"
      "printf '%s\\n' \"$0\" \"$#\"\n"
      "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  test_support::RunnerOverrides env(GetParam().path, pm, "5000");
  const Call call = callRunner(arguments);

  EXPECT_TRUE(call.result);
  // The 10 is the number of entries in the list above and has to change with it. The script prints
  // its path, then the count, then the bracketed arguments on one line without a newline at the
  // end, starting with [a b][$HOME].
  std::string expected = pm + "\n10\n";
  for (const std::string& argument : arguments) expected += "[" + argument + "]";
  EXPECT_EQ(expected, call.output);
  // The shell's own view of its argument vector: argument 0 "sh", then the
  // script, then each argument as one element.
  const std::vector<std::string> vector = {"sh", pm};
  EXPECT_EQ(joinWith(vector, '\0') + joinWith(arguments, '\0'),
            test_support::readFile(dir_.path() + "/cmdline"));
}

// With no arguments the vector is just "sh" and the script path, so $# is 0. An implementation
// that passed an empty string in place of nothing would print 1 and leave an extra NUL in cmdline.
TEST_P(EachShell, EmptyArgumentList) {
  const std::string pm = script(
      "cat /proc/$$/cmdline > @DIR@/cmdline\n"
      "printf '%s\\n' \"$#\"\n");
  test_support::RunnerOverrides env(GetParam().path, pm, "5000");
  const Call call = callRunner({});
  EXPECT_TRUE(call.result);
  EXPECT_EQ("0", call.output);
  EXPECT_EQ(joinWith({"sh", pm}, '\0'),
            test_support::readFile(dir_.path() + "/cmdline"));
}

// Only what the caller holds without close-on-exec reaches the child, beside
// its standard descriptors and the shell's own handle on the script.
TEST_P(EachShell, ChildInheritsOnlyOpenDescriptors) {
  const std::string inheritedPath = dir_.write("inherited", "");
  const std::string hiddenPath = dir_.write("hidden", "");
  // One descriptor is opened without close-on-exec and one with it, each on a file of its own, so
  // that the listing can tell by path which of them reached the child.
  const int inherited = open(inheritedPath.c_str(), O_RDONLY);
  const int hidden = open(hiddenPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inherited, 0);
  ASSERT_GE(hidden, 0);
  std::map<int, bool> callerOpen;  // without close-on-exec
  // The snapshot is taken after both files are open and before the call, so it describes what the
  // child may inherit. A number that is no longer open makes fcntl() return -1 and is left out,
  // and 0 to 2 are skipped because they are checked separately.
  for (int descriptor : test_support::openDescriptors()) {
    const int flags = fcntl(descriptor, F_GETFD);
    if (descriptor > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      callerOpen[descriptor] = true;
    }
  }
  // $$ expands to the shell's pid before ls starts, so the path names the descriptors of the
  // shell.
  const std::string pm = script("ls -l /proc/$$/fd\n");
  test_support::RunnerOverrides env(GetParam().path, pm, "5000");
  const Call call = callRunner(kInstallArguments);
  close(inherited);
  close(hidden);
  ASSERT_TRUE(call.result) << call.output;

  std::map<int, std::string> seen;
  std::istringstream lines(call.output);
  for (std::string line; std::getline(lines, line);) {
    // Lines without an arrow, such as the "total" line of ls, describe no descriptor.
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number stands between the last blank before the arrow and the arrow itself.
    // In "... 00:00 3 -> /tmp/x" the search backwards stops at the blank before 3, so number
    // becomes "3" and the target, four characters after the arrow's start, is "/tmp/x".
    const size_t space = line.rfind(' ', arrow - 1);
    const std::string number = line.substr(space + 1, arrow - space - 1);
    seen[std::stoi(number)] = line.substr(arrow + 4);
  }
  EXPECT_EQ("/dev/null", seen[0]);
  // rfind() with position 0 can match at the start only, which makes it a prefix test. The next
  // check compares the whole target with its pipe number, so equal texts mean that stdout and
  // stderr are the same pipe.
  EXPECT_EQ(0u, seen[1].rfind("pipe:[", 0)) << seen[1];
  EXPECT_EQ(seen[1], seen[2]);
  // A descriptor missing from the listing yields an empty string here, so the check fails with a
  // readable difference.
  EXPECT_EQ(inheritedPath, seen[inherited]);
  for (const auto& entry : seen) {
    // The shell picks the number for its handle on the script itself, so that entry is recognised
    // by its path and not by its number.
    if (entry.first <= 2 || entry.second == pm) continue;
    EXPECT_TRUE(callerOpen.count(entry.first))
        << "descriptor " << entry.first << " -> " << entry.second
        << " leaked into the child";
  }
  // This goes by path because the loop above goes by number: the hidden file would pass there if
  // it turned up under a number that the caller holds open for something else.
  for (const auto& entry : seen) {
    EXPECT_NE(hiddenPath, entry.second) << "a close-on-exec descriptor leaked";
  }
}

TEST_P(EachShell, ChildLeadsItsOwnGroupInTheCallersSession) {
  // In /proc/<pid>/stat, field 1 is the pid, 5 the process group and 6 the session. Splitting at
  // blanks counts correctly only while field 2, the command name in parentheses, contains no
  // blank.
  const std::string pm = script(
      "read -r line < /proc/$$/stat\n"
      "set -- $line\n"
      "echo \"$1 $5 $6\"\n");
  test_support::RunnerOverrides env(GetParam().path, pm, "5000");
  const Call call = callRunner(kInstallArguments);
  ASSERT_TRUE(call.result) << call.output;
  std::istringstream fields(call.output);
  long pid = 0, group = 0, session = 0;
  ASSERT_TRUE(fields >> pid >> group >> session) << call.output;
  EXPECT_EQ(pid, group);
  EXPECT_NE(static_cast<long>(getpgrp()), group);
  // A child that had called setsid would lead a session of its own and fail here, while one that
  // merely changed its group passes.
  EXPECT_EQ(static_cast<long>(getsid(0)), session);
}

// With no script override the shell is handed /system/bin/pm, which the host
// lacks: the shell then fails exactly as it does for any missing script.
TEST_P(EachShell, DefaultScriptIsThePackageManager) {
  if (access("/system/bin/pm", F_OK) == 0) GTEST_SKIP() << "a real pm exists";
  const std::string missing = dir_.path() + "/missing-pm";
  // Whether a missing script counts as a launch failure depends on the exit status this shell
  // chooses for it, so the expected flag is measured with a path known to be absent instead of
  // being fixed in the test.
  Call reference;
  {
    test_support::RunnerOverrides env(GetParam().path, missing, "5000");
    reference = callRunner(kInstallArguments);
  }
  test_support::ScopedEnv shell("VORLANE_TEST_PM_SHELL", GetParam().path.c_str());
  test_support::ScopedEnv unset("VORLANE_TEST_PM_SCRIPT", nullptr);
  test_support::ScopedEnv limit("VORLANE_TEST_PM_TIMEOUT_MS", "5000");
  Presets presets;
  presets.launchFailed = !reference.launchFailed;
  const Call call = callRunner(kInstallArguments, presets);

  EXPECT_FALSE(call.result);
  EXPECT_TRUE(call.finished);
  EXPECT_EQ(reference.launchFailed, call.launchFailed);
  // Both messages must name their own script, which shows that the two runs failed for the same
  // reason and that the reference is a fair one.
  EXPECT_NE(std::string::npos, reference.output.find(missing));
  EXPECT_NE(std::string::npos, call.output.find("/system/bin/pm"))
      << call.output;
}

volatile sig_atomic_t alarms = 0;
// The handler's signal is blocked while it runs, because sa_flags lacks SA_NODEFER, so two runs of
// it cannot overlap and lose a count. sig_atomic_t is the type a handler may write without
// tearing.
void countAlarm(int) { alarms = alarms + 1; }

// A 5 ms SIGALRM that interrupts every blocking call (no SA_RESTART) changes
// neither the results nor the deadline.
TEST_P(EachShell, TimerSignalsDoNotDisturbTheCall) {
  // Both scripts are written before the timer is armed, so that no signal can interrupt the file
  // writes.
  const std::string hang = dir_.write("hang", "exec sleep 30\n");
  const std::string success = dir_.write("success", "echo Success\n");
  const int limitMs = 200;

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = countAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous;
  // The handler must be in place before the timer starts, since the default action of SIGALRM ends
  // the process.
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
  // The first pair is the interval and the second the delay to the first signal, each in seconds
  // and microseconds. A zero delay would leave the timer off, and a zero interval would fire it
  // once.
  const itimerval every5ms{{0, 5000}, {0, 5000}};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &every5ms, nullptr));

  alarms = 0;
  Call timedOut;
  {
    test_support::RunnerOverrides env(GetParam().path, hang,
                                      std::to_string(limitMs));
    timedOut = callRunner(kInstallArguments);
  }
  // Saved before the second call, because the timer keeps running and the counter goes on rising.
  const int alarmsDuringTimeout = alarms;
  Call succeeded;
  {
    test_support::RunnerOverrides env(GetParam().path, success, "5000");
    succeeded = callRunner(kInstallArguments);
  }

  // Disarmed first: a signal still pending is taken by the handler before
  // the default action comes back.
  const itimerval off{{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  // Proves that signals really arrived during the call. The exact number depends on scheduling, so
  // it is not checked.
  EXPECT_GT(alarmsDuringTimeout, 0);
  EXPECT_FALSE(timedOut.result);
  EXPECT_FALSE(timedOut.finished);
  EXPECT_FALSE(timedOut.launchFailed);
  EXPECT_EQ(kMarker, timedOut.output);
  EXPECT_GE(timedOut.elapsedMs, limitMs);
  EXPECT_LT(timedOut.elapsedMs, limitMs + kLateToleranceMs);

  EXPECT_TRUE(succeeded.result);
  EXPECT_TRUE(succeeded.finished);
  EXPECT_FALSE(succeeded.launchFailed);
  EXPECT_EQ("Success", succeeded.output);
}

// A caller that ignores SIGCHLD has its children reaped by the kernel, so the
// runner loses track of the child: result false, finished false.
std::string ignoringSigchld(void*) {
  // The disposition is not restored afterwards, so this function has to run in a process of its
  // own.
  if (!test_support::setSignalDisposition(SIGCHLD, SIG_IGN)) return "cannot ignore SIGCHLD";
  std::string output;
  bool launchFailed = true;
  bool finished = true;
  // The script exits with 0, yet its status is gone by the time the runner asks for it, so success
  // cannot be claimed. Both flags start as true, the opposite of what is expected.
  const bool result = business_uid_holder::runPackageManagerForTest(
      kInstallArguments, &output, &launchFailed, &finished);
  // Each broken expectation adds a phrase, so one run reports them together; an empty string means
  // success.
  std::string failure;
  if (result) failure += "result true; ";
  if (finished) failure += "finished true; ";
  if (launchFailed) failure += "launchFailed true; ";
  if (test_support::hasUnreapedChild()) failure += "child left behind; ";
  return failure;
}

TEST_P(EachShell, IgnoredSigchldLosesTheChild) {
  const std::string pm = script("echo Success\n");
  test_support::RunnerOverrides env(GetParam().path, pm, "5000");
  EXPECT_EQ("", runner_harness::checkInChild(ignoringSigchld, nullptr,
                                             dir_.path() + "/report"));
}

INSTANTIATE_TEST_SUITE_P(AllShells, EachShell, ::testing::ValuesIn(shells()),
                         [](const ::testing::TestParamInfo<Shell>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// Callers with some of descriptors 0, 1 and 2 closed.

std::string withClosedDescriptors(void* context) {
  // Bit n of the mask closes descriptor n: mask 5, binary 101, closes 0 and 2 and keeps 1.
  const int mask = *static_cast<const int*>(context);
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (mask & (1 << descriptor)) close(descriptor);
  }
  // Taken after the closing, so it is the state the runner must restore. New descriptors take the
  // lowest free number, which means the runner's own pipe or files may land on 0, 1 or 2 here,
  // where they could collide with the child's standard descriptors.
  const std::vector<int> before = test_support::openDescriptors();
  std::string output;
  bool launchFailed = true;
  bool finished = false;
  const bool result = business_uid_holder::runPackageManagerForTest(
      kInstallArguments, &output, &launchFailed, &finished);
  std::string failure;
  if (!result) failure += "result false; ";
  if (!finished) failure += "finished false; ";
  if (launchFailed) failure += "launchFailed true; ";
  if (output != "Success") failure += "output \"" + output + "\"; ";
  if (before != test_support::openDescriptors()) failure += "descriptors changed; ";
  if (test_support::hasUnreapedChild()) failure += "child left behind; ";
  return failure;
}

class ClosedDescriptors
    : public RunnerFixture,
      public ::testing::WithParamInterface<std::tuple<Shell, int>> {};

TEST_P(ClosedDescriptors, CallSucceeds) {
  // Not const, because its address is passed on as a plain void pointer.
  int mask = std::get<1>(GetParam());
  const std::string pm = dir_.write("pm", "echo Success\n");
  test_support::RunnerOverrides env(std::get<0>(GetParam()).path, pm, "5000");
  EXPECT_EQ("", runner_harness::checkInChild(withClosedDescriptors, &mask,
                                             dir_.path() + "/report"));
}

// Range(1, 8) excludes its end and gives the masks 1 to 7, which are the non-empty combinations of
// the three descriptors.
INSTANTIATE_TEST_SUITE_P(
    AllShells, ClosedDescriptors,
    ::testing::Combine(::testing::ValuesIn(shells()), ::testing::Range(1, 8)),
    [](const ::testing::TestParamInfo<ClosedDescriptors::ParamType>& info) {
      // Mask 5 gives a name ending in "_closed_0_2".
      std::string name = std::get<0>(info.param).name + "_closed";
      for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (std::get<1>(info.param) & (1 << descriptor)) {
          name += "_" + std::to_string(descriptor);
        }
      }
      return name;
    });

// ---------------------------------------------------------------------------
// Null result pointers: the child still runs, is killed when it must be and
// is reaped; the result and the remaining pointers are unaffected.

enum NullMask { kOutput = 1, kLaunchFailed = 2, kFinished = 4 };

struct NullCase {
  std::string name;
  // NullMask bits combined with |; a set bit means that a null pointer is passed for that result.
  int nullMask;
  std::string body;
  int limitMs;
  bool result;
  bool finished;
  std::string output;
  // Set for the rows whose script leaves a background sleep and its pid behind; those same rows
  // are the ones expected to run into the limit.
  bool hasWriter;
  // Being last and defaulted, it can be left out of the rows; exit_127 is the one that sets it.
  bool launchFailed = false;  // as written when the pointer is not null
};

std::vector<NullCase> nullCases() {
  const struct {
    const char* name;
    int mask;
  } masks[] = {{"all_null", kOutput | kLaunchFailed | kFinished},
               {"output_null", kOutput},
               {"launch_failed_null", kLaunchFailed},
               {"finished_null", kFinished}};
  std::vector<NullCase> cases;
  // Each mask is combined with the same four endings: success, an ordinary failure, a launch
  // failure and a time-out.
  for (const auto& mask : masks) {
    const std::string name = mask.name;
    // The calls that end on their own get the room every ordinary call in
    // this suite gets; only the time-out is meant to reach its limit, which
    // leaves the script room to record its writer first.
    cases.push_back({name + "_success", mask.mask, "echo Success\n", 5000,
                     true, true, "Success", false});
    cases.push_back({name + "_exit_7", mask.mask, "exit 7\n", 5000, false,
                     true, "", false});
    cases.push_back({name + "_exit_127", mask.mask, "exit 127\n", 5000, false,
                     true, "", false, true});
    cases.push_back({name + "_timeout", mask.mask,
                     "sleep 30 &\necho $! > @DIR@/writer.pid\nexec sleep 30\n",
                     500, false, false, kMarker, true});
  }
  return cases;
}

void PrintTo(const NullCase& c, std::ostream* out) { *out << c.name; }

class NullPointers
    : public RunnerFixture,
      public ::testing::WithParamInterface<std::tuple<Shell, NullCase>> {};

TEST_P(NullPointers, ChildStillRunsAndIsReaped) {
  const NullCase& c = std::get<1>(GetParam());
  ProcessGuard guard;
  const std::string pm = dir_.write("pm", expand(c.body, dir_.path()));
  // The time-out must find the writer recorded.
  const int64_t limitMs =
      c.hasWriter ? test_support::limitForSlowStart(std::get<0>(GetParam()).path, c.limitMs)
                  : c.limitMs;
  test_support::RunnerOverrides env(std::get<0>(GetParam()).path, pm,
                                    std::to_string(limitMs));
  // The three variables start with values the runner should not produce for this row, so a skipped
  // write and a real one can be told apart in the checks below.
  std::string output = "stale";
  bool launchFailed = !c.launchFailed;
  bool finished = !c.finished;
  const int64_t start = runner_harness::steadyMilliseconds();
  const bool result = business_uid_holder::runPackageManagerForTest(
      kInstallArguments, (c.nullMask & kOutput) ? nullptr : &output,
      (c.nullMask & kLaunchFailed) ? nullptr : &launchFailed,
      (c.nullMask & kFinished) ? nullptr : &finished);
  const int64_t elapsedMs = runner_harness::steadyMilliseconds() - start;

  EXPECT_EQ(c.result, result);
  // Where null was passed the runner never had this variable's address, so it must still hold its
  // first value; the check is meaningful for the rows that do pass it.
  EXPECT_EQ((c.nullMask & kOutput) ? "stale" : c.output, output);
  // An unwritten launchFailed keeps its preset, the opposite of the answer.
  EXPECT_EQ((c.nullMask & kLaunchFailed) ? !c.launchFailed : c.launchFailed,
            launchFailed);
  EXPECT_EQ((c.nullMask & kFinished) ? !c.finished : c.finished, finished);
  // Reaping must not depend on the caller asking for the finished flag or for the output.
  EXPECT_FALSE(test_support::hasUnreapedChild());
  if (c.hasWriter) {
    EXPECT_GE(elapsedMs, limitMs);
    const pid_t writer = test_support::waitForPidFile(dir_.path() + "/writer.pid", 0);
    guard.watch(writer);
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(runner_harness::waitUntilGone(writer, 2000))
        << "the child's group was not killed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllShells, NullPointers,
    ::testing::Combine(::testing::ValuesIn(shells()),
                       ::testing::ValuesIn(nullCases())),
    [](const ::testing::TestParamInfo<NullPointers::ParamType>& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------
// A shell added by name (BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL): Android's own
// mksh runs the contract this way.

struct ExtraShellCase {
  std::string name;
  std::string value;  // "@EXE@" stands for this program
  std::string why;    // "" where the value is taken
};

void PrintTo(const ExtraShellCase& c, std::ostream* out) { *out << c.name; }

class ExtraShellValue : public ::testing::TestWithParam<ExtraShellCase> {};

TEST_P(ExtraShellValue, IsTakenOrRefusedWithItsReason) {
  const ExtraShellCase& c = GetParam();
  // A path that certainly names an existing executable, which is enough for the parser; nothing is
  // run through it.
  const std::string exe = "/proc/self/exe";
  std::string text = c.value;
  // The replacement text does not contain "@EXE@", so each round removes one placeholder and the
  // loop ends.
  for (size_t at; (at = text.find("@EXE@")) != std::string::npos;) {
    text.replace(at, 5, exe);
  }
  // An accepted value must clear the reason, and this preset would show it if the parser left the
  // string alone.
  std::string why = "stale";
  const Shell shell = test_support::parseExtraShell(text, &why);
  EXPECT_EQ(c.why, why);
  if (c.why.empty()) {
    EXPECT_EQ("android_mksh", shell.name);
    EXPECT_EQ(exe, shell.path);
  } else {
    // A refused value yields an empty name and path, so the caller can never pick up a half-parsed
    // shell.
    EXPECT_EQ("", shell.name);
    EXPECT_EQ("", shell.path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ExtraShellValue,
    ::testing::Values(
        ExtraShellCase{"taken", "android_mksh=@EXE@", ""},
        ExtraShellCase{"no_equals", "@EXE@", "not LABEL=/PATH"},
        ExtraShellCase{"no_label", "=@EXE@", "no label"},
        ExtraShellCase{"label_with_dash", "android-mksh=@EXE@",
                       "the label may hold only letters, digits and '_'"},
        ExtraShellCase{"label_of_an_installed_shell", "mksh=@EXE@",
                       "the label is one of the installed shells'"},
        ExtraShellCase{"relative_path", "android_mksh=proc/self/exe",
                       "the path is not absolute"},
        ExtraShellCase{"empty_path", "android_mksh=", "the path is not absolute"},
        ExtraShellCase{"missing_path", "android_mksh=/nonexistent/mksh",
                       "no executable at /nonexistent/mksh"}),
    [](const ::testing::TestParamInfo<ExtraShellCase>& info) { return info.param.name; });

TEST(ExtraShell, ComesAfterTheInstalledShells) {
  std::vector<Shell> installed;
  {
    // The variable may be set for this very run, so it is removed while the reference list is
    // taken.
    test_support::ScopedEnv none(test_support::kExtraShellVariable, nullptr);
    installed = test_support::installedShells();
  }
  test_support::ScopedEnv extra(test_support::kExtraShellVariable,
                                "android_mksh=/proc/self/exe");
  const std::vector<Shell> shells = test_support::installedShells();
  // A fatal check, because the loop below uses the same index in both lists and back() needs an
  // element.
  ASSERT_EQ(installed.size() + 1, shells.size());
  for (size_t i = 0; i < installed.size(); ++i) {
    EXPECT_EQ(installed[i].name, shells[i].name);
    EXPECT_EQ(installed[i].path, shells[i].path);
  }
  EXPECT_EQ("android_mksh", shells.back().name);
  EXPECT_EQ("/proc/self/exe", shells.back().path);
}

// A refused value ends the program, with its reason: the run must not go on
// without the shell it was asked to test.
int listWithRefusedExtraShell(void*) {
  // Changes the environment for good, which is harmless because the function is run in a child
  // process.
  setenv(test_support::kExtraShellVariable, "android_mksh=/nonexistent/mksh", 1);
  test_support::installedShells();
  // Reached only if the value was accepted after all; the normal exit that follows then fails the
  // WIFSIGNALED check.
  return 0;
}

TEST(ExtraShell, RefusedValueAbortsTheProgram) {
  const int status = test_support::runInChild(listWithRefusedExtraShell, nullptr);
  // WTERMSIG() has a meaning only for a process ended by a signal, so this check has to stop the
  // test first.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(SIGABRT, WTERMSIG(status));
}

}  // namespace
