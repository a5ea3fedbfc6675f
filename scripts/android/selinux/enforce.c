/*
 * The emulated machine's side of a run under Android's SELinux policy,
 * enforcing: one static program that is the machine's PID 1 twice over and
 * its zygote, entering each domain the way a device does.
 *
 *   /init                       as PID 1, started by the kernel (domain kernel):
 *                               mounts proc, sysfs and selinuxfs, loads
 *                               /poc/policy, sets every label /poc/labels names
 *                               (PATH<tab>CONTEXT lines, lsetxattr of
 *                               security.selinux), sets enforcing while the
 *                               kernel domain may still do so (permissive),
 *                               then executes /init, labelled init_exec:
 *                               kernel -> init
 *   /init --init                PID 1 in domain init: the console as its
 *                               standard descriptors, then each "shell" job of
 *                               /poc/jobs, then zygote, then the kernel's log
 *                               between two markers, then power-off
 *   /system/bin/app_process64 --zygote
 *                               the same program copied to a file labelled
 *                               zygote_exec (app_process32 on a 32-bit
 *                               machine), started by init: init -> zygote;
 *                               runs each "app" job of /poc/jobs, copying what
 *                               the app writes to its pipe to the console
 *
 * A job is one line of tab-separated fields:
 *   KIND NAME CONTEXT UID GID GROUPS CWD FILTER LIMITER ENV PROGRAM [ARGUMENT]...
 * KIND is shell or app; GROUPS numbers separated by commas, or "-"; FILTER a
 * file of raw BPF (an app's seccomp filter) or "-"; LIMITER "-" or the
 * driver's scenario-limit program (business_uid_holder_scenario_limit), which
 * the app runs on PROGRAM in its own domain, right before it becomes PROGRAM,
 * for VORLANE_PROCESS_TEST_TIMEOUT_MS: a slow or busy machine needs a longer
 * limit than the driver's 200 ms; ENV NAME=VALUE words separated by spaces,
 * or "-", the whole environment.
 *   shell: init forks, sets the groups, the gid and the uid, writes CONTEXT to
 *          /proc/self/attr/exec and executes PROGRAM (the shell's shell_exec:
 *          init -> shell), with the console as its output, as init starts a
 *          service with a seclabel.
 *   app:   zygote forks, sets the groups, the gid and the uid, writes CONTEXT
 *          to /proc/self/attr/current (a dyntransition, zygote -> app),
 *          installs the filter (with no_new_privs, as the uid is no longer
 *          root), then executes PROGRAM, with a pipe of zygote's as its
 *          output: MLS keeps an app from writing the console, which is s0.
 *
 * Every line this program writes starts with "poc: "; an app's and a shell's
 * own lines are prefixed with "[NAME] " by zygote (apps) or come as they are
 * (the shell job writes the console).  A job's first process is reported as
 *   poc: job NAME: pid N
 * (its descendants take the numbers after it, as jobs run one at a time),
 * its end as
 *   poc: job NAME: exit N | signal N | not started: ... , MS ms
 * An app whose execve fails reports it through its pipe first:
 *   poc: job NAME: execve PROGRAM: errno N (TEXT)
 * The kernel's log, AVC lines included, comes between
 *   poc: kernel log begin   and   poc: kernel log end.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#define POLICY "/poc/policy"
#define LABELS "/poc/labels"
#define JOBS "/poc/jobs"
/* app_process32 on a 32-bit device (-DZYGOTE=...). */
#ifndef ZYGOTE
#define ZYGOTE "/system/bin/app_process64"
#endif
#define SELINUXFS "/sys/fs/selinux"

#define MOST_FIELDS 64
#define MOST_GROUPS 32
#define MOST_INSTRUCTIONS 4096
/* An app job that runs longer is stopped: the host's own limit is longer. */
#define JOB_LIMIT_MS (240 * 1000)

static int logFd = STDOUT_FILENO;

