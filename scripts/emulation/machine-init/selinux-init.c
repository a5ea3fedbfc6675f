/*
 * PID 1 of the emulated machines that boot with Android's SELinux policy,
 * enforcing (scripts/harness/selinux.py packs it as /init): the kernel
 * domain, then init, entering the device's domains as a device does.
 *
 *   /init          started by the kernel, in the kernel domain: mounts proc,
 *                  sysfs, selinuxfs and devpts, loads /machine/policy, sets the
 *                  labels /machine/labels names (PATH<tab>CONTEXT lines, as
 *                  security.selinux attributes), sets enforcing while the
 *                  kernel domain may still do so, then executes /init again,
 *                  labelled init_exec: kernel -> init.  Android's policy lets
 *                  no domain load a policy or set enforcing once enforcing, so
 *                  one boot holds one release's policy.
 *   /init --init   in the domain init: runs the jobs of /machine/jobs, sends
 *                  their results and the kernel's log back over the console
 *                  (/machine/protocol) and powers the machine off.
 *
 * A job is one line of tab-separated fields:
 *   NAME ENTRY FLAGS UID:GID GROUPS CONTEXT WORD...
 * FLAGS is "bg" (started first, in the background of the others, waited for
 * at the end) or "-".  The WORDs are launch's (scripts/harness/launch.c),
 * which starts and records the job's program:
 *   shell   init forks, sets GROUPS (numbers separated by commas), the group
 *           and the user, writes CONTEXT to /proc/self/attr/exec and executes
 *           /system/bin/sh (shell_exec: init -> shell, as init starts a
 *           service with a seclabel), which executes /machine/launch WORD...
 *           in the shell's domain;
 *   zygote  init forks and executes ZYGOTE (zygote_exec: init -> zygote) with
 *           the WORDs, launch itself under zygote's name: it makes the app's
 *           entry (launch --context).  UID:GID, GROUPS and CONTEXT are "-".
 * Jobs other than the background ones run one at a time, so that the
 * processes of each take the pids after its first (launch's, which its
 * status names): the host ties the kernel's AVC lines to jobs by them.
 *
 * Results: launch writes each job's files in one of RESULT_DIRS, the one its
 * domain may write and init may read (the harness gives the paths).  Once
 * every job has ended, init reads them and the kernel's log (kernel.log)
 * into memory and sends them as the protocol says: a gzip'd tar (stored, not
 * compressed: init has no tool to run, as its domain may execute nothing
 * without a transition) in base64 between results_begin and results_end,
 * with results_digest and the archive's SHA-256.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#define POLICY "/machine/policy"
#define LABELS "/machine/labels"
#define JOBS "/machine/jobs"
#define PROTOCOL "/machine/protocol"
#define LAUNCH "/machine/launch"
/* The zygote of the machine's ABI: app_process32 for 32-bit processes. */
#if __SIZEOF_POINTER__ == 8
#define ZYGOTE "/system/bin/app_process64"
#else
#define ZYGOTE "/system/bin/app_process32"
#endif
#define SELINUXFS "/sys/fs/selinux"
#define MOST_FIELDS 128
#define MOST_GROUPS 32
#define MOST_JOBS 256

static const char* const RESULT_DIRS[] = {"/data/bootchart", "/data/resource-cache"};


