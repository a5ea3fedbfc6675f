#!/usr/bin/python3
"""Judges one run of the verification driver, business_uid_holder_process_test.

    judge_driver.py MODE STATUS OUT ERR [--limit MS] [--work-root DIR | --entries FILE]
    judge_driver.py aborts STATUS OUT ERR --check EXPRESSION

MODE is "normal" (a normal pass) or "production" (--production-timeout);
STATUS how the run ended: "exit N", "signal N" or "timeout" (stopped by
its caller); OUT and ERR are files holding the run's standard output and
standard error; --limit is the scenario limit the run was given
(VORLANE_PROCESS_TEST_TIMEOUT_MS; the driver's default when not given),
which production mode does not read; --work-root is the run's
VORLANE_PROCESS_TEST_WORK_ROOT, which the driver must leave empty (left
unchecked without it); --entries names a file that lists, one a line, what
was left in a work root the caller could not list itself (a device's, read
through adb).  Prints the verdict, one line for each fault, and
exits 0 when the run passed, 1 when it did not, 2 when the command line is
wrong.  "aborts" judges a driver that must stop at a failed check instead
(abort_verdict): SIGABRT, nothing on standard output, and the C library's
report of the check EXPRESSION, in glibc's or bionic's form.

What a pass prints, and the bounds of its times, is read from
tests/driver/driver_lines.tsv, the one statement of the driver's lines, which
the driver's C++ tests compile against too.

From Python:

    driver_verdict(mode, status, stdout, stderr, work_root_entries,
                   scenario_limit_ms) -> Verdict

stdout and stderr are the raw bytes; work_root_entries the names left in the
work root, or None when not known; scenario_limit_ms as --limit (None for the
driver's default).  Verdict.ok says whether the run passed; Verdict.faults
holds one line for each fault, naming the line, what was seen and what was
expected.  A wrong mode, status or limit raises ValueError.
"""

import argparse
import dataclasses
import functools
import os
import re
import signal
import sys

DRIVER_LINES_TSV = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "tests", "driver", "driver_lines.tsv")

MODES = ("normal", "production")
TIMES = ("limit", "before", "none")
MILLISECONDS = "{ms}"
# As the driver prints them: std::to_string of a count that the driver's own
# checks keep far below a billion.
_DIGITS = "(0|[1-9][0-9]{0,8})"
VALUE_NAMES = (
    "limit_least_offset_ms",      # a scenario that runs into the limit takes at least limit + this
    "end_offset_ms",              # and every scenario less than limit + this
    "production_limit_ms",        # the limit of production mode's scenario
    "scenario_limit_least_ms",    # the range of VORLANE_PROCESS_TEST_TIMEOUT_MS
    "scenario_limit_most_ms",
    "scenario_limit_default_ms",  # the limit when that is not set
)
# How much of a line a fault shows: enough for an assertion report.
_SHOWN = 300
# Lines of output compared with the expected ones; the alignment's cost
# grows with their number, and a driver that prints far more than it should
# has shown its fault long before.
_JUDGED_LINES = 1000


class DriverLinesError(Exception):
    """driver_lines.tsv does not say what the judge needs."""


@dataclasses.dataclass(frozen=True)
class ExpectedLine:
    """One line the driver prints: TEXT with {ms} for a scenario's time."""
    text: str
    time: str  # limit, before or none

    @functools.cached_property
    def pattern(self):
        if self.time == "none":
            return re.compile(re.escape(self.text))
        prefix, suffix = self.text.split(MILLISECONDS)
        return re.compile(re.escape(prefix) + _DIGITS + re.escape(suffix))

    def milliseconds(self, line):
        """The time in LINE when LINE is this line (0 for a line without
        time), else None."""
        match = self.pattern.fullmatch(line)
        if match is None:
            return None
        return int(match.group(1)) if self.time != "none" else 0


@dataclasses.dataclass(frozen=True)
class DriverLines:
    lines: dict    # mode -> tuple of ExpectedLine, in the order printed
    values: dict   # name -> milliseconds


