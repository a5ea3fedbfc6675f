#!/usr/bin/python3
"""Runs the driver on an emulated machine under Android's own SELinux policy,
enforcing, in the domains a device gives it: as the adb shell
(u:r:shell:s0, uid 2000, from /data/local/tmp) and as two untrusted apps
(untrusted_app at target SDK 33, untrusted_app_27 at 27, each from its native
library directory, working in its data directory, under the app seccomp
filter), with the controls that must be refused.  A proof of concept: the
harness (scripts/harness) is to take over what holds up.

  scripts/android/selinux/poc.py [--arch aarch64|armv7|i386] [--release 13] [--out DIR]
                                 [--log-seccomp] [--fetch]

Builds (each kept while its inputs stay the same): the policy
(scripts/android/sepolicy.py build), the driver and a probe of the runner
(the target's CMake preset), the machine's init (enforce.c), the app seccomp
filter (scripts/android/seccomp-app-filter.sh), Android's mksh as
/system/bin/sh (scripts/android/userland-build.sh); takes Debian's kernel as
the harness does (scripts/harness/machine.py fetch).  Then packs a device root of Android's shape as the
initramfs, labels it (sepolicy.py label), boots it once and reads back the
console.  OUT (build/selinux-poc/ARCH) gets console.log, avc.log (every AVC
line of the boot) and report.txt, which it also prints.

Exits 0 when every expectation held, 1 when one did not, 3 when the machine
cannot be run here.
"""
import argparse
import io
import os
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "android"))

import sepolicy  # noqa: E402
from harness import machine  # noqa: E402
from harness.arches import ARCHES  # noqa: E402

DRIVER = "business_uid_holder_process_test"
LIMITER = "business_uid_holder_scenario_limit"
PASS_LINES = 9
LAST_LINE = "launch failure and repeated EINTR: PASS"

# Per architecture: the CMake preset, the policy's target_arch, the ABI (the
# seccomp filter's), the app's native library directory, and the zygote's
# file name on such a device.
MACHINES = {
    "aarch64": {"preset": "aarch64-linux-gnu", "policy_arch": "arm64", "abi": "arm64-v8a",
                "lib": "arm64", "zygote": "app_process64"},
    "armv7": {"preset": "arm-linux-gnueabihf", "policy_arch": "arm", "abi": "armeabi-v7a",
              "lib": "arm", "zygote": "app_process32"},
    "i386": {"preset": "i386", "policy_arch": "x86", "abi": "x86", "lib": "x86",
             "zygote": "app_process32"},
}

SHELL_ID = 2000
SYSTEM_ID = 1000
# adb's shell: the groups adbd keeps when it drops to the shell user
# (drop_privileges in Debian's android-platform-tools 29.0.6, adbd of Android
# 10: adb, log, input, inet, net_bt, net_bt_admin, sdcard_r, sdcard_rw,
# net_bw_stats, readproc, uhid), with ext_data_rw and ext_obb_rw (Android 11
# on) and readtracefs (13 on), as `adb shell id` shows them on 13.
SHELL_GROUPS = [1004, 1007, 1011, 1015, 1028, 1078, 1079, 3001, 3002, 3003, 3006, 3009,
                3011, 3012]
AID_INET, AID_EVERYBODY, AID_CACHE_GID_START, AID_SHARED_GID_START = 3003, 9997, 20000, 50000
FILTER = "/system/etc/app_filter.bpf"
# The app's data directory as the framework names it: /data/user/0 is a link
# to /data/data.
USER_DATA = "/data/user/0"


def app_groups(uid):
    """An app's groups as zygote gives them: inet (the INTERNET permission),
    everybody, and the app's cache and shared gids."""
    offset = uid % 100000 - 10000
    return [AID_INET, AID_EVERYBODY, AID_CACHE_GID_START + offset, AID_SHARED_GID_START + offset]


# The SDK level of each release: the device's, and that of its apps that
# target the release.
SDK = {"10": 29, "11": 30, "12": 32, "13": 33, "14": 34, "15": 35}

