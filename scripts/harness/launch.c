/*
 * Starts one program of a test run and records how it ended: the one way the
 * harness starts what it judges, natively, on the emulated machines and in
 * the device root alike.  Built static for each target architecture
 * (scripts/harness/tools.py), so that an app filter it installs is the
 * target's and nothing it needs is missing on a machine.
 *
 *   launch [OPTION]... -- PROGRAM [ARGUMENT]...
 *
 *   --out FILE, --err FILE  the program's standard output and error (default:
 *                           launch's own); the same FILE for both, one file
 *   --status FILE           written once the program has ended: "exit N",
 *                           "signal N" or "timeout", then "ms N", the time it
 *                           ran; launch itself then exits 0
 *   --timeout SECONDS       the program's process group is killed after this
 *   --entries DIR FILE      once the program has ended, DIR's entries, one a
 *                           line (a work root that must be left empty)
 *   --root DIR              the program runs with DIR as its root, in a mount
 *                           namespace of its own: DIR/dev gets this machine's
 *                           null, zero, full, random, urandom and tty and a
 *                           devpts of its own (its ptmx at DIR/dev/ptmx, since
 *                           the machine's would look for terminals outside
 *                           the root), DIR/proc, where DIR has one, this
 *                           machine's processes
 *   --user UID:GID          no supplementary groups, then that group and user
 *   --cwd DIR               the working directory (inside the root)
 *   --clear-env             an empty environment, before any --env
 *   --env NAME=VALUE        one variable
 *   --filter FILE.bpf       a seccomp filter (raw BPF, as zygote installs an
 *                           app's), with no_new_privs, right before the
 *                           program starts; each one given is installed over
 *                           the last, so a call passes only where all allow it
 *
 * The program leads a process group of its own and starts with every signal
 * at its default action and none blocked, whatever launch inherited (a
 * background job of a shell starts with SIGINT and SIGQUIT ignored, which the
 * tests of inherited signal state would see).  SIGTERM, SIGINT and SIGHUP
 * sent to launch go on to the program's group.  PROGRAM is a path, never
 * looked up.  Exits 125 when it cannot do what it was asked, saying why; 127
 * is the program's status when it could not be started.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MOST_FILTERS 8
/* zygote's filters take a few hundred instructions; the kernel, 4096. */
#define MOST_INSTRUCTIONS 4096
#define MOST_VARIABLES 64

struct filter {
  struct sock_filter instructions[MOST_INSTRUCTIONS];
  unsigned short length;
};

static struct filter filters[MOST_FILTERS];
static int filterCount;
static char* variables[MOST_VARIABLES];
static int variableCount;

static const char* const deviceNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};

static int fail(const char* what, const char* name) {
  fprintf(stderr, "launch: %s%s%s: %s\n", what, name ? " " : "", name ? name : "",
          strerror(errno));
  return 125;
}

static int usage(void) {
  fprintf(stderr,
          "usage: launch [--out FILE] [--err FILE] [--status FILE] [--timeout SECONDS]\n"
          "              [--entries DIR FILE] [--root DIR] [--user UID:GID] [--cwd DIR]\n"
          "              [--clear-env] [--env NAME=VALUE]... [--filter FILE.bpf]... -- PROGRAM [ARG]...\n");
  return 125;
}

static int64_t nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Reads a BPF program whole; 0, or -1 with errno set. */
static int readFilter(const char* path, struct filter* into) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  char* buffer = (char*)into->instructions;
  size_t total = 0;
  for (;;) {
    ssize_t count = read(fd, buffer + total, sizeof(into->instructions) - total);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    if (count == 0) break;
    total += (size_t)count;
    if (total == sizeof(into->instructions)) {
      char extra;
      do {
        count = read(fd, &extra, 1);
      } while (count < 0 && errno == EINTR);
      if (count != 0) {
        close(fd);
        errno = EFBIG;
        return -1;
      }
      break;
    }
  }
  close(fd);
  if (total == 0 || total % sizeof(struct sock_filter) != 0) {
    errno = EINVAL;
    return -1;
  }
  into->length = (unsigned short)(total / sizeof(struct sock_filter));
  return 0;
}

static int writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    text += written;
    length -= (size_t)written;
  }
  return 0;
}

