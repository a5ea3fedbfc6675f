#!/usr/bin/python3
"""Android's platform SELinux policy for the emulated machines, from the
sources in ../shared/android-sepolicy-kit, with Debian's m4, checkpolicy,
secilc and setools.

  sepolicy.py build RELEASE OUT [--arch arm64|arm|x86|x86_64] [--variant user|userdebug]
      The platform policy of RELEASE (10 to 15) as a device's
      base_plat_sepolicy is built: m4 over public/ then private/, file kind by
      file kind in the order Android's build uses, checkpolicy to CIL with
      private/technical_debt.cil appended, then secilc, which checks every
      neverallow rule.  One CIL file of our own is added
      (selinux/zygote-console.cil); the build proves with sesearch that it
      adds one rule, for zygote alone.  Writes
        OUT/policy           the binary policy, for /sys/fs/selinux/load
        OUT/file_contexts    private/file_contexts through m4, in the order
                             of specificity that labelling applies (below)
        OUT/seapp_contexts   private/seapp_contexts
        OUT/zygote-console   what the extra rule added (sesearch, before and after)
        OUT/build.log        how long each step took
      OUT is used again while a digest of the tarball, this script, the extra
      CIL, the options and the tools' versions stays the same; callers at once
      wait for each other (flock on OUT/.lock) and the policy is built once.

  sepolicy.py label ROOT FILE_CONTEXTS [--prefix P] [--app DIR=SDK:UID]...
      For ROOT and every directory, file and link below it: its path inside
      the machine (P, then its path below ROOT), a tab, and the context that
      FILE_CONTEXTS gives the path below ROOT, one a line, sorted, for the
      guest to set with lsetxattr.  A path that no entry matches, or one
      whose entry is <<none>>, is left out (and counted on standard error),
      as restorecon leaves it.  --app: DIR (a path below ROOT, as the device
      sees it) and everything below it is an app's data directory, labelled
      as installd labels one: the data type and the level that
      seapp_contexts (beside FILE_CONTEXTS) gives an app of target SDK SDK
      and uid UID.

  sepolicy.py app RELEASE TARGET_SDK UID [--package NAME]
      What seapp_contexts of RELEASE gives an untrusted app (seinfo default,
      not privileged, not ephemeral, not from run-as) of that target SDK and
      uid: "DOMAIN LEVEL DATA_TYPE DATA_LEVEL", for example
      "untrusted_app s0:c101,c256,c512,c768 app_data_file s0:c101,c256,c512,c768"
      for uid 10101 at target SDK 33 on Android 13.

How a path's entry is chosen (file_contexts(5), selabel_file(5) and the
heuristics of fc_sort as SELinux's maintainers describe them): every entry
is a regular expression anchored at both ends, with an optional file kind
(-- -d -l -c -b -p -s) that the file must have.  The entries are put in order
of specificity, least specific first: one with a regular-expression
metacharacter (. ^ $ ? * + | [ ( {, not escaped) before one without; then a
shorter stem (the characters before the first metacharacter) before a
longer; then a shorter expression before a longer; then one without a file
kind before one with; otherwise in the file's order.  The last entry that
matches wins, so a path written out in full beats every expression.

How an app's entry is chosen (the rules that seapp_contexts's own header
states): an entry matches when all its selectors do; the entries are tried in
this precedence until the first that has the output asked for (domain= for
the process, type= for the data directory): isSystemServer=true first; a
given isEphemeralApp before none; a given user= before none, a fixed one
before a prefix (ending in *), a longer prefix first; a given seinfo= before
none; name= as user=; a given isPrivApp= before none; a higher
minTargetSdkVersion (0 when absent) first; fromRunAs=true first.  The level:
levelFrom=app gives the categories of the app id, c(A & 255) and
c(256 + (A >> 8 & 255)) with A the uid's app id less 10000; levelFrom=user
those of the user id U (the uid divided by 100000), c(512 + (U & 255)) and
c(768 + (U >> 8 & 255)); all gives both; none, or no levelFrom, gives s0 or
the entry's level=.

Exits 1 when something fails, 2 on a usage error.
"""
import argparse
import fcntl
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KIT = os.environ.get("ANDROID_SEPOLICY_KIT",
                     os.path.join(os.path.dirname(ROOT), "shared", "android-sepolicy-kit"))
