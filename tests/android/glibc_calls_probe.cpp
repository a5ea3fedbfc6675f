// Makes, once each, the C library calls that the driver and the runner make
// for themselves (beside the runner's own raw calls), and starts a thread as
// the runner's suites do, so that a trace of it
// shows which system call each one is on an architecture: glibc spells
// several of them differently from bionic (poll or ppoll, mkdir or mkdirat),
// and differently again on each architecture.  Where the driver itself
// cannot be traced (qemu-user refuses it a child subreaper), this stands in
// for its own part of the measurement in
// scripts/android/seccomp-app-filter-calls.sh.
//
//   glibc_calls_probe DIRECTORY
//
// Works in DIRECTORY, which must be empty and is left so.  Exits 0 when
// every call did what it should, 1 otherwise, naming the call.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "glibc_calls_probe: %s: %s\n", what, strerror(errno));
    ++failures;
  }
}

volatile sig_atomic_t alarmed = 0;
void onAlarm(int) { alarmed = 1; }

void* threadBody(void* argument) { return argument; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string sub = dir + "/sub", file = dir + "/file", link = dir + "/link";

  check(mkdir(sub.c_str(), 0700) == 0, "mkdir");
  check(rmdir(sub.c_str()) == 0, "rmdir");
  int fd;
  do {
    fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  check(fd >= 0, "open");
  if (fd >= 0) {
    int copy;
    do {
      copy = dup2(fd, 100);
    } while (copy < 0 && errno == EINTR);
    check(copy == 100, "dup2");
    if (copy == 100) close(copy);
    close(fd);
  }
  check(access(file.c_str(), R_OK) == 0, "access");
  check(chmod(file.c_str(), 0644) == 0, "chmod");
  check(symlink("file", link.c_str()) == 0, "symlink");
  char target[16] = {};
  check(readlink(link.c_str(), target, sizeof(target) - 1) == 4, "readlink");
  check(unlink(link.c_str()) == 0 && unlink(file.c_str()) == 0, "unlink");
  std::string temporary = dir + "/tmp.XXXXXX";
  check(mkdtemp(&temporary[0]) != nullptr && rmdir(temporary.c_str()) == 0, "mkdtemp");

  check(getpgrp() == getpgid(0), "getpgrp");
  int pipes[2];
  check(pipe(pipes) == 0, "pipe");
  pollfd watched = {pipes[0], POLLIN, 0};
  int ready;
  do {
    ready = poll(&watched, 1, 1);
  } while (ready < 0 && errno == EINTR);
  check(ready == 0, "poll");
  close(pipes[0]);
  close(pipes[1]);
  check(usleep(1000) == 0, "usleep");
  timespec pause_time = {0, 1000000};
  while (nanosleep(&pause_time, &pause_time) != 0 && errno == EINTR) {
  }

  struct sigaction action = {};
  action.sa_handler = onAlarm;
  check(sigaction(SIGALRM, &action, nullptr) == 0, "sigaction");
  // The driver's timer, not alarm(3), which glibc spells as a call of its own
  // on some architectures.
  itimerval once = {{0, 0}, {0, 20000}};
  check(setitimer(ITIMER_REAL, &once, nullptr) == 0, "setitimer");
  while (!alarmed) pause();

  // The suites' threads: where glibc tries clone3 first.
  pthread_t thread;
  void* result = nullptr;
  check(pthread_create(&thread, nullptr, threadBody, &failures) == 0 &&
            pthread_join(thread, &result) == 0 && result == &failures,
        "pthread_create");

  const pid_t child = fork();
  if (child == 0) _exit(setsid() > 0 ? 0 : 1);
  check(child > 0, "fork");
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  check(reaped == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, "setsid in a child");
  check(kill(getpid(), 0) == 0, "kill");
  if (failures == 0) puts("glibc_calls_probe: every call done");
  return failures == 0 ? 0 : 1;
}
