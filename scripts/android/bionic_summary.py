"""GoogleTest's summaries, read in one place for every script that judges a
test program's output.

    bionic_summary.py TITLE LISTING SOURCE...
    bionic_summary.py --log LABEL LOG STATUS
    bionic_summary.py --console PREFIX CONSOLE

The first form counts, for each test program of a bionic run
(scripts/android/bionic-run.sh), the GoogleTest tests that passed and those
that were skipped, with every skip's reason, from what the tests printed.

LISTING is `ctest --show-only=json-v1` of the build: it names each ctest
test's program.  Each SOURCE is WHERE=KIND:FILE, WHERE a word for where the
tests ran (native, qemu-user, machine), and KIND one of
  junit    ctest's --output-junit file, with the output of passed tests kept
           (--test-output-size-passed);
  console  an emulated machine's console, as its plan prints it
           (scripts/emulation/machine-init/plan.sh).

Prints one line per program and place, then one line per skipped test.
Exits 1 when a test's output holds no GoogleTest summary, when its skip
reasons and counts disagree, or when a ctest test ran no GoogleTest test
(a filter that no longer matches anything would otherwise pass unseen).

--log judges one program's run: LOG is its output, STATUS its exit status.
Prints "LABEL: N passed, N skipped, N failed" and each skip's reason with
its count; exits 1, showing the failures, when the status is not 0, when
the log holds no summary, when a test failed, or when none passed.

--console prints, for each program that an emulated machine's plan ran
(its console, CONSOLE), "PREFIX, PROGRAM: N passed, N skipped" (", FAILED"
where the plan says so) and each skip's reason with its count; exits 1 when
a program's output holds no summary.
"""
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

PASSED = re.compile(r"^\[  PASSED  \] (\d+) tests?\.$")
SKIPPED_SUMMARY = re.compile(r"^\[  SKIPPED \] (\d+) tests?, listed below:$")
FAILED_SUMMARY = re.compile(r"^\[  FAILED  \] (\d+) tests?, listed below:$")
SKIPPED_TEST = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)$")
KERNEL_MESSAGE = re.compile(r"^\[ *\d+\.\d+\]")
FAILURE_DETAIL = re.compile(r"^\[  FAILED  \]|Failure$|^Expected|^  Actual|Which is")
RUNNING = re.compile(r"^machine: running (.+)$")
ENDED = re.compile(r"^machine: test (.+) (passed in|FAILED with status) ")


def gtest_counts(lines):
    """(passed, skipped, failed, [(test, reason)]) from one program's output,
    or None when it printed no summary."""
    passed = skipped = failed = None
    reasons = []
    reason = None
    listing = False
    for line in lines:
        match = PASSED.match(line)
        if match:
            passed = int(match.group(1))
            continue
        match = SKIPPED_SUMMARY.match(line)
        if match:
            skipped = int(match.group(1))
            listing = True
            continue
        match = FAILED_SUMMARY.match(line)
        if match:
            failed = int(match.group(1))
            listing = True
            continue
        if listing:
            continue
        if line.endswith(": Skipped"):
            reason = []
            continue
        match = SKIPPED_TEST.match(line)
        if match:
            reasons.append((match.group(1), " / ".join(reason or []) or "(no reason given)"))
            reason = None
            continue
        if reason is not None and line.strip():
            reason.append(line.strip())
    if passed is None:
        return None
    return passed, skipped or 0, failed or 0, reasons


def junit_outputs(path):
    """(ctest name, output lines) of every test in a ctest JUnit file."""
    root = ElementTree.parse(path).getroot()
    for case in root.iter("testcase"):
        output = case.findtext("system-out") or ""
        yield case.get("name"), output.splitlines()


def console_runs(path):
    """(ctest name, output lines, whether the plan says it passed) of every
    test an emulated machine ran."""
    name = None
    lines = []
    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            line = line.rstrip("\n")
            match = RUNNING.match(line)
            if match:
                name, lines = match.group(1), []
                continue
            match = ENDED.match(line)
            if match and name is not None:
                yield name, lines, match.group(2) == "passed in"
                name = None
                continue
            if name is not None and not KERNEL_MESSAGE.match(line):
                lines.append(line)


def console_outputs(path):
    """(ctest name, output lines) of every test an emulated machine ran."""
    for name, lines, _ in console_runs(path):
        yield name, lines