static int64_t nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    data += written;
    length -= (size_t)written;
  }
  return 0;
}

/* One line on the log descriptor, with the time since boot. */
static void say(const char* format, ...) {
  char line[1024];
  int64_t now = nowMs();
  int used = snprintf(line, sizeof(line), "poc: [%lld.%03lld] ", (long long)(now / 1000),
                      (long long)(now % 1000));
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line + used, sizeof(line) - (size_t)used - 1, format, arguments);
  va_end(arguments);
  size_t length = strlen(line);
  line[length++] = '\n';
  writeAll(logFd, line, length);
}

static void powerOff(void) {
  sync();
  reboot(RB_POWER_OFF);
  for (;;) pause();
}

static int openRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

/* The whole of a file in memory (NUL-terminated), or NULL with errno set. */
static char* readFile(const char* path, size_t* size) {
  int fd = openRetrying(path, O_RDONLY);
  if (fd < 0) return NULL;
  size_t capacity = 1 << 16, used = 0;
  char* data = malloc(capacity + 1);
  for (;;) {
    if (data == NULL) break;
    if (used == capacity) {
      capacity *= 2;
      char* larger = realloc(data, capacity + 1);
      if (larger == NULL) {
        free(data);
        data = NULL;
        errno = ENOMEM;
        break;
      }
      data = larger;
    }
    ssize_t count = read(fd, data + used, capacity - used);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int error = errno;
      free(data);
      data = NULL;
      errno = error;
      break;
    }
    if (count == 0) {
      data[used] = '\0';
      if (size) *size = used;
      break;
    }
    used += (size_t)count;
  }
  int error = errno;
  close(fd);
  errno = error;
  return data;
}

