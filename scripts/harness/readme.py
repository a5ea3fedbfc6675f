"""The README's tables of targets and runs, made from scripts/targets.tsv
and scripts/runs.tsv: what is proven where.  Step 05-targets holds the
README to them; python3 scripts/harness write-readme puts them there.  The places are said for any host that can run the test command
(x86_64, as root), with the choices host.executor makes on such a host."""
import os
import sys

from . import table

HEADERS = ("| target | C library | preset | the runner's paths | runs | needs user | needs kernel | needs device | needs selinux |",
           "| run | on | what | chosen | needs | release | filters | domain | expect | why |")
README = os.path.join(table.ROOT, "README.md")
MACHINE = {"i386": "i386", "armv7": "ARMv7", "aarch64": "AArch64"}


def _place(target, needs):
    arch = target.arch
    if needs == "selinux" and arch not in MACHINE:
        return "skipped: no emulated %s machine boots Android's policy" % arch
    if arch == "x86_64":
        return "natively, in the device root" if needs == "device" else "natively"
    machine = "the emulated %s machine" % MACHINE[arch]
    qemu = not (arch == "i386" and target.libc == "bionic")
    if needs == "selinux":
        return "on %s, booted with the release's SELinux policy" % machine
    emulated = {"user": "under qemu-user" if qemu else "on " + machine,
                "kernel": "on " + machine,
                "device": "in the device root on " + machine}[needs]
    if arch == "i386":
        native = "natively, in the device root" if needs == "device" else "natively"
        return "%s where the kernel runs i386 programs, else %s" % (native, emulated)
    return emulated


def _paths(target):
    """Which of the runner's paths the target's build compiles: the host's,
    or Android's, and where its SDK level comes from."""
    if target.klass != "android":
        return "the host's (thread cancellation, a pidfd always asked for)"
    if target.libc == "glibc":
        return ("Android's, compiled for glibc: the SDK gate reads "
                "`BUSINESS_UID_HOLDER_TEST_SDK_LEVEL`, no thread cancellation")
    return "Android's, on bionic: the SDK gate's property answered from `BUSINESS_UID_HOLDER_TEST_SDK_LEVEL`"


def markdown():
    targets = table.targets()
    runs = table.runs(known=targets)
    lines = [HEADERS[0], "|---|---|---|---|---|---|---|---|---|"]
    for target in targets.values():
        chosen = table.runs_of(target, runs)
        cells = []
        for needs in table.NEEDS:
            count = sum(1 for run in chosen if run.needs == needs)
            cells.append("%d %s" % (count, _place(target, needs)) if count else "-")
        names = {target.name, target.klass, "%s/%s" % (target.klass, target.libc)}
        runs_cell = "%d (%s)" % (len(chosen), ", ".join(sorted(
            {name for run in chosen for name in run.targets if name in names})))
        if target.needs == "ndk":
            runs_cell += ", skipped without a real NDK (`ANDROID_NDK_HOME`)"
        lines.append("| %s | %s | `%s` | %s | %s | %s |" % (target.name, target.libc, target.preset,
                                                            _paths(target), runs_cell, " | ".join(cells)))
    lines += ["", HEADERS[1], "|---|---|---|---|---|---|---|---|---|---|"]
    for run in runs:
        chosen = " ".join(["%s=%s" % item for item in run.select.items()] +
                          (["alone"] if run.alone else [])) or "all"
        expect = run.expect + ("" if run.pidfd_open < 0 else ", %d pidfd_open" % run.pidfd_open)
        if run.denied:
            expect += ", denied %s on %s" % run.denied
        release = "%s (SDK %d)" % (run.release.name, run.sdk) if run.release else "-"
        domain = run.domain + {"data": ", from its data directory",
                               "local-tmp": ", from /data/local/tmp"}.get(run.location, "")
        lines.append("| `%s` | %s | %s | `%s` | %s | %s | %s | %s | %s | %s |" % (
            run.name, ", ".join(run.targets), run.what, chosen.replace("|", "\\|"), run.needs,
            release, "+".join(run.filters) or "-", domain or "-", expect, run.why))
    return "\n".join(lines) + "\n"


def readme_tables():
    with open(README, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    found = []
    for header in HEADERS:
        if header not in lines:
            return None
        start = end = lines.index(header)
        while end < len(lines) and lines[end].startswith("|"):
            end += 1
        found.append("\n".join(lines[start:end]))
    return "\n\n".join(found) + "\n"


def write():
    """Puts the tables the harness makes in place of the README's."""
    with open(README, encoding="utf-8") as handle:
        text = handle.read()
    found = readme_tables()
    if found is None:
        print("readme: the README has no tables of targets and runs to replace")
        return 1
    with open(README, "w", encoding="utf-8") as handle:
        handle.write(text.replace(found.rstrip("\n"), markdown().rstrip("\n"), 1))
    return 0


def main(command):
    made = markdown()
    if command == "targets":
        sys.stdout.write(made)
        return 0
    if command == "write-readme":
        return write()
    found = readme_tables()
    if found != made:
        import difflib
        sys.stdout.writelines(difflib.unified_diff(
            (found or "").splitlines(True), made.splitlines(True), "README.md", "the tables"))
        print("readme: the README's tables of targets and runs are not the ones scripts/targets.tsv "
              "and scripts/runs.tsv make (python3 scripts/harness targets prints them)")
        return 1
    print("readme: the README's tables of targets and runs are the ones the tables make")
    return 0
