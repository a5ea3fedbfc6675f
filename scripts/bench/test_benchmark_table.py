#!/usr/bin/env python3
"""Checks the benchmark table printer on made-up figures whose verdicts are
known, and that every verdict it prints can be worked out again from the
tables it prints, the way a reader would: ratios from the printed figures,
rounded half up to the two decimals shown, held to the printed goal.

    /usr/bin/python3 scripts/bench/test_benchmark_table.py [-v]

Runs the printer as the benchmark scripts do, on figures files and on a
results directory of per-call samples, in a temporary directory.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from decimal import ROUND_HALF_UP, Decimal

PRINTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmark_table.py")
SIZES = [0, 1024, 4096]
PATHS = {"pidfd": "runner pidfd", "poll-fallback": "runner poll fallback"}
GOAL_PEER = "posix_spawn + waitpid"


def summary(median, p99, n=200, largest=None):
    return {"median": median, "p99": p99, "max": p99 if largest is None else largest, "n": n}


def caller_memory(pidfd, fallback, spawn=((1.0, 2.0),) * 3, fork=((1.2, 2.5),) * 3,
                  python=((2.0, 9.0),) * 3):
    """Caller-memory figures: (median, p99) per size for each call."""
    calls = {"pidfd": pidfd, "poll-fallback": fallback, "posix_spawn": spawn, "fork_exec": fork}
    if python is not None:
        calls["python"] = python
    figures = {"heap_mib": SIZES, "caller_memory": {}, "python": {"version": "3.11.2"}}
    for key, cells in calls.items():
        n = 400 if key in ("posix_spawn", "fork_exec") else 200
        figures["caller_memory"][key] = {str(mib): summary(median, p99, n)
                                         for mib, (median, p99) in zip(SIZES, cells)}
    if python is None:
        figures["python"] = {"skipped": "not asked for (--no-python-peer)"}
    return figures


# Figures that meet every goal of the first table, by benchmark, path and
# figure; a case changes some of them.
def runner_figures(changes=None):
    base = {}
    for benchmark in ("success/static_fixture", "success/dynamic_fixture",
                      "success/dash_script"):
        for role in PATHS:
            base[benchmark, role] = {"call": summary(0.9, 1.8, 400, 3.0),
                                     "base": summary(0.8, 1.5, 400, 2.0),
                                     "cpu": summary(0.100, 0.150, 400)}
    for benchmark in ("escaped_holder/quiet_0ms", "escaped_holder/quiet_150ms",
                      "limit_200ms/silent"):
        for role in PATHS:
            base[benchmark, role] = {"call": summary(0.5, 1.0, 400)}
    for role in PATHS:
        base["limit_200ms/flood", role] = {"call": summary(0.6, 1.1, 200),
                                           "hwm_growth_kib": summary(12, 40, 200, 64)}
    for (benchmark, role, figure), value in (changes or {}).items():
        base[benchmark, role][figure] = value
    runner = {}
    for (benchmark, role), figures in base.items():
        runner.setdefault(benchmark, {})[role] = figures
    return runner


def run_printer(*arguments):
    return subprocess.run([sys.executable, PRINTER, *arguments], capture_output=True,
                          text=True, check=False)


def print_figures(test, figures, *options):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "figures.json")
        with open(path, "w") as handle:
            json.dump(figures, handle)
        result = run_printer(f"--figures={path}", *options)
    test.assertEqual(result.returncode, 0, result.stderr)
    return result.stdout


def tables(text):
    """Every table printed: (header, rows), rows as lists of cells."""
    found = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        if lines[index].startswith("| ") and index + 1 < len(lines) \
                and lines[index + 1].startswith("|-"):
            header = [cell.strip() for cell in lines[index].strip("|").split(" | ")]
            rows = []
            index += 2
            while index < len(lines) and lines[index].startswith("| "):
                rows.append([cell.strip() for cell in lines[index].strip().strip("|").split(" | ")])
                index += 1
            found.append((header, rows))
        else:
            index += 1
    return found


def ratio(numerator, denominator):
    return (Decimal(numerator) / Decimal(denominator)).quantize(Decimal("0.01"),
                                                                 rounding=ROUND_HALF_UP)


VERDICT = re.compile(r"\b(?:met|MISSED)\b")
# A verdict in a goal's text, as the reader matches it.
V = "(met|MISSED|not judged)"


def word(ok):
    return "met" if ok else "MISSED"


class Reader:
    """Works out every verdict again from a printout, as a reader of the
    tables would; `checked` counts the verdicts it did."""

    def __init__(self, test, text):
        self.test = test
        self.text = text
        self.checked = 0
        self.tables = tables(text)

    def table(self, first_header):
        for header, rows in self.tables:
            if header[0] == first_header:
                return header, rows
        return None

    def check_all(self):
        """Works out every verdict of the tables; fails on one it cannot."""
        runner = self.table("figure")
        if runner is not None:
            self.check_runner(*runner)
        self.check_caller_memory()
        printed = sum(len(VERDICT.findall(line)) for line in self.text.splitlines()
                      if line.startswith("|"))
        self.test.assertEqual(self.checked, printed, self.text)
        return self

    def check_runner(self, header, rows):
        for row in rows:
            cell = dict(zip(header, row))
            goal = cell["goal: pidfd/fallback"]
            pidfd_median, fallback_median = cell["pidfd median"], cell["fallback median"]
            found = re.fullmatch(rf"median / fork\+exec median <= (\S+) / <= (\S+): {V}/{V}; "
                                 rf"p99 < (\S+) ms: {V}/{V}; max (\S+)/(\S+) ms, both < (\S+) "
                                 rf"ms \(none near a 100 ms tick\): {V}", goal)
            if found:
                bound_a, bound_b, va, vb, p99_bound, pa, pb, max_a, max_b, near, vmax = \
                    found.groups()
                ra = ratio(pidfd_median, cell["fork+exec median, pidfd program"])
                rb = ratio(fallback_median, cell["fork+exec median, fallback program"])
                self.test.assertEqual(
                    str(ra), cell["pidfd median / fork+exec median (pidfd program)"], row)
                self.test.assertEqual(
                    str(rb), cell["fallback median / fork+exec median (fallback program)"], row)
                self.expect([va, vb], [ra <= Decimal(bound_a), rb <= Decimal(bound_b)], row)
                self.expect([pa, pb], [Decimal(cell["pidfd p99"]) < Decimal(p99_bound),
                                       Decimal(cell["fallback p99"]) < Decimal(p99_bound)], row)
                self.expect([vmax], [max(Decimal(max_a), Decimal(max_b)) < Decimal(near)], row)
                continue
            found = re.fullmatch(rf"fallback CPU median / pidfd CPU median (\S+) <= (\S+): {V}",
                                 goal)
            if found:
                shown, bound, verdict = found.groups()
                worked = ratio(fallback_median, pidfd_median)
                self.test.assertEqual(shown, str(worked), row)
                self.expect([verdict], [worked <= Decimal(bound)], row)
                continue
            found = re.fullmatch(rf"median <= (\S+) ms / <= (\S+) ms: {V}/{V}", goal)
            if found:
                bound_a, bound_b, va, vb = found.groups()
                self.expect([va, vb], [Decimal(pidfd_median) <= Decimal(bound_a),
                                       Decimal(fallback_median) <= Decimal(bound_b)], row)
                continue
            found = re.fullmatch(rf"max of both < (\S+) KiB: {V}", goal)
            if found:
                bound, verdict = found.groups()
                worst = max(Decimal(cell["pidfd p99"]), Decimal(cell["fallback p99"]))
                self.expect([verdict], [worst < Decimal(bound)], row)
                continue
            self.test.fail(f"a goal no reader can work out: {goal!r}")

    def check_caller_memory(self):
        header, rows = self.table("call")
        sizes = [name for name in header if re.fullmatch(r"\d+ MiB", name)]
        figures = {}
        for row in rows:
            cell = dict(zip(header, row))
            if cell[sizes[0]].startswith("skipped: "):
                continue
            figures[cell["call"]] = {size: cell[size].split(" / ") for size in sizes}
        last = header[-1]
        for row in rows:
            cell = dict(zip(header, row))
            if cell["call"] in PATHS.values() or cell[sizes[0]].startswith("skipped: "):
                continue
            worked = " / ".join(str(ratio(figures["runner pidfd"][size][0],
                                          figures[cell["call"]][size][0])) for size in sizes)
            self.test.assertEqual(cell[last], worked, row)

        goal_header, goal_rows = self.table("ratio")
        self.test.assertEqual(goal_header[1:len(sizes) + 1], sizes)
        by_path = {}
        for row in goal_rows:
            cell = dict(zip(goal_header, row))
            found = re.fullmatch(r"(runner .+) (median|p99) / (.+) (median|p99)", cell["ratio"])
            self.test.assertIsNotNone(found, row)
            path, statistic, peer, peer_statistic = found.groups()
            self.test.assertEqual((peer, peer_statistic), (GOAL_PEER, statistic), row)
            index = 0 if statistic == "median" else 1
            bound = Decimal(re.fullmatch(r"<= (\S+)", cell["goal"]).group(1))
            over = []
            for size in sizes:
                worked = ratio(figures[path][size][index], figures[peer][size][index])
                self.test.assertEqual(cell[size], str(worked), row)
                if worked > bound:
                    over.append(size)
            if cell["verdict"] != "not judged":
                self.checked += 1
                self.test.assertEqual(cell["verdict"],
                                      "MISSED at " + ", ".join(over) if over else "met", row)
            by_path.setdefault(path, []).append((cell["verdict"], statistic, bound, over))
        line = re.search(r"^goal verdicts: (.*)$", self.text, re.MULTILINE).group(1)
        expected = []
        for path, rows_of_path in by_path.items():
            if any(verdict == "not judged" for verdict, _, _, _ in rows_of_path):
                expected.append(f"{path} not judged")
                continue
            misses = [f"{statistic} over {bound} at {', '.join(over)}"
                      for _, statistic, bound, over in rows_of_path if over]
            expected.append(f"{path} MISSED ({'; '.join(misses)})" if misses else f"{path} met")
        self.test.assertEqual(line, ", ".join(expected))

    def expect(self, verdicts, oks, row):
        for verdict, ok in zip(verdicts, oks):
            if verdict == "not judged":
                continue
            self.checked += 1
            self.test.assertEqual(verdict, word(ok), row)


def goal_verdicts(text):
    """The goal table's verdict column by ratio, and the summary line."""
    _, rows = [table for table in tables(text) if table[0][0] == "ratio"][0]
    return {row[0]: row[-1] for row in rows}, \
        re.search(r"^goal verdicts: (.*)$", text, re.MULTILINE).group(1)