# The app jobs: name, uid, target SDK (None: the release's own), where the
# program lies (lib: its native library directory; data: its data directory;
# localtmp: the shell's /data/local/tmp), the program (driver or probe), and
# what is expected: "pass" (a normal pass), "eacces" (execve refused),
# "probe" (the runner reports a launch failure).  Each app has a uid of its
# own, so that its level, and the pids of its processes, tell its AVC lines
# from the others'.
APPS = [
    ("app", 10101, None, "lib", "driver", "pass"),
    ("app27", 10102, 27, "lib", "driver", "pass"),
    ("control-data-dir", 10103, None, "data", "driver", "eacces"),
    ("control-local-tmp", 10104, None, "localtmp", "driver", "eacces"),
    ("control-shell-in-data-dir", 10105, None, "lib", "probe", "probe"),
    ("app27-data-dir", 10106, 27, "data", "driver", "pass"),
]


class Skip(Exception):
    pass


def log_run(command, log, **options):
    log.write("$ %s\n" % " ".join(shlex.quote(c) for c in command))
    log.flush()
    done = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, **options)
    if done.returncode != 0:
        raise RuntimeError("%s failed (status %d); see %s" % (command[0], done.returncode,
                                                              log.name))


def cxx_of(cc):
    return [{"clang": "clang++", "gcc": "g++"}.get(cc[0], cc[0])] + cc[1:]


def build_programs(arch, work, log):
    """The driver, its scenario-limit program, the probe and the machine's
    init for ARCH."""
    layout = MACHINES[arch]
    build = os.path.join(ROOT, "build", layout["preset"])
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        log_run(["cmake", "--preset", layout["preset"]], log, cwd=ROOT)
    log_run(["cmake", "--build", "--preset", layout["preset"], "-j4", "--target", DRIVER,
             LIMITER, "business_uid_holder"], log, cwd=ROOT)
    cc = ARCHES[arch]["cc"]
    enforce = os.path.join(work, "enforce")
    log_run(cc + ["-static", "-O2", "-Wall", "-Wextra", "-Werror",
                  '-DZYGOTE="/system/bin/%s"' % layout["zygote"], "-o", enforce,
                  os.path.join(HERE, "enforce.c")], log)
    probe = os.path.join(work, "shell_probe")
    log_run(cxx_of(cc) + ["-static", "-O2", "-std=c++17", "-Wall", "-Wextra", "-Werror",
                          "-I", ROOT, "-I", os.path.join(ROOT, "tests", "support", "android-paths"),
                          "-o", probe, os.path.join(HERE, "shell_probe.cpp"),
                          os.path.join(ROOT, "tests", "support", "android_sdk_level.cpp"),
                          os.path.join(build, "business_uid_holder", "libbusiness_uid_holder.a")],
            log)
    return (os.path.join(build, "driver", DRIVER), os.path.join(build, "tests", "driver", LIMITER),
            probe, enforce)


def android_mksh(arch, work, log):
    """Android's system shell, mksh R59c built as Android configures it
    (scripts/android/userland-build.sh), static for the machine."""
    out = os.path.join(work, "userland")
    log_run(["bash", os.path.join(ROOT, "scripts", "android", "userland-build.sh"), "build", out]
            + ARCHES[arch]["cc"], log)
    return os.path.join(out, "mksh")


def logging_filter(path):
    """The filter with every trap made a kill of the process, which the
    kernel logs (audit type 1326, with the call's number): a trap, which
    zygote's filters use, is not logged."""
    data = bytearray(open(path, "rb").read())
    for offset in range(0, len(data), 8):
        code, _, _, k = struct.unpack_from("<HBBI", data, offset)
        if code == 0x06 and k & 0xffff0000 == 0x00030000:  # BPF_RET|BPF_K, SECCOMP_RET_TRAP
            struct.pack_into("<I", data, offset + 4, 0x80000000)  # SECCOMP_RET_KILL_PROCESS
    out = path + ".logging"
    with open(out, "wb") as handle:
        handle.write(data)
    return out


def seccomp_filter(arch, release, work, log):
    """Android's app filter of RELEASE for the machine's ABI, as raw BPF, with
    the calls static glibc makes for the same work as bionic's
    (scripts/android/seccomp-app-filter.sh and its table of glibc's calls)."""
    out = os.path.join(work, "app_filter.bpf")
    log_run(["bash", os.path.join(ROOT, "scripts", "android", "seccomp-app-filter.sh"),
             release, MACHINES[arch]["abi"], out + ".new"], log)
    os.replace(out + ".new", out)
    return out


def install(source, stage, path, mode, owner=(0, 0)):
    destination = stage + path
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    os.chmod(destination, mode)
    os.chown(destination, *owner)


