// 32-bit builds: readdir with 32-bit offsets fails on file systems whose
// directory offsets are 64-bit hashes.
#define _FILE_OFFSET_BITS 64

#include "driver_process.h"

#include "scenario_limit.h"
#include "support/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Forks the driver executable with its output on two pipes, collects what it writes and its wait
// status, and hunts down leftovers by scanning /proc for the marker in their environments. A run
// goes through start, a poll loop that drains the pipes, waitForExit, then markedProcesses and
// killMarked; the order matters, because leftovers must be listed before they are killed. Waits
// are measured against deadlines on the monotonic clock, so interrupted calls do not lengthen
// them. The caller owns the descriptors and the child that start returns, and has to close and
// reap them.
extern char** environ;

namespace driver_test {
namespace {

// The monotonic clock keeps deadlines right when the wall clock is set. The seconds are widened
// before multiplying, since a 32-bit tv_sec times 1000 would overflow after about 24 days of
// uptime.
int64_t nowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pauseMilliseconds(int milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second or
  // nanosleep rejects it. An interrupted sleep writes the remainder back into `pause`, so the loop
  // sleeps just what is left.
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Sets the caller's variable to -1, so a second call does nothing and cannot close an unrelated
// descriptor that has since received the same number.
void closeDescriptor(int& descriptor) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
}

// Builds the null-terminated array execve expects. The pointers lead into `strings`, which must
// outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(&text[0]);
  result.push_back(nullptr);
  return result;
}

// Waits until `deadline` for `descriptor` to become readable or hung up;
// looks at least once, also when the deadline has passed.  Returns false
// when the time ran out.
bool awaitReadable(int descriptor, int64_t deadline) {
  for (;;) {
    const int64_t left = std::max<int64_t>(deadline - nowMilliseconds(), 0);
    pollfd entry{descriptor, POLLIN, 0};
    const int result = poll(&entry, 1, static_cast<int>(left));
    if (result > 0) return true;
    // A poll that timed out with time still on its count goes round once more; the loop gives up
    // after a look with a zero timeout, so data arriving right at the deadline is still noticed.
    if (result == 0 && left == 0) return false;
    if (result < 0 && errno != EINTR) return false;
  }
}

// One read; 0 at end of file, -1 on an error other than EINTR.
ssize_t readSome(int descriptor, char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = read(descriptor, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

const char kMarkerVariable[] = "BUSINESS_UID_HOLDER_DRIVER_TEST_MARKER";

const char* driverPath() { return BUSINESS_UID_HOLDER_DRIVER_PATH; }

// The process id separates concurrent test programs, the counter separates calls within one, and
// the time separates programs that get the same process id one after the other.
std::string newMarker() {
  static std::atomic<int> counter{0};
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
}

std::vector<std::string> cleanEnvironment(const std::string& marker) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.compare(0, 8, "VORLANE_") == 0) continue;
    // sizeof counts the terminating null, which makes it the length of the name plus the "=". An
    // inherited marker is dropped so that the child carries a single one.
    if (text.compare(0, sizeof(kMarkerVariable), std::string(kMarkerVariable) + "=") == 0) {
      continue;
    }
    environment.push_back(text);
  }
  environment.push_back(std::string(kMarkerVariable) + "=" + marker);
  return environment;
}

