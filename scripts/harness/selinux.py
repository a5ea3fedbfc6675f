"""The emulated machines booted with Android's SELinux policy, enforcing: one
boot for the selinux runs of one release on one target, since the policy
lets no domain load another or leave enforcing once it enforces.

The machine's root is the device root (device.py) with what a device's
SELinux needs beside it:
  /init                the machine's PID 1 (scripts/emulation/machine-init/
                       selinux-init.c): the kernel domain loads the policy,
                       labels the root and enforces; init starts each job in
                       its domain and sends the results back
  /machine/            the policy, the labels, the jobs, the console protocol
                       and launch (labelled as the system image's programs
                       are, so that the shell may run it as it runs the
                       system's tools)
  /system/bin/app_process64 (app_process32 on a 32-bit ABI)
                       launch again, as zygote: zygote_exec by file_contexts,
                       so that init's exec of it enters zygote
  /system/etc/harness/ the jobs' app seccomp filters
  /data/local/tmp      the shell's programs, as adb's push leaves them
  /data/app/~~NAME==/PACKAGE-1==/lib/ABI/lib*.so, /data/data/PACKAGE
                       each app's programs, as an APK's native libraries are
                       extracted (apk_data_file), and its data directory
                       (app_data_file at the app's level, as installd labels
                       it), where it works (its real path, which the kernel
                       shows for its open files; /data/user/0 links to it)
  /data/bootchart, /data/resource-cache
                       where launch writes the shell's jobs' files and
                       zygote's: the places of the policy that the domain may
                       write and init may read
Every path gets the context the release's file_contexts gives it
(scripts/android/sepolicy.py label), the apps' data directories theirs from
seapp_contexts.

Each job's AVC lines are found by the pids of its processes: jobs run one at
a time, each launch's pid (in its status) is the first of its job, and its
processes take the numbers up to the next job's; a background job's lines
are its app's level, which no other job has, or launch's own pid."""
import os
import re
import shutil
import stat
import sys

from . import device, tools
from .arches import ARCHES
from .table import ROOT

sys.path.insert(0, os.path.join(ROOT, "scripts", "android"))
import sepolicy  # noqa: E402

# adb's shell: the groups adbd keeps when it drops to the shell user
# (drop_privileges in Debian's android-platform-tools 29.0.6, adbd of Android
# 10: adb, log, input, inet, net_bt, net_bt_admin, sdcard_r, sdcard_rw,
# net_bw_stats, readproc, uhid), with ext_data_rw and ext_obb_rw (Android 11
# on) and readtracefs (13 on), as `adb shell id` shows them on 13.
SHELL_GROUPS = [1004, 1007, 1011, 1015, 1028, 1078, 1079, 3001, 3002, 3003, 3006, 3009,
                3011, 3012]
SHELL_CONTEXT = "u:r:shell:s0"
AID_INET, AID_EVERYBODY, AID_CACHE_GID_START, AID_SHARED_GID_START = 3003, 9997, 20000, 50000
FIRST_APP_UID = 10101
RESULTS = {"shell": "/data/bootchart", "zygote": "/data/resource-cache"}
USER_DATA = "/data/user/0"
FILTERS = "/system/etc/harness"
LAUNCH = "/machine/launch"
# Android's name of the ABI's architecture: the policy's target_arch, and the
# directory an APK's native libraries of the ABI are extracted to.
ANDROID_ARCH = {"arm64-v8a": "arm64", "armeabi-v7a": "arm", "x86": "x86", "x86_64": "x86_64"}
DEVICES = (("console", 5, 1, 0o600), ("kmsg", 1, 11, 0o644), ("null", 1, 3, 0o666),
           ("zero", 1, 5, 0o666), ("full", 1, 7, 0o666), ("random", 1, 8, 0o666),
           ("urandom", 1, 9, 0o666), ("tty", 5, 0, 0o666), ("ptmx", 5, 2, 0o666))
KERNEL_OPTIONS = "security=selinux audit_backlog_limit=65536 log_buf_len=1M"


class SelinuxError(Exception):
    pass


