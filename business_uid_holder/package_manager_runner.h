// Runs the platform package manager through the system shell, bounded in
// time and in captured output.
#ifndef BUSINESS_UID_HOLDER_PACKAGE_MANAGER_RUNNER_H
#define BUSINESS_UID_HOLDER_PACKAGE_MANAGER_RUNNER_H

#include <string>
#include <vector>

namespace business_uid_holder {

// Runs "/system/bin/sh /system/bin/pm <arguments...>" in a child that leads a
// process group of its own, and waits for it at most the time limit
// (60000 ms).  Three environment variables, read on every call, override the
// defaults:
//   VORLANE_TEST_PM_TIMEOUT_MS  time limit, 20..60000 ms;
//   VORLANE_TEST_PM_SHELL       absolute path run in place of the shell;
//   VORLANE_TEST_PM_SCRIPT      absolute path run in place of the script.
//
// The child's standard input is /dev/null; its standard output and standard
// error go to one pipe, of which at most 2048 bytes are kept.  Control bytes
// other than tab, line feed and carriage return become spaces and trailing
// white space is removed.  A run that hits the limit ends with
// "\n[package manager timeout]".  Whatever is left in the child's process
// group is killed with SIGKILL and the child is reaped before the call returns.
//
// Results (each pointer may be null):
//   output        the sanitised capture;
//   launchFailed  the child ended on its own with exit status 127;
//   finished      no child was started, or the child ended on its own before
//                 the deadline and was reaped;
//   return value  the child ended on its own, all of its output could be read,
//                 and it exited with status 0.
//
// An argument that holds a NUL byte is refused before anything starts: the
// call returns false with finished true, launchFailed false and output
// empty, and runs nothing.  Each argument reaches the script as one word,
// exactly as passed.
//
// No system-call failure escapes as an exception: only std::bad_alloc does.
// The call installs no signal handler and tolerates interruption by the
// caller's handlers; it works when the caller's descriptors 0 to 2 are closed.
// While the child starts, every signal is held back in the calling thread and
// delivered to the caller's handlers right after; the child's program starts
// with the caller's signal mask and ignored signals, and no handler of the
// caller ever runs in the child.  The pipe is close-on-exec from the moment
// it exists, so programs that other threads start never inherit it.
//
// Thread cancellation: the call is no cancellation point.  It runs with
// cancellation disabled and puts the caller's state back before it returns
// (or throws), so a pthread_cancel requested before or during the call is
// acted on at the caller's next cancellation point after it, once the child
// has been reaped and every descriptor of the call closed.  (Bionic has no
// thread cancellation.)
bool runPackageManagerForTest(const std::vector<std::string>& arguments,
                              std::string* output, bool* launchFailed,
                              bool* finished);

}  // namespace business_uid_holder

#endif  // BUSINESS_UID_HOLDER_PACKAGE_MANAGER_RUNNER_H
