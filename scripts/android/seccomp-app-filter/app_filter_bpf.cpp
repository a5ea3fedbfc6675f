// Writes an Android app seccomp filter as raw BPF, for the loader of the
// harness (scripts/harness/launch.c --filter) to install.
//
//   app_filter_bpf OUT.bpf ARCH=NAMES [ARCH=NAMES] [--allow ARCH=NAMES]... [--enosys ARCH=NAMES]...
//
// ARCH is x86, x86_64, arm or arm64; NAMES a file of system-call names, one a
// line.  The plain ARCH=NAMES arguments are the release's policies
// (seccomp-policy-check.py --app-policy): as zygote's filter does, a call of
// a listed name is allowed, any other call of a listed architecture and any
// call of another architecture traps (SIGSYS).  A 64-bit device's filter
// holds its 32-bit ABI's policy too: name both architectures.
//
// --allow ARCH=NAMES allows those calls on ARCH as well, and --enosys
// ARCH=NAMES answers those with ENOSYS instead of trapping (the calls that
// scripts/android/seccomp-app-filter.sh chooses for glibc's programs).  Both
// need an architecture that has a policy; a name there that the policy
// already allows, that both lists hold, or that libseccomp does not know is
// refused: they are this project's own choices, and one that does nothing
// or is dropped would hide a mistake.
//
// libseccomp resolves the names with its own tables, where three of bionic's
// 32-bit ARM names differ: the private calls __ARM_NR_cacheflush and
// __ARM_NR_set_tls are cacheflush and set_tls there, and sync_file_range2 is
// arm_sync_file_range (the kernel's own name; the other is its alias).  A
// policy name it does not know cannot be put in a filter: it is left out, so
// such a call traps here where a device would allow it, and each one is
// listed on standard output ("unknown ARCH: NAME ...").  Exits 1 on anything
// else that fails, 2 on a wrong command line.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <seccomp.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

struct Policy {
  std::string arch;
  uint32_t token = 0;
  std::vector<std::string> names;   // the release's policy
  std::vector<std::string> allow;   // allowed besides
  std::vector<std::string> enosys;  // answered with ENOSYS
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

uint32_t archToken(const std::string& arch) {
  static const char* const kArches[] = {"x86", "x86_64", "arm", "arm64"};
  static const char* const kLibseccompNames[] = {"x86", "x86_64", "arm", "aarch64"};
  for (size_t i = 0; i < sizeof(kArches) / sizeof(kArches[0]); ++i) {
    if (arch == kArches[i]) return seccomp_arch_resolve_name(kLibseccompNames[i]);
  }
  return 0;
}

// ARCH=NAMES: the architecture and the names of the file.
bool readNames(const std::string& argument, std::string* arch, std::vector<std::string>* names) {
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) return fail("not ARCH=NAMES: " + argument);
  *arch = argument.substr(0, equals);
  if (archToken(*arch) == 0) return fail("unknown architecture " + *arch);
  const std::string path = argument.substr(equals + 1);
  std::ifstream in(path);
  if (!in) return fail("cannot read " + path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) names->push_back(line);
  }
  if (!in.eof()) return fail("cannot read " + path);
  if (names->empty()) return fail("no names in " + path);
  return true;
}

// The rule for one name; `known` false when libseccomp has no such call on
// the architecture.  A policy's name must have a real number there.  A name
// of --allow or --enosys may also have one of libseccomp's pseudo numbers:
// on x86 it knows socket, connect and the like only so, and a rule for one
// covers both the direct call and its socketcall(2) form.
int addRule(scmp_filter_ctx ctx, const Policy& policy, const std::string& listed, uint32_t action,
            bool pseudoToo, bool* known) {
  const std::string name = libseccompName(policy.arch, listed);
  const int number = seccomp_syscall_resolve_name_arch(policy.token, name.c_str());
  // A name of this architecture: its number here is a real one.  The rule
  // takes the native numbering (a pseudo number for calls the build
  // machine's architecture lacks), which libseccomp translates.
  *known = number >= 0 || (pseudoToo && number != __NR_SCMP_ERROR);
  if (!*known) return 0;
  const int native = seccomp_syscall_resolve_name(name.c_str());
  return native == __NR_SCMP_ERROR ? -EINVAL : seccomp_rule_add(ctx, action, native, 0);
}

// One architecture's filter; later merged into the first one.
scmp_filter_ctx buildFilter(const Policy& policy) {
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
  std::vector<std::string> unknown;
  bool known = true;
  for (const std::string& name : policy.names) {
    rc = addRule(ctx, policy, name, SCMP_ACT_ALLOW, false, &known);
    if (rc != 0) {
      fail("allowing " + name + " on " + policy.arch, rc);
      break;
    }
    if (!known) unknown.push_back(name);
  }
  const struct {
    const std::vector<std::string>* names;
    uint32_t action;
    const char* what;
  } extras[] = {{&policy.allow, SCMP_ACT_ALLOW, "allowing"},
                {&policy.enosys, SCMP_ACT_ERRNO(ENOSYS), "answering ENOSYS to"}};
  for (const auto& extra : extras) {
    for (size_t i = 0; rc == 0 && i < extra.names->size(); ++i) {
      const std::string& name = (*extra.names)[i];
      rc = addRule(ctx, policy, name, extra.action, true, &known);
      if (rc != 0) {
        fail(std::string(extra.what) + " " + name + " on " + policy.arch, rc);
      } else if (!known) {
        fail(std::string(extra.what) + " " + name + " on " + policy.arch +
             ": libseccomp knows no such call there");
        rc = -EINVAL;
      }
    }
  }
  if (rc != 0) {
    seccomp_release(ctx);
    return nullptr;
  }
  if (!unknown.empty()) {
    std::cout << "unknown " << policy.arch << ":";
    for (const std::string& name : unknown) std::cout << ' ' << name;
    std::cout << '\n';
  }
  return ctx;
}

