"""The device root: the one description of the root of Android's shape in
which programs run as an app or an adb shell runs them, natively (launch
--root, in a mount namespace of its own), on the emulated machines (packed in
their initramfs) and behind adbd (scripts/android/adb-device.sh).

  /system/bin/sh       Android's mksh (scripts/android/userland-build.sh)
  /system/bin/...      toybox, and a link to it for each of its commands; env
                       is the one built alone, since a test starts env as the
                       runner's shell, which is started as "sh", a name toybox
                       would take for the command to run
  /system/bin/pm       the stand-in package manager, scripts/android/device-pm,
                       which says which shell ran it, as what and with what
  /system/bin/getprop  the device's properties, from /system/build.prop
                       (scripts/android/getprop): the ABI, the ABIs it runs,
                       the SDK level and its release
  /bin                 a link to /system/bin, as on Android 10 and later
  /etc                 a link to /system/etc, as on a device
  /system/etc/passwd, /system/etc/group
                       root, system and shell: bionic knows Android's ids by
                       name of itself, a glibc program (toybox's id and ls)
                       only from these files, which are the system image's
                       (system_file under Android's policy, which lets every
                       domain read them)
  /data                system's (1000:1000, 0771); /data/local root's (0751);
  /data/local/tmp      the shell user's (2000:2000, 0771), as on a device,
                       with the programs staged there as adb's push leaves
                       them: the shell user's
  /dev, /proc          empty, for launch (or the caller) to fill
The shell user and where it runs programs: SHELL_ID, HOME.
"""
import os
import shutil

from .table import ROOT

SHELL_ID = 2000   # AID_SHELL
SYSTEM_ID = 1000  # AID_SYSTEM
HOME = "/data/local/tmp"
RESULTS = HOME + "/results"  # where a device run's GoogleTest reports go

RELEASES = {19: "4.4", 20: "4.4W", 21: "5.0", 22: "5.1", 23: "6.0", 24: "7.0", 25: "7.1",
            26: "8.0.0", 27: "8.1.0", 28: "9", 29: "10", 30: "11", 31: "12", 32: "12",
            33: "13", 34: "14", 35: "15"}
# The ABIs a device of an ABI runs: its own, then the 32-bit ones beside it.
ABI_LISTS = {"x86_64": "x86_64,x86", "x86": "x86", "arm64-v8a": "arm64-v8a,armeabi-v7a,armeabi",
             "armeabi-v7a": "armeabi-v7a,armeabi"}


def properties(abi, sdk, abilist=None):
    """The device's properties, NAME=VALUE lines, as its build.prop holds
    them.  A device before Android 5 has no ABI list, but names a second ABI."""
    if sdk not in RELEASES:
        raise ValueError("no Android release of SDK level %r" % sdk)
    abilist = abilist or ABI_LISTS[abi]
    lines = ["ro.build.version.sdk=%d" % sdk, "ro.build.version.release=" + RELEASES[sdk],
             "ro.product.cpu.abi=" + abi]
    if sdk >= 21:
        lines.append("ro.product.cpu.abilist=" + abilist)
    elif "," in abilist:
        lines.append("ro.product.cpu.abi2=" + abilist.split(",")[1])
    return lines


def _install(source, destination, mode, owner=(0, 0)):
    shutil.copyfile(source, destination)
    os.chmod(destination, mode)
    os.chown(destination, *owner)


def fill(root, userland, abi, sdk, staged=(), reports=False):
    """Fills the directory ROOT (made where missing); STAGED files go to
    /data/local/tmp under their own names, and with REPORTS the harness's
    runs write their GoogleTest reports to RESULTS.  Needs root, for the
    owners."""
    binaries = os.path.join(root, "system", "bin")
    os.makedirs(binaries, exist_ok=True)
    for directory in ("dev", "proc", "data/local/tmp"):
        os.makedirs(os.path.join(root, directory), exist_ok=True)
    os.chmod(os.path.join(root, "data"), 0o771)
    os.chown(os.path.join(root, "data"), SYSTEM_ID, SYSTEM_ID)
    os.chmod(os.path.join(root, "data", "local"), 0o751)
    if not os.path.lexists(os.path.join(root, "bin")):
        os.symlink("system/bin", os.path.join(root, "bin"))
    _install(os.path.join(userland, "mksh"), os.path.join(binaries, "sh"), 0o755)
    _install(os.path.join(userland, "toybox"), os.path.join(binaries, "toybox"), 0o755)
    with open(os.path.join(userland, "toybox-commands")) as handle:
        for command in handle.read().split():
            link = os.path.join(binaries, command)
            if not os.path.lexists(link):
                os.symlink("toybox", link)
    os.unlink(os.path.join(binaries, "env"))
    _install(os.path.join(userland, "env"), os.path.join(binaries, "env"), 0o755)
    android = os.path.join(ROOT, "scripts", "android")
    _install(os.path.join(android, "device-pm"), os.path.join(binaries, "pm"), 0o755)
    _install(os.path.join(android, "getprop"), os.path.join(binaries, "getprop"), 0o755)
    os.makedirs(os.path.join(root, "system", "etc"), exist_ok=True)
    if not os.path.lexists(os.path.join(root, "etc")):
        os.symlink("system/etc", os.path.join(root, "etc"))
    names = [("root", 0), ("system", SYSTEM_ID), ("shell", SHELL_ID)]
    with open(os.path.join(root, "system", "etc", "passwd"), "w") as handle:
        handle.write("".join("%s:x:%d:%d::/:/system/bin/sh\n" % (n, i, i) for n, i in names))
    with open(os.path.join(root, "system", "etc", "group"), "w") as handle:
        handle.write("".join("%s:x:%d:\n" % (n, i) for n, i in names))
    with open(os.path.join(root, "system", "build.prop"), "w") as handle:
        handle.write("".join(line + "\n" for line in properties(abi, sdk)))
    os.chmod(os.path.join(root, "system", "build.prop"), 0o644)
    home = os.path.join(root, HOME.lstrip("/"))
    if reports:
        os.makedirs(os.path.join(root, RESULTS.lstrip("/")), exist_ok=True)
    for path in staged:
        _install(path, os.path.join(home, os.path.basename(path)), 0o755, (SHELL_ID, SHELL_ID))
    for directory, _, files in os.walk(home):
        os.chown(directory, SHELL_ID, SHELL_ID)
        for name in files:
            os.chown(os.path.join(directory, name), SHELL_ID, SHELL_ID)
    os.chmod(home, 0o771)
