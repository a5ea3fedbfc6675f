"""The harness's own tables of cases: where executor() puts a run on hosts
of several kinds, what the judges make of made-up runs, and the results
coming back over an emulated machine's console.  Exits 1 on any case that
does not come out as it must."""
import base64
import hashlib
import io
import os
import tarfile
import tempfile

from . import machine, verdict
from .host import Host, executor
from .table import Target

X86_64 = Target("x86_64", "android", "x86_64", "x86_64", "glibc", "x86_64-linux-gnu", "")
X86 = Target("x86", "android", "x86", "i386", "glibc", "i386", "")
ARM = Target("armeabi-v7a", "android", "armeabi-v7a", "armv7", "glibc", "arm-linux-gnueabihf", "")
BIONIC_X86 = Target("bionic-x86", "android", "x86", "i386", "bionic", "android-x86-19", "ndk")
BIONIC_ARM = Target("bionic-armeabi-v7a", "android", "armeabi-v7a", "armv7", "bionic",
                    "android-armeabi-v7a-19", "ndk")

ALL = frozenset({"i386", "armv7", "aarch64"})
# A root host whose kernel runs i386 programs, with every emulator.
FULL = Host("x86_64", frozenset({"x86_64", "i386"}), ALL, ALL, True, "/ndk", "", "/kit")
# One whose kernel refuses them.
NO_I386 = Host("x86_64", frozenset({"x86_64"}), ALL, ALL, True, "/ndk")
# Not root: no device root natively.
USER = Host("x86_64", frozenset({"x86_64", "i386"}), ALL, ALL, False, "", "not root", "/kit")
# Without Android's SELinux kit.
NO_KIT = Host("x86_64", frozenset({"x86_64", "i386"}), ALL, ALL, True, "/ndk")
# Without qemu-user nor machines.
BARE = Host("x86_64", frozenset({"x86_64"}), frozenset(), frozenset(), True, "", "", "/kit")

EXECUTOR_CASES = [
    # target, needs, host, kind, detail (or the start of a skip's reason)
    (X86_64, "user", FULL, "native", ""),
    (X86_64, "device", FULL, "native", "device root"),
    (X86_64, "device", USER, "skip", "no device root here: not root"),
    (X86, "kernel", FULL, "native", ""),
    (X86, "kernel", NO_I386, "machine", "i386"),
    (X86, "user", NO_I386, "qemu-user", "qemu-i386-static"),
    (X86, "device", USER, "machine", "i386, device root"),
    (BIONIC_X86, "user", NO_I386, "machine", "i386"),   # qemu-i386 cannot run bionic's
    (BIONIC_X86, "user", USER, "skip", "no Android NDK"),
    (ARM, "user", FULL, "qemu-user", "qemu-arm-static"),
    (ARM, "kernel", FULL, "machine", "armv7"),
    (ARM, "device", FULL, "machine", "armv7, device root"),
    (BIONIC_ARM, "user", FULL, "qemu-user", "qemu-arm-static"),
    (ARM, "user", BARE, "skip", "this host runs no armv7 programs"),
    (X86, "user", BARE, "skip", "this host runs no i386 programs"),
    # Android's policy: on the target's machine alone, never natively.
    (X86, "selinux", FULL, "machine", "i386, SELinux"),
    (ARM, "selinux", FULL, "machine", "armv7, SELinux"),
    (X86_64, "selinux", FULL, "skip", "no emulated x86_64 machine"),
    (ARM, "selinux", BARE, "skip", "no armv7 machine here"),
    (X86, "selinux", NO_KIT, "skip", "no Android SELinux kit"),
    (ARM, "selinux", USER, "skip", "the device root's owners"),
]

PASSING_XML = b"""<?xml version="1.0"?><testsuites><testsuite name="A">
<testcase name="one" classname="A" status="run" result="completed"/>
<testcase name="two" classname="A" status="run" result="skipped"><skipped message="a.cpp:3&#x0A;no shell here"/></testcase>
</testsuite></testsuites>"""
FAILING_XML = PASSING_XML.replace(b'result="completed"/>',
                                  b'result="completed"><failure message="x"/></testcase>')