// The filter of every policy, merged into one.
scmp_filter_ctx buildMerged(const std::vector<Policy>& policies) {
  scmp_filter_ctx merged = nullptr;
  for (const Policy& policy : policies) {
    scmp_filter_ctx ctx = buildFilter(policy);
    int rc = ctx == nullptr ? -EINVAL : 0;
    if (rc == 0 && merged != nullptr) {
      rc = seccomp_merge(merged, ctx);  // takes ctx on success
      if (rc != 0) {
        seccomp_release(ctx);
        fail("merging the filters", rc);
      }
    } else if (rc == 0) {
      merged = ctx;
    }
    if (rc != 0) {
      if (merged != nullptr) seccomp_release(merged);
      return nullptr;
    }
  }
  return merged;
}

// A name of --allow or --enosys must change what the policy does, and only
// one of them may name it.
bool checkExtras(const Policy& policy) {
  const std::set<std::string> listed(policy.names.begin(), policy.names.end());
  std::set<std::string> seen;
  for (const std::vector<std::string>* names : {&policy.allow, &policy.enosys}) {
    for (const std::string& name : *names) {
      if (listed.count(name) != 0) {
        return fail(name + " is in the " + policy.arch + " policy already");
      }
      if (!seen.insert(name).second) return fail(name + " is named twice on " + policy.arch);
    }
  }
  return true;
}

// Writes the filter's instructions to `path`, through a temporary file and
// a rename, so that a reader never sees half a filter.
bool writeFilter(scmp_filter_ctx ctx, const std::string& path) {
  const std::string temporary = path + ".tmp." + std::to_string(getpid());
  int fd;
  do {
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("cannot write " + temporary, errno);
  const int rc = seccomp_export_bpf(ctx, fd);
  bool ok = rc == 0 || fail("seccomp_export_bpf", rc);
  struct stat written;
  if (ok && fstat(fd, &written) != 0) ok = fail("fstat " + temporary, errno);
  // The kernel takes 4096 instructions at most; libseccomp does not check.
  const off_t instructions = ok ? written.st_size / 8 : 0;
  if (ok && (written.st_size % 8 != 0 || instructions < 1 || instructions > 4096)) {
    ok = fail("the filter has " + std::to_string(instructions) + " instructions, not 1 to 4096");
  }
  ok = (close(fd) == 0 && ok) || (ok && fail("closing " + temporary, errno));
  ok = ok && (rename(temporary.c_str(), path.c_str()) == 0 || fail("renaming to " + path, errno));
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = std::string("usage: ") + argv[0] +
                            " OUT.bpf ARCH=NAMES [ARCH=NAMES] [--allow ARCH=NAMES]..."
                            " [--enosys ARCH=NAMES]...\n";
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  const std::string out = argv[1];
  std::vector<Policy> policies;
  std::vector<std::pair<std::string, std::string>> extras;  // option, argument
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--allow" || argument == "--enosys") {
      if (i + 1 == argc) {
        std::cerr << usage;
        return 2;
      }
      extras.emplace_back(argument, argv[++i]);
      continue;
    }
    if (!argument.empty() && argument[0] == '-') {
      std::cerr << usage;
      return 2;
    }
    Policy policy;
    if (!readNames(argument, &policy.arch, &policy.names)) return 1;
    policy.token = archToken(policy.arch);
    for (const Policy& other : policies) {
      if (other.token == policy.token) {
        fail("the same architecture twice");
        return 1;
      }
    }
    policies.push_back(policy);
  }
  if (policies.empty() || policies.size() > 2) {
    std::cerr << usage;
    return 2;
  }
  for (const auto& [option, argument] : extras) {
    std::string arch;
    std::vector<std::string> names;
    if (!readNames(argument, &arch, &names)) return 1;
    auto policy = std::find_if(policies.begin(), policies.end(),
                               [&](const Policy& p) { return p.arch == arch; });
    if (policy == policies.end()) {
      fail(option + " for " + arch + ", which has no policy");
      return 1;
    }
    std::vector<std::string>& into = option == "--allow" ? policy->allow : policy->enosys;
    into.insert(into.end(), names.begin(), names.end());
  }
  for (const Policy& policy : policies) {
    if (!checkExtras(policy)) return 1;
  }
  scmp_filter_ctx ctx = buildMerged(policies);
  if (ctx == nullptr) return 1;
  const bool ok = writeFilter(ctx, out);
  seccomp_release(ctx);
  return ok ? 0 : 1;
}