static int64_t nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int writeAll(int fd, const void* data, size_t length) {
  const char* at = data;
  while (length > 0) {
    ssize_t written = write(fd, at, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    at += written;
    length -= (size_t)written;
  }
  return 0;
}

/* One line for people on the log descriptor, with the time since boot. */
static void say(const char* format, ...) {
  char line[1024];
  int64_t now = nowMs();
  int used = snprintf(line, sizeof(line), "selinux-init: [%lld.%03lld] ", (long long)(now / 1000),
                      (long long)(now % 1000));
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line + used, sizeof(line) - (size_t)used - 1, format, arguments);
  va_end(arguments);
  size_t length = strlen(line);
  line[length++] = '\n';
  writeAll(STDOUT_FILENO, line, length);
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
    /* A file system mounted here (proc, sysfs, devpts) has the labels its
     * policy statements give it; the list is for the root's own files. */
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

static void mountOrSay(const char* source, const char* target, const char* type,
                       const char* options) {
  mkdir(target, 0755);
  if (mount(source, target, type, 0, options) != 0 && errno != EBUSY) {
    say("mount %s on %s: %s", type, target, strerror(errno));
  }
}

static void kernelStage(void) {
  char context[256];
  mountOrSay("proc", "/proc", "proc", NULL);
  mountOrSay("sysfs", "/sys", "sysfs", NULL);
  mountOrSay("selinuxfs", SELINUXFS, "selinuxfs", NULL);
  mountOrSay("devpts", "/dev/pts", "devpts", "ptmxmode=0666,mode=0620");
  /* Every AVC line reaches the log: the kernel rate-limits what it prints
   * where no audit daemon takes the lines. */
  if (writeFile("/proc/sys/kernel/printk_ratelimit", "0", 1) != 0) {
    say("printk_ratelimit: %s", strerror(errno));
  }
  /* Only the kernel's emergencies on the console from now on, so that
   * nothing falls into the middle of the results (init's domain may not
   * change it later). */
  if (writeFile("/proc/sys/kernel/printk", "1", 1) != 0) say("printk: %s", strerror(errno));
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
  /* Once enforcing, the kernel domain may write neither the console nor the
   * kernel's log: it says nothing more, and init says how it began. */
  say("enforcing, then executing /init (init_exec)");
  if (writeFile(SELINUXFS "/enforce", "1", 1) != 0) {
    say("set enforcing: %s", strerror(errno));
    powerOff();
  }
  char* argv[] = {(char*)"/init", (char*)"--init", NULL};
  execv("/init", argv);
  powerOff();
}

/* ---- jobs ------------------------------------------------------------------ */

struct job {
  char* fields[MOST_FIELDS + 1];
  int count;
  pid_t pid;
};

enum { NAME, ENTRY, FLAGS, IDS, GROUPS, CONTEXT, WORDS };

static int parseJob(char* line, struct job* job) {
  memset(job, 0, sizeof(*job));
  for (char* field = strsep(&line, "\t"); field != NULL; field = strsep(&line, "\t")) {
    if (job->count == MOST_FIELDS) return -1;
    job->fields[job->count++] = field;
  }
  job->fields[job->count] = NULL;
  if (job->count <= WORDS) return -1;
  return strcmp(job->fields[ENTRY], "shell") == 0 || strcmp(job->fields[ENTRY], "zygote") == 0
             ? 0
             : -1;
}

/* The shell's entry, in the child: returns only on failure. */
static void enterShell(struct job* job) {
  gid_t groups[MOST_GROUPS];
  size_t count = 0;
  char* list = job->fields[GROUPS];
  for (char* group = strsep(&list, ","); group != NULL && count < MOST_GROUPS;
       group = strsep(&list, ",")) {
    if (*group) groups[count++] = (gid_t)strtoul(group, NULL, 10);
  }
  unsigned long uid = 0, gid = 0;
  if (sscanf(job->fields[IDS], "%lu:%lu", &uid, &gid) != 2) {
    say("job %s: no UID:GID", job->fields[NAME]);
    return;
  }
  const char* context = job->fields[CONTEXT];
  const char* step = "setgroups";
  if (setgroups(count, groups) == 0 && (step = "setresgid", setresgid(gid, gid, gid)) == 0 &&
      (step = "setresuid", setresuid(uid, uid, uid)) == 0 &&
      (step = "attr/exec", writeFile("/proc/self/attr/exec", context, strlen(context))) == 0) {
    /* What adbd starts: the system shell, which becomes launch. */
    char* argv[MOST_FIELDS + 8];
    int n = 0;
    argv[n++] = (char*)"sh";
    argv[n++] = (char*)"-c";
    argv[n++] = (char*)"exec \"$@\"";
    argv[n++] = (char*)"sh";
    argv[n++] = (char*)LAUNCH;
    for (int i = WORDS; i < job->count; ++i) argv[n++] = job->fields[i];
    argv[n] = NULL;
    char* environment[] = {(char*)"PATH=/system/bin", NULL};
    step = "execve /system/bin/sh";
    execve("/system/bin/sh", argv, environment);
  }
  say("job %s: %s: %s", job->fields[NAME], step, strerror(errno));
}

static void enterZygote(struct job* job) {
  char* argv[MOST_FIELDS + 2];
  int n = 0;
  argv[n++] = strrchr(ZYGOTE, '/') + 1;
  for (int i = WORDS; i < job->count; ++i) argv[n++] = job->fields[i];
  argv[n] = NULL;
  char* environment[] = {NULL};
  execve(ZYGOTE, argv, environment);
  say("job %s: execve %s: %s", job->fields[NAME], ZYGOTE, strerror(errno));
}

static void startJob(struct job* job) {
  say("job %s: start (init -> %s)", job->fields[NAME],
      strcmp(job->fields[ENTRY], "shell") == 0 ? job->fields[CONTEXT] : "zygote");
  const pid_t pid = fork();
  if (pid < 0) {
    say("job %s: not started: fork: %s", job->fields[NAME], strerror(errno));
    return;
  }
  if (pid == 0) {
    int null = openRetrying("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0) _exit(126);
    if (strcmp(job->fields[ENTRY], "shell") == 0) {
      enterShell(job);
    } else {
      enterZygote(job);
    }
    _exit(127);
  }
  job->pid = pid;
  say("job %s: pid %d", job->fields[NAME], (int)pid);
}

/* Waits for the job, reaping every orphan that ends meanwhile. */
static void awaitJob(struct job* job) {
  if (job->pid <= 0) return;
  for (;;) {
    int status = 0;
    pid_t reaped = wait(&status);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) return;
    if (reaped == job->pid) {
      say("job %s: ended, status %#x", job->fields[NAME], (unsigned)status);
      job->pid = 0;
      return;
    }
    /* A background job that ended before this one. */
  }
}

/* ---- the results: a stored gzip'd tar in base64 ------------------------- */

struct buffer {
  unsigned char* data;
  size_t length, capacity;
};

static void append(struct buffer* b, const void* data, size_t length) {
  if (b->length + length > b->capacity) {
    size_t capacity = b->capacity ? b->capacity : 1 << 20;
    while (b->length + length > capacity) capacity *= 2;
    unsigned char* larger = realloc(b->data, capacity);
    if (larger == NULL) {
      say("out of memory for the results");
      powerOff();
    }
    b->data = larger;
    b->capacity = capacity;
  }
  memcpy(b->data + b->length, data, length);
  b->length += length;
}

static void tarMember(struct buffer* tar, const char* name, const void* data, size_t size) {
  unsigned char header[512];
  memset(header, 0, sizeof(header));
  snprintf((char*)header, 100, "./%s", name);
  snprintf((char*)header + 100, 8, "%07o", 0644);
  snprintf((char*)header + 108, 8, "%07o", 0);
  snprintf((char*)header + 116, 8, "%07o", 0);
  snprintf((char*)header + 124, 12, "%011zo", size);
  snprintf((char*)header + 136, 12, "%011o", 0);
  header[156] = '0';
  memcpy(header + 257, "ustar", 6);
  memcpy(header + 263, "00", 2);
  memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < sizeof(header); ++i) sum += header[i];
  snprintf((char*)header + 148, 8, "%06o", sum);
  header[155] = ' ';
  append(tar, header, sizeof(header));
  append(tar, data, size);
  static const unsigned char zeros[512];
  if (size % 512) append(tar, zeros, 512 - size % 512);
}

