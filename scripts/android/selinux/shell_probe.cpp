// What an app sees when the shell it is given may not be executed in its
// domain: the runner is asked to start the shell that VORLANE_TEST_PM_SHELL
// names (the driver itself always points it at its own executable, so it
// cannot show this).  First the shell is executed directly in a child, for
// the errno that execve gives; then through the runner, for what the runner
// makes of it.  Prints one line for each and exits 0 once both were asked;
// 2 when VORLANE_TEST_PM_SHELL is unset.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "business_uid_holder/package_manager_runner.h"

extern char** environ;

int main() {
  const char* shell = getenv("VORLANE_TEST_PM_SHELL");
  if (shell == nullptr) {
    fprintf(stderr, "shell_probe: VORLANE_TEST_PM_SHELL is unset\n");
    return 2;
  }
  int ends[2];
  if (pipe(ends) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(ends[0]);
    char* argv[] = {const_cast<char*>(shell), nullptr};
    execve(shell, argv, environ);
    const int error = errno;
    ssize_t written;
    do {
      written = write(ends[1], &error, sizeof(error));
    } while (written < 0 && errno == EINTR);
    _exit(127);
  }
  close(ends[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(ends[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof(error))) {
    printf("execve %s: errno %d (%s)\n", shell, error, strerror(error));
  } else {
    printf("execve %s: started (status %d)\n", shell, status);
  }

  std::string output;
  bool launchFailed = false;
  bool finished = false;
  const bool ok = business_uid_holder::runPackageManagerForTest({"list", "packages"}, &output,
                                                                &launchFailed, &finished);
  printf("runner: returned %s, launchFailed %s, finished %s, output \"%s\"\n",
         ok ? "true" : "false", launchFailed ? "true" : "false", finished ? "true" : "false",
         output.c_str());
  fflush(stdout);
  return 0;
}
