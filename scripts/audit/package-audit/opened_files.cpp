// Records which files a command and all its descendants open, and tells
// which Debian packages own them: the two halves of
// scripts/audit/package-audit.sh.
//
//   opened_files probe
//       exits 0 when recording works here (root, fanotify, mount namespaces)
//   opened_files record OUTPUT [--exclude PREFIX]... -- COMMAND [ARG]...
//       runs COMMAND and writes the files opened meanwhile to OUTPUT, one
//       "O<TAB>path" or, when it was also executed, "E<TAB>path" per line;
//       a first line "overflow<TAB>N" when the kernel dropped events.
//       Exits with COMMAND's status (128 + signal when a signal ended it).
//   opened_files owners RECORD
//       prints "owners<TAB>flag<TAB>path" for each path in RECORD, owners
//       being dpkg's package names (comma-separated, "-" for none).
//
// The command runs in a mount namespace of its own and only that
// namespace's mounts are watched, so the opens of everything else on the
// machine (other people's builds, services) are never seen.  Built by the
// host compiler with no library beyond the standard one; Linux 5.3 or later.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned char kOpened = 1;
constexpr unsigned char kExecuted = 2;

struct Recording {
  std::vector<std::string> excluded;
  std::unordered_map<std::string, unsigned char> paths;
  unsigned long long events = 0;
  unsigned long long overflows = 0;
  unsigned long long unresolved = 0;
};

volatile sig_atomic_t gChild = 0;

void forwardSignal(int signal) {
  if (gChild > 0) kill(gChild, signal);
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool isExcluded(const Recording& recording, const std::string& path) {
  for (const std::string& prefix : recording.excluded) {
    if (path == prefix || startsWith(path, prefix + "/")) return true;
  }
  return false;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Kernel file systems hold no installed files; marks there only cost time.
bool isPseudoFileSystem(const std::string& type) {
  static const std::set<std::string> kPseudo = {
      "proc",     "sysfs",   "cgroup",   "cgroup2", "devpts",    "mqueue",
      "debugfs",  "tracefs", "securityfs", "pstore", "bpf",      "fusectl",
      "configfs", "autofs",  "hugetlbfs", "binfmt_misc", "efivarfs", "rpc_pipefs",
      "nsfs"};
  return kPseudo.count(type) > 0;
}

// Marks every mount of this namespace that may hold installed files.
// Returns false when the root itself cannot be watched.
bool markMounts(int fan, const Recording& recording) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  bool rootMarked = false;
  while (std::getline(mountinfo, line)) {
    // id parent major:minor root mount-point options [optional...] - type ...
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    const std::string mountPoint = unescapeMountField(fields[4]);
    const std::string type = *(dash + 1);
    if (isPseudoFileSystem(type) || (mountPoint != "/" && isExcluded(recording, mountPoint))) {
      continue;
    }
    if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_OPEN_EXEC, AT_FDCWD,
                      mountPoint.c_str()) != 0) {
      fprintf(stderr, "opened_files: cannot watch %s (%s): %s\n", mountPoint.c_str(),
              type.c_str(), strerror(errno));
      if (mountPoint == "/") return false;
      continue;
    }
    if (mountPoint == "/") rootMarked = true;
  }
  return rootMarked;
}

// A private copy of the mount tree (still receiving the host's new mounts),
// then a fanotify group watching its mounts.  Returns the group, or -1.
int setUpWatch(const Recording& recording) {
  if (unshare(CLONE_NEWNS) != 0) {
    fprintf(stderr, "opened_files: unshare(CLONE_NEWNS): %s\n", strerror(errno));
    return -1;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    fprintf(stderr, "opened_files: detaching the mounts from the host's: %s\n",
            strerror(errno));
    return -1;
  }
  // Unlimited: a build opens files in bursts far faster than any reader, and
  // a dropped event would be a dropped package.
  const int fan = fanotify_init(
      FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
      O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) {
    fprintf(stderr, "opened_files: fanotify_init: %s\n", strerror(errno));
    return -1;
  }
  if (!markMounts(fan, recording)) {
    close(fan);
    return -1;
  }
  return fan;
}