static uint32_t crc32Of(const unsigned char* data, size_t length) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  }
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

static void gzipStored(const struct buffer* in, struct buffer* out) {
  static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  append(out, header, sizeof(header));
  size_t at = 0;
  do {
    size_t length = in->length - at > 65535 ? 65535 : in->length - at;
    unsigned char block[5] = {at + length == in->length ? 1 : 0, (unsigned char)(length & 0xff),
                              (unsigned char)(length >> 8), (unsigned char)(~length & 0xff),
                              (unsigned char)((~length >> 8) & 0xff)};
    append(out, block, sizeof(block));
    append(out, in->data + at, length);
    at += length;
  } while (at < in->length);
  uint32_t crc = crc32Of(in->data, in->length);
  uint32_t size = (uint32_t)in->length;
  unsigned char trailer[8] = {crc & 0xff, (crc >> 8) & 0xff, (crc >> 16) & 0xff, crc >> 24,
                              size & 0xff, (size >> 8) & 0xff, (size >> 16) & 0xff, size >> 24};
  append(out, trailer, sizeof(trailer));
}

/* SHA-256 (FIPS 180-4). */
static void sha256(const unsigned char* data, size_t length, char hex[65]) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
#define ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
  const uint64_t bits = (uint64_t)length * 8;
  size_t total = ((length + 9 + 63) / 64) * 64;
  for (size_t offset = 0; offset < total; offset += 64) {
    unsigned char block[64];
    for (int i = 0; i < 64; ++i) {
      size_t at = offset + (size_t)i;
      if (at < length) {
        block[i] = data[at];
      } else if (at == length) {
        block[i] = 0x80;
      } else if (at >= total - 8) {
        block[i] = (unsigned char)(bits >> (8 * (total - 1 - at)));
      } else {
        block[i] = 0;
      }
    }
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
             (uint32_t)block[4 * i + 2] << 8 | block[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = ROTR(w[i - 15], 7) ^ ROTR(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = ROTR(w[i - 2], 17) ^ ROTR(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (ROTR(e, 6) ^ ROTR(e, 11) ^ ROTR(e, 25)) + ((e & f) ^ (~e & g)) + k[i] +
                    w[i];
      uint32_t t2 = (ROTR(a, 2) ^ ROTR(a, 13) ^ ROTR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
#undef ROTR
  for (int i = 0; i < 8; ++i) snprintf(hex + 8 * i, 9, "%08x", h[i]);
}

static void base64Lines(int fd, const unsigned char* data, size_t length) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char line[80];
  size_t used = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t v = (uint32_t)data[i] << 16;
    if (i + 1 < length) v |= (uint32_t)data[i + 1] << 8;
    if (i + 2 < length) v |= data[i + 2];
    line[used++] = alphabet[(v >> 18) & 63];
    line[used++] = alphabet[(v >> 12) & 63];
    line[used++] = i + 1 < length ? alphabet[(v >> 6) & 63] : '=';
    line[used++] = i + 2 < length ? alphabet[v & 63] : '=';
    if (used == 76) {
      line[used++] = '\n';
      writeAll(fd, line, used);
      used = 0;
    }
  }
  if (used) {
    line[used++] = '\n';
    writeAll(fd, line, used);
  }
}

/* The value of NAME="VALUE" in the protocol file. */
static int marker(const char* protocol, const char* name, char* into, size_t size) {
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "%s=\"", name);
  for (const char* line = protocol; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
    if (strncmp(line, prefix, strlen(prefix)) != 0) continue;
    const char* start = line + strlen(prefix);
    const char* end = strchr(start, '"');
    if (end == NULL || (size_t)(end - start) >= size) return -1;
    memcpy(into, start, (size_t)(end - start));
    into[end - start] = '\0';
    return 0;
  }
  return -1;
}

static void sendResults(const char* protocolFile, const char* const* dirs, size_t dirCount) {
  char* protocol = readFile(protocolFile, NULL);
  char begin[128], digest[128], end[128];
  if (protocol == NULL || marker(protocol, "results_begin", begin, sizeof(begin)) != 0 ||
      marker(protocol, "results_digest", digest, sizeof(digest)) != 0 ||
      marker(protocol, "results_end", end, sizeof(end)) != 0) {
    say("cannot read the markers of %s", protocolFile);
    free(protocol);
    return;
  }
  free(protocol);
  struct buffer tar = {NULL, 0, 0};
  for (size_t d = 0; d < dirCount; ++d) {
    DIR* dir = opendir(dirs[d]);
    if (dir == NULL) {
      say("results: %s: %s", dirs[d], strerror(errno));
      continue;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
      if (entry->d_name[0] == '.') continue;
      char path[4096];
      snprintf(path, sizeof(path), "%s/%s", dirs[d], entry->d_name);
      size_t size = 0;
      char* data = readFile(path, &size);
      if (data == NULL) {
        say("results: %s: %s", path, strerror(errno));
        continue;
      }
      tarMember(&tar, entry->d_name, data, size);
      free(data);
    }
    closedir(dir);
  }
  int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, NULL, 0);
  char* log = size > 0 ? malloc((size_t)size) : NULL;
  int length = log ? klogctl(3 /* SYSLOG_ACTION_READ_ALL */, log, size) : -1;
  if (length < 0) {
    say("kernel log: %s", strerror(errno));
  } else {
    tarMember(&tar, "kernel.log", log, (size_t)length);
  }
  free(log);
  static const unsigned char zeros[1024];
  append(&tar, zeros, sizeof(zeros));
  struct buffer gz = {NULL, 0, 0};
  gzipStored(&tar, &gz);
  free(tar.data);
  char hex[65];
  sha256(gz.data, gz.length, hex);
  char line[512];
  snprintf(line, sizeof(line), "%s\n", begin);
  writeAll(STDOUT_FILENO, line, strlen(line));
  base64Lines(STDOUT_FILENO, gz.data, gz.length);
  snprintf(line, sizeof(line), "%s %s\n%s\n", digest, hex, end);
  writeAll(STDOUT_FILENO, line, strlen(line));
  free(gz.data);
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
  char* text = readFile(JOBS, NULL);
  if (text == NULL) {
    say("read %s: %s", JOBS, strerror(errno));
    powerOff();
  }
  static struct job jobs[MOST_JOBS];
  int count = 0;
  char* rest = text;
  for (char* line = strsep(&rest, "\n"); line != NULL; line = strsep(&rest, "\n")) {
    if (*line == '\0') continue;
    if (count == MOST_JOBS || parseJob(line, &jobs[count]) != 0) {
      say("not a job: %s", line);
      continue;
    }
    ++count;
  }
  for (int i = 0; i < count; ++i) {
    if (strcmp(jobs[i].fields[FLAGS], "bg") == 0) startJob(&jobs[i]);
  }
  for (int i = 0; i < count; ++i) {
    if (strcmp(jobs[i].fields[FLAGS], "bg") == 0) continue;
    startJob(&jobs[i]);
    awaitJob(&jobs[i]);
  }
  for (int i = 0; i < count; ++i) {
    if (jobs[i].pid > 0) {
      int status = 0;
      while (waitpid(jobs[i].pid, &status, 0) < 0 && errno == EINTR) {
      }
      say("job %s: ended, status %#x", jobs[i].fields[NAME], (unsigned)status);
    }
  }
  free(text);
  sendResults(PROTOCOL, RESULT_DIRS, sizeof(RESULT_DIRS) / sizeof(RESULT_DIRS[0]));
  say("powering off");
  powerOff();
}

int main(int argc, char** argv) {
  if (getpid() != 1) {
    /* The sender alone, for the harness's own test of it on the host:
     * --send-results PROTOCOL DIR... */
    if (argc >= 3 && strcmp(argv[1], "--send-results") == 0) {
      sendResults(argv[2], (const char* const*)argv + 3, (size_t)(argc - 3));
      return 0;
    }
    fprintf(stderr, "usage: the machine's /init, or %s --send-results PROTOCOL DIR...\n", argv[0]);
    return 2;
  }
  if (argc >= 2 && strcmp(argv[1], "--init") == 0) {
    initStage();
  } else {
    kernelStage();
  }
  return 0;
}