EXTRA_CIL = os.path.join(HERE, "selinux", "zygote-console.cil")
RELEASES = ("10", "11", "12", "13", "14", "15")
ARCHES = ("arm64", "arm", "x86", "x86_64")
VARIANTS = ("user", "userdebug")

# The order in which Android's build feeds the policy's files to m4
# (build/soong/policy.go from 12 on, Android.mk before): checkpolicy needs
# its declarations in this order.  Within a kind, public/ before private/.
POLICY_ORDER = ("security_classes", "initial_sids", "access_vectors", "global_macros",
                "neverallow_macros", "mls_macros", "mls_decl", "mls", "policy_capabilities",
                "te_macros", "attributes", "ioctl_defines", "ioctl_macros", "*.te",
                "roles_decl", "roles", "users", "initial_sid_contexts", "fs_use",
                "genfs_contexts", "port_contexts")
POLICY_VERSION = "30"
TOOLS = ("m4", "checkpolicy", "secilc", "setools")
EXTRA_RULE = "allow zygote console_device:chr_file { read write };"


class Failure(Exception):
    pass


def m4_defines(release, arch, variant):
    defines = {
        "mls_num_sens": "1", "mls_num_cats": "1024", "target_arch": arch,
        "target_build_variant": variant, "target_with_asan": "false",
        "target_with_dexpreopt": "false", "target_with_native_coverage": "false",
        "target_full_treble": "true", "target_compatible_property": "true",
        "target_treble_sysprop_neverallow": "true", "target_enforce_sysprop_owner": "true",
        "target_exclude_build_test": "false",
        "target_requires_insecure_execmem_for_swiftshader": "false",
        "target_enforce_debugfs_restriction": "true", "target_recovery": "false",
    }
    if release == "15":
        # With 202404, 15's private/domain.te names a type that public/ only
        # declares from 202504 on.
        defines["target_board_api_level"] = "202504"
    return ["-D%s=%s" % item for item in sorted(defines.items())]


def tarball(release):
    if release not in RELEASES:
        raise Failure("no Android release %r (one of %s)" % (release, ", ".join(RELEASES)))
    return os.path.join(KIT, "sepolicy-android-%s.tar.xz" % release)


def checked_tarball(release):
    """The release's tarball, after its SHA-256 is held to the kit's list."""
    path = tarball(release)
    sums = os.path.join(KIT, "SHA256SUMS")
    if not os.path.exists(path) or not os.path.exists(sums):
        raise Failure("the Android SELinux kit is not at %s (ANDROID_SEPOLICY_KIT)" % KIT)
    with open(path, "rb") as handle:
        digest = hashlib.sha256(handle.read()).hexdigest()
    with open(sums) as handle:
        listed = dict(reversed(line.split()) for line in handle if line.strip())
    if listed.get(os.path.basename(path)) != digest:
        raise Failure("%s does not match the kit's SHA256SUMS" % path)
    return path, digest


def kit_file(release, member):
    """One file of a release's sources, as text."""
    path, _ = checked_tarball(release)
    with tarfile.open(path) as archive:
        for name in (member, "./" + member):
            try:
                return archive.extractfile(name).read().decode()
            except KeyError:
                continue
    raise Failure("%s holds no %s" % (path, member))


def run(command, **options):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
    if done.returncode != 0:
        raise Failure("%s failed (status %d):\n%s" % (command[0], done.returncode,
                                                     done.stderr.decode(errors="replace")[-4000:]))
    if done.stderr.strip():
        # The tools warn on standard error; the kit's sources build without
        # a warning, and a new one is a change to look at.
        raise Failure("%s warned:\n%s" % (command[0], done.stderr.decode(errors="replace")[-4000:]))
    return done.stdout