void recordEvent(int fan, Recording& recording, const fanotify_event_metadata& event) {
  char link[64];
  char target[PATH_MAX + 1];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", event.fd);
  const ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length <= 0) {
    ++recording.unresolved;
    return;
  }
  std::string path(target, static_cast<size_t>(length));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(),
                                                   deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  // Anonymous memory files read as "/memfd:NAME"; they are nobody's.
  if (path.empty() || path[0] != '/' || startsWith(path, "/memfd:") ||
      isExcluded(recording, path)) {
    return;
  }
  const unsigned char seen = (event.mask & FAN_OPEN_EXEC) ? (kOpened | kExecuted) : kOpened;
  unsigned char& flags = recording.paths[path];
  if ((flags | seen) == flags) return;
  flags |= seen;
  // Each file needs reporting once per kind: an ignore mark on its inode
  // keeps the compilers' thousands of header opens out of the queue.  An
  // execution reports FAN_OPEN_EXEC alone once FAN_OPEN is ignored.
  const uint64_t ignore = (flags & kExecuted) ? (FAN_OPEN | FAN_OPEN_EXEC) : FAN_OPEN;
  fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, ignore,
                event.fd, nullptr);
}

// Reads every queued event.  Returns false on a read error.
bool drain(int fan, Recording& recording) {
  alignas(fanotify_event_metadata) char buffer[256 * 1024];
  const pid_t self = getpid();
  for (;;) {
    const ssize_t length = read(fan, buffer, sizeof(buffer));
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && errno == EAGAIN) return true;
    if (length <= 0) {
      fprintf(stderr, "opened_files: reading events: %s\n", strerror(errno));
      return false;
    }
    ssize_t left = length;
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
         FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->vers != FANOTIFY_METADATA_VERSION) {
        fprintf(stderr, "opened_files: unexpected fanotify version %u\n", event->vers);
        return false;
      }
      ++recording.events;
      if (event->mask & FAN_Q_OVERFLOW) ++recording.overflows;
      if (event->fd < 0) continue;
      if (event->pid != self) recordEvent(fan, recording, *event);
      close(event->fd);
    }
  }
}

bool writeRecording(const std::string& output, const Recording& recording) {
  std::vector<std::string> lines;
  lines.reserve(recording.paths.size());
  for (const auto& entry : recording.paths) {
    lines.push_back(std::string((entry.second & kExecuted) ? "E" : "O") + "\t" + entry.first);
  }
  std::sort(lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return a.substr(2) < b.substr(2); });
  std::ofstream out(output, std::ios::trunc);
  if (recording.overflows > 0) out << "overflow\t" << recording.overflows << "\n";
  if (recording.unresolved > 0) out << "unresolved\t" << recording.unresolved << "\n";
  for (const std::string& line : lines) out << line << "\n";
  out.close();
  return static_cast<bool>(out);
}

