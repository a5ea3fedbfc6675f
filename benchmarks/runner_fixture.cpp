// The fake package manager the benchmarks time.  It is started the way the
// runner starts the shell: argv "sh", <script>, <arguments...>; the script
// path is ignored and the first argument picks what it acts out:
//   (none) or success        write "Success\n", exit 0;
//   silent                   write nothing, never end;
//   flood                    write without pause, never end;
//   escape <file> <quiet ms> leave a process behind in a session of its own
//                            that holds standard output, write "Success\n",
//                            stay quiet for <quiet ms>, then record
//                            "<holder pid> <CLOCK_MONOTONIC ns>" in <file>
//                            and exit 0 at once.
// It uses nothing from the C++ library, so the static build stays small and
// its start-up cost is that of exec alone.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

bool writeAll(int descriptor, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(descriptor, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

int success() { return writeAll(STDOUT_FILENO, "Success\n", 8) ? 0 : 1; }

[[noreturn]] void silent() {
  for (;;) pause();
}

int flood() {
  char block[4096];
  memset(block, 'x', sizeof(block));
  for (;;) {
    if (write(STDOUT_FILENO, block, sizeof(block)) < 0 && errno != EINTR) {
      return 1;
    }
  }
}

void sleepMilliseconds(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int escape(const char* stateFile, long quietMs) {
  // The holder closes its end once it has its own session, so the read below
  // returns only when it can no longer be reached by a signal to our group.
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t holder = fork();
  if (holder < 0) return 1;
  if (holder == 0) {
    close(ready[0]);
    if (setsid() < 0) _exit(1);
    close(ready[1]);
    silent();
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);

  if (!writeAll(STDOUT_FILENO, "Success\n", 8)) return 1;
  sleepMilliseconds(quietMs);

  const int file = open(stateFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return 1;
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 1;
  char line[64];
  const int length =
      snprintf(line, sizeof(line), "%ld %lld\n", static_cast<long>(holder),
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  const bool written = length > 0 && writeAll(file, line, static_cast<size_t>(length));
  close(file);
  _exit(written ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc >= 3 ? argv[2] : "success";
  if (strcmp(mode, "success") == 0) return success();
  if (strcmp(mode, "silent") == 0) silent();
  if (strcmp(mode, "flood") == 0) return flood();
  if (strcmp(mode, "escape") == 0 && argc >= 5) {
    return escape(argv[3], strtol(argv[4], nullptr, 10));
  }
  return 2;
}
