/*
 * Enters the device root of an emulated machine's device step
 * (scripts/emulation/machine-init/plan.sh) as a device's shell is entered:
 *
 *   enter ROOT UID GID DIRECTORY PROGRAM [ARGUMENT]...
 *
 * chroot to ROOT, no supplementary groups, GID and UID (the shell user's,
 * device_root_shell_id of scripts/android/device-root.sh), DIRECTORY as the
 * working directory, then PROGRAM with the arguments and the environment it
 * was given.  The machine's busybox has no applet that changes the user.
 * Exits 127, saying why, where a step fails.
 */
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s ROOT UID GID DIRECTORY PROGRAM [ARGUMENT]...\n", argv[0]);
    return 127;
  }
  const uid_t uid = (uid_t)strtoul(argv[2], NULL, 10);
  const gid_t gid = (gid_t)strtoul(argv[3], NULL, 10);
  const char* step = "chroot";
  if (chroot(argv[1]) == 0 && (step = "chdir /", chdir("/")) == 0 &&
      (step = "setgroups", setgroups(0, NULL)) == 0 && (step = "setgid", setgid(gid)) == 0 &&
      (step = "setuid", setuid(uid)) == 0 && (step = "chdir", chdir(argv[4])) == 0) {
    execv(argv[5], argv + 5);
    step = "exec";
  }
  fprintf(stderr, "enter: %s (%s): %s\n", step, argv[5], strerror(errno));
  return 127;
}
