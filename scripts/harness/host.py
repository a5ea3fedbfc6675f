"""How this host runs a target's programs: one pure function, executor(),
over facts about the host that probe() finds once."""
import os
import platform
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

from .arches import ARCHES


@dataclass(frozen=True)
class Host:
    arch: str             # this machine's architecture, as ARCHES names it
    native: frozenset     # the architectures whose programs this kernel runs
    qemu_user: frozenset  # the architectures whose qemu-user emulator is installed
    machines: frozenset   # the architectures whose emulated machine can boot here
    device_root: bool     # root, with mount namespaces: the device root natively
    ndk: str              # a real NDK (ANDROID_NDK_HOME), or ""
    why_no_device_root: str = ""
    sepolicy_kit: str = ""  # the Android SELinux kit's directory, where it is there


@dataclass(frozen=True)
class Place:
    kind: str     # "native", "qemu-user", "machine" or "skip"
    detail: str   # the emulator or machine; for skip, why

    def describe(self):
        if self.kind == "skip":
            return "skipped: " + self.detail
        return self.kind if not self.detail else "%s (%s)" % (self.kind, self.detail)


def executor(target, needs, host):
    """Where this host runs a run of the target that needs `needs` (user,
    kernel, device or selinux; scripts/runs.tsv): natively, under qemu-user,
    on the target's emulated machine, or not at all, and why.  A selinux run
    goes to the machine alone, booted with its release's policy: no kernel
    here enforces an Android policy."""
    arch = ARCHES[target.arch]
    if target.needs == "ndk" and not host.ndk:
        return Place("skip", "no Android NDK: set ANDROID_NDK_HOME to a real NDK r25c")
    machine = Place("machine", target.arch) if target.arch in host.machines else None
    if needs == "selinux":
        if not host.sepolicy_kit:
            return Place("skip", "no Android SELinux kit (../shared/android-sepolicy-kit beside "
                                 "the checkout, or ANDROID_SEPOLICY_KIT)")
        if machine and not host.device_root and host.why_no_device_root.startswith("not root"):
            return Place("skip", "the device root's owners, nodes and labels need root")
        if machine:
            return Place("machine", target.arch + ", SELinux")
        if not arch["machine"]:
            return Place("skip", "no emulated %s machine: this host's kernel enforces no Android "
                                 "policy, and its runs under one need a machine of their own"
                         % target.arch)
        return Place("skip", "no %s machine here to boot with Android's policy (%s)"
                     % (target.arch, arch["machine"]["qemu"][0]))
    if target.arch in host.native:
        if needs != "device":
            return Place("native", "")
        if host.device_root:
            return Place("native", "device root")
        return (Place("machine", target.arch + ", device root") if machine
                else Place("skip", "no device root here: " + host.why_no_device_root))
    if needs == "user" and arch["qemu_user"] and target.arch in host.qemu_user and \
            target.libc in arch["qemu_user"][1]:
        return Place("qemu-user", arch["qemu_user"][0])
    if machine:
        return Place("machine", target.arch + ", device root") if needs == "device" else machine
    return Place("skip", "this host runs no %s programs and has no %s machine"
                 % (target.arch, target.arch))


def _runs_i386():
    """Whether this kernel runs i386 programs, and lets them become a child
    subreaper as the driver does: a kernel without 32-bit x86 support
    refuses them (ENOEXEC), and qemu-i386 behind a binfmt handler someone
    else registered refuses a subreaper.  The probe is static, so that it
    needs no 32-bit C library at run time."""
    if os.environ.get("HARNESS_I386") == "emulated":
        return False
    with tempfile.TemporaryDirectory() as work:
        probe = os.path.join(work, "probe")
        source = b"#include <sys/prctl.h>\nint main(void) { return prctl(PR_SET_CHILD_SUBREAPER, 1) != 0; }\n"
        built = subprocess.run(["gcc", "-m32", "-static", "-x", "c", "-", "-o", probe], input=source,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if built.returncode != 0:
            return False
        try:
            return subprocess.run([probe], stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            return False


def _device_root():
    if os.geteuid() != 0:
        return False, "not root (a mount namespace, binds and chroot)"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return False, "no mount namespace to be had"
    return True, ""


def _ndk():
    ndk = os.environ.get("ANDROID_NDK_HOME", "")
    if ndk and os.path.isfile(os.path.join(ndk, "source.properties")) and \
            os.path.isfile(os.path.join(ndk, "build", "cmake", "android.toolchain.cmake")):
        return ndk
    return ""


def _sepolicy_kit():
    from .table import ROOT
    kit = os.environ.get("ANDROID_SEPOLICY_KIT",
                         os.path.join(os.path.dirname(ROOT), "shared", "android-sepolicy-kit"))
    return kit if os.path.isfile(os.path.join(kit, "SHA256SUMS")) else ""


_probed = None


def probe():
    global _probed
    if _probed is None:
        machine = {"x86_64": "x86_64", "i686": "i386", "armv7l": "armv7", "aarch64": "aarch64"}
        arch = machine.get(platform.machine(), platform.machine())
        native = {arch}
        if arch == "x86_64" and _runs_i386():
            native.add("i386")
        qemu = {name for name, a in ARCHES.items()
                if a["qemu_user"] and shutil.which(a["qemu_user"][0])}
        machines = {name for name, a in ARCHES.items()
                    if a["machine"] and shutil.which(a["machine"]["qemu"][0])}
        device, why = _device_root()
        _probed = Host(arch, frozenset(native), frozenset(qemu), frozenset(machines), device,
                       _ndk(), why, _sepolicy_kit())
    return _probed