def reason_lines(reasons):
    """Each distinct skip reason with its count, as the scripts print them."""
    counts = {}
    for _, reason in reasons:
        counts[reason] = counts.get(reason, 0) + 1
    return [f"    skipped {count}: {reason}" for reason, count in sorted(counts.items())]


def judge_log(label, path, status):
    """The --log form; returns the exit status."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        lines = handle.read().splitlines()
    counts = gtest_counts(lines)
    if counts is None:
        print(f"{label}: no GoogleTest summary (exit status {status}):", file=sys.stderr)
        for line in lines[-20:]:
            print(f"  {line}", file=sys.stderr)
        return 1
    passed, skipped, failed, reasons = counts
    print(f"{label}: {passed} passed, {skipped} skipped, {failed} failed")
    for line in reason_lines(reasons):
        print(line)
    if status != 0 or failed or passed == 0:
        print(f"{label}: FAILED (exit status {status})", file=sys.stderr)
        shown = [line for line in lines if FAILURE_DETAIL.search(line)]
        for line in shown[:40]:
            print(f"  {line}", file=sys.stderr)
        return 1
    return 0


def judge_console(prefix, path):
    """The --console form; returns the exit status."""
    result = 0
    for name, lines, ended_passing in console_runs(path):
        counts = gtest_counts(lines)
        if counts is None:
            print(f"{prefix}, {name}: no GoogleTest summary", file=sys.stderr)
            result = 1
            continue
        passed, skipped, _, reasons = counts
        verdict = "" if ended_passing else ", FAILED"
        print(f"{prefix}, {name}: {passed} passed, {skipped} skipped{verdict}")
        for line in reason_lines(reasons):
            print(line)
    return result


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--log":
        sys.exit(judge_log(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    if len(sys.argv) == 4 and sys.argv[1] == "--console":
        sys.exit(judge_console(sys.argv[2], sys.argv[3]))
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    title, listing_path = sys.argv[1:3]
    with open(listing_path, encoding="utf-8") as handle:
        listing = json.load(handle)
    program_of = {}
    for test in listing.get("tests", []):
        command = list(test.get("command") or [])
        # A cross build's emulator, or the lister of an x86 build made where
        # nothing runs i386 programs (scripts/android/bionic-build.sh).
        if command and (os.path.basename(command[0]).startswith("qemu-")
                        or os.path.basename(command[0]) == "list-through-x86_64"):
            command = command[1:]
        program_of[test["name"]] = os.path.basename(command[0]) if command else "?"

    rows = {}  # (program, where) -> [passed, skipped, failed]
    skips = []
    problems = []
    for source in sys.argv[3:]:
        where, _, rest = source.partition("=")
        kind, _, path = rest.partition(":")
        if kind == "junit":
            outputs = junit_outputs(path)
        elif kind == "console":
            outputs = console_outputs(path)
        else:
            sys.exit(f"bionic_summary.py: unknown source kind in {source}")
        for name, lines in outputs:
            program = program_of.get(name, "?")
            counts = gtest_counts(lines)
            if counts is None:
                problems.append(f"{where}: {name} printed no GoogleTest summary")
                continue
            passed, skipped, failed, reasons = counts
            if passed + skipped + failed == 0:
                problems.append(f"{where}: {name} ran no GoogleTest test")
            if len(reasons) != skipped:
                problems.append(f"{where}: {name} skipped {skipped} tests but gave "
                                f"{len(reasons)} reasons")
            row = rows.setdefault((program, where), [0, 0, 0])
            row[0] += passed
            row[1] += skipped
            row[2] += failed
            skips.extend((program, where, test, reason) for test, reason in reasons)

    print(f"{title}: GoogleTest tests per program")
    width = max([len(program) for program, _ in rows] + [7])
    print(f"  {'program':<{width}}  {'where':<9}  passed  skipped  failed")
    for (program, where), (passed, skipped, failed) in sorted(rows.items()):
        print(f"  {program:<{width}}  {where:<9}  {passed:>6}  {skipped:>7}  {failed:>6}")
    for program, where, test, reason in sorted(skips):
        print(f"  skipped in {program} ({where}): {test}: {reason}")
    for problem in problems:
        print(f"  PROBLEM: {problem}")
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
