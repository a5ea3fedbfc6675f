/*
 * PID 1 of the emulated ARM machine that scripts/arm-system-run.sh boots.
 *
 * Prepares what the driver needs from a system (proc for /proc/self/exe, a
 * writable /tmp for its work directory, /dev/null for the runner's child),
 * runs the driver with the arguments that follow "--" on the kernel command
 * line, reports how it ended on the console and powers the machine off.
 * PID 1 must never return: the kernel panics when it does.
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

#define DRIVER "/business_uid_holder_process_test"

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

/* Runs the driver once in its fixture role, output discarded.  The emulator
 * translates guest code on first use, which makes a program's first run on a
 * fresh machine several times slower than any later one; without this the
 * first scenario pays that cost inside its time limit. */
static void warmUp(void) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    execl(DRIVER, "sh", "/fixture/success", (char*)NULL);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  mountOrSay("devtmpfs", "/dev", "devtmpfs");
  attachConsole();
  mountOrSay("proc", "/proc", "proc");
  mountOrSay("tmpfs", "/tmp", "tmpfs");

  char* driverArgv[8];
  int count = 0;
  driverArgv[count++] = (char*)DRIVER;
  for (int i = 1; i < argc && count < 7; ++i) driverArgv[count++] = argv[i];
  driverArgv[count] = NULL;

  if (setenv("VORLANE_PROCESS_TEST_WORK_ROOT", "/tmp", 1) != 0) {
    say("init: setenv failed\n");
    powerOff();
  }
  warmUp();
  say("init: starting the driver\n");
  const pid_t driver = fork();
  if (driver < 0) {
    say("init: fork failed\n");
    powerOff();
  }
  if (driver == 0) {
    execv(DRIVER, driverArgv);
    _exit(127);
  }

  /* Orphans that escape the driver land here; reap them along the way. */
  int status = 0;
  for (;;) {
    const pid_t reaped = wait(&status);
    if (reaped == driver) break;
    if (reaped < 0 && errno != EINTR) {
      say("init: lost the driver\n");
      powerOff();
    }
  }

  char line[96];
  if (WIFEXITED(status)) {
    snprintf(line, sizeof(line), "init: driver exit status %d\n",
             WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    snprintf(line, sizeof(line), "init: driver killed by signal %d\n",
             WTERMSIG(status));
  } else {
    snprintf(line, sizeof(line), "init: driver wait status %#x\n", status);
  }
  say(line);
  powerOff();
  return 0;
}