static int writeFile(const char* path, const char* data, size_t length) {
  int fd = openRetrying(path, O_WRONLY);
  if (fd < 0) return -1;
  int result = writeAll(fd, data, length);
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

/* This process's context, for the log. */
static void currentContext(char* into, size_t size) {
  char* context = readFile("/proc/self/attr/current", NULL);
  snprintf(into, size, "%s", context ? context : strerror(errno));
  free(context);
  into[strcspn(into, "\n")] = '\0';
}

/* ---- the kernel domain ---------------------------------------------------- */

static int applyLabels(void) {
  char* labels = readFile(LABELS, NULL);
  if (labels == NULL) {
    say("read %s: %s", LABELS, strerror(errno));
    return -1;
  }
  struct stat root;
  if (lstat("/", &root) != 0) root.st_dev = 0;
  int applied = 0, failed = 0, mounted = 0;
  for (char* line = strtok(labels, "\n"); line != NULL; line = strtok(NULL, "\n")) {
    char* tab = strchr(line, '\t');
    if (tab == NULL) continue;
    *tab = '\0';
    const char* context = tab + 1;
    /* A file system mounted here (proc, sysfs) has the labels its policy
     * statements give it; the list is for the root's own files. */
    struct stat file;
    if (lstat(line, &file) == 0 && file.st_dev != root.st_dev) {
      ++mounted;
      continue;
    }
    /* libselinux stores the terminating NUL too. */
    if (lsetxattr(line, "security.selinux", context, strlen(context) + 1, 0) == 0) {
      ++applied;
    } else {
      ++failed;
      say("label %s %s: %s", line, context, strerror(errno));
    }
  }
  free(labels);
  say("labels: %d set, %d failed, %d left to the file systems mounted there", applied, failed,
      mounted);
  return failed == 0 ? 0 : -1;
}

static void mountOrSay(const char* source, const char* target, const char* type) {
  mkdir(target, 0755);
  if (mount(source, target, type, 0, NULL) != 0 && errno != EBUSY) {
    say("mount %s on %s: %s", type, target, strerror(errno));
  }
}

static void kernelStage(void) {
  char context[256];
  mountOrSay("proc", "/proc", "proc");
  mountOrSay("sysfs", "/sys", "sysfs");
  mountOrSay("selinuxfs", SELINUXFS, "selinuxfs");
  /* Every AVC line reaches the log: the kernel prints them rate-limited
   * where no audit daemon takes them. */
  if (writeFile("/proc/sys/kernel/printk_ratelimit", "0", 1) != 0) {
    say("printk_ratelimit: %s", strerror(errno));
  }
  /* Once enforcing, the kernel domain may not write the console; the kernel
   * log stays open to it. */
  int kmsg = openRetrying("/dev/kmsg", O_WRONLY);
  currentContext(context, sizeof(context));
  say("kernel stage, context before the policy: %s", context);
  size_t size = 0;
  char* policy = readFile(POLICY, &size);
  if (policy == NULL || writeFile(SELINUXFS "/load", policy, size) != 0) {
    say("load %s: %s", POLICY, strerror(errno));
    powerOff();
  }
  free(policy);
  currentContext(context, sizeof(context));
  say("policy loaded (%zu bytes); context %s", size, context);
  if (applyLabels() != 0) powerOff();
  if (writeFile(SELINUXFS "/enforce", "1", 1) != 0) {
    say("set enforcing: %s", strerror(errno));
    powerOff();
  }
  if (kmsg >= 0) logFd = kmsg;
  say("enforcing; executing /init (init_exec)");
  char* argv[] = {(char*)"/init", (char*)"--init", NULL};
  execv("/init", argv);
  say("execv /init: %s", strerror(errno));
  powerOff();
}

/* ---- jobs ------------------------------------------------------------------ */

struct job {
  char* fields[MOST_FIELDS + 1];
  int count;
  gid_t groups[MOST_GROUPS];
  int groupCount;
  char* environment[MOST_FIELDS + 2];
  int variableCount;
  char limitVariable[64];
  struct sock_filter* filter;
  unsigned short filterLength;
};

enum { KIND, NAME, CONTEXT, UID, GID, GROUPS, CWD, FILTER, LIMITER, ENV, PROGRAM };

/* Splits one line; 0, or -1 when it is no job. */
static int parseJob(char* line, struct job* job) {
  memset(job, 0, sizeof(*job));
  for (char* field = strsep(&line, "\t"); field != NULL; field = strsep(&line, "\t")) {
    if (job->count == MOST_FIELDS) return -1;
    job->fields[job->count++] = field;
  }
  if (job->count <= PROGRAM) return -1;
  if (strcmp(job->fields[GROUPS], "-") != 0) {
    char* list = job->fields[GROUPS];
    for (char* group = strsep(&list, ","); group != NULL; group = strsep(&list, ",")) {
      if (job->groupCount == MOST_GROUPS) return -1;
      job->groups[job->groupCount++] = (gid_t)strtoul(group, NULL, 10);
    }
  }
  int variables = 0;
  if (strcmp(job->fields[ENV], "-") != 0) {
    char* list = job->fields[ENV];
    for (char* word = strsep(&list, " "); word != NULL; word = strsep(&list, " ")) {
      if (variables == MOST_FIELDS) return -1;
      if (*word) job->environment[variables++] = word;
    }
  }
  job->environment[variables] = NULL;
  job->variableCount = variables;
  job->fields[job->count] = NULL;
  return 0;
}

static int loadFilter(struct job* job) {
  if (strcmp(job->fields[FILTER], "-") == 0) return 0;
  size_t size = 0;
  char* data = readFile(job->fields[FILTER], &size);
  if (data == NULL) return -1;
  if (size == 0 || size % sizeof(struct sock_filter) != 0 ||
      size / sizeof(struct sock_filter) > MOST_INSTRUCTIONS) {
    free(data);
    errno = EINVAL;
    return -1;
  }
  job->filter = (struct sock_filter*)data;
  job->filterLength = (unsigned short)(size / sizeof(struct sock_filter));
  return 0;
}

static void groupText(const struct job* job, char* into, size_t size) {
  size_t used = 0;
  into[0] = '\0';
  for (int i = 0; i < job->groupCount && used < size; ++i) {
    used += (size_t)snprintf(into + used, size - used, "%s%u", i ? "," : "", job->groups[i]);
  }
}

static pid_t waitFor(pid_t pid, int* status) {
  pid_t waited;
  do {
    waited = waitpid(pid, status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

/* Runs the job's limiter on its program and adds the limit it prints to the
 * job's environment; says why where it cannot. */
static void measureLimit(struct job* job) {
  const char* limiter = job->fields[LIMITER];
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    say("job %s: limiter: pipe: %s", job->fields[NAME], strerror(errno));
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(ends[1], STDOUT_FILENO) < 0) _exit(126);
    char* argv[] = {(char*)limiter, job->fields[PROGRAM], NULL};
    execve(limiter, argv, job->environment);
    say("job %s: execve %s: %s", job->fields[NAME], limiter, strerror(errno));
    _exit(127);
  }
  close(ends[1]);
  char text[32];
  size_t used = 0;
  if (pid > 0) {
    for (;;) {
      ssize_t count = read(ends[0], text + used, sizeof(text) - 1 - used);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      used += (size_t)count;
      if (used == sizeof(text) - 1) break;
    }
  }
  close(ends[0]);
  text[used] = '\0';
  int status = 0;
  if (pid < 0 || waitFor(pid, &status) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    say("job %s: the limiter failed (status %#x): the driver keeps its own limit",
        job->fields[NAME], status);
    return;
  }
  const long limit = strtol(text, NULL, 10);
  snprintf(job->limitVariable, sizeof(job->limitVariable), "VORLANE_PROCESS_TEST_TIMEOUT_MS=%ld",
           limit);
  job->environment[job->variableCount++] = job->limitVariable;
  job->environment[job->variableCount] = NULL;
  say("job %s: scenario limit %ld ms", job->fields[NAME], limit);
}

/* The child's side of either kind, up to the exec; returns only on failure.
 * CONTEXT_FILE is attr/exec (init) or attr/current (zygote).  The child is
 * single-threaded, so it may format and write as it likes. */
static void becomeJob(struct job* job, const char* contextFile) {
  const uid_t uid = (uid_t)strtoul(job->fields[UID], NULL, 10);
  const gid_t gid = (gid_t)strtoul(job->fields[GID], NULL, 10);
  const char* step = "setgroups";
  const char* context = job->fields[CONTEXT];
  if (setgroups((size_t)job->groupCount, job->groups) == 0 &&
      (step = "setresgid", setresgid(gid, gid, gid)) == 0 &&
      (step = "setresuid", setresuid(uid, uid, uid)) == 0 &&
      (step = contextFile, writeFile(contextFile, context, strlen(context)) == 0) &&
      (step = "chdir", chdir(job->fields[CWD])) == 0) {
    char groups[512], now[256] = "";
    groupText(job, groups, sizeof(groups));
    if (strstr(contextFile, "current")) currentContext(now, sizeof(now));
    say("job %s: uid %u gid %u groups %s, %s %s%s%s, cwd %s, exec %s", job->fields[NAME], uid,
        gid, groups, contextFile, context, *now ? ", context now " : "", now,
        job->fields[CWD], job->fields[PROGRAM]);
    step = "seccomp";
    if (job->filter == NULL ||
        (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER,
               &(struct sock_fprog){job->filterLength, job->filter}) == 0)) {
      /* From the filter on, only what the app's own code could do: a call
       * the filter refuses would kill this process rather than the program. */
      if (strcmp(job->fields[LIMITER], "-") != 0) measureLimit(job);
      execve(job->fields[PROGRAM], job->fields + PROGRAM, job->environment);
      int error = errno;
      say("job %s: execve %s: errno %d (%s)", job->fields[NAME], job->fields[PROGRAM], error,
          strerror(error));
      _exit(127);
    }
  }
  say("job %s: %s: %s", job->fields[NAME], step, strerror(errno));
  _exit(126);
}

static void reportEnd(const char* name, int status, int64_t started) {
  if (WIFEXITED(status)) {
    say("job %s: exit %d, %lld ms", name, WEXITSTATUS(status), (long long)(nowMs() - started));
  } else if (WIFSIGNALED(status)) {
    say("job %s: signal %d, %lld ms", name, WTERMSIG(status), (long long)(nowMs() - started));
  } else {
    say("job %s: status %#x", name, status);
  }
}

static void emitLine(const char* name, const char* text, size_t length) {
  char prefix[128];
  snprintf(prefix, sizeof(prefix), "[%s] ", name);
  writeAll(STDOUT_FILENO, prefix, strlen(prefix));
  writeAll(STDOUT_FILENO, text, length);
  if (length == 0 || text[length - 1] != '\n') writeAll(STDOUT_FILENO, "\n", 1);
}

/* Sends what an app wrote to the console a line at a time, NAME first,
 * until every holder of the pipe has closed it. */
static void relay(const char* name, int from, pid_t pid) {
  char pending[4096];
  size_t held = 0;
  const int64_t deadline = nowMs() + JOB_LIMIT_MS;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) {
      say("job %s: still running after %d ms: killing its group", name, JOB_LIMIT_MS);
      kill(-pid, SIGKILL);
      break;
    }
    struct pollfd watched = {from, POLLIN, 0};
    int ready = poll(&watched, 1, (int)(left > 1000 ? 1000 : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t count = read(from, pending + held, sizeof(pending) - held);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    held += (size_t)count;
    size_t start = 0;
    for (;;) {
      const char* newline = memchr(pending + start, '\n', held - start);
      size_t length;
      if (newline != NULL) {
        length = (size_t)(newline - (pending + start)) + 1;
      } else if (start == 0 && held == sizeof(pending)) {
        length = held;  /* a line longer than the buffer goes in pieces */
      } else {
        break;
      }
      emitLine(name, pending + start, length);
      start += length;
    }
    memmove(pending, pending + start, held - start);
    held -= start;
  }
  if (held > 0) emitLine(name, pending, held);
}

static void runShellJob(struct job* job) {
  const int64_t started = nowMs();
  say("job %s: start (init -> %s)", job->fields[NAME], job->fields[CONTEXT]);
  int null = openRetrying("/dev/null", O_RDONLY);
  const pid_t pid = fork();
  if (pid < 0) {
    say("job %s: not started: fork: %s", job->fields[NAME], strerror(errno));
    if (null >= 0) close(null);
    return;
  }
  if (pid == 0) {
    if (null < 0 || dup2(null, STDIN_FILENO) < 0) _exit(126);
    becomeJob(job, "/proc/self/attr/exec");
  }
  if (null >= 0) close(null);
  say("job %s: pid %d", job->fields[NAME], (int)pid);
  int status = 0;
  if (waitFor(pid, &status) == pid) reportEnd(job->fields[NAME], status, started);
}

static void runAppJob(struct job* job) {
  const int64_t started = nowMs();
  say("job %s: start (zygote -> %s)", job->fields[NAME], job->fields[CONTEXT]);
  if (loadFilter(job) != 0) {
    say("job %s: not started: filter %s: %s", job->fields[NAME], job->fields[FILTER],
        strerror(errno));
    return;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    say("job %s: not started: pipe: %s", job->fields[NAME], strerror(errno));
    free(job->filter);
    return;
  }
  int null = openRetrying("/dev/null", O_RDONLY);
  const pid_t pid = fork();
  if (pid < 0) {
    say("job %s: not started: fork: %s", job->fields[NAME], strerror(errno));
  } else if (pid == 0) {
    setpgid(0, 0);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(ends[1], STDOUT_FILENO) < 0 ||
        dup2(ends[1], STDERR_FILENO) < 0) {
      _exit(126);
    }
    becomeJob(job, "/proc/self/attr/current");
  }
  close(ends[1]);
  if (null >= 0) close(null);
  if (pid > 0) {
    say("job %s: pid %d", job->fields[NAME], (int)pid);
    relay(job->fields[NAME], ends[0], pid);
    int status = 0;
    if (waitFor(pid, &status) == pid) reportEnd(job->fields[NAME], status, started);
  }
  close(ends[0]);
  free(job->filter);
  job->filter = NULL;
}