SKIPPED_XML = b"""<?xml version="1.0"?><testsuites><testsuite name="A">
<testcase name="two" classname="A" status="run" result="skipped"><skipped message="a.cpp:3&#x0A;why"/></testcase>
</testsuite></testsuites>"""
EMPTY_XML = b"""<?xml version="1.0"?><testsuites></testsuites>"""

GTEST_CASES = [
    # status, report, ok, skipped
    ("exit 0", PASSING_XML, True, False),
    ("exit 1", FAILING_XML, False, False),
    ("exit 0", FAILING_XML, False, False),     # a failure whatever the status says
    ("exit 1", PASSING_XML, False, False),     # a status whatever the report says
    ("signal 11", b"", False, False),          # died before its report
    ("exit 0", b"<testsuites", False, False),  # a report cut short
    ("exit 0", EMPTY_XML, False, False),       # a filter that matched nothing
    ("exit 0", SKIPPED_XML, True, True),       # nothing proven, and why
    ("timeout", PASSING_XML, False, False),
]

SIGSYS_CASES = [
    ("signal 31", b"", True),
    ("signal 31", b"success: 1ms PASS\n", False),  # killed only after a line
    ("exit 0", b"", False),
    ("signal 9", b"", False),
]


DENIED_EXEC = ('avc:  denied  { execute_no_trans } for  pid=%d comm="t" path="/data/data/p/x" '
               'dev="rootfs" ino=5 scontext=u:r:untrusted_app:s0:c101,c256,c512,c768 '
               'tcontext=u:object_r:app_data_file:s0:c101,c256,c512,c768 tclass=file permissive=0')
GRANTED_EXEC = ('avc:  granted  { execute } for  pid=%d comm="t" name="x" dev="rootfs" ino=5 '
                'scontext=u:r:untrusted_app:s0:c101,c256,c512,c768 '
                'tcontext=u:object_r:app_data_file:s0:c101,c256,c512,c768 tclass=file')
DENIED_READ = ('avc:  denied  { read } for  pid=%d comm="ls" name="passwd" dev="rootfs" ino=9 '
               'scontext=u:r:shell:s0 tcontext=u:object_r:rootfs:s0 tclass=file permissive=0')
DENIED_EXECUTE = DENIED_EXEC.replace("execute_no_trans", "execute")

AVC_CASES = [
    # the run's AVC lines, the denial a control expects, ok
    ([], (), True),
    ([GRANTED_EXEC % 5], (), True),                                    # an audited grant
    ([DENIED_READ % 5], (), False),                                    # any denial fails a run
    ([DENIED_EXEC % 5, GRANTED_EXEC % 5], ("execute_no_trans", "app_data_file"), True),
    ([], ("execute_no_trans", "app_data_file"), False),                # a control that saw none
    ([DENIED_EXEC % 5, DENIED_READ % 6], ("execute_no_trans", "app_data_file"), False),
    ([DENIED_EXECUTE % 5], ("execute_no_trans", "app_data_file"), False),  # another permission
    ([DENIED_EXEC % 5], ("execute_no_trans", "shell_data_file"), False),   # another type
]

REFUSED_CASES = [
    # status, out, err, ok
    ("exit 127", b"", b"launch: cannot execute /p: Permission denied\n", True),
    ("exit 127", b"", b"launch: cannot execute /p: No such file or directory\n", False),
    ("exit 0", b"success: 1ms PASS\n", b"", False),                    # it ran
    ("exit 125", b"", b"launch: setresuid: Operation not permitted\n", False),
]


