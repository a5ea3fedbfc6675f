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
 *                           ran, and "pid N", launch's own (the first of the
 *                           job's processes); launch itself then exits 0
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
 *   --user UID:GID          no supplementary groups (or those of --groups), then
 *                           that group and user
 *   --groups LIST           the supplementary groups for --user, numbers
 *                           separated by commas
 *   --context CONTEXT       an app's entry as zygote makes it (needs --user,
 *                           started as root in zygote's domain): the groups,
 *                           the group, the filters (without no_new_privs: as
 *                           root, with CAP_SYS_ADMIN, as zygote installs them
 *                           so that the domain change that follows works), the
 *                           user, then CONTEXT written to /proc/self/attr/current
 *                           (a dyntransition).  MLS keeps the app from writing
 *                           launch's files, which are at s0, and from reading
 *                           a pipe of zygote's: in its domain a process of
 *                           launch's makes the program's pipes, relays what it
 *                           writes to launch over pipes of launch's (which an
 *                           app may write), keeps its time limit, lists --entries
 *                           and reads --collect, and reports how it ended
 *   --limit-with PROGRAM FILE
 *                           right before the exec, in the program's own domain
 *                           and under its filters, PROGRAM (the build's
 *                           business_uid_holder_scenario_limit) measures the
 *                           driver's scenario limit on the program; the value is
 *                           given to it as VORLANE_PROCESS_TEST_TIMEOUT_MS and
 *                           written to FILE
 *   --collect FILE DEST     once the program has ended, FILE (which it wrote in
 *                           its own domain: a GoogleTest report) is moved to DEST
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
#include <poll.h>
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
#define MOST_GROUPS 32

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
          "              [--groups LIST] [--context CONTEXT] [--limit-with PROGRAM FILE]\n"
          "              [--collect FILE DEST] [--clear-env] [--env NAME=VALUE]...\n"
          "              [--filter FILE.bpf]... -- PROGRAM [ARG]...\n");
  return 125;
}

static int64_t nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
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
  const char* context;
  const char* limiter;
  const char* limitFile;
  const char* collect;
  const char* collectTo;
  const char* entriesDir;
  const char* entriesFile;
  long timeout;
  int clearEnvironment;
  int user;
  uid_t uid;
  gid_t gid;
  gid_t groups[MOST_GROUPS];
  int groupCount;
  char** argv;
};

static char limitVariable[64];
/* Where the program's process reports the limit it measured: a pipe to
 * launch, closed by the exec. */
static int limitReport = -1;

static int sendRecord(int fd, const char* key, const char* data, size_t length);

static int installFilters(void) {
  for (int i = 0; i < filterCount; ++i) {
    struct sock_fprog program = {filters[i].length, filters[i].instructions};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return -1;
  }
  return 0;
}

