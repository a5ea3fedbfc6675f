// Writes an Android app seccomp filter as raw BPF, for the loader of the
// Android test builds (tests/android/app_filter_exec.cpp) to install.
//
//   app_filter_bpf OUT.bpf ARCH=NAMES [ARCH=NAMES]
//
// ARCH is x86, x86_64, arm or arm64; NAMES a file of system-call names, one a
// line (seccomp-policy-check.py --app-policy).  As zygote's filter does, a
// call of a listed name is allowed, any other call of a listed architecture
// and any call of another architecture traps (SIGSYS).  A 64-bit device's
// filter holds its 32-bit ABI's policy too: name both architectures.
//
// libseccomp resolves the names with its own tables, where three of bionic's
// 32-bit ARM names differ: the private calls __ARM_NR_cacheflush and
// __ARM_NR_set_tls are cacheflush and set_tls there, and sync_file_range2 is
// arm_sync_file_range (the kernel's own name; the other is its alias).  A
// name it does not know
// for that architecture cannot be put in a filter: it is left out, so such a
// call traps here where a device would allow it, and each one is listed on
// standard output ("unknown ARCH: NAME ...").  Exits 1 on anything else that
// fails.
#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Policy {
  std::string arch;
  uint32_t token = 0;
  std::vector<std::string> names;
};

bool fail(const std::string& what, int error = 0) {
  std::cerr << "app_filter_bpf: " << what;
  if (error != 0) std::cerr << ": " << strerror(error < 0 ? -error : error);
  std::cerr << '\n';
  return false;
}

std::string libseccompName(const std::string& arch, const std::string& name) {
  if (arch != "arm") return name;
  if (name == "__ARM_NR_cacheflush") return "cacheflush";
  if (name == "__ARM_NR_set_tls") return "set_tls";
  if (name == "sync_file_range2") return "arm_sync_file_range";
  return name;
}

// One architecture's filter; later merged into the first one.
scmp_filter_ctx buildFilter(const Policy& policy, std::vector<std::string>* unknown) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
  if (ctx == nullptr) {
    fail("seccomp_init failed");
    return nullptr;
  }
  int rc = 0;
  if (seccomp_arch_native() != policy.token) {
    rc = seccomp_arch_add(ctx, policy.token);
    if (rc == 0) rc = seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE);
  }
  if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP);
  // A binary tree of the numbers, as zygote's filter searches them.
  if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  if (rc != 0) {
    fail("setting up the " + policy.arch + " filter", rc);
    seccomp_release(ctx);
    return nullptr;
  }
  for (const std::string& listed : policy.names) {
    const std::string name = libseccompName(policy.arch, listed);
    // A name of this architecture: its number here is a real one.  The rule
    // takes the native numbering (a pseudo number for calls the build
    // machine's architecture lacks), which libseccomp translates.
    if (seccomp_syscall_resolve_name_arch(policy.token, name.c_str()) < 0) {
      unknown->push_back(listed);
      continue;
    }
    const int native = seccomp_syscall_resolve_name(name.c_str());
    rc = native == __NR_SCMP_ERROR ? -EINVAL
                                   : seccomp_rule_add(ctx, SCMP_ACT_ALLOW, native, 0);
    if (rc != 0) {
      fail("allowing " + name + " on " + policy.arch, rc);
      seccomp_release(ctx);
      return nullptr;
    }
  }
  return ctx;
}

bool readPolicy(const std::string& argument, Policy* policy) {
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) return fail("not ARCH=NAMES: " + argument);
  policy->arch = argument.substr(0, equals);
  static const char* const kArches[] = {"x86", "x86_64", "arm", "arm64"};
  static const char* const kLibseccompNames[] = {"x86", "x86_64", "arm", "aarch64"};
  for (size_t i = 0; i < sizeof(kArches) / sizeof(kArches[0]); ++i) {
    if (policy->arch == kArches[i]) policy->token = seccomp_arch_resolve_name(kLibseccompNames[i]);
  }
  if (policy->token == 0) return fail("unknown architecture " + policy->arch);
  std::ifstream in(argument.substr(equals + 1));
  if (!in) return fail("cannot read " + argument.substr(equals + 1));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) policy->names.push_back(line);
  }
  if (policy->names.empty()) return fail("no names in " + argument.substr(equals + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: " << argv[0] << " OUT.bpf ARCH=NAMES [ARCH=NAMES]\n";
    return 2;
  }
  std::vector<Policy> policies(static_cast<size_t>(argc - 2));
  for (size_t i = 0; i < policies.size(); ++i) {
    if (!readPolicy(argv[i + 2], &policies[i])) return 1;
  }
  if (policies.size() == 2 && policies[0].token == policies[1].token) {
    fail("the same architecture twice");
    return 1;
  }

  scmp_filter_ctx filter = nullptr;
  bool ok = true;
  for (const Policy& policy : policies) {
    std::vector<std::string> unknown;
    scmp_filter_ctx ctx = buildFilter(policy, &unknown);
    if (ctx == nullptr) {
      ok = false;
      break;
    }
    if (!unknown.empty()) {
      std::cout << "unknown " << policy.arch << ":";
      for (const std::string& name : unknown) std::cout << ' ' << name;
      std::cout << '\n';
    }
    if (filter == nullptr) {
      filter = ctx;
    } else {
      const int rc = seccomp_merge(filter, ctx);  // takes ctx on success
      if (rc != 0) {
        seccomp_release(ctx);
        ok = fail("merging the filters", rc);
        break;
      }
    }
  }
  if (ok) {
    const std::string path = argv[1];
    const int fd = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      ok = fail("cannot write " + path + ".tmp", errno);
    } else {
      const int rc = seccomp_export_bpf(filter, fd);
      if (close(fd) != 0 && rc == 0) ok = fail("writing " + path, errno);
      if (rc != 0) ok = fail("seccomp_export_bpf", rc);
      if (ok && rename((path + ".tmp").c_str(), path.c_str()) != 0) {
        ok = fail("renaming to " + path, errno);
      }
      if (!ok) unlink((path + ".tmp").c_str());
    }
  }
  if (filter != nullptr) seccomp_release(filter);
  return ok ? 0 : 1;
}