def app_groups(uid):
    """An app's groups as zygote gives them: inet (the INTERNET permission),
    everybody, and the app's cache and shared gids."""
    offset = uid % 100000 - 10000
    return [AID_INET, AID_EVERYBODY, AID_CACHE_GID_START + offset, AID_SHARED_GID_START + offset]


def boots(jobs):
    """The selinux jobs of a target, by the release whose policy they need."""
    found = {}
    for job in jobs:
        found.setdefault(job.run.release.policy, []).append(job)
    return found


def policy_dir(release, target):
    return os.path.join(ROOT, "build", "sepolicy", "%s-%s-user" % (release, ANDROID_ARCH[target.abi]))


def build_policy(release, target, log):
    """The release's platform policy for the target's ABI, built once and kept
    by its inputs (sepolicy.py build)."""
    out = policy_dir(release, target)
    sepolicy.build(release, out, ANDROID_ARCH[target.abi], log=log)
    return out


def zygote_name(target):
    return "app_process64" if ARCHES[target.arch]["elf"][0] == 2 else "app_process32"


class Layout:
    """Where a job's files and programs are on its machine."""

    def __init__(self, job, index):
        self.job = job
        run = job.run
        self.entry = "shell" if run.domain == "shell" else "zygote"
        self.results = RESULTS[self.entry]
        name = os.path.basename(job.program)
        if self.entry == "shell":
            self.uid = device.SHELL_ID
            self.program = device.HOME + "/" + name
            self.limiter = device.HOME + "/" + os.path.basename(job.limiter) if job.limiter else ""
            self.cwd = self.work_root = device.HOME
            self.context = SHELL_CONTEXT
            return
        self.uid = FIRST_APP_UID + index
        self.package = "org.example." + re.sub(r"[^a-z0-9]", "_", job.name.lower())
        sdk = run.sdk if run.domain == "untrusted_app" else 27
        self.target_sdk = sdk
        found = sepolicy.app(run.release.policy, sdk, self.uid, self.package)
        if found["domain"] != run.domain:
            raise SelinuxError("%s: seapp_contexts gives an app of target SDK %d the domain %s, "
                                "not %s" % (job.name, sdk, found["domain"], run.domain))
        self.level = found["domain_level"]
        self.context = "u:r:%s:%s" % (found["domain"], self.level)
        self.data = "/data/data/" + self.package
        self.cwd = self.work_root = self.data
        self.apk = "/data/app/~~%s==/%s-1==" % (re.sub(r"[^A-Za-z0-9]", "", job.name), self.package)
        self.lib = "%s/lib/%s" % (self.apk, ANDROID_ARCH[job.target.abi])
        self.program = {"data": self.cwd + "/" + name,
                        "local-tmp": device.HOME + "/" + name}.get(run.location,
                                                                  "%s/lib%s.so" % (self.lib, name))
        self.limiter = "%s/lib%s.so" % (self.lib, os.path.basename(job.limiter)) if job.limiter else ""

    def words(self, filters):
        """launch's words for the job on the machine."""
        job = self.job
        r = self.results + "/" + job.name
        words = ["--timeout", str(job.timeout), "--status", r + ".status", "--out", r + ".out",
                 "--err", r + ".err"]
        if self.entry == "zygote":
            words += ["--user", "%d:%d" % (self.uid, self.uid),
                      "--groups", ",".join(map(str, app_groups(self.uid))), "--context", self.context]
        words += ["--cwd", self.cwd, "--clear-env", "--env", "PATH=/system/bin"]
        env = [w.replace("@mksh", "/system/bin/sh").replace("@data", self.work_root)
               for w in job.env]
        if job.judge != "gtest" and self.entry == "zygote":
            env.append("VORLANE_PROCESS_TEST_WORK_ROOT=" + self.work_root)
        for word in env:
            words += ["--env", word]
        for bpf in filters:
            words += ["--filter", bpf]
        arguments = list(job.arguments)
        if job.judge == "gtest":
            if self.entry == "zygote":
                report = self.work_root + "/" + job.name + ".xml"
                words += ["--collect", report, r + ".xml"]
            else:
                report = r + ".xml"
            arguments.append("--gtest_output=xml:" + report)
        else:
            words += ["--entries", self.work_root, r + ".entries"]
        if self.limiter:
            words += ["--limit-with", self.limiter, r + ".limit"]
        return words + ["--", self.program] + arguments

    def line(self, filters):
        fields = [self.job.name, self.entry, "bg" if self.job.background else "-"]
        if self.entry == "shell":
            fields += ["%d:%d" % (self.uid, self.uid), ",".join(map(str, SHELL_GROUPS)), self.context]
        else:
            fields += ["-", "-", "-"]
        fields += self.words(filters)
        if any("\t" in f or "\n" in f for f in fields):
            raise SelinuxError("a word of job %s holds a tab or a newline" % self.job.name)
        return "\t".join(fields)


