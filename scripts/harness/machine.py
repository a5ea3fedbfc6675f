"""The emulated machines: Debian's kernel of an architecture booted under
qemu-system, with an initramfs that holds the harness's init and plan
(scripts/emulation/machine-init/), busybox, dash and mksh for the tests'
scripts, the programs of a target's jobs at their build-tree paths, and,
for device jobs, the device root.  One boot runs every machine job of a
target; the plan sends back the jobs' files (the protocol), which are
judged as a native job's are.  Unlike qemu-user, the kernel is the
architecture's own: the driver can become a child subreaper, seccomp
filters are the kernel's, and programs that start children from several
threads at once run as on a device."""
import base64
import glob
import hashlib
import io
import os
import re
import shutil
import subprocess
import tarfile
import time

from . import device, tools
from .arches import ARCHES
from .builds import Locked
from .jobs import Paths, launch_words, quoted
from .table import ROOT

MACHINE_INIT = os.path.join(ROOT, "scripts", "emulation", "machine-init")
GUEST_RESULTS = "/results"
GUEST_DEVICE = "/machine/device"
USERLAND = ["busybox-static", "dash", "mksh", "coreutils", "libc6"]


class MachineError(Exception):
    pass


def protocol():
    """The console markers, from the file the plan sources too."""
    markers = {}
    with open(os.path.join(MACHINE_INIT, "protocol")) as handle:
        for line in handle:
            match = re.match(r'^([a-z_]+)="(.*)"$', line.strip())
            if match:
                markers[match.group(1)] = match.group(2)
    return markers


def mount_targets():
    """Where init mounts: what the initramfs holds below them is hidden."""
    with open(os.path.join(MACHINE_INIT, "init.c")) as handle:
        return re.findall(r'^  MOUNT\("[^"]*", "([^"]*)"', handle.read(), re.M)


def directory(arch):
    return os.path.join(ROOT, "build", "emulated", arch)


def _newest_kernel(flavour):
    listed = subprocess.run(["apt-cache", "search", "--names-only",
                             "^linux-image-[0-9].*-%s$" % flavour],
                            stdout=subprocess.PIPE, universal_newlines=True).stdout
    names = [line.split()[0] for line in listed.splitlines()
             if "-rt-" not in line and "-cloud-" not in line]
    ordered = subprocess.run(["sort", "-V"], input="\n".join(names), stdout=subprocess.PIPE,
                             universal_newlines=True).stdout.split()
    return ordered[-1] if ordered else ""


def fetch(arch, log):
    """Downloads the architecture's kernel and the guest's userland once,
    into build/emulated/ARCH/packages; returns the kernel image."""
    machine = ARCHES[arch]["machine"]
    packages = os.path.join(directory(arch), "packages")
    ready = os.path.join(packages, "ready")
    with Locked(packages):
        if not os.path.exists(ready):
            shutil.rmtree(packages, ignore_errors=True)
            debs = os.path.join(packages, "debs")
            for attempt in (1, 2):
                kernel = _newest_kernel(machine["flavour"])
                shutil.rmtree(debs, ignore_errors=True)
                os.makedirs(debs)
                # apt drops to _apt for the download where it can.
                os.chmod(debs, 0o777)
                names = ["%s:%s" % (name, machine["deb_arch"]) for name in [kernel] + USERLAND]
                if kernel and subprocess.run(["apt-get", "download", "-q"] + names, cwd=debs,
                                             stdout=log, stderr=subprocess.STDOUT).returncode == 0:
                    break
                if attempt == 2:
                    raise MachineError("the %s kernel and userland could not be downloaded (is the %s"
                                       " architecture enabled?)" % (arch, machine["deb_arch"]))
                # The package lists may be older than the archive.
                subprocess.run(["apt-get", "update", "-q"], stdout=log, stderr=subprocess.STDOUT)
            for deb in glob.glob(os.path.join(debs, "*.deb")):
                into = "kernel" if os.path.basename(deb).startswith("linux-image-") else "userland"
                subprocess.run(["dpkg-deb", "-x", deb, os.path.join(packages, into)], check=True)
            shutil.rmtree(debs)
            with open(ready, "w") as handle:
                handle.write(kernel + "\n")
    images = glob.glob(os.path.join(packages, "kernel", "boot", "vmlinuz-*"))
    if not images:
        raise MachineError("no kernel image in %s" % packages)
    return images[0]


