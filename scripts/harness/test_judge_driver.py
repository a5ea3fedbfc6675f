#!/usr/bin/python3
"""Holds judge_driver.py to a table of made-up driver runs, each with the
verdict it must give: the faults it must find, one line each, and no other.

    test_judge_driver.py [--driver DRIVER [--scenario-limit PROGRAM] [--production]]

With --driver, also judges real runs of DRIVER: a normal pass at the limit
that PROGRAM (business_uid_holder_scenario_limit) prints for this machine, or
the driver's default without it, through the function and through the
command line; with --production, a production run too (a minute).

Exits 0 when every verdict is the one expected, 1 otherwise.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile

# The checkout stays as it was: no __pycache__ beside the module.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import judge_driver  # noqa: E402

JUDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "judge_driver.py")

# A normal pass at the default 200 ms and a production run, as the driver
# prints them (the times made up, within its bounds).
NORMAL_PASS = (b"success: 3ms PASS\n"
               b"failure: 2ms PASS\n"
               b"escaped-writer-exit: 4ms PASS\n"
               b"owned-writer: 203ms PASS\n"
               b"escaped-writer-timeout: 201ms PASS\n"
               b"flood: 202ms PASS\n"
               b"owned-writer: 205ms PASS\n"
               b"closed standard descriptors: PASS\n"
               b"launch failure and repeated EINTR: PASS\n")
PRODUCTION_RUN = (b"owned-writer: 60004ms PASS\n"
                  b"production 60-second timeout: PASS\n")
NORMAL_LINES = NORMAL_PASS.split(b"\n")[:-1]

ABORT_REPORT = (b"business_uid_holder_process_test: driver/business_uid_holder_process_test.cpp"
                b":172: void {anonymous}::run(...): Assertion `elapsed < timeoutMilliseconds + "
                b"1300' failed.\n")


def lines(*chosen):
    return b"".join(chosen[k] + b"\n" for k in range(len(chosen)))


def replaced(old, new, text=NORMAL_PASS):
    assert old in text, old
    return text.replace(old, new, 1)


# name, arguments that differ from a good normal pass at 200 ms, and the
# faults expected: for each, words that one fault line must hold.
CASES = [
    ("good normal pass", {}, []),
    ("good pass at the driver's longest limit", {
        "scenario_limit_ms": 5000,
        "stdout": lines(b"success: 6299ms PASS", b"failure: 0ms PASS",
                        b"escaped-writer-exit: 4ms PASS", b"owned-writer: 4950ms PASS",
                        b"escaped-writer-timeout: 5001ms PASS", b"flood: 6299ms PASS",
                        b"owned-writer: 5002ms PASS", *NORMAL_LINES[7:])}, []),
    ("timed scenario at limit - 50", {
        "stdout": replaced(b"owned-writer: 203", b"owned-writer: 150")}, []),
    ("timed scenario just before limit + 1300", {
        "stdout": replaced(b"escaped-writer-timeout: 201", b"escaped-writer-timeout: 1499")}, []),
    ("missing line", {
        "stdout": lines(*NORMAL_LINES[:3], *NORMAL_LINES[4:])},
     [("expected line 4 of 9, 'owned-writer: {ms}ms PASS', missing between line 3, "
       "'escaped-writer-exit: 4ms PASS', and line 4, 'escaped-writer-timeout: 201ms PASS'",)]),
    ("lines out of order", {
        "stdout": lines(NORMAL_LINES[1], NORMAL_LINES[0], *NORMAL_LINES[2:])},
     [(" is out of order: expected as line ",)]),
    ("last two lines out of order", {
        "stdout": lines(*NORMAL_LINES[:7], NORMAL_LINES[8], NORMAL_LINES[7])},
     [(" is out of order: expected as line ",)]),
    ("timed scenario 60 ms short of its limit", {
        "stdout": replaced(b"owned-writer: 203", b"owned-writer: 140")},
     [("line 4: 'owned-writer: 140ms PASS': 140 ms", "runs into its limit takes 150 to 1499 ms",
       "limit - 50 up to, not including, limit + 1300, for a limit of 200 ms")]),
    ("timed scenario at limit + 1300", {
        "stdout": replaced(b"flood: 202", b"flood: 1500")},
     [("line 6: 'flood: 1500ms PASS': 1500 ms", "150 to 1499 ms")]),
    ("the second owned-writer at limit + 1300", {
        "stdout": replaced(b"owned-writer: 205", b"owned-writer: 1500")},
     [("line 7: 'owned-writer: 1500ms PASS'",)]),
    ("quick scenario at limit + 1300", {
        "stdout": replaced(b"success: 3", b"success: 1500")},
     [("line 1: 'success: 1500ms PASS': 1500 ms", "ends below 1500 ms")]),
    ("bounds follow the limit", {
        "scenario_limit_ms": 300},
     [("line 4: 'owned-writer: 203ms PASS'", "250 to 1599 ms"),
      ("line 5: 'escaped-writer-timeout: 201ms PASS'",),
      ("line 6: 'flood: 202ms PASS'",),
      ("line 7: 'owned-writer: 205ms PASS'",)]),
    ("killed driver", {
        "status": "signal 9", "stdout": lines(*NORMAL_LINES[:3])},
     [("status: the driver was killed by signal 9 (SIGKILL); expected exit 0",),
      ("expected lines 4 to 9 of 9", "'owned-writer: {ms}ms PASS' to "
       "'launch failure and repeated EINTR: PASS'",
       "the output ends after line 3, 'escaped-writer-exit: 4ms PASS'")]),
    ("aborted driver", {
        "status": "signal 6", "stdout": lines(*NORMAL_LINES[:3]), "stderr": ABORT_REPORT},
     [("signal 6 (SIGABRT)",), ("expected lines 4 to 9 of 9",),
      ("standard error:", "Assertion `elapsed < timeoutMilliseconds + 1300' failed")]),
    ("stopped by its caller", {
        "status": "timeout", "stdout": b""},
     [("status: the driver did not end in time and was stopped",),
      ("expected lines 1 to 9 of 9", "nothing on standard output")]),
    ("exit 1", {"status": "exit 1"},
     [("status: the driver exited with status 1; expected exit 0",)]),
    ("a word on standard error", {"stderr": b"warning"},
     [("standard error: 7 bytes, the first line 'warning'; expected nothing",)]),
    ("a file left in the work root", {
        "work_root_entries": ["uid-holder-process-test.Ab12Cd"]},
     [("work root: still holds 'uid-holder-process-test.Ab12Cd'",)]),
    ("work root not known", {"work_root_entries": None}, []),
    ("missing final newline", {"stdout": NORMAL_PASS[:-1]},
     [("line 9: 'launch failure and repeated EINTR: PASS' has no newline",)]),
    ("output cut inside a line", {"stdout": NORMAL_PASS[:-5]},
     [("line 9: 'launch failure and repeated EINTR: ' has no newline",),
      ("line 9: 'launch failure and repeated EINTR: ', expected "
       "'launch failure and repeated EINTR: PASS'",)]),
    ("leading zero", {"stdout": replaced(b"success: 3ms", b"success: 03ms")},
     [("line 1: 'success: 03ms PASS', expected 'success: {ms}ms PASS'",)]),
    ("ten digits", {"stdout": replaced(b"failure: 2ms", b"failure: 1000000000ms")},
     [("line 2: 'failure: 1000000000ms PASS', expected",)]),
    ("carriage return", {"stdout": replaced(b"flood: 202ms PASS", b"flood: 202ms PASS\r")},
     [("line 6: 'flood: 202ms PASS\\r', expected 'flood: {ms}ms PASS'",)]),
    ("other line in place", {"stdout": replaced(b"flood: 202", b"flooded: 202")},
     [("line 6: 'flooded: 202ms PASS', expected 'flood: {ms}ms PASS'",)]),
    ("bytes that are no text", {"stdout": replaced(b"success: 3ms PASS", b"\xff\x01")},
     [("line 1: '\\\\xff\\x01', expected 'success: {ms}ms PASS'",)]),
    ("unexpected line between two", {
        "stdout": lines(*NORMAL_LINES[:4], b"hello", *NORMAL_LINES[4:])},
     [("line 5: unexpected 'hello' before 'escaped-writer-timeout: {ms}ms PASS'",)]),
    ("a pass printed twice", {"stdout": NORMAL_PASS + NORMAL_PASS},
     [("lines 10 to 18: 9 unexpected lines, the first 'success: 3ms PASS', after the last "
       "expected line",)]),
    ("a flood of lines", {"stdout": NORMAL_PASS + b"x\n" * 5000},
     [("lines 10 to 1000: 991 unexpected lines, the first 'x', after the last expected line",),
      ("lines 1001 to 5009: 4009 more lines, the first 'x', not compared",)]),
    ("good production run", {"mode": "production", "stdout": PRODUCTION_RUN,
                             "scenario_limit_ms": None}, []),
    ("production run whatever limit a normal pass had", {
        "mode": "production", "stdout": PRODUCTION_RUN, "scenario_limit_ms": 5000}, []),
    ("production owned-writer at 59950", {
        "mode": "production", "stdout": replaced(b"60004", b"59950", PRODUCTION_RUN)}, []),
    ("production owned-writer below 59950", {
        "mode": "production", "stdout": replaced(b"60004", b"59949", PRODUCTION_RUN)},
     [("line 1: 'owned-writer: 59949ms PASS': 59949 ms", "59950 to 61299 ms",
       "for a limit of 60000 ms")]),
    ("production owned-writer at 61300", {
        "mode": "production", "stdout": replaced(b"60004", b"61300", PRODUCTION_RUN)},
     [("line 1: 'owned-writer: 61300ms PASS'",)]),
    ("a normal pass where a production run was due", {"mode": "production"},
     [("lines 1 to 3: 3 unexpected lines, the first 'success: 3ms PASS', before "
       "'owned-writer: {ms}ms PASS'",),
      ("line 4: 'owned-writer: 203ms PASS': 203 ms", "59950 to 61299 ms"),
      ("line 5: 'escaped-writer-timeout: 201ms PASS', expected "
       "'production 60-second timeout: PASS'",),
      ("lines 6 to 9: 4 unexpected lines", "after the last expected line")]),
]

# Arguments the judge must refuse rather than judge.
REFUSED = [
    ("unknown mode", {"mode": "fast"}, "mode 'fast'"),
    ("status without number", {"status": "exit"}, "status 'exit'"),
    ("status in other words", {"status": "exited 0"}, "status 'exited 0'"),
    ("negative signal", {"status": "signal -1"}, "status 'signal -1'"),
    ("limit below the driver's", {"scenario_limit_ms": 199}, "199 ms lies outside"),
    ("limit above the driver's", {"scenario_limit_ms": 5001}, "5001 ms lies outside"),
    ("limit as text", {"scenario_limit_ms": "200"}, "no whole number"),
    ("output as text", {"stdout": NORMAL_PASS.decode()}, "raw bytes"),
]

# Rows that make driver_lines.tsv say less than the judge needs, and the
# words the error must hold; {line} stands for the changed row's number.
BROKEN_TABLES = [
    ("a timed line without {ms}", ("line\tnormal\tlimit\tflood: {ms}ms PASS",
                                   "line\tnormal\tlimit\tflood: ms PASS"),
     ":{line}: a timed line holds {{ms}} exactly once"),
    ("a line without time that holds {ms}", ("line\tnormal\tnone\tclosed standard",
                                             "line\tnormal\tnone\t{ms} closed standard"),
     ":{line}: a line without time holds {{ms}}"),
    ("an unknown time", ("line\tnormal\tbefore\tsuccess: {ms}ms PASS",
                         "line\tnormal\tsoon\tsuccess: {ms}ms PASS"), ":{line}: time 'soon'"),
    ("an unknown mode", ("line\tproduction\tnone", "line\tproduktion\tnone"),
     ":{line}: mode 'produktion'"),
    ("a field too many", ("line\tnormal\tlimit\tflood: {ms}ms PASS",
                          "line\tnormal\tlimit\tflood: {ms}ms PASS\tagain"),
     ":{line}: a line row has 4 fields"),
    ("a value missing", ("value\tend_offset_ms\t1300\n", ""),
     "the value end_offset_ms is missing"),
    ("a value that is no number", ("value\tend_offset_ms\t1300",
                                   "value\tend_offset_ms\t1.3s"),
     ":{line}: '1.3s' is no whole number"),
    ("a value given twice", ("value\tend_offset_ms\t1300",
                             "value\tend_offset_ms\t1300\nvalue\tend_offset_ms\t1400"),
     "'end_offset_ms' is given twice"),
    ("no production line", ("line\tproduction\tlimit\towned-writer: {ms}ms PASS\n"
                            "line\tproduction\tnone\tproduction 60-second timeout: PASS\n", ""),
     "no line of the production mode"),
]


def verdict_of(arguments):
    call = {"mode": "normal", "status": "exit 0", "stdout": NORMAL_PASS, "stderr": b"",
            "work_root_entries": [], "scenario_limit_ms": 200}
    call.update(arguments)
    return judge_driver.driver_verdict(**call)


def wrong_faults(verdict, expected):
    """Why VERDICT's faults are not EXPECTED (each a tuple of words one fault
    must hold, one fault for each), or None."""
    faults = list(verdict.faults)
    if verdict.ok != (not expected):
        return f"ok is {verdict.ok}"
    if len(faults) != len(expected):
        return f"{len(faults)} faults, expected {len(expected)}"
    for words in expected:
        found = next((fault for fault in faults if all(word in fault for word in words)), None)
        if found is None:
            return f"no fault holds {words}"
        faults.remove(found)
    return None


def check_cases():
    failed = 0
    for name, arguments, expected in CASES:
        verdict = verdict_of(arguments)
        why = wrong_faults(verdict, expected)
        unknown_root = "work_root_entries" in arguments and arguments["work_root_entries"] is None
        if why is None and unknown_root and "work root not checked" not in str(verdict):
            why = "the verdict does not say the work root went unchecked"
        if why is not None:
            failed += 1
            print(f"FAIL {name}: {why}\n{verdict}")
        else:
            print(f"ok   {name}")
    for name, arguments, words in REFUSED:
        try:
            verdict = verdict_of(arguments)
        except ValueError as error:
            if words in str(error):
                print(f"ok   refused: {name}")
                continue
            failed += 1
            print(f"FAIL refused: {name}: the error {str(error)!r} does not hold {words!r}")
            continue
        failed += 1
        print(f"FAIL refused: {name}: judged instead\n{verdict}")
    return failed


def check_tables():
    failed = 0
    with open(judge_driver.DRIVER_LINES_TSV, encoding="utf-8") as handle:
        table = handle.read()
    with tempfile.TemporaryDirectory() as directory:
        for number, (name, (old, new), words) in enumerate(BROKEN_TABLES):
            if old not in table:
                failed += 1
                print(f"FAIL table: {name}: driver_lines.tsv holds no {old!r}")
                continue
            path = os.path.join(directory, f"broken-{number}.tsv")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(table.replace(old, new, 1))
            words = words.format(line=table[:table.index(old)].count("\n") + 1)
            try:
                judge_driver.load_driver_lines(path)
            except judge_driver.DriverLinesError as error:
                if str(error).startswith(path) and words in str(error):
                    print(f"ok   table: {name}")
                    continue
                failed += 1
                print(f"FAIL table: {name}: {error} does not hold {words!r}")
                continue
            failed += 1
            print(f"FAIL table: {name}: read without an error")
    return failed


def run_judge(*arguments):
    return subprocess.run([sys.executable, JUDGE, *arguments], capture_output=True, text=True,
                          check=False)


def check_command_line():
    failed = 0
    with tempfile.TemporaryDirectory() as directory:
        def write(name, data):
            path = os.path.join(directory, name)
            with open(path, "wb") as handle:
                handle.write(data)
            return path

        good, empty = write("good", NORMAL_PASS), write("empty", b"")
        production = write("production", PRODUCTION_RUN)
        word = write("word", b"warning\n")
        root = os.path.join(directory, "root")
        os.mkdir(root)
        left = os.path.join(directory, "left")
        os.mkdir(left)
        write(os.path.join("left", "uid-holder-process-test.Ab12Cd"), b"")
        runs = [
            ("a good pass", ["normal", "exit 0", good, empty, "--work-root", root], 0,
             "driver run (normal pass, scenario limit 200 ms): PASS\n"),
            ("a good pass at a given limit", ["normal", "exit 0", good, empty, "--limit", "205",
                                             "--work-root", root], 0,
             "driver run (normal pass, scenario limit 205 ms): PASS\n"),
            # Four timed lines, 201 to 205 ms, where 300 ms asks for 250.
            ("a pass too short for its limit", ["normal", "exit 0", good, empty, "--limit", "300"],
             1, "): FAIL, 4 faults\n"),
            ("a word on standard error", ["normal", "exit 0", good, word], 1,
             "  standard error: 8 bytes, the first line 'warning'; expected nothing\n"),
            ("a file left", ["normal", "exit 0", good, empty, "--work-root", left], 1,
             "  work root: still holds 'uid-holder-process-test.Ab12Cd'"),
            ("a killed driver", ["normal", "signal 9", empty, empty], 1, "signal 9 (SIGKILL)"),
            ("a good production run", ["production", "exit 0", production, empty, "--work-root",
                                       root], 0, "): PASS\n"),
            ("a wrong status", ["normal", "killed", good, empty], 2, ""),
            ("a limit the driver refuses", ["normal", "exit 0", good, empty, "--limit", "100"], 2,
             ""),
            ("a missing output file", ["normal", "exit 0", os.path.join(directory, "none"), empty],
             2, ""),
            ("a missing work root", ["normal", "exit 0", good, empty, "--work-root",
                                     os.path.join(directory, "none")], 2, ""),
        ]
        for name, arguments, status, words in runs:
            result = run_judge(*arguments)
            shown = (f"exit {result.returncode}\n--- stdout\n{result.stdout}"
                     f"--- stderr\n{result.stderr}")
            if status == 2:
                right = result.stdout == "" and result.stderr != ""
            else:
                right = words in result.stdout
            if result.returncode != status or not right:
                failed += 1
                print(f"FAIL command line: {name}\n{shown}")
            else:
                print(f"ok   command line: {name}")
    return failed


def real_run(driver, mode, limit_program):
    """Runs DRIVER once in MODE and judges it through the function and the
    command line; the number of wrong verdicts."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("VORLANE_")}
    limit = None
    if mode == "normal" and limit_program:
        measured = subprocess.run([limit_program, driver], capture_output=True, text=True,
                                  check=False, timeout=120)
        print(measured.stderr, end="")
        if measured.returncode != 0:
            print(f"FAIL real {mode} run: {limit_program} exited {measured.returncode}")
            return 1
        limit = int(measured.stdout)
        environment["VORLANE_PROCESS_TEST_TIMEOUT_MS"] = str(limit)
    with tempfile.TemporaryDirectory() as directory:
        root = os.path.join(directory, "root")
        os.mkdir(root)
        environment["VORLANE_PROCESS_TEST_WORK_ROOT"] = root
        arguments = [driver] + (["--production-timeout"] if mode == "production" else [])
        # Its own group, so that a driver that hangs goes with everything it
        # started.
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment,
                                   start_new_session=True)
        try:
            out, err = process.communicate(timeout=180)
            code = process.returncode
            status = f"exit {code}" if code >= 0 else f"signal {-code}"
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            status = "timeout"
        verdict = judge_driver.driver_verdict(mode, status, out, err, os.listdir(root), limit)
        print(verdict)
        paths = []
        for name, data in (("out", out), ("err", err)):
            paths.append(os.path.join(directory, name))
            with open(paths[-1], "wb") as handle:
                handle.write(data)
        command = [mode, status, *paths, "--work-root", root]
        if limit is not None:
            command += ["--limit", str(limit)]
        result = run_judge(*command)
        if not verdict.ok or result.returncode != 0 or result.stdout != str(verdict) + "\n":
            print(f"FAIL real {mode} run of {driver}: the command line said, exit "
                  f"{result.returncode}:\n{result.stdout}{result.stderr}")
            return 1
        print(f"ok   real {mode} run of {driver}")
        return 0