def _attribution_case():
    """A boot's log with a shell job, an app job and a background app job
    whose processes come between them: each line goes to its job."""
    from .selinux import attribute

    class Layout:
        def __init__(self, name, entry, level, background):
            self.entry, self.level = entry, level
            self.job = type("J", (), {"name": name, "background": background})()

    layouts = [Layout("shell", "shell", None, False), Layout("app", "zygote", "s0:c101,c256,c512,c768", False),
               Layout("bg", "zygote", "s0:c102,c256,c512,c768", True)]
    pids = {"bg": 100, "shell": 110, "app": 130}
    log = "\n".join([
        "[ 1.0] audit: type=1400 " + DENIED_READ.replace("u:r:shell:s0", "u:r:kernel:s0") % 1 +
        " permissive=1",
        "[ 2.0] audit: " + DENIED_READ % 112,                                   # the shell job's
        "[ 2.1] audit: " + DENIED_EXEC.replace("c101,", "c102,") % 120,         # bg's, by its level
        "[ 2.2] audit: " + DENIED_EXEC % 131,                                   # the app's
        "[ 2.3] audit: " + DENIED_READ.replace("u:r:shell:s0", "u:r:zygote:s0") % 100,  # bg's launch
    ])
    owned, others = attribute(log, layouts, pids)
    return ({name: len(lines) for name, lines in owned.items()}, len(others))


