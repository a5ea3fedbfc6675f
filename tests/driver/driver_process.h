// Starting the verification driver's executable as a child process, in either
// of its roles, and keeping track of everything it leaves running.
//
// Every process started here gets a private marker variable in its
// environment.  The driver's fixtures and their writers inherit it, so the
// marker finds them even after they have left the driver's process group or
// have been re-parented away from it.
#ifndef BUSINESS_UID_HOLDER_TESTS_DRIVER_DRIVER_PROCESS_H
#define BUSINESS_UID_HOLDER_TESTS_DRIVER_DRIVER_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace driver_test {

// Path of the driver executable under test.
const char* driverPath();

// A fresh marker; every process carrying it in its environment belongs to
// one test.
std::string newMarker();

// The name of the marker variable.
extern const char kMarkerVariable[];

// This process's environment without any VORLANE_ variable, plus the marker.
std::vector<std::string> cleanEnvironment(const std::string& marker);

struct Launch {
  std::string program;                 // "": the driver executable
  std::string directory;               // "": this process's working directory
  std::vector<std::string> arguments;  // argument 0 included
  std::vector<std::string> environment;
  bool ignoreBrokenPipe = false;  // SIG_IGN for SIGPIPE, which survives exec
  mode_t fileCreationMask = 022;
  // >= 0: the child is killed by SIGSYS if it, or anything it starts, makes
  // this system call (test_support::forbidSystemCall); exit status 125 when
  // the filter cannot be installed.
  long forbiddenSystemCall = -1;
};

// A started child: it leads a process group of its own, descriptor 0 is
// /dev/null, descriptors 1 and 2 are pipes whose read ends are kept here.
struct Started {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts `launch`; pid -1 when that failed.
Started start(const Launch& launch);

// Closes the read ends that are still open.
void closePipes(Started& started);

// Reads until `count` bytes have arrived, end of file, or the time is up.
std::string readUpTo(int descriptor, size_t count, int timeoutMs);

// Reads until end of file; `complete` tells whether it was reached in time.
std::string readToEnd(int descriptor, int timeoutMs, bool* complete);

// True when, for the whole window, nothing can be read from the descriptor
// and its writers keep it open.
bool staysSilent(int descriptor, int windowMs);

// Waits for a child to end and returns its wait status, or -1 when it was
// still running after `timeoutMs`.
int waitForExit(pid_t pid, int timeoutMs);

// Fields of /proc/<pid>/stat.
struct ProcessState {
  bool exists = false;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};
ProcessState processState(pid_t pid);

// Running (not zombie) processes that carry the marker.
std::vector<pid_t> markedProcesses(const std::string& marker);

// Kills every running process that carries the marker, reaps those that are
// our children and waits for the rest to be gone.
void killMarked(const std::string& marker);

// Ends everything carrying the marker when it goes out of scope, so that a
// failing test leaves nothing running.
class MarkedProcesses {
 public:
  MarkedProcesses() : marker_(newMarker()) {}
  ~MarkedProcesses() { killMarked(marker_); }
  MarkedProcesses(const MarkedProcesses&) = delete;
  MarkedProcesses& operator=(const MarkedProcesses&) = delete;
  const std::string& marker() const { return marker_; }

 private:
  std::string marker_;
};

// One complete run of the driver executable.
struct DriverRun {
  int status = -1;           // wait status; -1 when it did not end in time
  std::string out;           // its standard output
  std::string err;           // its standard error
  std::vector<pid_t> left;   // marked processes still running after it ended
};

// Runs the driver with `arguments` after argument 0 and the environment
// `environment` (which must carry `marker`), and waits up to `timeoutMs`.
// Whatever is still running afterwards is reported in `left` and killed.
// `forbiddenSystemCall` as in Launch.
DriverRun runDriver(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment,
                    const std::string& marker, int timeoutMs,
                    long forbiddenSystemCall = -1);

// Runs `launch` (whose environment must carry `marker`) as runDriver does.
DriverRun runLaunch(const Launch& launch, const std::string& marker, int timeoutMs);

// The limit a normal pass runs with on this machine as it is now: the rule
// of scenario_limit.h over the driver's fixture starts measured just now,
// never below `leastMs`.
int64_t scenarioLimitMs(int64_t leastMs);

// Splits text into lines at '\n'; a trailing piece without '\n' is kept as
// a last line of its own.
std::vector<std::string> lines(const std::string& text);

// Entries of a directory, without "." and "..", sorted.
std::vector<std::string> directoryEntries(const std::string& path);

// Human-readable description of a wait status.
std::string describeStatus(int status);

// How the C library reports the failed assert of EXPRESSION: glibc writes
// "Assertion `EXPR' failed", bionic "assertion "EXPR" failed" (and, with no
// log daemon to take it, the whole report twice, the second time after
// "libc: ").
std::string assertionReport(const std::string& expression);

}  // namespace driver_test

#endif  // BUSINESS_UID_HOLDER_TESTS_DRIVER_DRIVER_PROCESS_H
