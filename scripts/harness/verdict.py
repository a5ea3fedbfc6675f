"""Whether a run did what it had to: the one judge of each kind of run, used
for every place a run takes (natively, under qemu-user, on an emulated
machine, in the device root), and what "skipped" means.

Every run ends as scripts/harness/launch.c records it: "exit N", "signal N"
or "timeout", and the milliseconds it took.
  gtest_verdict   a GoogleTest program: its XML report (--gtest_output),
                  with the tests passed, skipped (with each reason) and failed
  driver_verdict  the driver's normal pass or production mode
                  (judge_driver.py, from tests/driver/driver_lines.tsv)
  sigsys_verdict  a control that an app seccomp filter must kill with SIGSYS
                  before the driver's first line
  refused_verdict a control whose exec Android's SELinux policy must refuse
  avc_verdict     a run's AVC lines under Android's policy: no denial, or for
                  a control exactly the denial it expects
A step or a run that cannot be made says why and exits SKIPPED; the
steps' runner counts it apart from those that passed.
"""
import os
import re
import signal
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

# The exit status of a step that could not run: scripts/run-steps.sh reads
# it from here (python3 scripts/harness skip-status).
SKIPPED = 3


@dataclass
class Ended:
    """How a run ended, from launch's status file."""
    kind: str      # "exit", "signal", "timeout" or "lost" (no status at all)
    number: int    # the exit status or the signal
    ms: int

    def __str__(self):
        if self.kind == "exit":
            return "exit status %d" % self.number
        if self.kind == "signal":
            try:
                name = signal.Signals(self.number).name
            except ValueError:
                name = "signal %d" % self.number
            return "killed by %s" % name
        if self.kind == "timeout":
            return "stopped at its time limit"
        return "no status recorded (the run did not end, or its place failed)"


def ended(text):
    """Reads launch's status file's text."""
    kind, number, ms = "lost", 0, 0
    for line in (text or "").splitlines():
        words = line.split()
        if words[:1] == ["exit"] and len(words) == 2:
            kind, number = "exit", int(words[1])
        elif words[:1] == ["signal"] and len(words) == 2:
            kind, number = "signal", int(words[1])
        elif words == ["timeout"]:
            kind = "timeout"
        elif words[:1] == ["ms"] and len(words) == 2:
            ms = int(words[1])
    return Ended(kind, number, ms)


@dataclass
class Verdict:
    ok: bool
    skipped: bool = False   # nothing was proven, for a reason given
    passed: list = field(default_factory=list)    # test names
    skips: list = field(default_factory=list)     # (test name, reason)
    failed: list = field(default_factory=list)    # test names
    faults: list = field(default_factory=list)    # one line each a reader can act on
    summary: str = ""


def _tail(data, lines=40):
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else (data or "")
    return "\n".join(text.splitlines()[-lines:])


def gtest_report(xml_text):
    """(passed, skips, failed) from GoogleTest's XML report, or None when
    there is none or it cannot be read."""
    if not xml_text:
        return None
    try:
        root = ElementTree.fromstring(xml_text)
    except ElementTree.ParseError:
        return None
    passed, skips, failed = [], [], []
    for case in root.iter("testcase"):
        name = "%s.%s" % (case.get("classname"), case.get("name"))
        if case.get("status") == "notrun":
            continue
        failure = case.find("failure")
        skipped = case.find("skipped")
        if failure is not None or case.find("error") is not None:
            failed.append(name)
        elif skipped is not None or case.get("result") == "skipped":
            reason = (skipped.get("message") if skipped is not None else "") or ""
            # GoogleTest's message starts with the file and line of the skip.
            reason = re.sub(r"^\S+:\d+\s*\n?", "", reason.strip()).strip()
            skips.append((name, " ".join(reason.split()) or "(no reason given)"))
        else:
            passed.append(name)
    return passed, skips, failed


