"""The kernel's binfmt handler for an architecture's qemu-user emulator, for
as long as the harness runs that architecture's programs under it: a test
program that starts another program of the architecture (itself, for one)
needs the kernel to hand it to the emulator.  The handler's name carries a
checksum of the checkout's path, so that two test commands in two checkouts
never remove each other's; the harness registers its own rather than
relying on the one qemu-user-static's package may have set up, which exists
only where the package's scripts ran binfmt-support's import."""
import atexit
import os
import subprocess
import zlib

from .arches import ARCHES
from .table import ROOT

BINFMT = "/proc/sys/fs/binfmt_misc"
_added = []


def _remove_added():
    for name in _added:
        path = os.path.join(BINFMT, name)
        if os.path.exists(path):
            try:
                with open(path, "w") as handle:
                    handle.write("-1")
            except OSError:
                pass


def register(arch):
    rule = ARCHES[arch]["binfmt"]
    name = "qemu-%s-ci-%d" % (arch, zlib.crc32(ROOT.encode()))
    if not os.path.exists(os.path.join(BINFMT, "register")):
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
    if os.path.exists(os.path.join(BINFMT, name)):
        return
    with open(os.path.join(BINFMT, "register"), "w") as handle:
        handle.write(":%s:%s" % (name, rule))
    if not _added:
        atexit.register(_remove_added)
    _added.append(name)