CHECK = "workRoot[0] == '/'"
GLIBC_REPORT = b"driver: x.cpp:1: int main(): Assertion `workRoot[0] == '/'' failed.\n"
BIONIC_REPORT = b'x.cpp:1: int main(): assertion "workRoot[0] == \'/\'" failed\n'
# status, stdout, stderr, whether the stop is the one asked for
ABORT_CASES = [
    ("a shell's status of SIGABRT, glibc's report", "exit 134", b"", GLIBC_REPORT, True),
    ("killed by SIGABRT, bionic's report", "signal 6", b"", BIONIC_REPORT, True),
    ("another check's report", "exit 134", b"", GLIBC_REPORT.replace(b"workRoot[0]", b"limit"),
     False),
    ("no report at all", "signal 6", b"", b"", False),
    ("a line before the stop", "exit 134", b"success: 1ms PASS\n", GLIBC_REPORT, False),
    ("a pass, not a stop", "exit 0", b"", GLIBC_REPORT, False),
    ("killed by another signal", "signal 11", b"", GLIBC_REPORT, False),
]


def check_aborts():
    failed = 0
    for name, status, stdout, stderr, ok in ABORT_CASES:
        verdict = judge_driver.abort_verdict(status, stdout, stderr, CHECK)
        right = verdict.ok == ok
        print(f"{'ok  ' if right else 'WRONG'} aborts: {name}: {verdict}")
        failed += not right
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver")
    parser.add_argument("--scenario-limit", metavar="PROGRAM")
    parser.add_argument("--production", action="store_true")
    arguments = parser.parse_args()
    failed = check_cases() + check_tables() + check_command_line() + check_aborts()
    if arguments.driver:
        driver = os.path.abspath(arguments.driver)
        failed += real_run(driver, "normal", arguments.scenario_limit)
        if arguments.production:
            failed += real_run(driver, "production", None)
    print(f"test_judge_driver: {'all verdicts right' if not failed else f'{failed} wrong'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