/* Runs every job of KIND in JOBS, in order. */
static void runJobs(const char* kind) {
  char* jobs = readFile(JOBS, NULL);
  if (jobs == NULL) {
    say("read %s: %s", JOBS, strerror(errno));
    return;
  }
  char* rest = jobs;
  for (char* line = strsep(&rest, "\n"); line != NULL; line = strsep(&rest, "\n")) {
    if (*line == '\0' || *line == '#') continue;
    struct job job;
    if (parseJob(line, &job) != 0) {
      say("not a job: %s", line);
      continue;
    }
    if (strcmp(job.fields[KIND], kind) != 0) continue;
    if (strcmp(kind, "shell") == 0) {
      runShellJob(&job);
    } else {
      runAppJob(&job);
    }
  }
  free(jobs);
}

/* ---- init and zygote ------------------------------------------------------- */

static void dumpKernelLog(void) {
  int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, NULL, 0);
  if (size <= 0) {
    say("kernel log size: %s", strerror(errno));
    return;
  }
  char* log = malloc((size_t)size);
  int length = log ? klogctl(3 /* SYSLOG_ACTION_READ_ALL */, log, size) : -1;
  if (length < 0) {
    say("kernel log: %s", strerror(errno));
  } else {
    say("kernel log begin");
    writeAll(STDOUT_FILENO, log, (size_t)length);
    if (length > 0 && log[length - 1] != '\n') writeAll(STDOUT_FILENO, "\n", 1);
    say("kernel log end");
  }
  free(log);
}