Started start(const Launch& launch) {
  Started started;
  std::vector<std::string> arguments = launch.arguments;
  std::vector<std::string> environment = launch.environment;
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  const std::string program = launch.program.empty() ? driverPath() : launch.program;
  const char* path = program.c_str();
  const char* directory = launch.directory.empty() ? nullptr : launch.directory.c_str();
  const bool ignoreBrokenPipe = launch.ignoreBrokenPipe;
  const mode_t mask = launch.fileCreationMask;
  const long forbidden = launch.forbiddenSystemCall;

  // Several tests make the driver abort on purpose; none of them wants a
  // core file.
  rlimit core;
  if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return started;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return started;
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = null < 0 ? -1 : fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (ignoreBrokenPipe) {
      struct sigaction ignore;
      memset(&ignore, 0, sizeof(ignore));
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
    umask(mask);
    if (dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    if (directory != nullptr && chdir(directory) != 0) _exit(126);
    // The tests that forbid a call run no other thread, so the filter's
    // allocation is safe here.
    if (forbidden >= 0 && !test_support::forbidSystemCall(forbidden).empty()) _exit(125);
    execve(path, argv.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // either side may win; both ask the same
  if (null >= 0) close(null);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return started;
  }
  started.pid = pid;
  started.out = out[0];
  started.err = err[0];
  return started;
}

void closePipes(Started& started) {
  closeDescriptor(started.out);
  closeDescriptor(started.err);
}

std::string readUpTo(int descriptor, size_t count, int timeoutMs) {
  const int64_t deadline = nowMilliseconds() + timeoutMs;
  std::string text;
  char buffer[4096];
  // The request is capped at the bytes still missing, so anything beyond `count` stays in the pipe
  // for a later read.
  while (text.size() < count && awaitReadable(descriptor, deadline)) {
    const ssize_t got =
        readSome(descriptor, buffer, std::min(sizeof(buffer), count - text.size()));
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// A timeout and a read error both leave `complete` false, and the text gathered so far is returned
// either way.
std::string readToEnd(int descriptor, int timeoutMs, bool* complete) {
  const int64_t deadline = nowMilliseconds() + timeoutMs;
  std::string text;
  char buffer[4096];
  *complete = false;
  while (awaitReadable(descriptor, deadline)) {
    const ssize_t got = readSome(descriptor, buffer, sizeof(buffer));
    if (got < 0) break;
    if (got == 0) {
      *complete = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// A hangup counts as readable, so a closed pipe is not silence.
bool staysSilent(int descriptor, int windowMs) {
  return !awaitReadable(descriptor, nowMilliseconds() + windowMs);
}

// Polls with WNOHANG about every 2 ms, looking before it checks the deadline, so a timeout of 0
// still collects a child that has already ended. Success reaps the child, after which its pid may
// be reused; a waitpid error such as having no such child also gives -1.
int waitForExit(pid_t pid, int timeoutMs) {
  const int64_t deadline = nowMilliseconds() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) return status;
    if (result < 0 && errno != EINTR) return -1;
    if (nowMilliseconds() >= deadline) return -1;
    pauseMilliseconds(2);
  }
}

ProcessState processState(pid_t pid) {
  ProcessState state;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return state;
  // The command name may hold spaces and parentheses; the fields after it
  // start behind the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return state;
  std::istringstream fields(line.substr(close + 1));
  long parent = 0;
  long group = 0;
  long session = 0;
  if (!(fields >> state.state >> parent >> group >> session)) return state;
  // Set after all four fields have parsed, so callers must test `exists` before they trust the
  // rest.
  state.exists = true;
  state.parent = static_cast<pid_t>(parent);
  state.group = static_cast<pid_t>(group);
  state.session = static_cast<pid_t>(session);
  return state;
}

std::vector<pid_t> markedProcesses(const std::string& marker) {
  std::vector<pid_t> found;
  const std::string wanted = std::string(kMarkerVariable) + "=" + marker;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    // Skips names that are not plain numbers, such as "self", and this process, which killMarked
    // would otherwise be able to kill.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    std::ifstream file("/proc/" + std::string(entry->d_name) + "/environ",
                       std::ios::binary);
    std::string variable;
    bool marked = false;
    // Entries in environ end with a null byte. Comparing the whole entry keeps a marker from
    // matching a longer one that begins with it.
    while (std::getline(file, variable, '\0')) {
      if (variable == wanted) {
        marked = true;
        break;
      }
    }
    if (!marked) continue;
    const ProcessState state = processState(static_cast<pid_t>(pid));
    // A zombie has already ended and merely waits to be reaped; counting it would report finished
    // children as left running.
    if (state.exists && state.state != 'Z' && state.state != 'X') {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  std::sort(found.begin(), found.end());
  return found;
}

void killMarked(const std::string& marker) {
  std::vector<pid_t> killed;
  // One scan is not enough, since a process may fork between the scan and its kill; scanning
  // repeats until nothing is found. The bound of 1000 rounds, with 5 ms pauses, keeps a process
  // that will not die from hanging the test.
  for (int round = 0; round < 1000; ++round) {
    const std::vector<pid_t> running = markedProcesses(marker);
    for (pid_t pid : running) {
      kill(pid, SIGKILL);
      killed.push_back(pid);
    }
    // Pids from earlier rounds are tried again because a killed child may not have been ready to
    // reap then. For processes that are not our children waitpid simply fails.
    for (pid_t pid : killed) waitpid(pid, nullptr, WNOHANG);
    if (running.empty()) return;
    pauseMilliseconds(5);
  }
}

DriverRun runDriver(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment,
                    const std::string& marker, int timeoutMs,
                    long forbiddenSystemCall) {
  Launch launch;
  launch.forbiddenSystemCall = forbiddenSystemCall;
  // Argument 0 deliberately does not hold the executable's name, so that the
  // name in an assertion report can only come from the source file.
  launch.arguments.push_back("driver-under-test");
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  launch.environment = environment;
  return runLaunch(launch, marker, timeoutMs);
}

DriverRun runLaunch(const Launch& launch, const std::string& marker, int timeoutMs) {
  DriverRun run;
  Started started = start(launch);
  if (started.pid < 0) return run;

  const int64_t deadline = nowMilliseconds() + timeoutMs;
  char buffer[4096];
  while (started.out >= 0 || started.err >= 0) {
    pollfd entries[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
    const int64_t left = deadline - nowMilliseconds();
    if (left <= 0) break;
    const int ready = poll(entries, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int index = 0; index < 2; ++index) {
      if (entries[index].fd < 0 || entries[index].revents == 0) continue;
      int& descriptor = index == 0 ? started.out : started.err;
      std::string& text = index == 0 ? run.out : run.err;
      const ssize_t got = readSome(descriptor, buffer, sizeof(buffer));
      if (got <= 0) {
        closeDescriptor(descriptor);
      } else {
        text.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  closePipes(started);

  const int64_t left = deadline - nowMilliseconds();
  run.status = waitForExit(started.pid, static_cast<int>(std::max<int64_t>(left, 0)));
  if (run.status == -1) {
    kill(-started.pid, SIGKILL);
    waitpid(started.pid, nullptr, 0);
  }
  run.left = markedProcesses(marker);
  killMarked(marker);
  return run;
}

int64_t scenarioLimitMs(int64_t leastMs) {
  // A start that fails is the test's own call to show, in the pass it runs.
  const scenario_limit::FixtureStarts starts = scenario_limit::measureFixtureStarts(driverPath());
  return scenario_limit::limitForSlowestStartMs(starts.slowestMs, leastMs);
}

// "a\nb" and "a\nb\n" both give two lines, "\n" gives one empty line, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      result.push_back(text.substr(begin));
      break;
    }
    result.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return result;
}

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> entries;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it has to be cleared before each call to tell them apart.
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) {
      // An unreadable directory must not pass for an empty one.
      if (errno != 0) entries.push_back(std::string("<readdir: ") + strerror(errno) + ">");
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(name);
  }
  closedir(directory);
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string describeStatus(int status) {
  // Tested first because -1 is this code's own mark for a timeout, not a status the wait macros
  // can decode.
  if (status == -1) return "still running";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

// The match is textual, so `expression` must be spelled exactly as the assert has it, spaces
// included.
std::string assertionReport(const std::string& expression) {
#if defined(__BIONIC__)
  return "assertion \"" + expression + "\" failed";
#else
  return "Assertion `" + expression + "' failed";
#endif
}

}  // namespace driver_test
