// Writes an Android app seccomp filter as raw BPF, for the loader of the
// Android test builds (tests/android/app_filter_exec.cpp) to install.
//
//   app_filter_bpf OUT.bpf [--host NAMES] ARCH=NAMES [ARCH=NAMES]
//
// ARCH is x86, x86_64, arm or arm64; NAMES a file of system-call names, one a
// line (seccomp-policy-check.py --app-policy).  As zygote's filter does, a
// call of a listed name is allowed, any other call of a listed architecture
// and any call of another architecture traps (SIGSYS).  A 64-bit device's
// filter holds its 32-bit ABI's policy too: name both architectures.
//
// --host NAMES, with a 64-bit first ARCH: the programs under test are static
// and lie below 4 GiB, while the host's programs that the tests start in
// place of a device's (glibc's dash, sleep, cat) are position-independent
// and lie far above.  A call of the first ARCH from an instruction at or
// above 4 GiB is then judged by the policy plus NAMES, the calls those
// programs make that no app policy allows; every call from below, the whole
// of the program under test, by the policy alone.
//
// libseccomp resolves the names with its own tables, where three of bionic's
// 32-bit ARM names differ: the private calls __ARM_NR_cacheflush and
// __ARM_NR_set_tls are cacheflush and set_tls there, and sync_file_range2 is
// arm_sync_file_range (the kernel's own name; the other is its alias).  A
// name it does not know cannot be put in a filter: it is left out, so such a
// call traps here where a device would allow it, and each one is listed on
// standard output ("unknown ARCH: NAME ...").  Exits 1 on anything else that
// fails.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <stddef.h>
#include <stdio.h>
#include <linux/seccomp.h>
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

// The filter of every policy, merged into one; each name of `extra` is
// allowed on each architecture too.  Unknown names are listed when `report`.
scmp_filter_ctx buildMerged(std::vector<Policy> policies, const std::vector<std::string>& extra,
                            bool report) {
  scmp_filter_ctx merged = nullptr;
  for (Policy& policy : policies) {
    policy.names.insert(policy.names.end(), extra.begin(), extra.end());
    std::vector<std::string> unknown;
    scmp_filter_ctx ctx = buildFilter(policy, &unknown);
    int rc = ctx == nullptr ? -EINVAL : 0;
    if (rc == 0 && report && !unknown.empty()) {
      std::cout << "unknown " << policy.arch << ":";
      for (const std::string& name : unknown) std::cout << ' ' << name;
      std::cout << '\n';
    }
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

// The instructions of a filter, through a temporary file.
bool exportInstructions(scmp_filter_ctx ctx, std::vector<sock_filter>* program) {
  FILE* file = tmpfile();
  if (file == nullptr) return fail("tmpfile", errno);
  const int rc = seccomp_export_bpf(ctx, fileno(file));
  bool ok = rc == 0 || fail("seccomp_export_bpf", rc);
  if (ok) {
    const long bytes = lseek(fileno(file), 0, SEEK_END);
    if (bytes <= 0 || bytes % static_cast<long>(sizeof(sock_filter)) != 0 ||
        lseek(fileno(file), 0, SEEK_SET) != 0) {
      ok = fail("seccomp_export_bpf wrote no whole program");
    } else {
      program->resize(static_cast<size_t>(bytes) / sizeof(sock_filter));
      ok = fread(program->data(), sizeof(sock_filter), program->size(), file) == program->size() ||
           fail("reading the exported filter back");
    }
  }
  fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::vector<std::string> host;
  bool split = false;
  if (arguments.size() >= 3 && arguments[1] == "--host") {
    std::ifstream in(arguments[2]);
    std::string line;
    while (in && std::getline(in, line)) {
      if (!line.empty()) host.push_back(line);
    }
    if (!in.eof() || host.empty()) {
      std::cerr << "app_filter_bpf: no names in " << arguments[2] << '\n';
      return 1;
    }
    split = true;
    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
  }
  if (arguments.size() < 2 || arguments.size() > 3) {
    std::cerr << "usage: " << argv[0] << " OUT.bpf [--host NAMES] ARCH=NAMES [ARCH=NAMES]\n";
    return 2;
  }
  std::vector<Policy> policies(arguments.size() - 1);
  for (size_t i = 0; i < policies.size(); ++i) {
    if (!readPolicy(arguments[i + 1], &policies[i])) return 1;
  }
  if (policies.size() == 2 && policies[0].token == policies[1].token) {
    fail("the same architecture twice");
    return 1;
  }
  const uint32_t first = policies[0].token;
  if (split && first != SCMP_ARCH_X86_64 && first != SCMP_ARCH_AARCH64) {
    fail("--host needs a 64-bit first architecture");
    return 1;
  }

  std::vector<sock_filter> program;
  scmp_filter_ctx strict = buildMerged(policies, {}, true);
  bool ok = strict != nullptr && exportInstructions(strict, &program);
  if (strict != nullptr) seccomp_release(strict);
  if (ok && split) {
    std::vector<sock_filter> wide;
    scmp_filter_ctx ctx = buildMerged(policies, host, false);
    ok = ctx != nullptr && exportInstructions(ctx, &wide);
    if (ctx != nullptr) seccomp_release(ctx);
    // A call of the first architecture whose instruction lies at or above
    // 4 GiB (the high word of seccomp_data's instruction pointer, on these
    // little-endian machines) goes to the wide filter; every other call to
    // the strict one.  Conditional jumps reach 255 instructions at most: they
    // go through two unconditional ones.
    const uint32_t ipHighWord = offsetof(seccomp_data, instruction_pointer) + 4;
    const std::vector<sock_filter> prefix = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ipHighWord),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_JMP | BPF_JA | BPF_K, 1),
        BPF_STMT(BPF_JMP | BPF_JA | BPF_K, static_cast<uint32_t>(program.size())),
    };
    if (ok) {
      program.insert(program.begin(), prefix.begin(), prefix.end());
      program.insert(program.end(), wide.begin(), wide.end());
    }
  }
  if (ok && program.size() > BPF_MAXINSNS) ok = fail("more instructions than the kernel takes");
  if (ok) {
    const std::string path = arguments[0];
    const std::string temporary = path + ".tmp";
    FILE* file = fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
      ok = fail("cannot write " + temporary, errno);
    } else {
      ok = fwrite(program.data(), sizeof(sock_filter), program.size(), file) == program.size();
      ok = (fclose(file) == 0 && ok) || fail("writing " + temporary, errno);
      ok = ok && (rename(temporary.c_str(), path.c_str()) == 0 || fail("renaming to " + path, errno));
      if (!ok) unlink(temporary.c_str());
    }
  }
  return ok ? 0 : 1;
}
