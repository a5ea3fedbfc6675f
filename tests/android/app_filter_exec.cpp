// Runs a program under a seccomp filter read from a file, as zygote runs an
// app under its own: no_new_privs, the filter, then the program, which keeps
// the filter for good and hands it to everything it starts.
//
//   app_filter_exec FILTER.bpf PROGRAM [ARGUMENT]...
//
// FILTER.bpf is raw BPF for this machine's architecture(s), as
// scripts/android/seccomp-app-filter.sh writes it.  Exits 125 when the filter
// cannot be read or installed, 127 when the program cannot be executed.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Enough for zygote's filters (a few hundred instructions); the kernel takes
// at most 4096.
constexpr size_t kMostInstructions = 4096;
sock_filter instructions[kMostInstructions];

int failed(const char* what, const char* name, int status) {
  fprintf(stderr, "app_filter_exec: %s %s: %s\n", what, name, strerror(errno));
  return status;
}

// Reads the whole file into `instructions`; returns the byte count, or -1.
ssize_t readFilter(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  char* buffer = reinterpret_cast<char*>(instructions);
  size_t total = 0;
  for (;;) {
    // One byte more than fits shows a file that is too long.
    const ssize_t count = read(fd, buffer + total, sizeof(instructions) - total);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return count < 0 ? -1 : static_cast<ssize_t>(total);
    }
    total += static_cast<size_t>(count);
    if (total == sizeof(instructions)) {
      char extra;
      ssize_t more;
      do {
        more = read(fd, &extra, 1);
      } while (more < 0 && errno == EINTR);
      close(fd);
      errno = EFBIG;
      return more == 0 ? static_cast<ssize_t>(total) : -1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILTER.bpf PROGRAM [ARGUMENT]...\n", argv[0]);
    return 2;
  }
  const ssize_t bytes = readFilter(argv[1]);
  if (bytes < 0) return failed("cannot read", argv[1], 125);
  if (bytes == 0 || bytes % sizeof(sock_filter) != 0) {
    errno = EINVAL;
    return failed("not a BPF program:", argv[1], 125);
  }
  sock_fprog program = {static_cast<unsigned short>(bytes / sizeof(sock_filter)), instructions};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return failed("cannot set", "no_new_privs", 125);
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return failed("cannot install", argv[1], 125);
  }
  execv(argv[2], argv + 2);
  return failed("cannot execute", argv[2], 127);
}