MEETS = ((1.0, 2.0),) * 3


class CallerMemoryGoal(unittest.TestCase):
    # (name, pidfd, fallback, posix_spawn, the goal table's verdicts for
    # pidfd median, pidfd p99, fallback median, fallback p99, summary line)
    CASES = [
        ("every ratio well within", ((0.9, 1.9),) * 3, ((1.0, 2.0),) * 3, MEETS,
         ["met", "met", "met", "met"], "runner pidfd met, runner poll fallback met"),
        ("p99 missed at one size while every median meets",
         ((1.0, 2.0), (1.0, 3.2), (1.0, 2.0)), MEETS, MEETS,
         ["met", "MISSED at 1024 MiB", "met", "met"],
         "runner pidfd MISSED (p99 over 1.5 at 1024 MiB), runner poll fallback met"),
        ("exactly at both bounds", ((1.1, 3.0),) * 3, ((1.1, 3.0),) * 3, MEETS,
         ["met", "met", "met", "met"], "runner pidfd met, runner poll fallback met"),
        ("one step past both bounds", ((1.11, 3.02),) * 3, ((1.0, 2.0),) * 3, MEETS,
         ["MISSED at 0 MiB, 1024 MiB, 4096 MiB"] * 2 + ["met", "met"],
         "runner pidfd MISSED (median over 1.1 at 0 MiB, 1024 MiB, 4096 MiB; "
         "p99 over 1.5 at 0 MiB, 1024 MiB, 4096 MiB), runner poll fallback met"),
        # 1.104 / 1 is printed 1.10, and judged so; 1.105 / 1 is printed 1.11.
        ("ratios judged as printed", MEETS, ((1.104, 2.0), (1.105, 2.0), (1.0, 3.009)), MEETS,
         ["met", "met", "MISSED at 1024 MiB", "met"],
         "runner pidfd met, runner poll fallback MISSED (median over 1.1 at 1024 MiB)"),
        # The figures are printed to three decimals before they are divided.
        ("figures judged as printed", ((1.1004, 2.0),) * 3, MEETS, ((0.9996, 2.0),) * 3,
         ["met", "met", "met", "met"], "runner pidfd met, runner poll fallback met"),
        ("fallback missed on the median only", MEETS, ((0.8, 1.0), (1.3, 1.0), (0.8, 1.0)),
         MEETS, ["met", "met", "MISSED at 1024 MiB", "met"],
         "runner pidfd met, runner poll fallback MISSED (median over 1.1 at 1024 MiB)"),
    ]

    def test_verdicts(self):
        for name, pidfd, fallback, spawn, rows, line in self.CASES:
            with self.subTest(name):
                text = print_figures(self, caller_memory(pidfd, fallback, spawn))
                verdicts, summary_line = goal_verdicts(text)
                self.assertEqual(list(verdicts.values()), rows, text)
                self.assertEqual(summary_line, line, text)
                Reader(self, text).check_all()

    def test_ratio_columns_name_peer_and_statistic(self):
        text = print_figures(self, caller_memory(MEETS, MEETS))
        verdicts, _ = goal_verdicts(text)
        self.assertEqual(list(verdicts), [
            "runner pidfd median / posix_spawn + waitpid median",
            "runner pidfd p99 / posix_spawn + waitpid p99",
            "runner poll fallback median / posix_spawn + waitpid median",
            "runner poll fallback p99 / posix_spawn + waitpid p99"])
        header, _ = [table for table in tables(text) if table[0][0] == "call"][0]
        self.assertEqual(header[-1],
                         "runner pidfd median / this call's median, at 0 / 1024 / 4096 MiB")

    def test_smoke_run_judges_nothing(self):
        figures = caller_memory(((1.0, 2.0), (1.0, 3.2), (1.0, 2.0)), MEETS)
        figures["runner"] = runner_figures({
            ("success/static_fixture", "pidfd", "call"): summary(9.0, 9.0, 5)})
        text = print_figures(self, figures, "--smoke")
        self.assertEqual(VERDICT.findall(text), [], text)
        verdicts, line = goal_verdicts(text)
        self.assertEqual(set(verdicts.values()), {"not judged"})
        self.assertEqual(line, "runner pidfd not judged, runner poll fallback not judged")
        # The ratios are still printed, and still follow from the figures.
        self.assertEqual(Reader(self, text).check_all().checked, 0)

    def test_python_peer_skipped(self):
        text = print_figures(self, caller_memory(MEETS, MEETS, python=None))
        _, rows = [table for table in tables(text) if table[0][0] == "call"][0]
        self.assertEqual(rows[-1][:3], ["python3 subprocess.run (own process)", "-",
                                        "skipped: not asked for (--no-python-peer)"])
        self.assertIn("python3 subprocess.run peer skipped: not asked for", text)
        Reader(self, text).check_all()

    def test_zero_divisor_fails(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "figures.json")
            with open(path, "w") as handle:
                json.dump(caller_memory(MEETS, MEETS, ((1.0, 2.0), (0.0004, 2.0), (1.0, 2.0))),
                          handle)
            result = run_printer(f"--figures={path}")
        self.assertEqual(result.returncode, 1)
        self.assertIn("divisor is printed as 0.000", result.stderr)