def kernel_name(arch):
    with open(os.path.join(directory(arch), "packages", "ready")) as handle:
        return handle.read().strip()


def _copy(source, stage, at=None):
    at = at or source
    destination = stage + at
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copy2(source, destination)


def stage(target, jobs, userland, run_dir):
    """The initramfs's tree for the target's machine jobs, in run_dir/stage."""
    arch = target.arch
    root = os.path.join(run_dir, "stage")
    shutil.rmtree(root, ignore_errors=True)
    for name in ("dev", "proc", "tmp", "bin", "usr/bin", "machine", GUEST_RESULTS.lstrip("/")):
        os.makedirs(os.path.join(root, name), exist_ok=True)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    unpacked = os.path.join(directory(arch), "packages", "userland")
    shutil.copy2(tools.tool("init", arch), os.path.join(root, "init"))
    shutil.copy2(os.path.join(MACHINE_INIT, "plan.sh"), os.path.join(root, "plan.sh"))
    shutil.copy2(os.path.join(MACHINE_INIT, "protocol"), os.path.join(root, "machine", "protocol"))
    shutil.copy2(tools.tool("launch", arch), os.path.join(root, "machine", "launch"))
    for name in ("busybox", "dash", "mksh"):
        shutil.copy2(os.path.join(unpacked, "bin", name), os.path.join(root, "bin", name))
    os.symlink("dash", os.path.join(root, "bin", "sh"))
    # A test runs env as the runner's shell, which starts it as "sh": busybox
    # would take that for its shell applet.
    shutil.copy2(os.path.join(unpacked, "usr", "bin", "env"), os.path.join(root, "usr", "bin", "env"))
    # The C library and its loader, for dash, mksh and env.
    for lib in ("lib", "lib64"):
        if os.path.isdir(os.path.join(unpacked, lib)):
            shutil.copytree(os.path.join(unpacked, lib), os.path.join(root, lib), symlinks=True)

    hidden = mount_targets()
    lines = []
    staged = set()
    device_jobs = [job for job in jobs if job.device]
    if device_jobs:
        programs = sorted({job.program for job in device_jobs})
        sdk = max(job.run.sdk for job in device_jobs)
        device.fill(root + GUEST_DEVICE, userland, target.abi, sdk, programs, reports=True)
    for job in jobs:
        needed = [job.program] + job.filters + ([job.limiter] if job.limiter else [])
        for path in needed:
            for mount in hidden:
                if (path + "/").startswith(mount + "/"):
                    raise MachineError("%s lies below %s, which the machine's init mounts over"
                                       % (path, mount))
            if path not in staged:
                _copy(path, root)
                staged.add(path)
        os.makedirs(root + job.cwd, exist_ok=True)
        flags = []
        work_root = "/tmp/work-" + job.name
        if job.judge != "gtest" and not job.device:
            flags.append("mkdir=" + work_root)
        if job.limiter:
            flags += ["limit=" + job.program, "limiter=" + job.limiter]
        if job.background:
            flags.append("bg")
        paths = Paths(GUEST_RESULTS, GUEST_DEVICE, work_root,
                      "/system/bin/sh" if job.device else "/machine/android-mksh")
        lines.append("%s %s %s" % (job.name, ",".join(flags) or "-", quoted(launch_words(job, paths))))
    if any("@mksh" in w for job in jobs if not job.device for w in job.env):
        shutil.copy2(os.path.join(userland, "mksh"), os.path.join(root, "machine", "android-mksh"))
    with open(os.path.join(root, "machine", "jobs"), "w") as handle:
        handle.write("".join(line + "\n" for line in lines))
    return root