def directory(stage, path, mode, owner=(0, 0)):
    os.makedirs(stage + path, exist_ok=True)
    os.chmod(stage + path, mode)
    os.chown(stage + path, *owner)


def job_line(kind, name, context, uid, gid, groups, cwd, filter_, limiter, env, program):
    fields = [kind, name, context, str(uid), str(gid), ",".join(map(str, groups)) or "-", cwd,
              filter_, limiter, " ".join(env) or "-"] + program
    if any("\t" in f or "\n" in f for f in fields):
        raise ValueError("a job's field holds a tab or a newline: %r" % fields)
    return "\t".join(fields)


def stage_root(arch, release, stage, programs, mksh, bpf, policy_dir):
    """The device root, its jobs and its labels; returns the jobs' expectations."""
    layout = MACHINES[arch]
    driver, limiter, probe, enforce = programs
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    for path in ("/proc", "/sys", "/poc"):
        directory(stage, path, 0o755)
    directory(stage, "/dev", 0o755)
    for name, major, minor, mode in (("console", 5, 1, 0o600), ("kmsg", 1, 11, 0o644),
                                     ("null", 1, 3, 0o666), ("zero", 1, 5, 0o666),
                                     ("full", 1, 7, 0o666), ("random", 1, 8, 0o666),
                                     ("urandom", 1, 9, 0o666), ("tty", 5, 0, 0o666)):
        os.mknod(stage + "/dev/" + name, mode | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(stage + "/dev/" + name, mode)
    install(enforce, stage, "/init", 0o755)
    install(enforce, stage, "/system/bin/" + layout["zygote"], 0o755)
    install(mksh, stage, "/system/bin/sh", 0o755)
    install(bpf, stage, FILTER, 0o644)
    os.symlink("system/bin", stage + "/bin")
    install(os.path.join(policy_dir, "policy"), stage, "/poc/policy", 0o600)

    directory(stage, "/data", 0o771, (SYSTEM_ID, SYSTEM_ID))
    directory(stage, "/data/local", 0o751)
    directory(stage, "/data/local/tmp", 0o771, (SHELL_ID, SHELL_ID))
    install(driver, stage, "/data/local/tmp/" + DRIVER, 0o755, (SHELL_ID, SHELL_ID))
    directory(stage, "/data/app", 0o771, (SYSTEM_ID, SYSTEM_ID))
    directory(stage, "/data/data", 0o771, (SYSTEM_ID, SYSTEM_ID))
    directory(stage, "/data/user", 0o711, (SYSTEM_ID, SYSTEM_ID))
    os.symlink("/data/data", stage + USER_DATA)

    common = ["PATH=/system/bin", "BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=%d" % SDK[release],
              "GLIBC_TUNABLES=glibc.pthread.rseq=0"]
    jobs = []
    install(limiter, stage, "/data/local/tmp/" + LIMITER, 0o755, (SHELL_ID, SHELL_ID))
    # The shell reads back its own context, uid and groups, measures the
    # scenario limit the driver needs on this machine now, then becomes the
    # driver.
    show = ('read -r c < /proc/self/attr/current; echo "sh: context $c";'
            ' while read -r k v; do case $k in Uid:|Gid:|Groups:) echo "sh: $k $v";; esac;'
            ' done < /proc/self/status; limit=$(./{limiter} ./{driver}) || exit 125;'
            ' echo "sh: scenario limit $limit ms";'
            ' VORLANE_PROCESS_TEST_TIMEOUT_MS=$limit exec ./{driver}').format(limiter=LIMITER,
                                                                             driver=DRIVER)
    jobs.append(job_line("shell", "shell", "u:r:shell:s0", SHELL_ID, SHELL_ID, SHELL_GROUPS,
                         "/data/local/tmp", "-", "-",
                         common + ["VORLANE_PROCESS_TEST_WORK_ROOT=/data/local/tmp"],
                         ["/system/bin/sh", "-c", show]))
    expectations = {"shell": ("u:r:shell:s0", "pass")}
    app_dirs = []
    for name, uid, sdk, where, program, expect in APPS:
        sdk = sdk or SDK[release]
        package = "org.example." + name.replace("-", "_")
        found = sepolicy.app(release, sdk, uid, package)
        context = "u:r:%s:%s" % (found["domain"], found["domain_level"])
        data = "/data/data/" + package
        directory(stage, data, 0o700, (uid, uid))
        app_dirs.append((data, sdk, uid))
        apk = "/data/app/~~%s==/%s-1==" % (name, package)
        directory(stage, "/data/app/~~%s==" % name, 0o771, (SYSTEM_ID, SYSTEM_ID))
        directory(stage, apk, 0o755, (SYSTEM_ID, SYSTEM_ID))
        source = probe if program == "probe" else driver
        library = "%s/lib/%s/lib%s.so" % (apk, layout["lib"], os.path.basename(source))
        directory(stage, apk + "/lib", 0o755, (SYSTEM_ID, SYSTEM_ID))
        directory(stage, os.path.dirname(library), 0o755, (SYSTEM_ID, SYSTEM_ID))
        install(source, stage, library, 0o755, (SYSTEM_ID, SYSTEM_ID))
        env = common + ["VORLANE_PROCESS_TEST_WORK_ROOT=%s/%s" % (USER_DATA, package)]
        if where == "data":
            target = "%s/%s/%s" % (USER_DATA, package, DRIVER)
            install(driver, stage, data + "/" + DRIVER, 0o700, (uid, uid))
        elif where == "localtmp":
            target = "/data/local/tmp/" + DRIVER
        else:
            target = library
        if program == "probe":
            install(driver, stage, data + "/fake-shell", 0o700, (uid, uid))
            env += ["VORLANE_TEST_PM_SHELL=%s/%s/fake-shell" % (USER_DATA, package),
                    "VORLANE_TEST_PM_SCRIPT=/fixture/success"]
        # The limit is measured where the driver runs and can be measured
        # there: the controls' programs cannot be started at all.
        measure = "-"
        if program == "driver" and expect == "pass":
            measure = "%s/lib/%s/lib%s.so" % (apk, layout["lib"], LIMITER)
            directory(stage, os.path.dirname(measure), 0o755, (SYSTEM_ID, SYSTEM_ID))
            install(limiter, stage, measure, 0o755, (SYSTEM_ID, SYSTEM_ID))
        jobs.append(job_line("app", name, context, uid, uid, app_groups(uid),
                             "%s/%s" % (USER_DATA, package), FILTER, measure, env, [target]))
        expectations[name] = (context, expect)
    with open(stage + "/poc/jobs", "w") as handle:
        handle.write("".join(line + "\n" for line in jobs))
    with open(stage + "/poc/labels", "w") as labels:
        # What file_contexts has no entry for (/poc and its files) keeps the
        # label of the root file system, rootfs.
        sepolicy.label(stage, os.path.join(policy_dir, "file_contexts"), apps=app_dirs,
                       out=labels, err=io.StringIO())
    return expectations, jobs


def boot(arch, kernel, initrd, console_path, limit=900):
    layout = ARCHES[arch]["machine"]
    command = ["timeout", "--kill-after=10", str(limit)] + layout["qemu"] + [
        "-smp", "2", "-m", "1024", "-nic", "none", "-kernel", kernel, "-initrd", initrd,
        "-append", "console=%s rdinit=/init quiet security=selinux audit_backlog_limit=65536"
                   " log_buf_len=1M" % layout["console"],
        "-nographic", "-no-reboot"]
    started = time.monotonic()
    with open(console_path, "wb") as console:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=console,
                              stderr=subprocess.STDOUT)
    took = time.monotonic() - started
    text = open(console_path, "rb").read().decode("utf-8", "replace").replace("\r", "")
    return text, took, done.returncode, command