int waitStatusToExit(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int record(const std::string& output, Recording& recording, char** command) {
  const int fan = setUpWatch(recording);
  if (fan < 0) return 125;

  struct sigaction forward = {};
  forward.sa_handler = forwardSignal;
  sigemptyset(&forward.sa_mask);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaction(signal, &forward, nullptr);

  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "opened_files: fork: %s\n", strerror(errno));
    return 125;
  }
  if (child == 0) {
    // Child: raw system calls only until exec.  Without a recorder the
    // command has nothing left to do.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaction(signal, &standard, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(125);
    execvp(command[0], command);
    _exit(127);
  }
  gChild = child;

  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    fprintf(stderr, "opened_files: pidfd_open: %s\n", strerror(errno));
  }
  bool ok = true;
  bool exited = false;
  int status = 0;
  while (!exited) {
    pollfd watched[2] = {{fan, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd, look for the child's end every 100 ms.
    if (poll(watched, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100) < 0 && errno != EINTR) {
      fprintf(stderr, "opened_files: poll: %s\n", strerror(errno));
      ok = false;
      break;
    }
    if (!drain(fan, recording)) {
      ok = false;
      break;
    }
    const pid_t reaped = waitpid(child, &status, WNOHANG);
    if (reaped == child) exited = true;
  }
  if (!exited) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  gChild = 0;
  // The child's last opens were queued before it could exit.
  if (ok) ok = drain(fan, recording);
  if (pidfd >= 0) close(pidfd);
  close(fan);

  if (!ok) recording.unresolved += 1;
  if (!writeRecording(output, recording)) {
    fprintf(stderr, "opened_files: cannot write %s\n", output.c_str());
    return 125;
  }
  if (recording.overflows > 0) {
    fprintf(stderr, "opened_files: the kernel dropped events (%llu overflows)\n",
            recording.overflows);
  }
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  fprintf(stderr, "opened_files: %llu events, %zu files recorded, %.2f s of CPU\n",
          recording.events, recording.paths.size(),
          static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  return waitStatusToExit(status);
}

int probe() {
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    Recording recording;
    const int fan = setUpWatch(recording);
    if (fan < 0) _exit(1);
    if (syscall(SYS_pidfd_open, getpid(), 0) < 0) {
      fprintf(stderr, "opened_files: pidfd_open: %s\n", strerror(errno));
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// --- owners ----------------------------------------------------------------

// dpkg lists the paths a package ships as they are in the package, and on a
// merged-/usr system /bin/x is really /usr/bin/x: a path is known by its
// directory's real location, which is what the kernel reports for an open.
std::string canonical(const std::string& path, std::unordered_map<std::string, std::string>& dirs) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  const std::string dir = path.substr(0, slash);
  auto found = dirs.find(dir);
  if (found == dirs.end()) {
    char resolved[PATH_MAX];
    const std::string real = realpath(dir.c_str(), resolved) ? std::string(resolved) : dir;
    found = dirs.emplace(dir, real).first;
  }
  return (found->second == "/" ? "" : found->second) + path.substr(slash);
}

int owners(const std::string& recordPath) {
  const std::string infoDir = "/var/lib/dpkg/info";
  std::unordered_map<std::string, std::string> dirs;
  std::unordered_map<std::string, std::vector<std::string>> ownersOf;

  DIR* info = opendir(infoDir.c_str());
  if (info == nullptr) {
    fprintf(stderr, "opened_files: %s: %s\n", infoDir.c_str(), strerror(errno));
    return 1;
  }
  std::vector<std::string> listFiles;
  while (dirent* entry = readdir(info)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".list") == 0) {
      listFiles.push_back(name);
    }
  }
  closedir(info);
  std::sort(listFiles.begin(), listFiles.end());
  for (const std::string& name : listFiles) {
    const std::string package = name.substr(0, name.size() - 5);
    std::ifstream list(infoDir + "/" + name);
    std::string path;
    while (std::getline(list, path)) {
      if (path.empty() || path[0] != '/') continue;
      std::vector<std::string>& names = ownersOf[canonical(path, dirs)];
      if (std::find(names.begin(), names.end(), package) == names.end()) names.push_back(package);
    }
  }

  // A diverted file lives under another name: the package that shipped it
  // owns the new name; the diverting package alone owns the old one.
  std::ifstream diversions("/var/lib/dpkg/diversions");
  std::string from, to, diverter;
  while (std::getline(diversions, from) && std::getline(diversions, to) &&
         std::getline(diversions, diverter)) {
    const std::string fromPath = canonical(from, dirs);
    std::vector<std::string> shipped;
    std::vector<std::string> diverting;
    for (const std::string& package : ownersOf[fromPath]) {
      const std::string bare = package.substr(0, package.find(':'));
      (bare == diverter ? diverting : shipped).push_back(package);
    }
    if (!shipped.empty()) ownersOf[canonical(to, dirs)] = shipped;
    ownersOf[fromPath] = diverting;
  }

  std::ifstream recorded(recordPath);
  if (!recorded) {
    fprintf(stderr, "opened_files: cannot read %s\n", recordPath.c_str());
    return 1;
  }
  std::string line;
  while (std::getline(recorded, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string flag = line.substr(0, tab);
    if (flag != "O" && flag != "E") continue;
    const std::string path = line.substr(tab + 1);
    std::string names;
    auto found = ownersOf.find(path);
    if (found != ownersOf.end()) {
      for (const std::string& package : found->second) {
        names += (names.empty() ? "" : ",") + package;
      }
    }
    printf("%s\t%s\t%s\n", names.empty() ? "-" : names.c_str(), flag.c_str(), path.c_str());
  }
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: opened_files probe\n"
          "       opened_files record OUTPUT [--exclude PREFIX]... -- COMMAND [ARG]...\n"
          "       opened_files owners RECORD\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "probe") == 0 && argc == 2) return probe();
  if (argc == 3 && strcmp(argv[1], "owners") == 0) return owners(argv[2]);
  if (argc >= 5 && strcmp(argv[1], "record") == 0) {
    Recording recording;
    int index = 3;
    while (index < argc && strcmp(argv[index], "--") != 0) {
      if (strcmp(argv[index], "--exclude") != 0 || index + 1 >= argc) return usage();
      std::string prefix = argv[index + 1];
      while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
      recording.excluded.push_back(prefix);
      index += 2;
    }
    if (index + 1 >= argc) return usage();
    return record(argv[2], recording, argv + index + 1);
  }
  return usage();
}
