// The driver executable in its fixture role, started directly the way the
// runner starts it: argument 0 "sh", argument 1 "/fixture/<name>", then the
// package manager's arguments, descriptor 1 a pipe.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_process.h"
#include "support/test_support.h"

namespace {

using driver_test::Launch;
using driver_test::MarkedProcesses;
using driver_test::Started;

const std::vector<std::string> kInstallArguments = {"install", "-r", "/unused-test.apk"};

// Generous bounds for events that happen at once on an idle machine; a test
// only waits this long when the behaviour is wrong.
constexpr int kPatienceMs = 10000;

// How long a fixture that must neither write nor end is watched.
constexpr int kQuietWindowMs = 200;

// The pid that `text` holds as plain decimal digits, or -1.
pid_t pidIn(const std::string& text) {
  if (text.empty() || text.size() > 9 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return static_cast<pid_t>(std::stol(text));
}

class FixtureTest : public ::testing::Test {
 protected:
  Launch fixture(const std::string& argumentOne,
                 const std::vector<std::string>& extra = kInstallArguments) {
    Launch launch;
    launch.arguments = {"sh", argumentOne};
    launch.arguments.insert(launch.arguments.end(), extra.begin(), extra.end());
    launch.environment = driver_test::cleanEnvironment(marked_.marker());
    launch.environment.push_back("VORLANE_TEST_PM_WRITER_PID=" + pidFile());
    return launch;
  }

  std::string pidFile() const { return directory_.path() + "/writer.pid"; }

  // Kills the fixture's group (which holds an owned writer too) and reaps it.
  void endFixture(Started& started) {
    if (started.pid > 0) {
      kill(-started.pid, SIGKILL);
      waitpid(started.pid, nullptr, 0);
      started.pid = -1;
    }
    driver_test::closePipes(started);
  }

  test_support::TempDir directory_;
  MarkedProcesses marked_;
};

// ---------------------------------------------------------------------------
// Personalities that end by themselves.

struct EndingCase {
  const char* label;
  std::string scriptName;
  std::vector<std::string> extra;
  std::string expectedOut;
  int expectedStatus;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.label; }

class EndingPersonality : public FixtureTest,
                          public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingPersonality, WritesExactlyItsOutputAndExitsWithItsStatus) {
  const EndingCase& c = GetParam();
  Started started = driver_test::start(fixture("/fixture/" + c.scriptName, c.extra));
  ASSERT_GT(started.pid, 0);
  bool outComplete = false;
  bool errComplete = false;
  const std::string out = driver_test::readToEnd(started.out, kPatienceMs, &outComplete);
  const std::string err = driver_test::readToEnd(started.err, kPatienceMs, &errComplete);
  const int status = driver_test::waitForExit(started.pid, kPatienceMs);
  if (status == -1) endFixture(started);
  driver_test::closePipes(started);

  EXPECT_TRUE(outComplete && errComplete) << "descriptors 1 and 2 stayed open";
  EXPECT_EQ(out, c.expectedOut);
  EXPECT_EQ(err, "");
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << driver_test::describeStatus(status);
  EXPECT_EQ(WEXITSTATUS(status), c.expectedStatus);
  EXPECT_EQ(driver_test::directoryEntries(directory_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, EndingPersonality,
    ::testing::Values(
        EndingCase{"success", "success", {}, "Success\n", 0},
        EndingCase{"successWithInstallArguments", "success", kInstallArguments,
                   "Success\n", 0},
        EndingCase{"failure", "failure", {}, "", 7},
        EndingCase{"failureWithInstallArguments", "failure", kInstallArguments, "", 7}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// "flood": writes 'x' for as long as writing works.

struct FloodCase {
  const char* label;
  bool ignoreBrokenPipe;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.label; }

class Flood : public FixtureTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(Flood, WritesOnlyXUntilItsReaderHasGone) {
  Launch launch = fixture("/fixture/flood");
  launch.ignoreBrokenPipe = GetParam().ignoreBrokenPipe;
  Started started = driver_test::start(launch);
  ASSERT_GT(started.pid, 0);

  const std::string out = driver_test::readUpTo(started.out, 3000, kPatienceMs);
  EXPECT_EQ(out, std::string(3000, 'x'));
  // With the reader gone, the next write fails: with EPIPE when the signal is
  // ignored, or by the signal itself, since the fixture must keep whatever
  // disposition it inherited.
  close(started.out);
  started.out = -1;
  const int status = driver_test::waitForExit(started.pid, kPatienceMs);
  if (status == -1) endFixture(started);
  bool errComplete = false;
  const std::string err = driver_test::readToEnd(started.err, kPatienceMs, &errComplete);
  driver_test::closePipes(started);

  EXPECT_EQ(err, "");
  if (GetParam().ignoreBrokenPipe) {
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << driver_test::describeStatus(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << driver_test::describeStatus(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, Flood,
                         ::testing::Values(FloodCase{"brokenPipeIgnored", true},
                                           FloodCase{"brokenPipeDefault", false}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           return info.param.label;
                         });

// ---------------------------------------------------------------------------
// Personalities with a background writer.

struct WriterCase {
  const char* label;
  std::string argumentOne;
  bool escapes;            // the writer leads a session of its own
  bool fixtureSucceeds;    // "Success\n" and status 0 once the writer is ready
  mode_t fileCreationMask;
  std::string oldPidFile;  // present before the fixture starts, unless empty
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.label; }

class Writer : public FixtureTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(Writer, RecordsItsPidAndStaysWhereItBelongs) {
  const WriterCase& c = GetParam();
  if (!c.oldPidFile.empty()) directory_.write("writer.pid", c.oldPidFile, 0600);
  Launch launch = fixture(c.argumentOne);
  launch.fileCreationMask = c.fileCreationMask;
  Started started = driver_test::start(launch);
  ASSERT_GT(started.pid, 0);

  pid_t writer = -1;
  if (c.fixtureSucceeds) {
    // The fixture writes only after the writer is ready, so by then the pid
    // file is complete.
    EXPECT_EQ(driver_test::readUpTo(started.out, 8, kPatienceMs), "Success\n");
    const int status = driver_test::waitForExit(started.pid, kPatienceMs);
    if (status == -1) endFixture(started);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << driver_test::describeStatus(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    started.pid = -1;
    writer = pidIn(test_support::readFile(pidFile()));
  } else {
    // Nothing but the pid file tells that the writer is ready; until then it
    // is missing, empty or still holds the old number.
    for (int waited = 0; waited < kPatienceMs && writer <= 0; waited += 2) {
      const std::string text = test_support::readFile(pidFile());
      if (text != c.oldPidFile) writer = pidIn(text);
      if (writer <= 0) usleep(2000);
    }
    EXPECT_TRUE(driver_test::staysSilent(started.out, kQuietWindowMs))
        << "the fixture wrote to descriptor 1 or closed it";
    EXPECT_EQ(driver_test::waitForExit(started.pid, 0), -1)
        << "the fixture ended by itself";
  }
  ASSERT_GT(writer, 1) << "no pid in the pid file";

  // Exactly the decimal pid, nothing around it, old content gone.
  EXPECT_EQ(test_support::readFile(pidFile()), std::to_string(writer));
  struct stat info;
  ASSERT_EQ(stat(pidFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600 & ~c.fileCreationMask);
  EXPECT_EQ(driver_test::directoryEntries(directory_.path()),
            std::vector<std::string>{"writer.pid"});

  // The writer is ours (it carries the marker) and it is running.
  std::vector<pid_t> expected = {writer};
  if (started.pid > 0) expected.push_back(started.pid);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(driver_test::markedProcesses(marked_.marker()), expected);
  const driver_test::ProcessState state = driver_test::processState(writer);
  ASSERT_TRUE(state.exists);
  if (c.escapes) {
    EXPECT_EQ(state.group, writer);
    EXPECT_EQ(state.session, writer);
  } else {
    EXPECT_EQ(state.group, started.pid);
    EXPECT_EQ(state.session, getsid(0));
  }
  if (!c.fixtureSucceeds) {
    EXPECT_EQ(state.parent, started.pid);
    EXPECT_TRUE(driver_test::staysSilent(started.err, 0)) << "the fixture wrote to descriptor 2";
  } else {
    EXPECT_TRUE(driver_test::staysSilent(started.out, 0))
        << "more output after the line, or the writer closed descriptor 1";
    EXPECT_TRUE(driver_test::staysSilent(started.err, 0)) << "the fixture wrote to descriptor 2";
  }
  endFixture(started);
  // The marker's guard ends an escaped writer, which is not our child.
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, Writer,
    ::testing::Values(
        WriterCase{"escapedWriterExit", "/fixture/escaped-writer-exit", true, true, 0200, ""},
        WriterCase{"escapedWriterExitOverLongerPid", "/fixture/escaped-writer-exit", true,
                   true, 022, "98765432109876543210"},
        WriterCase{"ownedWriter", "/fixture/owned-writer", false, false, 0, ""},
        WriterCase{"ownedWriterOverLongerPid", "/fixture/owned-writer", false, false, 077,
                   "4000000000"},
        WriterCase{"escapedWriterTimeout", "/fixture/escaped-writer-timeout", true, false,
                   022, ""},
        // Names are compared whole and byte for byte; whatever is not known
        // behaves as escaped-writer-timeout.
        WriterCase{"unknownName", "/fixture/nope", true, false, 022, ""},
        WriterCase{"emptyName", "/fixture/", true, false, 022, ""},
        WriterCase{"successWithSlash", "/fixture/success/", true, false, 022, ""},
        WriterCase{"capitalSuccess", "/fixture/Success", true, false, 022, ""},
        WriterCase{"failureWithSpace", "/fixture/failure ", true, false, 022, ""}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// A writer that cannot record its pid stops, and its fixture stops with it.

struct BrokenPidFileCase {
  const char* label;
  std::string scriptName;
  const char* pidFile;  // nullptr: variable unset; "@" stands for the directory
  std::string writerExpression;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BrokenPidFileCase& c, std::ostream* os) { *os << c.label; }

class BrokenPidFile : public FixtureTest,
                      public ::testing::WithParamInterface<BrokenPidFileCase> {};

TEST_P(BrokenPidFile, WriterAndFixtureBothAbort) {
  const BrokenPidFileCase& c = GetParam();
  Launch launch = fixture("/fixture/" + c.scriptName);
  launch.environment.pop_back();  // the pid file variable
  if (c.pidFile != nullptr) {
    std::string path = c.pidFile;
    if (path.compare(0, 1, "@") == 0) path = directory_.path() + path.substr(1);
    launch.environment.push_back("VORLANE_TEST_PM_WRITER_PID=" + path);
  }
  Started started = driver_test::start(launch);
  ASSERT_GT(started.pid, 0);

  // Both processes hold descriptor 2, so its end means both have gone.
  bool errComplete = false;
  bool outComplete = false;
  const std::string err = driver_test::readToEnd(started.err, kPatienceMs, &errComplete);
  const std::string out = driver_test::readToEnd(started.out, kPatienceMs, &outComplete);
  const int status = driver_test::waitForExit(started.pid, kPatienceMs);
  if (status == -1) endFixture(started);
  driver_test::closePipes(started);

  EXPECT_TRUE(errComplete && outComplete) << "a process of the fixture is still running";
  EXPECT_EQ(out, "");
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << driver_test::describeStatus(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(err.find(driver_test::assertionReport(c.writerExpression)), std::string::npos)
      << err;
  EXPECT_NE(err.find(driver_test::assertionReport(
                "read(ready[0], &value, 1) == 1 && value == 'R'")),
            std::string::npos)
      << err;
  EXPECT_EQ(driver_test::directoryEntries(directory_.path()), std::vector<std::string>{});
  EXPECT_EQ(driver_test::markedProcesses(marked_.marker()), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, BrokenPidFile,
    ::testing::Values(
        BrokenPidFileCase{"unset", "escaped-writer-exit", nullptr, "path"},
        BrokenPidFileCase{"empty", "owned-writer", "", "file >= 0"},
        BrokenPidFileCase{"missingDirectory", "escaped-writer-timeout", "@/missing/writer.pid",
                          "file >= 0"}),
    [](const ::testing::TestParamInfo<BrokenPidFileCase>& info) { return info.param.label; });

}  // namespace
