/*
 * PID 1 of the emulated machines that scripts/harness/machine.py
 * boots, for every architecture.
 *
 * Prepares what the programs under test need from a system (proc for
 * /proc/self/exe, devtmpfs for /dev/null), runs the machine's plan,
 * "/bin/busybox sh /plan.sh", with the arguments that follow "--" on the
 * kernel command line, reports how it ended on the console and powers the
 * machine off.  Orphans are reaped along the way.  PID 1 must never return:
 * the kernel panics when it does.
 *
 * Work directories go in the initramfs's own /tmp: the root file system that
 * the kernel unpacks it into is already a writable file system in memory.
 * Nothing is mounted on /tmp, since a mount there would hide the programs
 * under test that a checkout under /tmp packs at their build-tree paths.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define SHELL "/bin/busybox"
#define PLAN "/plan.sh"
#define MAX_ARGUMENTS 16

static void say(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= (size_t)written;
  }
}

static void powerOff(void) {
  sync();
  reboot(RB_POWER_OFF);
  for (;;) pause();
}

/* Every mount init makes, and nothing is mounted elsewhere: a mount hides
 * what the initramfs holds below its target.
 * scripts/harness/machine.py reads the targets from the lines that
 * start with "  MOUNT(" and, before the machine boots, refuses a program
 * packed below one of them. */
#define MOUNT_TABLE                   \
  MOUNT("devtmpfs", "/dev", "devtmpfs") \
  MOUNT("proc", "/proc", "proc")

static void mountOrSay(const char* source, const char* target,
                       const char* type) {
  char line[160];
  mkdir(target, 0755);
  if (mount(source, target, type, 0, NULL) != 0 && errno != EBUSY) {
    snprintf(line, sizeof(line), "init: mount %s on %s: %s\n", type, target,
             strerror(errno));
    say(line);
  }
}

/* Without a /dev/console in the archive the kernel starts init with nothing
 * on 0, 1 and 2; devtmpfs provides the node. */
static void attachConsole(void) {
  if (fcntl(STDOUT_FILENO, F_GETFD) >= 0) return;
  int console = open("/dev/console", O_RDWR);
  if (console < 0) return;
  for (int target = 0; target <= 2; ++target) {
    if (console != target) dup2(console, target);
  }
  if (console > 2) close(console);
}

int main(int argc, char** argv) {
  /* The console is attached as soon as devtmpfs provides it, so that a
   * later mount's failure is reported. */
#define MOUNT(source, target, type) \
  mountOrSay(source, target, type); \
  attachConsole();
  MOUNT_TABLE
#undef MOUNT

  char* planArgv[MAX_ARGUMENTS + 4];
  int count = 0;
  planArgv[count++] = (char*)"sh";
  planArgv[count++] = (char*)PLAN;
  for (int i = 1; i < argc && count < MAX_ARGUMENTS + 2; ++i) {
    planArgv[count++] = argv[i];
  }
  planArgv[count] = NULL;

  if (setenv("PATH", "/bin:/sbin:/usr/bin:/usr/sbin", 1) != 0 ||
      setenv("TMPDIR", "/tmp", 1) != 0 ||
      setenv("VORLANE_PROCESS_TEST_WORK_ROOT", "/tmp", 1) != 0) {
    say("init: setenv failed\n");
    powerOff();
  }
  const pid_t plan = fork();
  if (plan < 0) {
    say("init: fork failed\n");
    powerOff();
  }
  if (plan == 0) {
    execv(SHELL, planArgv);
    _exit(127);
  }

  int status = 0;
  for (;;) {
    const pid_t reaped = wait(&status);
    if (reaped == plan) break;
    if (reaped < 0 && errno != EINTR) {
      say("init: lost the plan\n");
      powerOff();
    }
  }

  char line[96];
  if (WIFEXITED(status)) {
    snprintf(line, sizeof(line), "init: plan exit status %d\n",
             WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    snprintf(line, sizeof(line), "init: plan killed by signal %d\n",
             WTERMSIG(status));
  } else {
    snprintf(line, sizeof(line), "init: plan wait status %#x\n", status);
  }
  say(line);
  powerOff();
  return 0;
}