STAMP = re.compile(r"^poc: \[[\d.]+\] (.*)$")
AVC_PID = re.compile(r"avc: +\w+ +\{[^}]*\} for +pid=(\d+) ")


def job_pids(lines):
    """Each job's processes, as a range of pids: from its first process's
    pid to the next job's (jobs run one at a time, their descendants take the
    numbers in between); the last is open-ended."""
    starts = []
    for line in lines:
        match = STAMP.match(line)
        found = match and re.fullmatch(r"job (\S+): pid (\d+)", match.group(1))
        if found:
            starts.append((int(found.group(2)), found.group(1)))
    starts.sort()
    ranges = {}
    for index, (pid, name) in enumerate(starts):
        ranges[name] = (pid, starts[index + 1][0] if index + 1 < len(starts) else 1 << 30)
    return ranges


def owner(line, ranges):
    """The job whose process an AVC line names, "setup" for PID 1 (the
    kernel domain's labelling, then init), or None."""
    match = AVC_PID.search(line)
    if not match:
        return None
    pid = int(match.group(1))
    if pid == 1:
        return "setup"
    for name, (first, beyond) in ranges.items():
        if first <= pid < beyond:
            return name
    return None


def analyse(text, expectations):
    """The report's lines, what went against the expectations, and the AVC lines."""
    lines = text.splitlines()
    problems = []
    report = []
    begin = next((i for i, l in enumerate(lines) if l.endswith("] kernel log begin")), None)
    end = next((i for i, l in enumerate(lines) if begin is not None and i > begin
                and l.endswith("] kernel log end")), None)
    if begin is None or end is None:
        problems.append("the machine sent no kernel log (it did not get that far)")
        kernel = []
    else:
        kernel = lines[begin + 1:end]
    avc = [l for l in kernel if "avc:" in l]
    # Did SELinux come up, load the policy and enforce?  And did the log
    # keep every line?
    facts = [l for l in kernel if re.search(r"\] (LSM: |SELinux: +Initializing)", l)
             or "type=1403 " in l or "type=1404 " in l]
    report.append("SELinux on this kernel:")
    report += ["    " + l for l in facts]
    if not any("type=1404 " in l and " enforcing=1 " in l for l in kernel):
        problems.append("the kernel did not log the switch to enforcing (audit type 1404)")
    if kernel and not re.search(r"\] (Booting Linux|Linux version)", kernel[0]):
        problems.append("the kernel log does not start at the boot: lines were lost")
    lost = [l for l in kernel if re.search(r"audit_lost|backlog limit exceeded|hold queue overflow"
                                           r"|callbacks suppressed", l)]
    if lost:
        problems.append("the kernel dropped lines: " + " / ".join(lost))
    refused = [l for l in kernel if "type=1326" in l]
    if refused:
        report.append("calls the app filter refused (audit type 1326):")
        report += ["    " + l for l in refused]
    ranges = job_pids(lines)
    by_job = {}
    for line in avc:
        by_job.setdefault(owner(line, ranges), []).append(line)

    for name, (context, expect) in expectations.items():
        if name == "shell":
            # The shell writes the console itself: its lines are those between
            # its start and its end that the machine's programs did not write.
            first = next((i for i, l in enumerate(lines) if l.endswith("job shell: pid %d"
                                                                      % ranges["shell"][0])),
                         None) if "shell" in ranges else None
            last = next((i for i, l in enumerate(lines) if re.search(
                r"\] job shell: (exit|signal|status)", l)), None)
            own = [l for l in lines[first + 1:last] if not l.startswith(("poc: ", "<", "["))] \
                if first is not None and last is not None else []
        else:
            own = [l[len("[%s] " % name):] for l in lines if l.startswith("[%s] " % name)]
        ended = [m.group(1) for m in (STAMP.match(l) for l in lines)
                 if m and re.match(r"job %s: (exit|signal|status|not started)" % re.escape(name),
                                   m.group(1))]
        status = ended[0].split(": ", 1)[1] if ended else "(no end)"
        mine = by_job.get(name, [])
        denied = [l for l in mine if re.search(r"avc: +denied", l)]
        report.append("job %s (%s), expected %s: %s" % (name, context, expect, status))
        report.append("    processes: pids %d to %d" % (ranges[name][0], ranges[name][1] - 1)
                      if name in ranges and ranges[name][1] < 1 << 30 else
                      "    processes: pids from %d" % ranges[name][0] if name in ranges else
                      "    processes: none seen")
        report += ["    " + l for l in own]
        report += ["    AVC " + l for l in mine]
        passes = [l for l in own if l.endswith(" PASS")]
        if expect == "pass":
            if not status.startswith("exit 0") or len(passes) != PASS_LINES \
                    or passes[-1] != LAST_LINE:
                problems.append("%s: no normal pass (%s, %d PASS lines)" % (name, status,
                                                                           len(passes)))
            if denied:
                problems.append("%s: %d AVC denials in its processes" % (name, len(denied)))
        elif expect == "eacces":
            if not any(re.search(r"execve \S+: errno 13 ", l) for l in own) \
                    or not status.startswith("exit 127"):
                problems.append("%s: execve was not refused with EACCES (%s)" % (name, status))
            if not any(re.search(r"denied +\{ (execute|execute_no_trans) \}", l) for l in denied):
                problems.append("%s: no AVC denial of the execve" % name)
        elif expect == "probe":
            if not any(re.search(r"^execve \S+: errno 13 ", l) for l in own) or \
                    not any(l.startswith("runner: returned false, launchFailed true") for l in own):
                problems.append("%s: the runner did not report a launch failure" % name)
    report.append("")
    for who in ("setup", "zygote", None):
        title = {"setup": "PID 1 (the kernel domain labelling, permissive, then init)",
                 "zygote": "zygote itself", None: "no job's"}[who]
        report.append("AVC lines of %s: %d" % (title, len(by_job.get(who, []))))
        report += ["    " + l for l in by_job.get(who, [])]
    return report, problems, avc


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", choices=sorted(MACHINES), default="aarch64")
    parser.add_argument("--release", choices=sepolicy.RELEASES, default="13")
    parser.add_argument("--out")
    parser.add_argument("--fetch", action="store_true",
                        help="only download what the proof needs (the kernel, the shell's sources)")
    parser.add_argument("--log-seccomp", action="store_true",
                        help="the apps' filter kills instead of trapping, so that the kernel logs"
                             " the call it refused (a diagnosis: the controls then die otherwise)")
    options = parser.parse_args(argv)
    arch = options.arch
    out = options.out or os.path.join(ROOT, "build", "selinux-poc", arch)
    os.makedirs(out, exist_ok=True)
    if os.geteuid() != 0:
        print("poc: skipped: the device root's owners and nodes need root")
        return 3
    if shutil.which(ARCHES[arch]["machine"]["qemu"][0]) is None:
        print("poc: skipped: no %s" % ARCHES[arch]["machine"]["qemu"][0])
        return 3
    with open(os.path.join(out, "fetch.log" if options.fetch else "build.log"), "w") as log:
        try:
            if options.fetch:
                machine.fetch(arch, log)
                log_run(["bash", os.path.join(ROOT, "scripts", "android", "userland-build.sh"),
                         "fetch"], log)
                return 0
            return run_proof(options, arch, out, log)
        except (RuntimeError, sepolicy.Failure, machine.MachineError) as problem:
            print("poc: %s" % problem)
            return 1