def gtest_verdict(status, xml_text, output=b""):
    """A GoogleTest program's run: it passed when it ended with status 0,
    its report names at least one test, and none failed; it was skipped when
    every test it ran was skipped."""
    report = gtest_report(xml_text)
    verdict = Verdict(ok=False)
    if report is not None:
        verdict.passed, verdict.skips, verdict.failed = report
    counts = "%d passed, %d skipped, %d failed" % (len(verdict.passed), len(verdict.skips),
                                                   len(verdict.failed))
    if status.kind != "exit" or status.number != 0:
        verdict.faults.append("the program: %s" % status)
    if report is None:
        verdict.faults.append("no GoogleTest report, or one that cannot be read")
    elif not verdict.passed and not verdict.skips and not verdict.failed:
        verdict.faults.append("it ran no test (a filter that matches nothing?)")
    for name in verdict.failed:
        verdict.faults.append("failed: " + name)
    if verdict.faults:
        verdict.faults.append("its output ends:\n" + _tail(output))
        verdict.summary = counts if report is not None else "no report"
        return verdict
    verdict.ok = True
    verdict.skipped = not verdict.passed
    verdict.summary = counts
    return verdict


def sigsys_verdict(status, output):
    """A control: the filter must kill the driver with SIGSYS at its first
    pidfd_open, before it writes its first line.  A filter that let the call
    through would see the pass complete."""
    if status.kind == "signal" and status.number == signal.SIGSYS and not output:
        return Verdict(ok=True, summary="killed by SIGSYS before its first line, as it must be")
    faults = ["the control was not killed by SIGSYS before its first line: it ended with %s"
              % status]
    if output:
        faults.append("it wrote:\n" + _tail(output))
    return Verdict(ok=False, faults=faults, summary=str(status))


def refused_verdict(status, output, errors, program):
    """A control: the policy must refuse the exec of the program (EACCES),
    which launch reports with status 127 before anything ran."""
    said = errors.decode("utf-8", "replace") if isinstance(errors, bytes) else (errors or "")
    refusal = "launch: cannot execute %s: Permission denied" % program
    if status.kind == "exit" and status.number == 127 and not output and refusal in said:
        return Verdict(ok=True, summary="its exec refused (EACCES), as it must be")
    faults = ["the control's exec was not refused with EACCES: it ended with %s" % status]
    if output or said:
        faults.append("it wrote:\n" + _tail((output or b"") + (errors if isinstance(errors, bytes)
                                                                 else said.encode())))
    return Verdict(ok=False, faults=faults, summary=str(status))


AVC_LINE = re.compile(r"avc: +(denied|granted) +\{ ([^}]*)\} .*tcontext=([^ ]+) +tclass=(\S+)")


def avc_verdict(lines, denied=()):
    """A run's AVC lines (the kernel's, of its processes) under Android's
    policy, enforcing: no denial at all; or, for a control that expects one
    (PERMISSION, TYPE), at least one denial and every denial of that
    permission on a file of that type."""
    denials = []
    for line in lines:
        match = AVC_LINE.search(line)
        if match and match.group(1) == "denied":
            denials.append((match.group(2).split(), match.group(3).split(":")[2]
                            if match.group(3).count(":") >= 3 else "", line))
    if not denied:
        if not denials:
            return Verdict(ok=True, summary="%d AVC lines, no denial" % len(lines))
        return Verdict(ok=False, faults=["AVC denials:"] + [d[2] for d in denials],
                       summary="%d AVC denials" % len(denials))
    permission, kind = denied
    other = [d[2] for d in denials if d[0] != [permission] or d[1] != kind]
    if denials and not other:
        return Verdict(ok=True, summary="denied { %s } on %s, %d times, as the control expects"
                       % (permission, kind, len(denials)))
    faults = []
    if not denials:
        faults.append("no AVC denial of { %s } on %s: nothing shows the policy refused it"
                      % (permission, kind))
    if other:
        faults += ["AVC denials the control does not expect:"] + other
    return Verdict(ok=False, faults=faults, summary="%d AVC denials" % len(denials))


def pidfd_open_calls(strace_text):
    """The pidfd_open calls strace recorded (-f -o FILE: "PID pidfd_open(...")."""
    return len(re.findall(r"^\d+ +pidfd_open\(", strace_text or "", re.M))


def read(path, mode="rb"):
    try:
        with open(path, mode) as handle:
            return handle.read()
    except FileNotFoundError:
        return b"" if "b" in mode else ""


def exists(path):
    return os.path.exists(path)