def _results_console(files, damage=False):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, data in files.items():
            info = tarfile.TarInfo("./" + name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    data = buffer.getvalue()
    digest = hashlib.sha256(data).hexdigest()
    encoded = base64.encodebytes(data).decode()
    if damage:
        encoded = ("A" if encoded[0] != "A" else "B") + encoded[1:]
    markers = machine.protocol()
    return "\n".join(["[    1.0] booting", markers["results_begin"]] + encoded.splitlines()[:1] +
                     ["[    2.0] a kernel message in between"] + encoded.splitlines()[1:] +
                     ["%s %s" % (markers["results_digest"], digest), markers["results_end"], ""])


def _steps_runner():
    """What scripts/run-steps.sh records for a step that passes, one that
    fails and one that skips, in a tree of its own."""
    import shutil
    import subprocess
    from .table import ROOT
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "scripts", "ci"))
        shutil.copy(os.path.join(ROOT, "scripts", "run-steps.sh"), os.path.join(tree, "scripts"))
        shutil.copytree(os.path.join(ROOT, "scripts", "harness"), os.path.join(tree, "scripts", "harness"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        for name in ("targets.tsv", "releases.tsv", "runs.tsv"):
            shutil.copy(os.path.join(ROOT, "scripts", name), os.path.join(tree, "scripts"))
        steps = {"01-passes": "echo fine",
                 "02-fails": "echo wrong; exit 1",
                 "03-skips": 'exec /usr/bin/python3 "$(dirname "$0")/../harness" skip "not here"'}
        for name, body in steps.items():
            with open(os.path.join(tree, "scripts", "ci", name + ".sh"), "w") as handle:
                handle.write("#!/usr/bin/env bash\n" + body + "\n")
        results = os.path.join(tree, "results")
        subprocess.run(["bash", os.path.join(tree, "scripts", "run-steps.sh"), results],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return verdict.read(results, "r").splitlines()


def _sender_round_trip():
    """selinux-init's sender, natively: what it sends, machine.results reads."""
    import subprocess
    from . import tools
    with tempfile.TemporaryDirectory() as work:
        files = {"a/one.out": b"hello\n", "b/two.xml": bytes(range(256)) * 400, "b/empty": b""}
        for name, data in files.items():
            os.makedirs(os.path.join(work, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(work, name), "wb") as handle:
                handle.write(data)
        sent = subprocess.run([tools.tool("selinux-init", "x86_64"), "--send-results",
                               os.path.join(machine.MACHINE_INIT, "protocol"),
                               os.path.join(work, "a"), os.path.join(work, "b")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        into = os.path.join(work, "into")
        os.makedirs(into)
        if sent.returncode != 0 or machine.results(sent.stdout.decode(), into):
            return False
        return all(verdict.read(os.path.join(into, os.path.basename(name))) == data
                   for name, data in files.items()) and os.path.exists(os.path.join(into, "kernel.log"))


def main():
    failed = 0

    def check(ok, what):
        nonlocal failed
        print("self-test: %s: %s" % ("ok" if ok else "FAILED", what))
        failed += not ok

    for target, needs, host, kind, detail in EXECUTOR_CASES:
        place = executor(target, needs, host)
        check(place.kind == kind and place.detail.startswith(detail),
              "executor(%s, %s) on a host running %s%s: %s" % (
                  target.name, needs, "+".join(sorted(host.native)),
                  "" if host.device_root else " (not root)", place.describe()))
    for status, report, ok, skipped in GTEST_CASES:
        result = verdict.gtest_verdict(verdict.ended(status), report, b"the output")
        check(result.ok == ok and result.skipped == skipped,
              "gtest_verdict(%s, %d-byte report): ok %s, skipped %s%s" % (
                  status, len(report), result.ok, result.skipped,
                  "" if result.ok else " (%s)" % result.faults[0]))
    result = verdict.gtest_verdict(verdict.ended("exit 0"), PASSING_XML)
    check(result.skips == [("A.two", "no shell here")], "a skip's reason without its file and line")
    for status, output, ok in SIGSYS_CASES:
        result = verdict.sigsys_verdict(verdict.ended(status), output)
        check(result.ok == ok, "sigsys_verdict(%s, %d bytes written): %s" % (status, len(output), result.ok))
    for lines, denied, ok in AVC_CASES:
        result = verdict.avc_verdict(lines, denied)
        check(result.ok == ok, "avc_verdict(%d lines, expecting %s): %s" % (
            len(lines), " on ".join(denied) or "no denial", result.summary))
    for status, out, err, ok in REFUSED_CASES:
        result = verdict.refused_verdict(verdict.ended(status), out, err, "/p")
        check(result.ok == ok, "refused_verdict(%s, %r): %s" % (status, err[:40], result.summary))
    counts = _attribution_case()
    check(counts == ({"shell": 1, "app": 1, "bg": 2}, 1),
          "AVC lines go to each job by its pids and its app's level: %s" % (counts,))
    from .selinux import boot_problems
    good = ("[0.0] Booting Linux on physical CPU 0x0\n[1.0] audit: type=1403 policy loaded\n"
            "[1.1] audit: type=1404 enforcing=1 old_enforcing=0\n")
    for text, ok, what in ((good, True, "a whole log"),
                           (good.split("\n", 1)[1], False, "a log that lost its start"),
                           (good.replace("enforcing=1", "enforcing=0"), False, "a permissive boot"),
                           (good + "[2.0] audit: audit_lost=3\n", False, "a log with lost lines")):
        check(not boot_problems(text) == ok, "boot_problems(%s): %s" % (
            what, "; ".join(boot_problems(text)) or "none"))
    check(_sender_round_trip(), "the SELinux machine's init packs its results as the protocol says, "
          "and the host unpacks them")
    check(verdict.pidfd_open_calls("12 pidfd_open(13, 0) = 4\n12 read(4, ...)\n13 pidfd_open(1, 0) = 5\n")
          == 2, "pidfd_open counted from strace -f")
    for damage in (False, True):
        with tempfile.TemporaryDirectory() as into:
            problem = machine.results(_results_console({"job.status": b"exit 0\nms 5\n"}, damage), into)
            got = verdict.read(os.path.join(into, "job.status"))
            check((not problem and got == b"exit 0\nms 5\n") if not damage else bool(problem),
                  "the machine's results %s: %s" % ("damaged on the way" if damage else "whole",
                                                    problem or "unpacked"))
    with tempfile.TemporaryDirectory() as into:
        check(bool(machine.results("[ 1.0] Kernel panic\n", into)), "a machine that sent no results")
    recorded = _steps_runner()
    check(recorded == ["passed 01-passes", "failed 02-fails", "skipped 03-skips: not here"],
          "the steps' runner records a pass, a failure and a skip as such: %s" % recorded)
    import subprocess
    import sys
    own = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "test_judge_driver.py")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    check(own.returncode == 0, "the driver's judge, its own table of cases:\n" + own.stdout.strip()[-2000:])
    print("self-test: %s" % ("every case as it must be" if not failed else "%d cases FAILED" % failed))
    return 1 if failed else 0