static pid_t waitRetrying(pid_t pid, int* status) {
  pid_t waited;
  do {
    waited = waitpid(pid, status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

/* Runs the scenario-limit program on the program, here, and reads the limit
 * it prints; 0 with the value in `value`, or -1 with what it said in
 * `said`. */
static int measureLimit(const struct settings* s, char* value, size_t size, char* said,
                        size_t saidSize) {
  int out[2], err[2];
  said[0] = '\0';
  if (pipe2(out, O_CLOEXEC) != 0) {
    snprintf(said, saidSize, "pipe: %s", strerror(errno));
    return -1;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    snprintf(said, saidSize, "pipe: %s", strerror(errno));
    close(out[0]);
    close(out[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    snprintf(said, saidSize, "fork: %s", strerror(errno));
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    return -1;
  }
  if (pid == 0) {
    if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    char* argv[] = {(char*)s->limiter, s->argv[0], NULL};
    extern char** environ;
    execve(s->limiter, argv, environ);
    fprintf(stderr, "cannot execute %s: %s\n", s->limiter, strerror(errno));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  /* It prints the limit, and says how it found it on its errors: both are
   * short. */
  char text[128], errors[384];
  const int ends[2] = {out[0], err[0]};
  char* into[2] = {text, errors};
  const size_t room[2] = {sizeof(text), sizeof(errors)};
  for (int i = 0; i < 2; ++i) {
    size_t used = 0;
    for (;;) {
      ssize_t count = read(ends[i], into[i] + used, room[i] - 1 - used);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      used += (size_t)count;
      if (used == room[i] - 1) break;
    }
    into[i][used] = '\0';
    close(ends[i]);
  }
  int status = 0;
  if (waitRetrying(pid, &status) != pid) status = -1;
  char* end = NULL;
  long limit = strtol(text, &end, 10);
  while (end && (*end == '\n' || *end == ' ')) ++end;
  if (status != 0 || end == text || (end && *end != '\0') || limit <= 0) {
    snprintf(said, saidSize, "%s (status %#x): %s%s", s->limiter, (unsigned)status, text, errors);
    return -1;
  }
  snprintf(value, size, "%ld", limit);
  return 0;
}

/* The user, the groups and, for an app, its domain: the order zygote keeps. */
static int enterUser(const struct settings* s) {
  if (!s->user) return 0;
  if (setgroups((size_t)s->groupCount, s->groupCount ? s->groups : NULL) != 0) {
    return fail("setgroups", NULL);
  }
  if (setresgid(s->gid, s->gid, s->gid) != 0) return fail("setresgid", NULL);
  if (s->context && installFilters() != 0) return fail("install the seccomp filter", NULL);
  if (setresuid(s->uid, s->uid, s->uid) != 0) return fail("setresuid", NULL);
  if (s->context) {
    int fd = openFor("/proc/self/attr/current", O_WRONLY);
    if (fd < 0) return fail("open", "/proc/self/attr/current");
    int written = writeAll(fd, s->context, strlen(s->context));
    int error = errno;
    close(fd);
    errno = error;
    if (written != 0) return fail("write /proc/self/attr/current", s->context);
  }
  return 0;
}

/* What every program gets last: its directory, environment, signals and
 * (outside an app's entry) its filters.  Returns only on failure. */
static int startProgram(const struct settings* s) {
  if (s->cwd && chdir(s->cwd) != 0) return fail("chdir", s->cwd);
  if (s->clearEnvironment && clearenv() != 0) return fail("clearenv", NULL);
  for (int i = 0; i < variableCount; ++i) {
    if (putenv(variables[i]) != 0) return fail("putenv", variables[i]);
  }
  defaultSignals();
  if (!s->context) {
    if (filterCount > 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      return fail("prctl", "PR_SET_NO_NEW_PRIVS");
    }
    /* From the first filter on, only the measurement and the exec:
     * everything else a filter refuses would kill this process instead of
     * the program. */
    if (installFilters() != 0) return fail("install the seccomp filter", NULL);
  }
  if (s->limiter) {
    char said[600];
    if (measureLimit(s, limitVariable + strlen(limitVariable),
                     sizeof(limitVariable) - strlen(limitVariable), said, sizeof(said)) != 0) {
      fprintf(stderr, "launch: the scenario limit could not be measured: %s\n", said);
      return 125;
    }
    if (putenv(limitVariable) != 0) return fail("putenv", limitVariable);
    const char* value = limitVariable + strlen("VORLANE_PROCESS_TEST_TIMEOUT_MS=");
    if (limitReport >= 0) sendRecord(limitReport, "limit", value, strlen(value));
  }
  extern char** environ;
  execve(s->argv[0], s->argv, environ);
  fprintf(stderr, "launch: cannot execute %s: %s\n", s->argv[0], strerror(errno));
  return 127;
}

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
  int status = enterUser(s);
  if (status != 0) return status;
  return startProgram(s);
}

/* A directory's entries, one a line, into a growing buffer. */
struct buffer {
  char* data;
  size_t length;
  size_t capacity;
};

static int append(struct buffer* b, const char* data, size_t length) {
  if (b->length + length + 1 > b->capacity) {
    size_t capacity = b->capacity ? b->capacity : 4096;
    while (b->length + length + 1 > capacity) capacity *= 2;
    char* larger = realloc(b->data, capacity);
    if (larger == NULL) return -1;
    b->data = larger;
    b->capacity = capacity;
  }
  memcpy(b->data + b->length, data, length);
  b->length += length;
  b->data[b->length] = '\0';
  return 0;
}

static int listEntries(const char* directory, struct buffer* into) {
  DIR* dir = opendir(directory);
  if (dir == NULL) {
    /* A work root that has gone is not an empty one. */
    char line[4200];
    snprintf(line, sizeof(line), "<cannot read %s: %s>\n", directory, strerror(errno));
    return append(into, line, strlen(line));
  }
  struct dirent* entry;
  int result = 0;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (append(into, entry->d_name, strlen(entry->d_name)) != 0 || append(into, "\n", 1) != 0) {
      result = -1;
    }
  }
  closedir(dir);
  return result;
}

static int writeFileWhole(const char* file, const char* data, size_t length) {
  int fd = openFor(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return fail("open", file);
  int result = writeAll(fd, data, length);
  close(fd);
  return result == 0 ? 0 : fail("write", file);
}

static int readWhole(const char* file, struct buffer* into) {
  int fd = openFor(file, O_RDONLY);
  if (fd < 0) return -1;
  char chunk[65536];
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    if (count == 0) break;
    if (append(into, chunk, (size_t)count) != 0) {
      close(fd);
      errno = ENOMEM;
      return -1;
    }
  }
  close(fd);
  return 0;
}

/* Reads a BPF program whole; 0, or -1 with errno set. */
static int readFilter(const char* path, struct filter* into) {
  struct buffer program = {NULL, 0, 0};
  int error = 0;
  if (readWhole(path, &program) != 0) {
    error = errno;
  } else if (program.length > sizeof(into->instructions)) {
    error = EFBIG;
  } else if (program.length == 0 || program.length % sizeof(struct sock_filter) != 0) {
    error = EINVAL;
  } else {
    memcpy(into->instructions, program.data, program.length);
    into->length = (unsigned short)(program.length / sizeof(struct sock_filter));
  }
  free(program.data);
  errno = error;
  return error == 0 ? 0 : -1;
}

static void statusLine(char* line, size_t size, int timedOut, int status, int64_t took) {
  if (timedOut) {
    snprintf(line, size, "timeout\nms %lld\n", (long long)took);
  } else if (WIFEXITED(status)) {
    snprintf(line, size, "exit %d\nms %lld\n", WEXITSTATUS(status), (long long)took);
  } else {
    snprintf(line, size, "signal %d\nms %lld\n", WTERMSIG(status), (long long)took);
  }
}

/* ---- an app's entry: the relay in the app's domain ----------------------- */

/* One record to launch: "KEY LENGTH\n" and the bytes. */
static int sendRecord(int fd, const char* key, const char* data, size_t length) {
  char head[64];
  snprintf(head, sizeof(head), "%s %zu\n", key, length);
  if (writeAll(fd, head, strlen(head)) != 0) return -1;
  return writeAll(fd, data, length);
}

/* Copies what is ready on `from` to `to`; 0 at the end of it, 1 while it
 * lasts. */
static int copyReady(int from, int to) {
  char chunk[16384];
  ssize_t count;
  do {
    count = read(from, chunk, sizeof(chunk));
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return 0;
  if (to >= 0) writeAll(to, chunk, (size_t)count);
  return 1;
}

/* The app's side: OUT, ERR and REPORT are launch's pipes (ERR -1 where the
 * program's errors go with its output).  Never returns. */
static void appSide(const struct settings* s, int out, int err, int report) {
  setpgid(0, 0);
  int in = openFor(s->in ? s->in : "/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0) _exit(fail("open", s->in ? s->in : "/dev/null"));
  /* Until the program runs, what goes wrong is the program's error. */
  if (dup2(err >= 0 ? err : out, 2) < 0) _exit(125);
  int status = enterUser(s);
  if (status != 0) _exit(status);
  int programOut[2], programErr[2] = {-1, -1};
  if (pipe2(programOut, O_CLOEXEC) != 0 || (err >= 0 && pipe2(programErr, O_CLOEXEC) != 0)) {
    _exit(fail("pipe", NULL));
  }
  const int64_t started = nowMs();
  const pid_t program = fork();
  if (program < 0) _exit(fail("fork", NULL));
  if (program == 0) {
    setpgid(0, 0);
    limitReport = report;
    if (dup2(programOut[1], 1) < 0 || dup2(err >= 0 ? programErr[1] : programOut[1], 2) < 0) {
      _exit(125);
    }
    _exit(startProgram(s));
  }
  setpgid(program, program);
  close(programOut[1]);
  if (programErr[1] >= 0) close(programErr[1]);
  struct pollfd watched[2] = {{programOut[0], POLLIN, 0}, {programErr[0], POLLIN, 0}};
  int open = err >= 0 ? 2 : 1;
  int timedOut = 0, exited = 0;
  int64_t took = 0, drained = 0;
  siginfo_t info;
  /* Until the program has ended and its pipes are read to their end; once
   * it has ended, its group is ended while its exited leader still holds the
   * group's number, as launch does for every program, and what processes
   * that left the group still hold is read for a moment more. */
  for (;;) {
    if (!exited) {
      memset(&info, 0, sizeof(info));
      if (waitid(P_PID, (id_t)program, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == program) {
        exited = 1;
        took = nowMs() - started;
        kill(-program, SIGKILL);
        drained = nowMs() + 2000;
      }
    }
    if (exited && (open == 0 || nowMs() >= drained)) break;
    int64_t left = started + s->timeout * 1000 - nowMs();
    if (!exited && s->timeout > 0 && left <= 0) {
      timedOut = 1;
      took = nowMs() - started;
      kill(-program, SIGKILL);
      kill(program, SIGKILL);
      break;
    }
    if (open == 0) {
      struct timespec pause = {0, 20 * 1000000L};
      nanosleep(&pause, NULL);
      continue;
    }
    int ready = poll(watched, err >= 0 ? 2 : 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || !(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!copyReady(watched[i].fd, i == 0 ? out : err)) {
        close(watched[i].fd);
        watched[i].fd = -1;
        --open;
      }
    }
  }
  int ended = 0;
  waitRetrying(program, &ended);
  for (int i = 0; i < 2; ++i) {
    if (watched[i].fd >= 0) close(watched[i].fd);
  }
  struct buffer collected = {NULL, 0, 0};
  if (s->entriesDir && listEntries(s->entriesDir, &collected) == 0) {
    sendRecord(report, "entries", collected.data ? collected.data : "", collected.length);
  }
  if (s->collect) {
    collected.length = 0;
    if (readWhole(s->collect, &collected) == 0) {
      sendRecord(report, "collect", collected.data ? collected.data : "", collected.length);
      unlink(s->collect);
    }
  }
  free(collected.data);
  char line[96];
  statusLine(line, sizeof(line), timedOut, ended, took);
  sendRecord(report, "status", line, strlen(line));
  _exit(0);
}

/* Launch's side of an app's entry: copies the relay's pipes to the files and
 * reads its report. */
static int zygoteSide(const struct settings* s, const char* statusFile) {
  int out[2], err[2] = {-1, -1}, report[2];
  const int shared = s->err && s->out && strcmp(s->err, s->out) == 0;
  if (pipe2(out, O_CLOEXEC) != 0 || (!shared && pipe2(err, O_CLOEXEC) != 0) ||
      pipe2(report, O_CLOEXEC) != 0) {
    return fail("pipe", NULL);
  }
  int outFile = openFor(s->out ? s->out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC);
  int errFile = shared ? outFile : openFor(s->err ? s->err : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC);
  if (outFile < 0 || errFile < 0) return fail("open", s->out);
  const pid_t relay = fork();
  if (relay < 0) return fail("fork", NULL);
  if (relay == 0) {
    close(out[0]);
    if (!shared) close(err[0]);
    close(report[0]);
    appSide(s, out[1], shared ? -1 : err[1], report[1]);
  }
  close(out[1]);
  if (!shared) close(err[1]);
  close(report[1]);
  struct buffer records = {NULL, 0, 0};
  struct pollfd watched[3] = {{out[0], POLLIN, 0}, {shared ? -1 : err[0], POLLIN, 0},
                              {report[0], POLLIN, 0}};
  int open = shared ? 2 : 3;
  /* The relay keeps the program's limit; this one only bounds a relay that
   * stopped answering. */
  const int64_t deadline = nowMs() + (s->timeout > 0 ? s->timeout + 120 : 86400) * 1000;
  while (open > 0 && nowMs() < deadline) {
    int ready = poll(watched, 3, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 3; ++i) {
      if (watched[i].fd < 0 || !(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int more;
      if (i == 2) {
        char chunk[16384];
        ssize_t count;
        do {
          count = read(watched[i].fd, chunk, sizeof(chunk));
        } while (count < 0 && errno == EINTR);
        more = count > 0;
        if (more && append(&records, chunk, (size_t)count) != 0) more = 0;
      } else {
        more = copyReady(watched[i].fd, i == 0 ? outFile : errFile);
      }
      if (!more) {
        close(watched[i].fd);
        watched[i].fd = -1;
        --open;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (watched[i].fd >= 0) close(watched[i].fd);
  }
  close(outFile);
  if (!shared) close(errFile);
  int relayStatus = 0;
  waitRetrying(relay, &relayStatus);
  int result = 0;
  size_t at = 0;
  int reported = 0;
  while (records.data && at < records.length) {
    char key[32];
    size_t length = 0;
    int used = 0;
    if (sscanf(records.data + at, "%31s %zu\n%n", key, &length, &used) != 2 || used <= 0 ||
        at + (size_t)used + length > records.length) {
      break;
    }
    const char* data = records.data + at + used;
    if (strcmp(key, "entries") == 0 && s->entriesFile) {
      result |= writeFileWhole(s->entriesFile, data, length);
    } else if (strcmp(key, "collect") == 0 && s->collectTo) {
      result |= writeFileWhole(s->collectTo, data, length);
    } else if (strcmp(key, "limit") == 0 && s->limitFile) {
      result |= writeFileWhole(s->limitFile, data, length);
    } else if (strcmp(key, "status") == 0 && statusFile) {
      char line[160];
      snprintf(line, sizeof(line), "%.*spid %d\n", (int)length, data, (int)getpid());
      result |= writeFileWhole(statusFile, line, strlen(line));
      reported = 1;
    }
    at += (size_t)used + length;
  }
  free(records.data);
  if (!reported) {
    fprintf(stderr, "launch: the app's side ended with status %#x before it reported\n",
            (unsigned)relayStatus);
    return 125;
  }
  return result == 0 ? 0 : 125;
}

static int parseGroups(const char* text, struct settings* s) {
  char copy[1024];
  snprintf(copy, sizeof(copy), "%s", text);
  char* rest = copy;
  for (char* word = strsep(&rest, ","); word != NULL; word = strsep(&rest, ",")) {
    char* end = NULL;
    unsigned long group = strtoul(word, &end, 10);
    if (*word == '\0' || *end != '\0' || s->groupCount == MOST_GROUPS) return -1;
    s->groups[s->groupCount++] = (gid_t)group;
  }
  return 0;
}

int main(int argc, char** argv) {
  struct settings s;
  memset(&s, 0, sizeof(s));
  const char* statusFile = NULL;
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
      s.timeout = strtol(argv[++i], &end, 10);
      if (*end != '\0' || s.timeout <= 0) return usage();
    } else if (strcmp(option, "--entries") == 0 && i + 2 < argc) {
      s.entriesDir = argv[++i];
      s.entriesFile = argv[++i];
    } else if (strcmp(option, "--limit-with") == 0 && i + 2 < argc) {
      s.limiter = argv[++i];
      s.limitFile = argv[++i];
    } else if (strcmp(option, "--collect") == 0 && i + 2 < argc) {
      s.collect = argv[++i];
      s.collectTo = argv[++i];
    } else if (strcmp(option, "--root") == 0) {
      s.root = argv[++i];
    } else if (strcmp(option, "--cwd") == 0) {
      s.cwd = argv[++i];
    } else if (strcmp(option, "--context") == 0) {
      s.context = argv[++i];
    } else if (strcmp(option, "--groups") == 0) {
      if (parseGroups(argv[++i], &s) != 0) return usage();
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
  if ((s.context && (!s.user || s.root)) || (s.groupCount && !s.user)) return usage();
  s.argv = argv + i;
  snprintf(limitVariable, sizeof(limitVariable), "VORLANE_PROCESS_TEST_TIMEOUT_MS=");

  /* These stay blocked here and are waited for, which bounds the wait. */
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  sigprocmask(SIG_BLOCK, &waited, NULL);
  if (s.context) return zygoteSide(&s, statusFile);

  /* The child tells the limit it measured through this pipe, which its exec
   * closes. */
  int limitPipe[2] = {-1, -1};
  if (s.limiter && pipe2(limitPipe, O_CLOEXEC) != 0) return fail("pipe", NULL);
  const int64_t started = nowMs();
  const pid_t pid = fork();
  if (pid < 0) return fail("fork", NULL);
  if (pid == 0) {
    if (s.limiter) {
      close(limitPipe[0]);
      limitReport = limitPipe[1];
    }
    _exit(child(&s));
  }
  /* The child may not have set its group yet when the time runs out. */
  setpgid(pid, pid);
  if (s.limiter) close(limitPipe[1]);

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
    if (s.timeout > 0) {
      int64_t left = started + s.timeout * 1000 - nowMs();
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

  int result = 0;
  if (s.limiter) {
    char record[96];
    ssize_t count;
    do {
      count = read(limitPipe[0], record, sizeof(record) - 1);
    } while (count < 0 && errno == EINTR);
    close(limitPipe[0]);
    size_t length = 0;
    int used = 0;
    if (count > 0) {
      record[count] = '\0';
      if (sscanf(record, "limit %zu\n%n", &length, &used) == 1 && used > 0 &&
          (size_t)used + length <= (size_t)count) {
        result |= writeFileWhole(s.limitFile, record + used, length);
      }
    }
  }
  if (s.entriesDir) {
    struct buffer entries = {NULL, 0, 0};
    if (listEntries(s.entriesDir, &entries) != 0) {
      free(entries.data);
      return fail("list", s.entriesDir);
    }
    result |= writeFileWhole(s.entriesFile, entries.data ? entries.data : "", entries.length);
    free(entries.data);
  }
  if (s.collect) {
    struct buffer collected = {NULL, 0, 0};
    if (readWhole(s.collect, &collected) == 0) {
      result |= writeFileWhole(s.collectTo, collected.data ? collected.data : "", collected.length);
      unlink(s.collect);
    }
    free(collected.data);
  }
  if (result != 0) return 125;
  if (statusFile == NULL) {
    if (timedOut) return 124;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  char line[128];
  statusLine(line, sizeof(line) - 24, timedOut, status, took);
  snprintf(line + strlen(line), 24, "pid %d\n", (int)getpid());
  return writeFileWhole(statusFile, line, strlen(line)) == 0 ? 0 : 125;
}