class RunnerGoals(unittest.TestCase):
    # (name, changed figures, the goal text of the row it shows in)
    CASES = [
        ("success ratios exactly at their bounds, p99 just under",
         {("success/static_fixture", "pidfd", "call"): summary(1.2, 4.999, 400, 4.999),
          ("success/static_fixture", "poll-fallback", "call"): summary(2.4, 1.0, 400, 1.0)},
         "successful call, static fixture (ms)",
         "median / fork+exec median <= 1.5 / <= 3.0: met/met; p99 < 5 ms: met/met; "
         "max 5.0/1.0 ms, both < 50 ms (none near a 100 ms tick): met"),
        ("fallback ratio past its bound, both p99s at 5 ms, a call near 100 ms",
         {("success/dash_script", "pidfd", "call"): summary(0.9, 5.0, 400, 5.0),
          ("success/dash_script", "poll-fallback", "call"): summary(2.41, 5.0, 400, 99.8)},
         "successful call, /bin/sh + echo script (ms)",
         "median / fork+exec median <= 1.5 / <= 3.0: met/MISSED; p99 < 5 ms: MISSED/MISSED; "
         "max 5.0/99.8 ms, both < 50 ms (none near a 100 ms tick): MISSED"),
        ("escape medians at and past their bounds",
         {("escaped_holder/quiet_0ms", "pidfd", "call"): summary(2.0, 3.0, 400),
          ("escaped_holder/quiet_0ms", "poll-fallback", "call"): summary(10.001, 12.0, 400)},
         "child's end -> return, escaped holder, child quiet 0 ms (ms)",
         "median <= 2 ms / <= 10 ms: met/MISSED"),
        ("overshoot past its bound",
         {("limit_200ms/silent", "pidfd", "call"): summary(2.001, 3.0, 200)},
         "overshoot past a 200 ms limit, silent child (ms)",
         "median <= 2 ms / <= 2 ms: MISSED/met"),
        ("flood growth at its bound",
         {("limit_200ms/flood", "poll-fallback", "hwm_growth_kib"): summary(100, 1024, 200, 1024)},
         "peak RSS growth during a 200 ms flood (KiB; p99 columns = max)",
         "max of both < 1024 KiB: MISSED"),
        ("fallback CPU exactly at its bound",
         {("success/static_fixture", "poll-fallback", "cpu"): summary(0.120, 0.2, 400)},
         "caller's own CPU per successful call, static fixture (ms)",
         "fallback CPU median / pidfd CPU median 1.20 <= 1.2: met"),
        ("fallback CPU past its bound",
         {("success/dash_script", "poll-fallback", "cpu"): summary(0.121, 0.2, 400)},
         "caller's own CPU per successful call, /bin/sh + echo script (ms)",
         "fallback CPU median / pidfd CPU median 1.21 <= 1.2: MISSED"),
    ]

    def test_goals(self):
        for name, changes, label, goal in self.CASES:
            with self.subTest(name):
                figures = caller_memory(MEETS, MEETS)
                figures["runner"] = runner_figures(changes)
                text = print_figures(self, figures)
                header, rows = [table for table in tables(text) if table[0][0] == "figure"][0]
                goals = {row[0]: row[-1] for row in rows}
                self.assertEqual(goals[label], goal, text)
                # Every other row meets every goal.
                for other, text_of_goal in goals.items():
                    if other != label:
                        self.assertNotIn("MISSED", text_of_goal, other)
                Reader(self, text).check_all()

    def test_ratio_columns_name_peer_and_statistic(self):
        figures = caller_memory(MEETS, MEETS)
        figures["runner"] = runner_figures()
        header, rows = [table for table in tables(print_figures(self, figures))
                        if table[0][0] == "figure"][0]
        self.assertIn("pidfd median / fork+exec median (pidfd program)", header)
        self.assertIn("fallback median / fork+exec median (fallback program)", header)
        static = dict(zip(header, rows[0]))
        self.assertEqual(static["pidfd median / fork+exec median (pidfd program)"], "1.13")