static int openFor(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

/* The device root's /dev and /proc, in this process's own mount namespace. */
static int enterRoot(const char* root) {
  char path[4096];
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare", "CLONE_NEWNS");
  if (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return fail("mount --make-rprivate", "/");
  for (size_t i = 0; i < sizeof(deviceNodes) / sizeof(deviceNodes[0]); ++i) {
    char source[64];
    snprintf(source, sizeof(source), "/dev/%s", deviceNodes[i]);
    snprintf(path, sizeof(path), "%s/dev/%s", root, deviceNodes[i]);
    int fd = openFor(path, O_WRONLY | O_CREAT);
    if (fd < 0) return fail("create", path);
    close(fd);
    if (mount(source, path, NULL, MS_BIND, NULL) != 0) return fail("bind", path);
  }
  snprintf(path, sizeof(path), "%s/dev/pts", root);
  if (mkdir(path, 0755) != 0 && errno != EEXIST) return fail("mkdir", path);
  if (mount("devpts", path, "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
    return fail("mount devpts on", path);
  }
  char ptmx[4096];
  snprintf(ptmx, sizeof(ptmx), "%s/dev/pts/ptmx", root);
  snprintf(path, sizeof(path), "%s/dev/ptmx", root);
  int fd = openFor(path, O_WRONLY | O_CREAT);
  if (fd < 0) return fail("create", path);
  close(fd);
  if (mount(ptmx, path, NULL, MS_BIND, NULL) != 0) return fail("bind", path);
  snprintf(path, sizeof(path), "%s/proc", root);
  struct stat info;
  if (stat(path, &info) == 0 && mount("proc", path, "proc", 0, NULL) != 0) {
    return fail("mount proc on", path);
  }
  if (chroot(root) != 0) return fail("chroot", root);
  if (chdir("/") != 0) return fail("chdir", "/");
  return 0;
}

/* Every signal at its default action, none blocked. */
static void defaultSignals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &action, NULL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
}

struct settings {
  const char* in;
  const char* out;
  const char* err;
  const char* root;
  const char* cwd;
  int clearEnvironment;
  int user;
  uid_t uid;
  gid_t gid;
  char** argv;
};

/* The child's side; returns only on failure, with the status to exit with. */
static int child(const struct settings* s) {
  setpgid(0, 0);
  int in = openFor(s->in ? s->in : "/dev/null", O_RDONLY);
  if (in < 0) return fail("open", s->in ? s->in : "/dev/null");
  if (dup2(in, 0) < 0) return fail("dup2", "stdin");
  if (s->out) {
    int out = openFor(s->out, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0 || dup2(out, 1) < 0) return fail("open", s->out);
  }
  if (s->err && s->out && strcmp(s->err, s->out) == 0) {
    if (dup2(1, 2) < 0) return fail("dup2", "stderr");
  } else if (s->err) {
    int err = openFor(s->err, O_WRONLY | O_CREAT | O_TRUNC);
    if (err < 0 || dup2(err, 2) < 0) return fail("open", s->err);
  }
  if (s->root) {
    int status = enterRoot(s->root);
    if (status != 0) return status;
  }
  if (s->user) {
    if (setgroups(0, NULL) != 0) return fail("setgroups", NULL);
    if (setgid(s->gid) != 0) return fail("setgid", NULL);
    if (setuid(s->uid) != 0) return fail("setuid", NULL);
  }
  if (s->cwd && chdir(s->cwd) != 0) return fail("chdir", s->cwd);
  if (s->clearEnvironment && clearenv() != 0) return fail("clearenv", NULL);
  for (int i = 0; i < variableCount; ++i) {
    if (putenv(variables[i]) != 0) return fail("putenv", variables[i]);
  }
  defaultSignals();
  if (filterCount > 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("prctl", "PR_SET_NO_NEW_PRIVS");
  }
  /* From the first filter on, only the exec: everything else a filter
   * refuses would kill this process instead of the program. */
  for (int i = 0; i < filterCount; ++i) {
    struct sock_fprog program = {filters[i].length, filters[i].instructions};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return fail("install the seccomp filter", NULL);
    }
  }
  extern char** environ;
  execve(s->argv[0], s->argv, environ);
  fprintf(stderr, "launch: cannot execute %s: %s\n", s->argv[0], strerror(errno));
  return 127;
}

static int writeEntries(const char* directory, const char* file) {
  int fd = openFor(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return fail("open", file);
  DIR* dir = opendir(directory);
  if (dir == NULL) {
    /* A work root that has gone is not an empty one. */
    char line[4200];
    snprintf(line, sizeof(line), "<cannot read %s: %s>\n", directory, strerror(errno));
    int result = writeAll(fd, line, strlen(line));
    close(fd);
    return result == 0 ? 0 : fail("write", file);
  }
  struct dirent* entry;
  int result = 0;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (writeAll(fd, entry->d_name, strlen(entry->d_name)) != 0 || writeAll(fd, "\n", 1) != 0) {
      result = -1;
    }
  }
  closedir(dir);
  close(fd);
  return result == 0 ? 0 : fail("write", file);
}

int main(int argc, char** argv) {
  struct settings s;
  memset(&s, 0, sizeof(s));
  const char* statusFile = NULL;
  const char* entriesDir = NULL;
  const char* entriesFile = NULL;
  long timeout = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const char* option = argv[i];
    int hasValue = i + 1 < argc;
    if (strcmp(option, "--") == 0) {
      ++i;
      break;
    } else if (strcmp(option, "--clear-env") == 0) {
      s.clearEnvironment = 1;
    } else if (!hasValue) {
      return usage();
    } else if (strcmp(option, "--in") == 0) {
      s.in = argv[++i];
    } else if (strcmp(option, "--out") == 0) {
      s.out = argv[++i];
    } else if (strcmp(option, "--err") == 0) {
      s.err = argv[++i];
    } else if (strcmp(option, "--status") == 0) {
      statusFile = argv[++i];
    } else if (strcmp(option, "--timeout") == 0) {
      char* end = NULL;
      timeout = strtol(argv[++i], &end, 10);
      if (*end != '\0' || timeout <= 0) return usage();
    } else if (strcmp(option, "--entries") == 0 && i + 2 < argc) {
      entriesDir = argv[++i];
      entriesFile = argv[++i];
    } else if (strcmp(option, "--root") == 0) {
      s.root = argv[++i];
    } else if (strcmp(option, "--cwd") == 0) {
      s.cwd = argv[++i];
    } else if (strcmp(option, "--user") == 0) {
      unsigned long uid = 0, gid = 0;
      char tail = 0;
      if (sscanf(argv[++i], "%lu:%lu%c", &uid, &gid, &tail) != 2) return usage();
      s.user = 1;
      s.uid = (uid_t)uid;
      s.gid = (gid_t)gid;
    } else if (strcmp(option, "--env") == 0) {
      if (variableCount == MOST_VARIABLES || strchr(argv[i + 1], '=') == NULL) return usage();
      variables[variableCount++] = argv[++i];
    } else if (strcmp(option, "--filter") == 0) {
      if (filterCount == MOST_FILTERS) return usage();
      if (readFilter(argv[++i], &filters[filterCount]) != 0) return fail("read", argv[i]);
      ++filterCount;
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  s.argv = argv + i;

  /* These stay blocked here and are waited for, which bounds the wait. */
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  sigprocmask(SIG_BLOCK, &waited, NULL);
  const int64_t started = nowMs();
  const pid_t pid = fork();
  if (pid < 0) return fail("fork", NULL);
  if (pid == 0) _exit(child(&s));
  /* The child may not have set its group yet when the time runs out. */
  setpgid(pid, pid);

  /* The child is seen to end without being reaped, so that its group,
   * which the zombie keeps, can still be ended safely: what the program left
   * running there would outlive the run.  Once reaped, its number may be
   * anyone's. */
  int timedOut = 0;
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail("waitid", NULL);
    }
    if (info.si_pid == pid) break;
    struct timespec wait = {1, 0};
    if (timeout > 0) {
      int64_t left = started + timeout * 1000 - nowMs();
      if (left <= 0) {
        timedOut = 1;
        break;
      }
      if (left < 1000) {
        wait.tv_sec = 0;
        wait.tv_nsec = (long)left * 1000000L;
      }
    }
    const int received = sigtimedwait(&waited, NULL, &wait);
    if (received == SIGTERM || received == SIGINT || received == SIGHUP) kill(-pid, received);
  }
  const int64_t took = nowMs() - started;
  kill(-pid, SIGKILL);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid", NULL);
  }

  if (entriesDir && writeEntries(entriesDir, entriesFile) != 0) return 125;
  if (statusFile == NULL) {
    if (timedOut) return 124;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  char line[96];
  if (timedOut) {
    snprintf(line, sizeof(line), "timeout\nms %lld\n", (long long)took);
  } else if (WIFEXITED(status)) {
    snprintf(line, sizeof(line), "exit %d\nms %lld\n", WEXITSTATUS(status), (long long)took);
  } else {
    snprintf(line, sizeof(line), "signal %d\nms %lld\n", WTERMSIG(status), (long long)took);
  }
  int fd = openFor(statusFile, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0 || writeAll(fd, line, strlen(line)) != 0) return fail("write", statusFile);
  close(fd);
  return 0;
}