@functools.lru_cache(maxsize=None)
def load_driver_lines(path=DRIVER_LINES_TSV):
    """Reads driver_lines.tsv; DriverLinesError names the first row that does
    not say what the judge needs."""
    lines = {mode: [] for mode in MODES}
    values = {}
    try:
        with open(path, encoding="utf-8") as handle:
            rows = handle.read().split("\n")
    except (OSError, UnicodeDecodeError) as error:
        raise DriverLinesError(f"{path}: cannot be read: {error}") from None
    for number, row in enumerate(rows, 1):
        if row == "" or row.startswith("#"):
            continue
        where = f"{path}:{number}"
        fields = row.split("\t")
        if fields[0] == "line":
            if len(fields) != 4:
                raise DriverLinesError(f"{where}: a line row has 4 fields (line, mode, time, "
                                       f"text), not {len(fields)}")
            _, mode, time, text = fields
            if mode not in MODES:
                raise DriverLinesError(f"{where}: mode {mode!r} is neither normal nor production")
            if time not in TIMES:
                raise DriverLinesError(f"{where}: time {time!r} is none of limit, before, none")
            if text == "":
                raise DriverLinesError(f"{where}: a line row has an empty text")
            count = text.count(MILLISECONDS)
            if time == "none" and count != 0:
                raise DriverLinesError(f"{where}: a line without time holds {MILLISECONDS}")
            if time != "none" and count != 1:
                raise DriverLinesError(f"{where}: a timed line holds {MILLISECONDS} exactly once")
            lines[mode].append(ExpectedLine(text, time))
        elif fields[0] == "value":
            if len(fields) != 3:
                raise DriverLinesError(f"{where}: a value row has 3 fields (value, name, "
                                       f"milliseconds), not {len(fields)}")
            _, name, value = fields
            if name not in VALUE_NAMES:
                raise DriverLinesError(f"{where}: no value is called {name!r}")
            if name in values:
                raise DriverLinesError(f"{where}: {name!r} is given twice")
            if not re.fullmatch(r"-?(0|[1-9][0-9]*)", value):
                raise DriverLinesError(f"{where}: {value!r} is no whole number of milliseconds")
            values[name] = int(value)
        else:
            raise DriverLinesError(f"{where}: kind {fields[0]!r} is neither line nor value")
    for name in VALUE_NAMES:
        if name not in values:
            raise DriverLinesError(f"{path}: the value {name} is missing")
    for mode in MODES:
        if not lines[mode]:
            raise DriverLinesError(f"{path}: no line of the {mode} mode")
    return DriverLines({mode: tuple(found) for mode, found in lines.items()}, values)


@dataclasses.dataclass(frozen=True)
class Verdict:
    ok: bool
    faults: tuple      # one line for each fault
    judged: str        # what the run was held to
    unchecked: tuple   # what could not be looked at

    def __str__(self):
        head = f"driver run ({self.judged}"
        head += "".join(f"; {what} not checked" for what in self.unchecked) + "): "
        if self.ok:
            return head + "PASS"
        count = len(self.faults)
        return "\n".join([head + f"FAIL, {count} fault{'s' if count != 1 else ''}"] +
                         ["  " + fault for fault in self.faults])


def _show(text):
    """TEXT quoted for a fault line, control characters escaped, cut short."""
    if len(text) > _SHOWN:
        return repr(text[:_SHOWN]) + f" (and {len(text) - _SHOWN} characters more)"
    return repr(text)


def _offset(milliseconds):
    return f"limit {'-' if milliseconds < 0 else '+'} {abs(milliseconds)}"


def _span(first, last, noun="line"):
    return f"{noun} {first}" if first == last else f"{noun}s {first} to {last}"