def write_samples(directory, variant, benchmark, figure, values):
    path = os.path.join(directory, "samples",
                        f"{variant}__{benchmark.replace('/', '_')}__{figure}.txt")
    with open(path, "a") as handle:
        handle.writelines(f"{value}\n" for value in values)


def shaped(median, p99, n=100):
    """n samples whose median is `median` and whose nearest-rank p99 and
    maximum are `p99`."""
    return [median] * (n - 2) + [p99, p99]


class ResultsDirectory(unittest.TestCase):
    """The printer on per-call samples, as the benchmark scripts leave them."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        os.mkdir(os.path.join(self.directory, "samples"))
        runner = runner_figures()
        for role in PATHS:
            with open(os.path.join(self.directory, f"{role}-1.json"), "w") as handle:
                json.dump({"context": {"runner_variant": role},
                           "benchmarks": [{"name": "success/static_fixture"}]}, handle)
            for benchmark, by_role in runner.items():
                for figure, values in by_role[role].items():
                    write_samples(self.directory, role, benchmark, figure,
                                  shaped(values["median"], values["p99"]))
        for mib in SIZES:
            benchmark = f"caller_heap/{mib}mib"
            # At 1024 MiB posix_spawn's p99 is 5.0 ms in the pidfd program
            # and 1.5 ms in the fallback's, 4.0 ms (the 198th of 200) pooled,
            # the figure the table prints: the pidfd path's 6.5 ms is 1.30
            # times its own program's and misses only against the one shown.
            write_samples(self.directory, "pidfd", benchmark, "call",
                          shaped(1.0, 6.5 if mib == 1024 else 2.0))
            write_samples(self.directory, "poll-fallback", benchmark, "call", shaped(1.0, 2.0))
            if mib == 1024:
                write_samples(self.directory, "pidfd", benchmark, "posix_spawn",
                              [1.0] * 98 + [5.0, 6.0])
                write_samples(self.directory, "poll-fallback", benchmark, "posix_spawn",
                              [1.0] * 98 + [1.5, 4.0])
            else:
                for role in PATHS:
                    write_samples(self.directory, role, benchmark, "posix_spawn",
                                  shaped(1.0, 2.0))
            for role in PATHS:
                write_samples(self.directory, role, benchmark, "fork_exec", shaped(1.5, 4.0))
            write_samples(self.directory, "python-subprocess", benchmark, "call",
                          shaped(2.0, 8.0))
        with open(os.path.join(self.directory, "python-peer-1.json"), "w") as handle:
            json.dump({"python": "3.11.2"}, handle)

    def run_on_directory(self, *options):
        return run_printer(self.directory, *options)

    def test_pools_and_judges_what_it_prints(self):
        result = self.run_on_directory()
        self.assertEqual(result.returncode, 0, result.stderr)
        header, rows = [table for table in tables(result.stdout) if table[0][0] == "call"][0]
        cells = {row[0]: row for row in rows}
        self.assertEqual(cells["posix_spawn + waitpid"][1:5],
                         ["200", "1.000 / 2.000", "1.000 / 4.000", "1.000 / 2.000"])
        self.assertEqual(cells["runner pidfd"][1:5],
                         ["100", "1.000 / 2.000", "1.000 / 6.500", "1.000 / 2.000"])
        self.assertEqual(cells["python3 subprocess.run (own process)"][1:5],
                         ["100", "2.000 / 8.000", "2.000 / 8.000", "2.000 / 8.000"])
        verdicts, line = goal_verdicts(result.stdout)
        self.assertEqual(verdicts["runner pidfd p99 / posix_spawn + waitpid p99"],
                         "MISSED at 1024 MiB")
        self.assertEqual(line, "runner pidfd MISSED (p99 over 1.5 at 1024 MiB), "
                               "runner poll fallback met")
        Reader(self, result.stdout).check_all()

        # The figures it wrote print the same tables again.
        again = run_printer(f"--figures={os.path.join(self.directory, 'figures.json')}")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, result.stdout)

    def test_a_figure_without_samples_fails(self):
        # A peer's figure is pooled over both programs, but each must have
        # measured it.
        for name, message in (
                ("poll-fallback__caller_heap_4096mib__fork_exec.txt",
                 "poll-fallback: no samples of fork_exec for caller_heap/4096mib"),
                ("pidfd__caller_heap_0mib__call.txt",
                 "pidfd: no samples of call for caller_heap/0mib"),
                ("pidfd__success_dash_script__base.txt",
                 "pidfd: no samples of base for success/dash_script"),
                ("poll-fallback__limit_200ms_flood__hwm_growth_kib.txt",
                 "poll-fallback: no samples of hwm_growth_kib for limit_200ms/flood"),
                ("python-subprocess__caller_heap_0mib__call.txt",
                 "python-subprocess: no samples of call for caller_heap/0mib")):
            with self.subTest(name):
                path = os.path.join(self.directory, "samples", name)
                os.rename(path, path + ".away")
                result = self.run_on_directory()
                os.rename(path + ".away", path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), message)
                self.assertEqual(result.stdout, "")

    def test_an_erred_benchmark_fails(self):
        with open(os.path.join(self.directory, "poll-fallback-2.json"), "w") as handle:
            json.dump({"benchmarks": [{"name": "caller_heap/1024mib", "error_occurred": True,
                                       "error_message": "output of 0 bytes"}]}, handle)
        result = self.run_on_directory()
        self.assertEqual(result.returncode, 1)
        self.assertIn("poll-fallback-2.json: caller_heap/1024mib: output of 0 bytes",
                      result.stderr)

    def test_a_missing_report_fails(self):
        os.remove(os.path.join(self.directory, "pidfd-1.json"))
        result = self.run_on_directory()
        self.assertEqual(result.returncode, 1)
        self.assertIn("pidfd: no report in", result.stderr)

    def test_a_skipped_python_peer_is_said(self):
        for mib in SIZES:
            os.remove(os.path.join(self.directory, "samples",
                                   f"python-subprocess__caller_heap_{mib}mib__call.txt"))
        with open(os.path.join(self.directory, "python-peer-skipped.txt"), "w") as handle:
            handle.write("python3 not found\n")
        result = self.run_on_directory()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("python3 subprocess.run peer skipped: python3 not found", result.stdout)


if __name__ == "__main__":
    unittest.main()