def _pack(stage_dir, out):
    listing = subprocess.run(["find", "."], cwd=stage_dir, stdout=subprocess.PIPE, check=True).stdout
    names = b"\n".join(sorted(listing.split(b"\n"))).strip() + b"\n"
    # The owners the tree has: the device root's programs are the shell user's.
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=stage_dir, input=names,
                          stdout=subprocess.PIPE, check=True).stdout
    with open(out, "wb") as handle:
        handle.write(subprocess.run(["gzip", "-1"], input=cpio, stdout=subprocess.PIPE,
                                    check=True).stdout)


def results(console, into):
    """Unpacks the results the plan sent over the console into `into`;
    returns what went wrong, or ""."""
    markers = protocol()
    lines = console.splitlines()
    try:
        begin = lines.index(markers["results_begin"])
        end = lines.index(markers["results_end"], begin)
    except ValueError:
        return "the machine sent no results (it did not boot, panicked or was stopped)"
    digest = None
    encoded = []
    for line in lines[begin + 1:end]:
        if line.startswith(markers["results_digest"] + " "):
            digest = line.split()[-1]
        elif re.fullmatch(r"[A-Za-z0-9+/=]+", line):
            encoded.append(line)
    data = base64.b64decode("".join(encoded))
    if hashlib.sha256(data).hexdigest() != digest:
        return "the results came back damaged (their SHA-256 differs from the machine's)"
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        archive.extractall(into)
    return ""


def boot(target, jobs, userland, run_dir, log):
    """One boot for the target's machine jobs; their files land in
    run_dir/results.  Returns what went wrong with the machine, or ""."""
    return boot_tree(target.arch, stage(target, jobs, userland, run_dir), jobs, run_dir, "", log)


def boot_tree(arch, stage_dir, jobs, run_dir, options, log):
    """Packs a staged tree as the initramfs (the tree goes) and boots it once
    for `jobs`, with the kernel's extra options; their files land in
    run_dir/results.  Returns what went wrong with the machine, or ""."""
    kernel = fetch(arch, log)
    initrd = os.path.join(run_dir, "initrd.gz")
    _pack(stage_dir, initrd)
    shutil.rmtree(stage_dir)
    # The jobs' own limits, with room for the boot: a machine that hangs is
    # stopped.
    limit = min(5400, 300 + sum(job.timeout for job in jobs if not job.background)
                + max([job.timeout for job in jobs if job.background] or [0]))
    return run_qemu(arch, kernel, initrd, run_dir, limit, options, log)


def run_qemu(arch, kernel, initrd, run_dir, limit, options, log):
    """Boots the machine once, stopped after LIMIT seconds at most, and
    unpacks what it sent back into run_dir/results.  Returns what went wrong
    with the machine, or ""."""
    machine = ARCHES[arch]["machine"]
    command = ["timeout", "--kill-after=10", str(limit)] + machine["qemu"] + [
        # -nic none: the board's default card wants a boot ROM from a package
        # that qemu only recommends.
        "-smp", "2", "-m", "1024", "-nic", "none", "-kernel", kernel, "-initrd", initrd,
        "-append", ("console=%s rdinit=/init quiet %s" % (machine["console"], options)).strip(),
        "-nographic", "-no-reboot"]
    console_path = os.path.join(run_dir, "console.log")
    started = time.monotonic()
    with open(console_path, "wb") as console:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=console,
                              stderr=subprocess.STDOUT)
    took = time.monotonic() - started
    text = open(console_path, "rb").read().decode("utf-8", "replace").replace("\r", "")
    log.write("machine: %s (%s) ran %.0f s, stopped after %d s at most\n"
              % (arch, kernel_name(arch), took, limit))
    into = os.path.join(run_dir, "results")
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    problem = results(text, into)
    if problem:
        tail = "\n".join(text.splitlines()[-30:])
        return "%s (qemu status %d); the console ends:\n%s" % (problem, done.returncode, tail)
    return ""