def _status_fault(status):
    if status == "timeout":
        return "status: the driver did not end in time and was stopped; expected exit 0"
    match = re.fullmatch(r"(exit|signal) (0|[1-9][0-9]*)", status) if isinstance(status, str) \
        else None
    if match is None:
        raise ValueError(f"status {status!r} is none of 'exit N', 'signal N', 'timeout'")
    number = int(match.group(2))
    if match.group(1) == "exit":
        if number == 0:
            return None
        return f"status: the driver exited with status {number}; expected exit 0"
    try:
        name = f" ({signal.Signals(number).name})"
    except ValueError:
        name = ""
    return f"status: the driver was killed by signal {number}{name}; expected exit 0"


def _align(expected, seen):
    """Pairs (i, j) of expected and seen lines that match, in order, as many
    as can be: every line outside them is missing, unexpected or in the
    wrong place."""
    rows, columns = len(expected), len(seen)
    matches = [[expected[i].milliseconds(seen[j]) is not None for j in range(columns)]
               for i in range(rows)]
    longest = [[0] * (columns + 1) for _ in range(rows + 1)]
    for i in range(rows - 1, -1, -1):
        for j in range(columns - 1, -1, -1):
            if matches[i][j]:
                longest[i][j] = longest[i + 1][j + 1] + 1
            else:
                longest[i][j] = max(longest[i + 1][j], longest[i][j + 1])
    pairs = []
    i = j = 0
    while i < rows and j < columns:
        if matches[i][j] and longest[i][j] == longest[i + 1][j + 1] + 1:
            pairs.append((i, j))
            i += 1
            j += 1
        elif longest[i + 1][j] >= longest[i][j + 1]:
            i += 1
        else:
            j += 1
    return pairs


def _line_faults(expected, seen, limit, values):
    """Faults of the seen lines against the expected ones, in the order of
    the output."""
    least = limit + values["limit_least_offset_ms"]
    end = limit + values["end_offset_ms"]
    for_limit = f"for a limit of {limit} ms"
    faults = []  # (position in the output, text)

    def time_fault(i, j):
        line = expected[i]
        elapsed = line.milliseconds(seen[j])
        if line.time == "limit" and not least <= elapsed < end:
            faults.append((j, f"line {j + 1}: {_show(seen[j])}: {elapsed} ms, where a scenario "
                              f"that runs into its limit takes {least} to {end - 1} ms "
                              f"({_offset(values['limit_least_offset_ms'])} up to, not "
                              f"including, {_offset(values['end_offset_ms'])}, {for_limit})"))
        elif line.time == "before" and not elapsed < end:
            faults.append((j, f"line {j + 1}: {_show(seen[j])}: {elapsed} ms, where every "
                              f"scenario ends below {end} ms "
                              f"({_offset(values['end_offset_ms'])}, {for_limit})"))

    pairs = _align(expected, seen)
    for i, j in pairs:
        time_fault(i, j)
    paired_expected = {i for i, _ in pairs}
    paired_seen = {j for _, j in pairs}

    # A seen line that is some other place's expected line is in the wrong
    # place, rather than both missing there and unexpected here.
    for j in range(len(seen)):
        if j in paired_seen:
            continue
        for i in range(len(expected)):
            if i not in paired_expected and expected[i].milliseconds(seen[j]) is not None:
                paired_expected.add(i)
                paired_seen.add(j)
                faults.append((j, f"line {j + 1}: {_show(seen[j])} is out of order: expected "
                                  f"as line {i + 1}, {_show(expected[i].text)}"))
                time_fault(i, j)
                break

    # What is left falls into the gaps between the matched lines: within a
    # gap, a seen line in place of an expected one is the wrong line, and
    # what remains is missing or unexpected.
    anchors = [(-1, -1)] + pairs + [(len(expected), len(seen))]
    for (i0, j0), (i1, j1) in zip(anchors, anchors[1:]):
        missing = [i for i in range(i0 + 1, i1) if i not in paired_expected]
        extra = [j for j in range(j0 + 1, j1) if j not in paired_seen]
        wrong = min(len(missing), len(extra))
        for i, j in zip(missing[:wrong], extra[:wrong]):
            faults.append((j, f"line {j + 1}: {_show(seen[j])}, expected "
                              f"{_show(expected[i].text)}"))
        # Where the missing lines would have been printed.
        at = extra[wrong - 1] + 1 if wrong else j0 + 1
        for block in _blocks(missing[wrong:]):
            faults.append((at - 0.5, _missing(expected, seen, block[0], block[-1], at)))
        after = " after the last expected line" if i1 == len(expected) else \
            f" before {_show(expected[i1].text)}"
        for block in _blocks(extra[wrong:]):
            first, last = block[0], block[-1]
            if first == last:
                faults.append((first, f"line {first + 1}: unexpected {_show(seen[first])}"
                                      f"{after}"))
            else:
                faults.append((first, f"{_span(first + 1, last + 1)}: {last - first + 1} "
                                      f"unexpected lines, the first {_show(seen[first])},"
                                      f"{after}"))
    faults.sort(key=lambda fault: fault[0])
    return [text for _, text in faults]