static void initStage(void) {
  /* The console as init opens it: what init's children inherit is then
   * init's descriptor, which every domain may use. */
  int console = openRetrying("/dev/console", O_RDWR);
  if (console >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(console, fd);
    if (console > 2) close(console);
  }
  char context[256];
  currentContext(context, sizeof(context));
  say("init stage: pid %d, context %s", (int)getpid(), context);
  runJobs("shell");

  const int64_t started = nowMs();
  say("job zygote: start (init -> zygote_exec)");
  const pid_t zygote = fork();
  if (zygote == 0) {
    char* argv[] = {(char*)ZYGOTE, (char*)"--zygote", NULL};
    char* environment[] = {NULL};
    execve(ZYGOTE, argv, environment);
    say("execve %s: %s", ZYGOTE, strerror(errno));
    _exit(127);
  }
  if (zygote < 0) {
    say("fork zygote: %s", strerror(errno));
  } else {
    say("job zygote: pid %d", (int)zygote);
    /* PID 1 also reaps what was orphaned; the zygote is the one waited for. */
    for (;;) {
      int status = 0;
      pid_t reaped = wait(&status);
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped == zygote) {
        reportEnd("zygote", status, started);
        break;
      }
      if (reaped < 0) break;
    }
  }
  dumpKernelLog();
  say("powering off");
  powerOff();
}

static int zygoteStage(void) {
  char context[256];
  currentContext(context, sizeof(context));
  say("zygote: pid %d, uid %u, context %s", (int)getpid(), (unsigned)getuid(), context);
  runJobs("app");
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--zygote") == 0) return zygoteStage();
  if (getpid() != 1) {
    fprintf(stderr, "usage: the machine's /init, or %s --zygote\n", argv[0]);
    return 2;
  }
  if (argc >= 2 && strcmp(argv[1], "--init") == 0) {
    initStage();
  } else {
    kernelStage();
  }
  return 0;
}
