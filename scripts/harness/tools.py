"""What the harness builds beside a target's own build: its static tools for
the target's architecture (launch, and the emulated machines' inits),
Android's mksh and toybox for the target (scripts/android/userland-build.sh)
and the app seccomp filters of its runs (scripts/android/seccomp-app-filter.sh)."""
import hashlib
import os
import subprocess

from .arches import ARCHES
from .builds import Locked
from .table import ROOT

TOOLS = {
    "launch": os.path.join(ROOT, "scripts", "harness", "launch.c"),
    "init": os.path.join(ROOT, "scripts", "emulation", "machine-init", "init.c"),
    "selinux-init": os.path.join(ROOT, "scripts", "emulation", "machine-init", "selinux-init.c"),
}
WORK = os.path.join(ROOT, "build", "harness")


class ToolError(Exception):
    pass


def _digest(*parts):
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()


def tool(name, arch):
    """The static tool NAME built for ARCH, made again when its source or
    compiler changes."""
    source = TOOLS[name]
    cc = ARCHES[arch]["cc"]
    out = os.path.join(WORK, "tools", arch, name)
    with open(source, "rb") as handle:
        digest = _digest(hashlib.sha256(handle.read()).hexdigest(), *cc)
    stamp = out + ".digest"
    with Locked(out):
        if os.path.exists(out) and os.path.exists(stamp):
            with open(stamp) as handle:
                if handle.read() == digest:
                    return out
        os.makedirs(os.path.dirname(out), exist_ok=True)
        done = subprocess.run(cc + ["-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", out + ".new",
                                    source], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True)
        if done.returncode != 0:
            raise ToolError("%s for %s did not build:\n%s" % (name, arch, done.stdout))
        os.replace(out + ".new", out)
        with open(stamp, "w") as handle:
            handle.write(digest)
    return out


def ndk_clang(target, ndk):
    """The NDK's clang for a bionic target's userland, at API 33."""
    triples = {"x86_64": "x86_64-linux-android", "x86": "i686-linux-android",
               "arm64-v8a": "aarch64-linux-android", "armeabi-v7a": "armv7a-linux-androideabi"}
    prebuilt = os.path.join(ndk, "toolchains", "llvm", "prebuilt", "linux-x86_64")
    return [os.path.join(prebuilt, "bin", "clang"), "--target=%s33" % triples[target.abi],
            "--sysroot=" + os.path.join(prebuilt, "sysroot")]


def userland(target, host, log):
    """Android's mksh and toybox for the target: OUT/mksh, OUT/toybox,
    OUT/env and OUT/toybox-commands."""
    out = os.path.join(WORK, "userland", target.name)
    cc = ndk_clang(target, host.ndk) if target.libc == "bionic" else ARCHES[target.arch]["cc"]
    done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "android", "userland-build.sh"),
                           "build", out] + cc, stdout=log, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise ToolError("Android's mksh and toybox did not build for %s (status %d)"
                        % (target.name, done.returncode))
    return out


FILTER_INPUTS = ["seccomp-app-filter.sh", "seccomp-policy-check.py",
                 "seccomp-app-filter/app_filter_bpf.cpp", "seccomp-app-filter/glibc-calls.tsv"]


def app_filter(word, target, threads):
    """The app seccomp filter of an Android release (a filter word of
    scripts/runs.tsv: RELEASE, or RELEASE:plain for the release's policy
    alone) for the target's ABI, as raw BPF; for glibc programs with glibc's
    own calls as the filter script allows them, for threaded programs (the
    suites) with clone3 refused."""
    release, _, plain = word.partition(":")
    libc = "bionic" if plain else target.libc
    kind = "threads" if threads else "single"
    # Made again whenever what makes it changes.
    inputs = hashlib.sha256()
    android = os.path.join(ROOT, "scripts", "android")
    for path in FILTER_INPUTS:
        with open(os.path.join(android, path), "rb") as handle:
            inputs.update(handle.read())
    out = os.path.join(WORK, "filters", "%s-%s-%s-%s-%s.bpf" % (
        release, target.abi, libc, kind, inputs.hexdigest()[:12]))
    with Locked(out):
        if not os.path.exists(out):
            os.makedirs(os.path.dirname(out), exist_ok=True)
            arguments = ["bash", os.path.join(ROOT, "scripts", "android", "seccomp-app-filter.sh")]
            if threads:
                arguments.append("--threads")
            if libc == "bionic":
                arguments += ["--c-library", "bionic"]
            done = subprocess.run(arguments + [release, target.abi, out + ".new"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True)
            if done.returncode != 0:
                raise ToolError("the app filter of Android %s for %s did not build:\n%s"
                                % (release, target.abi, done.stdout))
            os.replace(out + ".new", out)
    return out


# What a glibc program needs set before it runs under an app filter: glibc's
# own switch for a call that no app policy allows (rseq, which its start-up
# registers).  The calls glibc makes that have no switch are the filter
# script's to allow, each as what it is.
LIBC_SWITCHES = {"glibc": ["GLIBC_TUNABLES=glibc.pthread.rseq=0"], "bionic": []}