def tool_versions():
    versions = []
    for package in TOOLS:
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True)
        if done.returncode != 0 or not done.stdout:
            raise Failure("Debian's %s is not installed (scripts/install-deps.sh)" % package)
        versions.append("%s %s" % (package, done.stdout))
    return versions


def policy_files(tree, release):
    files = []
    if release in ("14", "15"):
        # The flag macros that 14 on use everywhere, ahead of everything.
        files.append(os.path.join(tree, "flagging", "te_macros"))
    for kind in POLICY_ORDER:
        for part in ("public", "private"):
            directory = os.path.join(tree, part)
            if kind == "*.te":
                names = sorted(n for n in os.listdir(directory) if n.endswith(".te"))
            else:
                names = [kind] if os.path.isfile(os.path.join(directory, kind)) else []
            files += [os.path.join(directory, n) for n in names]
    return files


RULE_KINDS = ["-A", "--auditallow", "--dontaudit", "-T", "--type_change", "--type_member",
              "--allowxperm", "--auditallowxperm", "--dontauditxperm"]


def _policy_text(policy):
    """A policy's rules (sesearch, every kind of rule it lists), and the rest
    of what seinfo tells of it: its counts of every kind of statement, then
    every declaration with its members (the types of each attribute)."""
    rules = set(l for l in run(["sesearch"] + RULE_KINDS + [policy]).decode().splitlines()
                if l.strip())
    counts, _, declarations = run(["seinfo", "--all", "-x", policy]).decode().partition("\n\n")
    return rules, counts.splitlines()[1:], declarations


def prove_extra(base, extended):
    """What the extra CIL adds: exactly EXTRA_RULE, whose source is the type
    zygote, and nothing else of any kind; returns the proof's text."""
    (before, counts_before, declared_before), (after, counts_after, declared_after) = \
        _policy_text(base), _policy_text(extended)
    added, removed = sorted(after - before), sorted(before - after)
    if added != [EXTRA_RULE] or removed:
        raise Failure("the extra CIL changed more than zygote's use of the console:\n"
                      "added:\n  %s\nremoved:\n  %s" % ("\n  ".join(added) or "(none)",
                                                       "\n  ".join(removed) or "(none)"))
    # One allow rule more, and no other statement of any kind.
    allow = re.compile(r"^(\s*Allow:\s+)(\d+)")
    expected = [allow.sub(lambda m: m.group(1) + str(int(m.group(2)) + 1), line)
                for line in counts_before]
    if counts_after != expected:
        raise Failure("the extra CIL changed the policy's counts beyond one allow rule:\n%s"
                      % "\n".join(sorted(set(counts_after) ^ set(expected))))
    if declared_after != declared_before:
        raise Failure("the extra CIL changed a declaration or an attribute's members")
    types = run(["seinfo", "-t", "zygote", extended]).decode()
    if "zygote" not in types.split():
        raise Failure("zygote is not a type in the built policy")
    listing = run(["seinfo", "-x", "-a", "appdomain", extended]).decode()
    members = listing.split("attribute appdomain;", 1)[-1].split()
    if "zygote" in members or "shell" not in members or "untrusted_app" not in members:
        raise Failure("zygote is a member of appdomain, or shell is not")
    return ("sesearch %s and seinfo --all -x, the policy without and with %s:\n"
            "added: %s\nremoved: (none)\n"
            "no other statement, declaration or attribute member changed\n"
            "zygote is a type and no member of appdomain (%d members, shell and every app"
            " domain among them)\n" % (" ".join(RULE_KINDS), os.path.basename(EXTRA_CIL),
                                       EXTRA_RULE, len(members)))


def inputs_digest(release, arch, variant, extra=None):
    """What a build is kept by: the tarball, the options, the tools'
    versions, this script and the extra CIL."""
    inputs = [checked_tarball(release)[1], release, arch, variant] + tool_versions()
    for own in (os.path.abspath(__file__), extra or EXTRA_CIL):
        with open(own, "rb") as handle:
            inputs.append(hashlib.sha256(handle.read()).hexdigest())
    return hashlib.sha256("\n".join(inputs).encode()).hexdigest()


