// The child of vfork makes raw system calls only: the dynamic linker binds
// no symbol in it, since a lazy binding would write the caller's tables from
// the child.  Seen through the linker's own report of every binding, each
// line of which names the process that made it.

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern char** environ;

namespace {

TEST(DynamicLinker, BindsNothingInTheChild) {
#if !defined(BUSINESS_UID_HOLDER_BINDINGS_PROBE)
  GTEST_SKIP() << "a static build: no dynamic linker runs";
#else
  test_support::TempDir dir;
  const std::string prefix = dir.path() + "/ld";
  std::vector<std::string> variables = {"LD_DEBUG=bindings",
                                        "LD_DEBUG_OUTPUT=" + prefix};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "LD_", 3) != 0) variables.emplace_back(*entry);
  }
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(&variable[0]);
  environment.push_back(nullptr);
  char probePath[] = BUSINESS_UID_HOLDER_BINDINGS_PROBE;
  char* const argv[] = {probePath, nullptr};

  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    execve(probePath, argv, environment.data());
    _exit(127);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(probe, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ASSERT_EQ(probe, waited);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the probe's call did not report its launch failure: status " << status;

  // The linker writes to prefix.PID, and the child of vfork shares the
  // probe's open report, so its lines would land there under its own pid.
  int probeLines = 0;
  std::vector<std::string> foreign;
  DIR* directory = opendir(dir.path().c_str());
  ASSERT_NE(nullptr, directory);
  while (dirent* entry = readdir(directory)) {
    if (strncmp(entry->d_name, "ld.", 3) != 0) continue;
    std::istringstream lines(test_support::readFile(dir.path() + "/" + entry->d_name));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("binding file") == std::string::npos) continue;
      if (atoi(line.c_str()) == probe) {
        ++probeLines;
      } else {
        foreign.push_back(line);
      }
    }
  }
  closedir(directory);
  ASSERT_GT(probeLines, 0) << "the dynamic linker reported nothing";
  EXPECT_TRUE(foreign.empty()) << "bound in the child:\n" << foreign.front();
#endif
}

}  // namespace
