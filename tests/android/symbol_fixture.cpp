// Objects that the symbol check must refuse at a lower API level than they
// were built for: each case is compiled on its own, for the level its call
// needs, and checked against the level below.
#if defined(FIXTURE_ACCEPT4)
#include <sys/socket.h>
int fixture(int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }  // API 21
#elif defined(FIXTURE_GETRANDOM)
#include <sys/random.h>
int fixture(void* buffer) { return static_cast<int>(getrandom(buffer, 16, 0)); }  // block LIBC_P
#elif defined(FIXTURE_UNKNOWN)
extern "C" int fixture_function_no_library_has();
int fixture() { return fixture_function_no_library_has(); }
#else
#error "define one of FIXTURE_ACCEPT4, FIXTURE_GETRANDOM, FIXTURE_UNKNOWN"
#endif
