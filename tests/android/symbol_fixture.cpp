// Objects for scripts/android/api-levels.py, built against glibc for one
// ABI, one case a build: each planted call must be refused at the ABI's
// first API level (19 for the 32-bit ABIs, 21 for the 64-bit ones), and the
// control, which goes through each of glibc's renamings that the check
// undoes, must pass.
#if defined(FIXTURE_POSIX_SPAWN)
#include <spawn.h>
int fixture(pid_t* pid, char* const argv[], char* const envp[]) {  // API 28 (block LIBC_P)
  return posix_spawn(pid, argv[0], nullptr, nullptr, argv, envp);
}
#elif defined(FIXTURE_ACCEPT4)
#include <sys/socket.h>
int fixture(int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }  // API 21
#elif defined(FIXTURE_GETRANDOM)
#include <sys/random.h>
int fixture(void* buffer) { return static_cast<int>(getrandom(buffer, 16, 0)); }  // API 28
#elif defined(FIXTURE_GLIBC_ONLY)
#include <string.h>
void* fixture(void* buffer) { return memfrob(buffer, 16); }  // glibc's; bionic has none
#elif defined(FIXTURE_UNKNOWN)
extern "C" int fixture_function_no_library_has();
int fixture() { return fixture_function_no_library_has(); }
#elif defined(FIXTURE_CONTROL)
// With 64-bit file offsets, as a 32-bit build that wants large files asks.
#define _FILE_OFFSET_BITS 64
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <netdb.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
extern "C" int __system_property_get(const char* name, char* value);  // bionic's own
static sigjmp_buf jump;
int fixture(const char* path, char* value) {
  assert(path != nullptr);                           // __assert_fail
  int number = 0;
  if (std::sscanf(path, "%d", &number) != 1) {       // __isoc99_sscanf
    return errno;                                    // __errno_location
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);         // open64
  struct stat status;
  if (fstat(fd, &status) != 0 || fcntl(fd, F_GETFD) < 0) {  // fstat64, fcntl64
    return h_errno;                                  // __h_errno_location
  }
  sigset_t set;
  sigemptyset(&set);                                 // inline in bionic below 21
  auto shared = std::make_shared<int>(number);       // __libc_single_threaded
  std::shared_ptr<int> copy = shared;
  if (sigsetjmp(jump, 1) != 0) {                     // __sigsetjmp
    return 1;
  }
  std::fputs(basename(value), stdout);               // __xpg_basename, stdout
  return *copy + close(fd) + __system_property_get(path, value);
}
#else
#error "define one of FIXTURE_POSIX_SPAWN, FIXTURE_ACCEPT4, FIXTURE_GETRANDOM, FIXTURE_GLIBC_ONLY, FIXTURE_UNKNOWN, FIXTURE_CONTROL"
#endif