def build(release, out, arch="arm64", variant="user", log=sys.stderr):
    if arch not in ARCHES or variant not in VARIANTS:
        raise Failure("unknown architecture %r or variant %r" % (arch, variant))
    digest = inputs_digest(release, arch, variant)  # holds the tarball to its sum
    path = tarball(release)
    os.makedirs(out, exist_ok=True)
    stamp = os.path.join(out, "digest")
    outputs = ("policy", "file_contexts", "seapp_contexts", "zygote-console", "build.log")
    with open(os.path.join(out, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if all(os.path.exists(os.path.join(out, name)) for name in outputs) \
                and _read(stamp) == digest:
            log.write("sepolicy: Android %s (%s, %s) is up to date in %s\n"
                      % (release, arch, variant, out))
            return False
        if os.path.exists(stamp):
            os.unlink(stamp)
        with tempfile.TemporaryDirectory(dir=out, prefix=".work-") as work:
            _build_into(path, release, arch, variant, work, log)
            for name in outputs:
                os.replace(os.path.join(work, name), os.path.join(out, name))
        # Written last: an interrupted build is made again.
        with open(stamp + ".new", "w") as handle:
            handle.write(digest)
        os.replace(stamp + ".new", stamp)
    return True


def _read(path):
    try:
        with open(path) as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def unpack(path, tree):
    with tarfile.open(path) as archive:
        archive.extractall(tree)


def plat_policy_cil(tree, release, defines, work):
    """The platform policy as CIL: m4, checkpolicy, then technical_debt.cil."""
    conf = os.path.join(work, "plat_policy.conf")
    with open(conf, "wb") as handle:
        handle.write(run(["m4", "--fatal-warnings"] + defines + ["-s"] +
                         policy_files(tree, release)))
    cil = os.path.join(work, "plat_policy.cil")
    run(["checkpolicy", "-C", "-M", "-c", POLICY_VERSION, "-o", cil, conf])
    with open(cil, "ab") as handle, \
            open(os.path.join(tree, "private", "technical_debt.cil"), "rb") as debt:
        handle.write(debt.read())
    return cil


def compile_policies(jobs):
    """secilc for each (CIL files, output) at once; secilc checks every
    neverallow rule."""
    started = [subprocess.Popen(["secilc", "-m", "-M", "true", "-G", "-c", POLICY_VERSION,
                                 "-f", os.devnull, "-o", out] + list(cils),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
               for cils, out in jobs]
    problems = []
    for job in started:
        said = job.communicate()[0].decode(errors="replace")
        if job.returncode != 0 or said.strip():
            problems.append("secilc failed (status %d):\n%s" % (job.returncode, said[-4000:]))
    if problems:
        raise Failure("\n".join(problems))


def _build_into(path, release, arch, variant, work, log):
    times = []
    started = clock = time.monotonic()

    def lap(what):
        nonlocal clock
        now = time.monotonic()
        times.append("%-30s %6.2f s" % (what, now - clock))
        clock = now

    tree = os.path.join(work, "tree")
    unpack(path, tree)
    lap("unpack")
    defines = m4_defines(release, arch, variant)
    cil = plat_policy_cil(tree, release, defines, work)
    lap("m4, checkpolicy")
    # The policy without our rule is built beside the one with it, for the
    # proof: two processes, so the pair costs about what one build does.
    base, policy = os.path.join(work, "base-policy"), os.path.join(work, "policy")
    compile_policies([([cil], base), ([cil, EXTRA_CIL], policy)])
    lap("secilc (with the neverallows)")
    with open(os.path.join(work, "zygote-console"), "w") as handle:
        handle.write(prove_extra(base, policy))
    lap("sesearch proof")
    with open(os.path.join(tree, "private", "file_contexts"), "rb") as handle:
        contexts = plat_file_contexts(handle.read(), defines)
    with open(os.path.join(work, "file_contexts"), "w") as handle:
        handle.write(contexts)
    shutil.copyfile(os.path.join(tree, "private", "seapp_contexts"),
                    os.path.join(work, "seapp_contexts"))
    lap("file_contexts, seapp_contexts")
    times.append("%-30s %6.2f s" % ("total", time.monotonic() - started))
    summary = "Android %s (%s, %s): %d bytes\n%s\n" % (release, arch, variant,
                                                      os.path.getsize(policy), "\n".join(times))
    with open(os.path.join(work, "build.log"), "w") as handle:
        handle.write(summary)
    log.write("sepolicy: " + summary)


# ---- file_contexts -------------------------------------------------------

KINDS = {"--": stat.S_IFREG, "-d": stat.S_IFDIR, "-l": stat.S_IFLNK, "-c": stat.S_IFCHR,
         "-b": stat.S_IFBLK, "-p": stat.S_IFIFO, "-s": stat.S_IFSOCK}
META = set(".^$?*+|[({")


class Entry:
    def __init__(self, regex, kind, context, line):
        self.regex, self.kind, self.context, self.line = regex, kind, context, line
        self.stem = len(regex)
        self.has_meta = False
        index = 0
        while index < len(regex):
            if regex[index] == "\\":
                index += 2
                continue
            if regex[index] in META:
                self.stem, self.has_meta = index, True
                break
            index += 1
        self.compiled = re.compile(regex, re.DOTALL)

    def matches(self, path, mode):
        if self.kind and stat.S_IFMT(mode) != KINDS[self.kind]:
            return False
        return self.compiled.fullmatch(path) is not None


def plat_file_contexts(source, defines):
    """private/file_contexts as a device holds it: through m4 with the
    policy's defines, then in order of specificity."""
    text = run(["m4", "--fatal-warnings"] + defines + ["-s"], input=source).decode()
    return "".join("%s%s\t%s\n" % (e.regex, "\t" + e.kind if e.kind else "", e.context)
                   for e in by_specificity(parse_file_contexts(text)))


def release_file_contexts(release, arch="arm64", variant="user"):
    """What build writes to OUT/file_contexts, without the policy."""
    return plat_file_contexts(kit_file(release, "private/file_contexts").encode(),
                              m4_defines(release, arch, variant))


def parse_file_contexts(text):
    entries = []
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split("#", 1)[0].split() if not line.lstrip().startswith("#") else []
        if not words:
            continue
        if len(words) == 2:
            regex, kind, context = words[0], "", words[1]
        elif len(words) == 3 and words[1] in KINDS:
            regex, kind, context = words
        else:
            raise Failure("file_contexts line %d not understood: %s" % (number, line))
        try:
            entries.append(Entry(regex, kind, context, number))
        except re.error as error:
            raise Failure("file_contexts line %d: %s: %s" % (number, regex, error))
    return entries


def by_specificity(entries):
    """Least specific first; sorted() is stable, so ties keep the file's order."""
    return sorted(entries, key=lambda e: (not e.has_meta, e.stem, len(e.regex), bool(e.kind)))


def lookup(ordered, path, mode):
    """The context of PATH (a file of MODE), or None; ORDERED as by_specificity."""
    for entry in reversed(ordered):
        if entry.matches(path, mode):
            return None if entry.context == "<<none>>" else entry.context
    return None


def label(root, contexts_path, prefix="", apps=(), seapp_path=None, out=sys.stdout,
          err=sys.stderr):
    with open(contexts_path) as handle:
        ordered = by_specificity(parse_file_contexts(handle.read()))
    app_contexts = []
    if apps:
        with open(seapp_path or os.path.join(os.path.dirname(contexts_path),
                                             "seapp_contexts")) as handle:
            rules = parse_seapp(handle.read())
        for directory, sdk, uid in apps:
            app = app_lookup(rules, sdk, uid)
            context = "u:object_r:%s:%s" % (app["type"], app["type_level"])
            app_contexts.append((directory.rstrip("/"), context))
    root = os.path.abspath(root)
    paths = [root]
    for directory, subdirectories, files in os.walk(root):
        paths += [os.path.join(directory, name) for name in subdirectories + files]
    found = []
    left = 0
    for path in paths:
        below = os.path.relpath(path, root)
        below = "/" if below == "." else "/" + below
        if "\n" in below or "\t" in below:
            raise Failure("a path holds a tab or a newline: %r" % below)
        context = lookup(ordered, below, os.lstat(path).st_mode)
        for app_dir, app_context in app_contexts:
            if below == app_dir or below.startswith(app_dir + "/"):
                context = app_context
        if context is None:
            left += 1
            err.write("sepolicy: no context for %s\n" % below)
            continue
        inside = below
        if prefix:
            inside = prefix.rstrip("/") + (below if below != "/" else "") or "/"
        found.append((inside, context))
    for inside, context in sorted(found):
        out.write("%s\t%s\n" % (inside, context))
    if left:
        err.write("sepolicy: %d paths without a context, left as they are\n" % left)
    return found


# ---- seapp_contexts ------------------------------------------------------

AID_APP_START = 10000
AID_APP_END = 19999
AID_USER_OFFSET = 100000
SELECTORS = ("isSystemServer", "isEphemeralApp", "isOwner", "user", "seinfo", "name", "path",
             "isPrivApp", "minTargetSdkVersion", "fromRunAs", "isIsolatedComputeApp",
             "isSdkSandboxNext", "isSdkSandboxAudit")
# Booleans that an entry without them holds false; the others match any value.
FALSE_UNLESS_GIVEN = ("isSystemServer", "fromRunAs", "isIsolatedComputeApp", "isSdkSandboxNext",
                      "isSdkSandboxAudit")
OUTPUTS = ("domain", "type", "levelFrom", "level", "levelFromUid")


def parse_seapp(text):
    rules = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line or line.split()[0].lower() == "neverallow":
            continue
        rule = {}
        for word in line.split():
            key, equals, value = word.partition("=")
            if not equals or key not in SELECTORS + OUTPUTS:
                raise Failure("seapp_contexts line %d not understood: %s" % (number, word))
            rule[key] = value
        rule["line"] = number
        rules.append(rule)
    return rules


def _string_rank(value):
    """Lower ranks first: given before absent; fixed before a prefix; a
    longer prefix before a shorter."""
    if value is None:
        return (2, 0)
    if value.endswith("*"):
        return (1, -len(value))
    return (0, 0)


def _precedence(rule):
    # isOwner and path are 10's (its header ranks them third and seventh);
    # the later selectors of 14 on come with user=_isolated or _sdksandbox
    # only, and the header gives them no rank.
    return (rule.get("isSystemServer", "false").lower() != "true",
            "isEphemeralApp" not in rule,
            "isOwner" not in rule,
            _string_rank(rule.get("user")),
            "seinfo" not in rule,
            _string_rank(rule.get("name")),
            "path" not in rule,
            "isPrivApp" not in rule,
            -int(rule.get("minTargetSdkVersion", "0")),
            rule.get("fromRunAs", "false").lower() != "true")


def _string_matches(selector, value):
    if selector is None:
        return True
    if value is None:
        return False
    if selector.endswith("*"):
        return value.lower().startswith(selector[:-1].lower())
    return value.lower() == selector.lower()


def _boolean_matches(rule, key, value, default=None):
    given = rule.get(key, default)
    return given is None or (given.lower() == "true") == value


def _matches(rule, app):
    """An untrusted app of the owner user: every boolean of it false but isOwner."""
    return (all(_boolean_matches(rule, key, False, "false") for key in FALSE_UNLESS_GIVEN)
            and _boolean_matches(rule, "isEphemeralApp", False)
            and _boolean_matches(rule, "isOwner", app["owner"])
            and _string_matches(rule.get("user"), "_app")
            and _string_matches(rule.get("seinfo"), app["seinfo"])
            and _string_matches(rule.get("name"), app["package"])
            and "path" not in rule
            and _boolean_matches(rule, "isPrivApp", False)
            and app["sdk"] >= int(rule.get("minTargetSdkVersion", "0")))


def level_of(rule, uid):
    level_from = rule.get("levelFrom")
    if level_from is None and "levelFromUid" in rule:
        level_from = "app" if rule["levelFromUid"].lower() == "true" else "none"
    if level_from in (None, "none"):
        return rule.get("level", "s0")
    app_id, user_id = uid % AID_USER_OFFSET, uid // AID_USER_OFFSET
    categories = []
    if level_from in ("app", "all"):
        offset = app_id - AID_APP_START
        categories += [offset & 0xff, 256 + ((offset >> 8) & 0xff)]
    if level_from in ("user", "all"):
        categories += [512 + (user_id & 0xff), 768 + ((user_id >> 8) & 0xff)]
    if level_from not in ("app", "user", "all"):
        raise Failure("seapp_contexts line %d: levelFrom=%s" % (rule["line"], level_from))
    return "s0:" + ",".join("c%d" % c for c in categories)


def app_lookup(rules, sdk, uid, package=None, seinfo="default"):
    if not AID_APP_START <= uid % AID_USER_OFFSET <= AID_APP_END:
        raise Failure("uid %d is no app's (app ids are %d to %d)" % (uid, AID_APP_START,
                                                                     AID_APP_END))
    app = {"sdk": sdk, "package": package, "seinfo": seinfo, "owner": uid < AID_USER_OFFSET}
    ordered = sorted(rules, key=_precedence)
    found = {}
    for output in ("domain", "type"):
        for rule in ordered:
            if output in rule and _matches(rule, app):
                found[output] = rule[output]
                found[output + "_level"] = level_of(rule, uid)
                found[output + "_line"] = rule["line"]
                break
        else:
            raise Failure("no seapp_contexts entry gives such an app a %s" % output)
    return found


def app(release, sdk, uid, package=None):
    return app_lookup(parse_seapp(kit_file(release, "private/seapp_contexts")), sdk, uid, package)


# ---- command line --------------------------------------------------------

def _app_dir(text):
    match = re.fullmatch(r"(/[^=]*)=(\d+):(\d+)", text)
    if not match:
        raise argparse.ArgumentTypeError("expected DIR=TARGET_SDK:UID, got %r" % text)
    return match.group(1), int(match.group(2)), int(match.group(3))


def main(argv):
    parser = argparse.ArgumentParser(prog="sepolicy.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    building = commands.add_parser("build")
    building.add_argument("release", choices=RELEASES)
    building.add_argument("out")
    building.add_argument("--arch", choices=ARCHES, default="arm64")
    building.add_argument("--variant", choices=VARIANTS, default="user")
    labelling = commands.add_parser("label")
    labelling.add_argument("root")
    labelling.add_argument("file_contexts")
    labelling.add_argument("--prefix", default="")
    labelling.add_argument("--app", type=_app_dir, action="append", default=[])
    labelling.add_argument("--seapp-contexts")
    apps = commands.add_parser("app")
    apps.add_argument("release", choices=RELEASES)
    apps.add_argument("target_sdk", type=int)
    apps.add_argument("uid", type=int)
    apps.add_argument("--package")
    options = parser.parse_args(argv)
    try:
        if options.command == "build":
            build(options.release, options.out, options.arch, options.variant)
        elif options.command == "label":
            if not os.path.isdir(options.root):
                raise Failure("%s is no directory" % options.root)
            label(options.root, options.file_contexts, options.prefix, options.app,
                  options.seapp_contexts)
        else:
            found = app(options.release, options.target_sdk, options.uid, options.package)
            print(found["domain"], found["domain_level"], found["type"], found["type_level"])
    except Failure as failure:
        sys.stderr.write("sepolicy: %s\n" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