def _blocks(indices):
    """INDICES, in order, as runs of consecutive numbers."""
    blocks = []
    for index in indices:
        if blocks and blocks[-1][-1] == index - 1:
            blocks[-1].append(index)
        else:
            blocks.append([index])
    return blocks


def _missing(expected, seen, first, last, next_seen):
    what = f"expected {_span(first + 1, last + 1)} of {len(expected)}"
    if first == last:
        what += f", {_show(expected[first].text)}, missing"
    else:
        what += (f", {_show(expected[first].text)} to {_show(expected[last].text)}, "
                 f"missing")
    if not seen:
        return what + ": nothing on standard output"
    if next_seen >= len(seen):
        return what + f": the output ends after line {len(seen)}, {_show(seen[-1])}"
    if next_seen == 0:
        return what + f": the output starts with {_show(seen[0])}"
    return what + f" between line {next_seen}, {_show(seen[next_seen - 1])}, and line " \
                  f"{next_seen + 1}, {_show(seen[next_seen])}"


def driver_verdict(mode, status, stdout, stderr, work_root_entries, scenario_limit_ms,
                   driver_lines=None):
    """The verdict on one run of the driver (see the module's description).
    driver_lines: what load_driver_lines() returns, read from the checkout's
    tests/driver/driver_lines.tsv when None."""
    table = driver_lines if driver_lines is not None else load_driver_lines()
    values = table.values
    if mode not in MODES:
        raise ValueError(f"mode {mode!r} is neither normal nor production")
    if mode == "production":
        limit = values["production_limit_ms"]
        judged = f"production mode, the runner's built-in limit of {limit} ms"
    else:
        limit = values["scenario_limit_default_ms"] if scenario_limit_ms is None \
            else scenario_limit_ms
        if isinstance(limit, bool) or not isinstance(limit, int):
            raise ValueError(f"scenario limit {limit!r} is no whole number of milliseconds")
        least, most = values["scenario_limit_least_ms"], values["scenario_limit_most_ms"]
        if not least <= limit <= most:
            raise ValueError(f"scenario limit {limit} ms lies outside the driver's {least} to "
                             f"{most} ms")
        judged = f"normal pass, scenario limit {limit} ms"
    for name, data in (("stdout", stdout), ("stderr", stderr)):
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise ValueError(f"{name} must be the raw bytes, not {type(data).__name__}")

    faults = []
    status_fault = _status_fault(status)
    if status_fault is not None:
        faults.append(status_fault)

    # The driver writes ASCII; anything else is shown as the bytes it was.
    text = bytes(stdout).decode("utf-8", errors="backslashreplace")
    seen = text.split("\n")
    complete = seen[-1] == ""
    if complete:
        seen.pop()
    faults.extend(_line_faults(table.lines[mode], seen[:_JUDGED_LINES], limit, values))
    if len(seen) > _JUDGED_LINES:
        faults.append(f"{_span(_JUDGED_LINES + 1, len(seen))}: {len(seen) - _JUDGED_LINES} "
                      f"more lines, the first {_show(seen[_JUDGED_LINES])}, not compared")
    if not complete:
        faults.append(f"line {len(seen)}: {_show(seen[-1])} has no newline: the output stops "
                      f"inside its last line; expected every line complete")

    error = bytes(stderr)
    if error:
        first = error.decode("utf-8", errors="backslashreplace").split("\n")[0]
        faults.append(f"standard error: {len(error)} byte{'s' if len(error) != 1 else ''}, "
                      f"the first line {_show(first)}; expected nothing")

    unchecked = []
    if work_root_entries is None:
        unchecked.append("work root")
    else:
        entries = sorted(work_root_entries)
        if entries:
            faults.append("work root: still holds " + ", ".join(_show(e) for e in entries) +
                          "; expected it empty, the driver's private directory removed")
    return Verdict(not faults, tuple(faults), judged, tuple(unchecked))