def _install(source, root, path, mode, owner=(0, 0)):
    destination = root + path
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    os.chmod(destination, mode)
    os.chown(destination, *owner)


def _directory(root, path, mode, owner=(0, 0)):
    os.makedirs(root + path, exist_ok=True)
    os.chmod(root + path, mode)
    os.chown(root + path, *owner)


def stage(target, release, jobs, userland, policy, run_dir):
    """The initramfs's tree for one boot, in run_dir/stage; returns it and
    the jobs' layouts."""
    root = os.path.join(run_dir, "stage")
    shutil.rmtree(root, ignore_errors=True)
    layouts = [Layout(job, index) for index, job in enumerate(jobs)]
    shell_staged = sorted({p for l in layouts if l.entry == "shell"
                           for p in (l.job.program, l.job.limiter) if p} |
                          {l.job.program for l in layouts if l.job.run.location == "local-tmp"})
    sdk = jobs[0].run.sdk
    device.fill(root, userland, target.abi, sdk, shell_staged)
    for path in ("/sys", "/machine", FILTERS):
        _directory(root, path, 0o755)
    for name, major, minor, mode in DEVICES:
        os.mknod(root + "/dev/" + name, mode | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(root + "/dev/" + name, mode)
    _install(tools.tool("selinux-init", target.arch), root, "/init", 0o755)
    launch = tools.tool("launch", target.arch)
    _install(launch, root, LAUNCH, 0o755)
    _install(launch, root, "/system/bin/" + zygote_name(target), 0o755)
    _install(os.path.join(policy, "policy"), root, "/machine/policy", 0o600)
    _install(os.path.join(ROOT, "scripts", "emulation", "machine-init", "protocol"), root,
             "/machine/protocol", 0o644)
    _directory(root, RESULTS["shell"], 0o771, (device.SHELL_ID, device.SHELL_ID))
    _directory(root, RESULTS["zygote"], 0o771, (device.SYSTEM_ID, device.SYSTEM_ID))
    for path in ("/data/app", "/data/data"):
        _directory(root, path, 0o771, (device.SYSTEM_ID, device.SYSTEM_ID))
    # /data/user/0, the framework's name for the owner's data directories, is
    # a link to /data/data on a device.
    _directory(root, "/data/user", 0o711, (device.SYSTEM_ID, device.SYSTEM_ID))
    os.symlink("/data/data", root + USER_DATA)
    bpf_paths = {}
    lines = []
    apps = []
    for layout in layouts:
        job = layout.job
        filters = []
        for bpf in job.filters:
            if bpf not in bpf_paths:
                bpf_paths[bpf] = "%s/%d.bpf" % (FILTERS, len(bpf_paths))
                _install(bpf, root, bpf_paths[bpf], 0o644)
            filters.append(bpf_paths[bpf])
        if layout.entry == "zygote":
            _directory(root, layout.data, 0o700, (layout.uid, layout.uid))
            apps.append((layout.data, layout.target_sdk, layout.uid))
            for part in ("/data/app/" + layout.apk.split("/")[3], layout.apk, layout.apk + "/lib",
                         layout.lib):
                _directory(root, part, 0o771 if part.count("/") == 3 else 0o755,
                           (device.SYSTEM_ID, device.SYSTEM_ID))
            libraries = [(job.program, "%s/lib%s.so" % (layout.lib, os.path.basename(job.program)))]
            if job.limiter:
                libraries.append((job.limiter, layout.limiter))
            for source, path in libraries:
                _install(source, root, path, 0o755, (device.SYSTEM_ID, device.SYSTEM_ID))
            if job.run.location == "data":
                _install(job.program, root, layout.data + "/" + os.path.basename(job.program),
                         0o700, (layout.uid, layout.uid))
        lines.append(layout.line(filters))
    with open(root + "/machine/jobs", "w") as handle:
        handle.write("".join(line + "\n" for line in lines))
    labels = []
    with open(os.devnull, "w") as quiet:
        found = sepolicy.label(root, os.path.join(policy, "file_contexts"), apps=apps,
                               out=quiet, err=quiet)
    labels = dict(found)
    # The machine's own files: launch as the system image's programs are.
    labels[LAUNCH] = "u:object_r:system_file:s0"
    with open(root + "/machine/labels", "w") as handle:
        handle.write("".join("%s\t%s\n" % item for item in sorted(labels.items())))
    return root, layouts


def boot(target, release, jobs, userland, run_dir, log):
    """One boot for the selinux jobs of one release; their files land in
    run_dir/results.  Returns (what went wrong with the machine or "",
    the layouts)."""
    from . import machine
    policy = build_policy(release, target, log)
    os.makedirs(run_dir, exist_ok=True)
    stage_dir, layouts = stage(target, release, jobs, userland, policy, run_dir)
    problem = machine.boot_tree(target.arch, stage_dir, jobs, run_dir, KERNEL_OPTIONS, log)
    return problem, layouts


# --- the kernel's log -------------------------------------------------------

AVC = re.compile(r"avc: +(denied|granted) +\{ ([^}]*)\} for +pid=(\d+) .*?scontext=(\S+) "
                 r"tcontext=(\S+) tclass=(\S+)")
LEVEL = re.compile(r"^u:r:[^:]+:(s0:c[\d,c]+)$")


def boot_problems(kernel_log):
    """What makes a boot's log untrustworthy: SELinux did not enforce, the
    log does not start at the boot, or lines were dropped."""
    lines = kernel_log.splitlines()
    problems = []
    if not lines or not re.search(r"(Booting Linux|Linux version)", lines[0]):
        problems.append("the kernel's log does not start at the boot: lines were lost")
    if not any("type=1403 " in l for l in lines):
        problems.append("the kernel did not log the policy's load (audit type 1403)")
    if not any("type=1404 " in l and "enforcing=1" in l for l in lines):
        problems.append("the kernel did not log the switch to enforcing (audit type 1404)")
    lost = [l for l in lines if re.search(r"audit_lost|backlog limit exceeded|hold queue overflow"
                                          r"|callbacks suppressed", l)]
    if lost:
        problems.append("the kernel dropped lines: " + " / ".join(lost[:3]))
    return problems


def attribute(kernel_log, layouts, first_pids):
    """Each job's AVC lines ({job name: [line]}), and those of no job: PID
    1's (the kernel domain labelling while permissive, then init) and any
    other."""
    by_level = {}
    for layout in layouts:
        if layout.entry == "zygote":
            by_level.setdefault(layout.level, []).append(layout.job.name)
    unique_levels = {level: names[0] for level, names in by_level.items() if len(names) == 1}
    background = {first_pids[l.job.name]: l.job.name for l in layouts
                  if l.job.background and l.job.name in first_pids}
    starts = sorted((first_pids[l.job.name], l.job.name) for l in layouts
                    if not l.job.background and l.job.name in first_pids)
    owned = {layout.job.name: [] for layout in layouts}
    others = []
    for line in kernel_log.splitlines():
        match = AVC.search(line)
        if not match:
            continue
        pid = int(match.group(3))
        level = LEVEL.match(match.group(4))
        name = None
        if level and level.group(1) in unique_levels:
            name = unique_levels[level.group(1)]
        elif pid in background:
            name = background[pid]
        elif pid != 1:
            for index, (first, candidate) in enumerate(starts):
                beyond = starts[index + 1][0] if index + 1 < len(starts) else 1 << 30
                if first <= pid < beyond:
                    name = candidate
        (owned[name] if name else others).append(line[line.index("avc:"):] if "avc:" in line
                                                  else line)
    return owned, others


def first_pid(status_text):
    for line in (status_text or "").splitlines():
        words = line.split()
        if words[:1] == ["pid"] and len(words) == 2 and words[1].isdigit():
            return int(words[1])
    return None
