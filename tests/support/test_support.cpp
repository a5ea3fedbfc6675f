// Directory listings on 32-bit builds: without 64-bit offsets readdir fails
// with EOVERFLOW on file systems with large inode numbers.
#define _FILE_OFFSET_BITS 64

#include "support/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__ANDROID__) || defined(BUSINESS_UID_HOLDER_TEST_ANDROID_PATHS)
#include <sys/system_properties.h>
#endif

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

bool isExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

void sleepMilliseconds(int milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void removeTree(const std::string& path) {
  DIR* directory = opendir(path.c_str());
  if (directory != nullptr) {
    while (dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat info;
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        removeTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(directory);
  }
  rmdir(path.c_str());
}

}  // namespace

std::vector<Shell> installedShells() {
  const Shell candidates[] = {
      {"dash", "/bin/dash"}, {"mksh", "/bin/mksh"}, {"busybox", "/bin/busybox"}};
  std::vector<Shell> shells;
  for (const Shell& shell : candidates) {
    if (isExecutable(shell.path)) shells.push_back(shell);
  }
  if (const char* extra = getenv(kExtraShellVariable)) {
    std::string why;
    const Shell shell = parseExtraShell(extra, &why);
    if (!why.empty()) {
      // Asked for by name: leaving it out would pass the run without it.
      fprintf(stderr, "%s=\"%s\": %s\n", kExtraShellVariable, extra, why.c_str());
      abort();
    }
    shells.push_back(shell);
  }
  return shells;
}

Shell parseExtraShell(const std::string& value, std::string* why) {
  why->clear();
  const size_t equals = value.find('=');
  if (equals == std::string::npos) {
    *why = "not LABEL=/PATH";
    return {};
  }
  Shell shell{value.substr(0, equals), value.substr(equals + 1)};
  if (shell.name.empty()) {
    *why = "no label";
  } else if (shell.name.find_first_not_of(
                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
             std::string::npos) {
    // The label ends test names, which take letters, digits and '_' only.
    *why = "the label may hold only letters, digits and '_'";
  } else if (shell.name == "dash" || shell.name == "mksh" || shell.name == "busybox") {
    *why = "the label is one of the installed shells'";
  } else if (shell.path.empty() || shell.path[0] != '/') {
    *why = "the path is not absolute";
  } else if (!isExecutable(shell.path)) {
    *why = "no executable at " + shell.path;
  }
  return why->empty() ? shell : Shell{};
}

std::string shellName(const Shell& shell) { return shell.name; }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
      "/business-uid-holder-test.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  }
  path_ = buffer.data();
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::write(const std::string& name, const std::string& body,
                           mode_t mode) const {
  const std::string path = path_ + "/" + name;
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << body;
    if (!file) throw std::runtime_error("cannot write " + path);
  }
  chmod(path.c_str(), mode);
  return path;
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value)
    : name_(name), hadValue_(false) {
  if (const char* old = getenv(name.c_str())) {
    hadValue_ = true;
    oldValue_ = old;
  }
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    setenv(name_.c_str(), oldValue_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

RunnerOverrides::RunnerOverrides(const std::string& shell,
                                 const std::string& script,
                                 const std::string& timeoutMs)
    : shell_("VORLANE_TEST_PM_SHELL", shell.c_str()),
      script_("VORLANE_TEST_PM_SCRIPT", script.c_str()),
      timeout_("VORLANE_TEST_PM_TIMEOUT_MS",
               timeoutMs.empty() ? nullptr : timeoutMs.c_str()) {}

std::vector<int> openDescriptors() {
  std::vector<int> descriptors;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return descriptors;
  const int own = dirfd(directory);
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = atoi(entry->d_name);
    if (descriptor != own) descriptors.push_back(descriptor);
  }
  closedir(directory);
  return descriptors;
}

bool hasUnreapedChild() {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  // WNOWAIT with both WEXITED and a running child: ECHILD means no child at
  // all; success means at least one exists.  A running child shows as
  // si_pid 0, which still counts.
  const int result =
      waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT);
  return result == 0;
}

bool processIsRunning(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::string executionForbidden(const std::string& path) {
  const char* directory = getenv("BUSINESS_UID_HOLDER_TEST_FORBIDDEN_EXEC_DIR");
  if (directory == nullptr || *directory == '\0') return "";
  const std::string prefix = std::string(directory) + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  return "this domain may not execute the files it writes in " + std::string(directory) +
         " (an app from Android 10 on): ForbiddenShell shows what the runner reports";
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

pid_t waitForPidFile(const std::string& path, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 5) {
    const std::string text = readFile(path);
    if (!text.empty()) {
      char* end = nullptr;
      const long value = strtol(text.c_str(), &end, 10);
      if (value > 0 && (*end == '\0' || *end == '\n')) {
        return static_cast<pid_t>(value);
      }
    }
    sleepMilliseconds(5);
  }
  return -1;
}

void killAndForget(pid_t pid, int timeoutMs) {
  if (pid <= 1) return;
  kill(pid, SIGKILL);
  for (int waited = 0; waited <= timeoutMs; waited += 5) {
    waitpid(pid, nullptr, WNOHANG);
    if (!processIsRunning(pid)) return;
    sleepMilliseconds(5);
  }
}

bool setSignalDisposition(int signal, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  action.sa_handler = handler;
  return sigaction(signal, &action, nullptr) == 0;
}

int runInChild(int (*body)(void*), void* context) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body(context));
  int status = 0;
  pid_t result;
  do {
    result = waitpid(child, &status, 0);
  } while (result < 0 && errno == EINTR);
  return result == child ? status : -1;
}

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// A filter that gives system call `number` the seccomp `answer`, see
// refuseSystemCall.
std::string filterSystemCall(long number, unsigned answer, int onlySecondArgument) {
  if (kAuditArch == 0) return "unknown architecture";
  // Calls of another architecture's numbering (a 32-bit program on a 64-bit
  // kernel) are let through untouched.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  const unsigned call = static_cast<unsigned>(number);
  if (onlySecondArgument < 0) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
  } else {
    // The low word of the second argument: every architecture here is
    // little-endian.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                              offsetof(seccomp_data, args) + sizeof(uint64_t)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                              static_cast<unsigned>(onlySecondArgument), 0, 1));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return "seccomp filter refused: " + std::string(strerror(errno));
  }
  return "";
}

}  // namespace

std::string refuseSystemCall(long number, int error, int onlySecondArgument) {
  return filterSystemCall(
      number, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA),
      onlySecondArgument);
}

std::string forbidSystemCall(long number) {
  return filterSystemCall(number, SECCOMP_RET_KILL_PROCESS, -1);
}

bool runnerAsksForPidfd(bool builtWithPidfd) {
  if (!builtWithPidfd) return false;
#if defined(__ANDROID__) || defined(BUSINESS_UID_HOLDER_TEST_ANDROID_PATHS)
  // The property the runner reads: a device's property area holds it, and a
  // test build answers it from the environment
  // (tests/support/android_sdk_level.cpp).
  char level[PROP_VALUE_MAX] = {};
  return __system_property_get("ro.build.version.sdk", level) > 0 && atoi(level) >= 31;
#else
  return true;
#endif
}

}  // namespace test_support