def abort_verdict(status, stdout, stderr, expression):
    """A driver that must stop at a failed check: killed by SIGABRT (a shell
    reports 128 + 6 as "exit 134"), nothing on standard output, and the C
    library's report of the check EXPRESSION on standard error, in glibc's
    form (Assertion `EXPR' failed) or bionic's (assertion "EXPR" failed)."""
    faults = []
    words = status.split()
    aborted = (words == ["signal", str(int(signal.SIGABRT))] or
               words == ["exit", str(128 + int(signal.SIGABRT))])
    if not aborted:
        faults.append(f"status: {status}; expected killed by SIGABRT at a failed check")
    if stdout:
        first = bytes(stdout).decode("utf-8", errors="backslashreplace").split("\n")[0]
        faults.append(f"standard output: {_show(first)}; expected nothing before the check")
    error = bytes(stderr).decode("utf-8", errors="backslashreplace")
    reports = (f"Assertion `{expression}' failed", f'assertion "{expression}" failed')
    if not any(report in error for report in reports):
        faults.append(f"standard error: no report of the check {_show(expression)} "
                      f"(seen: {_show(error.strip().split(chr(10))[0] if error.strip() else '')})")
    return Verdict(not faults, tuple(faults), f"a stop at the check {expression}", ())


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="judge_driver.py", description="Judges one run of the verification driver.")
    parser.add_argument("mode", choices=MODES + ("aborts",),
                        help='normal, production, or aborts: a stop at the check --check names')
    parser.add_argument("status", help='"exit N", "signal N" or "timeout"')
    parser.add_argument("out", help="a file holding the run's standard output")
    parser.add_argument("err", help="a file holding the run's standard error")
    parser.add_argument("--limit", type=int, metavar="MS",
                        help="the scenario limit the run was given (normal mode)")
    parser.add_argument("--check", metavar="EXPRESSION",
                        help="for aborts: the expression of the check that must fail")
    root = parser.add_mutually_exclusive_group()
    root.add_argument("--work-root", metavar="DIR",
                      help="the run's work root, which must be left empty")
    root.add_argument("--entries", metavar="FILE",
                      help="what was left in the run's work root, one name a line")
    arguments = parser.parse_args(argv)
    try:
        with open(arguments.out, "rb") as handle:
            stdout = handle.read()
        with open(arguments.err, "rb") as handle:
            stderr = handle.read()
        entries = None if arguments.work_root is None else os.listdir(arguments.work_root)
        if arguments.entries is not None:
            with open(arguments.entries, encoding="utf-8", errors="replace") as handle:
                entries = [line for line in handle.read().splitlines() if line]
    except OSError as error:
        print(f"judge_driver.py: {error}", file=sys.stderr)
        return 2
    if arguments.mode == "aborts":
        if not arguments.check:
            parser.error("aborts needs --check EXPRESSION")
        verdict = abort_verdict(arguments.status, stdout, stderr, arguments.check)
        print(verdict)
        return 0 if verdict.ok else 1
    try:
        verdict = driver_verdict(arguments.mode, arguments.status, stdout, stderr, entries,
                                 arguments.limit)
    except (ValueError, DriverLinesError) as error:
        print(f"judge_driver.py: {error}", file=sys.stderr)
        return 2
    print(verdict)
    return 0 if verdict.ok else 1


if __name__ == "__main__":
    sys.exit(main())