def run_proof(options, arch, out, log):
    timings = []
    started = time.monotonic()
    policy_dir = os.path.join(ROOT, "build", "sepolicy", "%s-%s-user" % (
        options.release, MACHINES[arch]["policy_arch"]))
    sepolicy.build(options.release, policy_dir, MACHINES[arch]["policy_arch"], log=log)
    timings.append("policy ready after %.1f s" % (time.monotonic() - started))
    programs = build_programs(arch, out, log)
    mksh = android_mksh(arch, out, log)
    bpf = seccomp_filter(arch, options.release, out, log)
    if options.log_seccomp:
        bpf = logging_filter(bpf)
    kernel = machine.fetch(arch, log)
    timings.append("every build ready after %.1f s" % (time.monotonic() - started))
    stage = os.path.join(out, "stage")
    expectations, jobs = stage_root(arch, options.release, stage, programs, mksh, bpf,
                                    policy_dir)
    initrd = os.path.join(out, "initrd.gz")
    # Packed as the harness packs its machines' trees, owners and nodes kept.
    machine._pack(stage, initrd)
    text, took, status, command = boot(arch, kernel, initrd, os.path.join(out, "console.log"))
    report, problems, avc = analyse(text, expectations)
    with open(os.path.join(out, "avc.log"), "w") as handle:
        handle.write("".join(l + "\n" for l in avc))
    guest = [l for l in text.splitlines() if l.startswith("poc: ")]
    header = ["machine: %s, kernel %s, Android %s policy (%s, user)"
              % (arch, os.path.basename(kernel), options.release, MACHINES[arch]["policy_arch"]),
              "qemu: %s" % " ".join(shlex.quote(c) for c in command),
              "boot to power-off: %.1f s (qemu status %d); %s" % (took, status, "; ".join(timings)),
              "jobs (kind, name, context, uid, gid, groups, cwd, filter, env, program...):"]
    header += ["    " + j.replace("\t", " | ") for j in jobs]
    header += ["init and zygote said:"] + ["    " + l for l in guest]
    verdict = ["", "verdict: %s" % ("every expectation held" if not problems else "FAILED")]
    verdict += ["    " + p for p in problems]
    whole = "\n".join(header + [""] + report + verdict) + "\n"
    with open(os.path.join(out, "report.txt"), "w") as handle:
        handle.write(whole)
    sys.stdout.write(whole)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
