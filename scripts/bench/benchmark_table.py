#!/usr/bin/env python3
"""Prints the tables of the runner benchmarks' results, with goal verdicts
that follow from the figures printed.

    benchmark_table.py RESULTS_DIR [--heap-mib=0,1024,4096] [--svg=FIGURE.svg] [--smoke]
    benchmark_table.py --figures=FIGURES.json [--svg=FIGURE.svg] [--smoke]

RESULTS_DIR holds the JSON reports of one or more rounds of each program,
pidfd-*.json and poll-fallback-*.json, and, in samples/, the per-call
figures the programs appended there with --samples-dir.  The samples of all
rounds are pooled before the median, the p99 (nearest rank) and the maximum
are taken.  The Python peer's samples sit there too (python-subprocess__*),
with its reports in python-peer-*.json; a file python-peer-skipped.txt says
why it did not run.  A file load.txt, with one line "LABEL LOAD1 LOAD5
LOAD15" per sample of /proc/loadavg, adds a line on the machine's load
during the run.  The pooled figures are written to RESULTS_DIR/figures.json,
which --figures prints again without the samples (a figures file may leave
out the first table's "runner" part, and then only the caller-memory tables
are printed).

A first table: rows are the figures; columns the median and p99 on each
runner path, the bare fork + exec + waitpid baseline measured in the same
loop of each program, the ratio of each path's median to its own program's
baseline, and the goal for the figure with a verdict.  The CPU rows are the
caller's own CPU time per successful call (user and system of the calling
thread, children excluded); their goal is the fallback's median within 1.2
times the pidfd path's, which rules out a busy wait.

Then the callers that hold each --heap-mib size of written memory: the
runner's two paths, posix_spawn + waitpid and fork + exec + waitpid,
measured call by call in the same loop as the runner (each peer's calls
pooled over both programs), and Python's subprocess.run, measured in a
process of its own.  The goal: each runner path's median within 1.1 times
posix_spawn + waitpid's median, and its p99 within 1.5 times posix_spawn +
waitpid's p99, at every size; a table of those ratios follows, and the
verdicts are read from it.

Every verdict is judged on what is printed, so that a reader can do it
again from the tables: a ratio is the quotient of the two printed figures
(milliseconds to three decimals), rounded half up to the two decimals it is
printed with, and the printed ratio is held to the goal; a bound in
milliseconds or KiB is held against the printed figure.  A ratio exactly at
its goal meets it.

Exits with status 1 when a report holds an error, a figure has no samples
or a figure is printed as zero where it divides; a missed goal is reported,
not treated as a failure.  --smoke is for runs of a few calls per figure,
too few to judge a goal by: the ratios are printed, and each verdict reads
"not judged".

--svg also draws the caller-memory table as a figure with gnuplot
(benchmark_figure.gp): the median call against the caller's memory.  Its
data file sits beside it, with the extension .dat.
"""
import glob
import json
import math
import os
import platform
import subprocess
import sys
from decimal import ROUND_HALF_UP, Decimal

ROLES = ("pidfd", "poll-fallback")
ROLE_NAMES = {"pidfd": "runner pidfd", "poll-fallback": "runner poll fallback"}
SUCCESS_RATIO = {"pidfd": Decimal("1.5"), "poll-fallback": Decimal("3.0")}
SUCCESS_P99_MS = Decimal("5")
NEAR_100_MS = Decimal("50")
ESCAPE_MEDIAN_MS = {"pidfd": Decimal("2"), "poll-fallback": Decimal("10")}
OVERSHOOT_MEDIAN_MS = Decimal("2")
FLOOD_GROWTH_KIB = Decimal("1024")
CPU_RATIO = Decimal("1.2")
HEAP_RATIO = Decimal("1.1")
HEAP_P99_RATIO = Decimal("1.5")
DEFAULT_HEAP_MIB = (0, 1024, 4096)
PYTHON_VARIANT = "python-subprocess"

# The caller-memory figures: (key, name), the runner's paths first.  The
# peers' samples sit in both programs' files, under their key as figure.
GOAL_PEER = "posix_spawn"
PEERS = (("posix_spawn", "posix_spawn + waitpid"), ("fork_exec", "fork + exec + waitpid"))
PYTHON_NAME = "python3 subprocess.run (own process)"
CALLS = ((ROLES[0], ROLE_NAMES[ROLES[0]]), (ROLES[1], ROLE_NAMES[ROLES[1]])) + PEERS

# (label, benchmark, kind)
ROWS = [
    ("successful call, static fixture (ms)", "success/static_fixture", "success"),
    ("successful call, dynamic fixture (ms)", "success/dynamic_fixture", "success"),
    ("successful call, /bin/sh + echo script (ms)", "success/dash_script", "success"),
    ("child's end -> return, escaped holder, child quiet 0 ms (ms)",
     "escaped_holder/quiet_0ms", "escape"),
    ("child's end -> return, escaped holder, child quiet 150 ms (ms)",
     "escaped_holder/quiet_150ms", "escape"),
    ("overshoot past a 200 ms limit, silent child (ms)", "limit_200ms/silent", "overshoot"),
    ("overshoot past a 200 ms limit, flood (ms)", "limit_200ms/flood", "overshoot"),
    ("peak RSS growth during a 200 ms flood (KiB; p99 columns = max)",
     "limit_200ms/flood", "memory"),
    ("caller's own CPU per successful call, static fixture (ms)",
     "success/static_fixture", "cpu"),
    ("caller's own CPU per successful call, /bin/sh + echo script (ms)",
     "success/dash_script", "cpu"),
]
WANTED = {"success": ("call", "base"), "escape": ("call",), "overshoot": ("call",),
          "memory": ("hwm_growth_kib",), "cpu": ("cpu",)}


class Problem(Exception):
    """Figures that cannot be printed or judged."""


# --- the figures: samples pooled over the rounds --------------------------------

def summarise(values):
    values = sorted(values)
    n = len(values)
    median = values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
    p99 = values[min(n, max(1, math.ceil(0.99 * n))) - 1]
    return {"median": median, "p99": p99, "max": values[-1], "n": n}


def load_values(directory, variant, benchmark, figure):
    path = os.path.join(directory, "samples",
                        f"{variant}__{benchmark.replace('/', '_')}__{figure}.txt")
    if not os.path.exists(path):
        return []
    with open(path) as handle:
        return [float(line) for line in handle if line.strip()]


def skipped_reason(directory, name):
    """Why a part of the run was left out, from NAME-skipped.txt, or None."""
    path = os.path.join(directory, f"{name}-skipped.txt")
    if not os.path.exists(path):
        return None
    with open(path) as handle:
        return handle.read().strip() or "skipped"


def check_reports(directory, problems):
    """Errors in any round of the programs, and each program's variant."""
    variants = {}
    for role in ROLES:
        paths = sorted(glob.glob(os.path.join(directory, f"{role}-[0-9]*.json")))
        if not paths:
            problems.append(f"{role}: no report in {directory}")
        for path in paths:
            with open(path) as handle:
                report = json.load(handle)
            variants.setdefault(role, report.get("context", {}).get("runner_variant"))
            for entry in report.get("benchmarks", []):
                if entry.get("error_occurred"):
                    problems.append(f"{os.path.basename(path)}: {entry['name']}: "
                                    f"{entry.get('error_message')}")
    return variants


def python_version(directory):
    version = None
    for path in sorted(glob.glob(os.path.join(directory, "python-peer-*.json"))):
        with open(path) as handle:
            version = json.load(handle).get("python", version)
    return version


def load_text(directory):
    """The machine's load during the run, from load.txt, or None."""
    path = os.path.join(directory, "load.txt")
    if not os.path.exists(path):
        return None
    samples = []
    with open(path) as handle:
        for line in handle:
            fields = line.split()
            if len(fields) >= 2:
                samples.append(float(fields[1]))
    if not samples:
        return None
    return (f"machine load during the run (1-minute load average, {len(samples)} samples "
            f"around the programs): {min(samples):.2f} to {max(samples):.2f}, "
            f"median {summarise(samples)['median']:.2f}, on {os.cpu_count()} cores")


def read_results(directory, sizes, problems):
    """The pooled figures of a results directory, in the figures file's form."""
    figures = {"heap_mib": sizes, "variants": check_reports(directory, problems),
               "runner": {}, "caller_memory": {}}
    if problems:
        return figures

    def pooled(variants, benchmark, figure):
        """The samples of every variant pooled; each must have some."""
        values = []
        for variant in variants:
            found = load_values(directory, variant, benchmark, figure)
            if not found:
                problems.append(f"{variant}: no samples of {figure} for {benchmark}")
            values += found
        return summarise(values) if values else None

    for _, benchmark, kind in ROWS:
        for role in ROLES:
            for figure in WANTED[kind]:
                summary = pooled([role], benchmark, figure)
                figures["runner"].setdefault(benchmark, {}).setdefault(role, {})[figure] = summary
    for key, _ in CALLS:
        by_size = figures["caller_memory"].setdefault(key, {})
        for mib in sizes:
            benchmark = f"caller_heap/{mib}mib"
            if key in ROLES:
                by_size[str(mib)] = pooled([key], benchmark, "call")
            else:
                by_size[str(mib)] = pooled(list(ROLES), benchmark, key)
    skipped = skipped_reason(directory, "python-peer")
    if skipped is not None:
        figures["python"] = {"skipped": skipped}
    else:
        figures["python"] = {"version": python_version(directory)}
        figures["caller_memory"]["python"] = {
            str(mib): pooled([PYTHON_VARIANT], f"caller_heap/{mib}mib", "call") for mib in sizes}
    load = load_text(directory)
    if load is not None:
        figures["load"] = load
    return figures


# --- what the tables print, and the verdicts judged on it -----------------------

def shown(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def shown_ratio(numerator, denominator, what):
    """The printed ratio of two printed figures."""
    if Decimal(denominator) == 0:
        raise Problem(f"{what}: the divisor is printed as {denominator}")
    return str((Decimal(numerator) / Decimal(denominator)).quantize(Decimal("0.01"),
                                                                     rounding=ROUND_HALF_UP))


class Judge:
    """Verdicts, or "not judged" for a smoke run."""

    def __init__(self, judged):
        self.judged = judged

    def __call__(self, ok):
        if not self.judged:
            return "not judged"
        return "met" if ok else "MISSED"


def summary_of(figures, *keys):
    value = figures
    for key in keys:
        value = value.get(key) if isinstance(value, dict) else None
        if value is None:
            raise Problem("no figure for " + " ".join(str(key) for key in keys))
    return value


def runner_row(figures, label, benchmark, kind, judge):
    """One row of the first table: its cells, the goal's text last."""
    def stat(role, figure, statistic, digits=3):
        return shown(summary_of(figures, benchmark, role, figure, statistic), digits)

    pidfd, fallback = ROLES
    if kind == "memory":
        a, b = stat(pidfd, "hwm_growth_kib", "max", 0), stat(fallback, "hwm_growth_kib", "max", 0)
        worst = max(Decimal(a), Decimal(b))
        return ([label, stat(pidfd, "hwm_growth_kib", "median", 0), a,
                 stat(fallback, "hwm_growth_kib", "median", 0), b] + ["-"] * 4
                + [f"max of both < {FLOOD_GROWTH_KIB} KiB: {judge(worst < FLOOD_GROWTH_KIB)}"])
    figure = "cpu" if kind == "cpu" else "call"
    row = [label, stat(pidfd, figure, "median"), stat(pidfd, figure, "p99"),
           stat(fallback, figure, "median"), stat(fallback, figure, "p99")]
    if kind == "cpu":
        ratio = shown_ratio(row[3], row[1], f"{benchmark} cpu")
        return row + ["-"] * 4 + [
            f"fallback CPU median / pidfd CPU median {ratio} <= {CPU_RATIO}: "
            f"{judge(Decimal(ratio) <= CPU_RATIO)}"]
    if kind == "success":
        bases = [stat(role, "base", "median") for role in ROLES]
        ratios = [shown_ratio(row[1], bases[0], f"{benchmark} pidfd"),
                  shown_ratio(row[3], bases[1], f"{benchmark} poll-fallback")]
        maxima = [stat(role, "call", "max", 1) for role in ROLES]
        goal = (f"median / fork+exec median <= {SUCCESS_RATIO[pidfd]} / <= "
                f"{SUCCESS_RATIO[fallback]}: "
                f"{judge(Decimal(ratios[0]) <= SUCCESS_RATIO[pidfd])}/"
                f"{judge(Decimal(ratios[1]) <= SUCCESS_RATIO[fallback])}; "
                f"p99 < {SUCCESS_P99_MS} ms: {judge(Decimal(row[2]) < SUCCESS_P99_MS)}/"
                f"{judge(Decimal(row[4]) < SUCCESS_P99_MS)}; "
                f"max {maxima[0]}/{maxima[1]} ms, both < {NEAR_100_MS} ms (none near a "
                f"100 ms tick): {judge(max(map(Decimal, maxima)) < NEAR_100_MS)}")
        return row + bases + ratios + [goal]
    bounds = ESCAPE_MEDIAN_MS if kind == "escape" else dict.fromkeys(ROLES, OVERSHOOT_MEDIAN_MS)
    return row + ["-"] * 4 + [
        f"median <= {bounds[pidfd]} ms / <= {bounds[fallback]} ms: "
        f"{judge(Decimal(row[1]) <= bounds[pidfd])}/{judge(Decimal(row[3]) <= bounds[fallback])}"]


RUNNER_HEADER = ["figure", "pidfd median", "pidfd p99", "fallback median", "fallback p99",
                 "fork+exec median, pidfd program", "fork+exec median, fallback program",
                 "pidfd median / fork+exec median (pidfd program)",
                 "fallback median / fork+exec median (fallback program)",
                 "goal: pidfd/fallback"]


def counts(by_size, sizes):
    values = sorted({by_size[str(mib)]["n"] for mib in sizes})
    return str(values[0]) if len(values) == 1 else "/".join(
        str(by_size[str(mib)]["n"]) for mib in sizes)


def caller_memory_tables(figures, sizes, judge):
    """The caller-memory table, the table of the goal's ratios and the
    verdicts, as lines; and the medians to plot."""
    memory = figures["caller_memory"]
    calls = list(CALLS)
    python = figures.get("python", {})
    if "skipped" not in python:
        calls.append(("python", PYTHON_NAME))
    cell = {}
    for key, _ in calls:
        for mib in sizes:
            summary = summary_of(memory, key, str(mib))
            cell[key, mib] = (shown(summary["median"]), shown(summary["p99"]))
    listed = " / ".join(str(mib) for mib in sizes)
    rows = []
    for key, name in calls:
        row = [name, counts(memory[key], sizes)]
        row += [f"{cell[key, mib][0]} / {cell[key, mib][1]}" for mib in sizes]
        if key in ROLES:
            row.append("-")
        else:
            row.append(" / ".join(shown_ratio(cell["pidfd", mib][0], cell[key, mib][0],
                                              f"{key} at {mib} MiB") for mib in sizes))
        rows.append(row)
    if "skipped" in python:
        rows.append([PYTHON_NAME, "-", f"skipped: {python['skipped']}"]
                    + ["-"] * len(sizes))
    lines = ["successful call of the static fixture from a caller holding written memory, "
             "median / p99 in ms; every call makes a process group or session of its own for "
             "the child, gives it /dev/null for input and one pipe for output and errors, reads "
             "the pipe to its end, reaps the child and checks \"Success\" and exit status 0; "
             "posix_spawn and fork + exec take turns with the runner call by call, their calls "
             "pooled over both programs"]
    lines += render_table(["call", "calls per size"] + [f"{mib} MiB" for mib in sizes]
                          + [f"runner pidfd median / this call's median, at {listed} MiB"],
                          rows)

    peer = dict(PEERS)[GOAL_PEER]
    goal_rows = []
    verdicts = []
    for role in ROLES:
        misses = []
        for statistic, index, bound in (("median", 0, HEAP_RATIO), ("p99", 1, HEAP_P99_RATIO)):
            ratios = [shown_ratio(cell[role, mib][index], cell[GOAL_PEER, mib][index],
                                  f"{role} {statistic} at {mib} MiB") for mib in sizes]
            over = [f"{mib} MiB" for mib, ratio in zip(sizes, ratios) if Decimal(ratio) > bound]
            text = judge(not over)
            if over and judge.judged:
                text += " at " + ", ".join(over)
                misses.append(f"{statistic} over {bound} at {', '.join(over)}")
            goal_rows.append([f"{ROLE_NAMES[role]} {statistic} / {peer} {statistic}"] + ratios
                             + [f"<= {bound}", text])
        verdict = f"{ROLE_NAMES[role]} {judge(not misses)}"
        if misses:
            verdict += f" ({'; '.join(misses)})"
        verdicts.append(verdict)
    lines.append("")
    lines.append(f"goal: each runner path within {HEAP_RATIO} times {peer}'s median and "
                 f"{HEAP_P99_RATIO} times its p99 at every size, judged on these ratios of the "
                 "figures above (each rounded half up to the two decimals shown):")
    lines += render_table(["ratio"] + [f"{mib} MiB" for mib in sizes] + ["goal", "verdict"],
                          goal_rows)
    lines.append("goal verdicts: " + ", ".join(verdicts))
    plotted = {mib: {key: float(cell[key, mib][0]) for key, _ in calls} for mib in sizes}
    return lines, plotted


def render_table(header, table):
    lines = [header] + table
    widths = [max(len(line[column]) for line in lines) for column in range(len(header))]

    def render(line):
        return "| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths)) + " |"

    return ([render(header), "|" + "|".join("-" * (width + 2) for width in widths) + "|"]
            + [render(line) for line in table])


def print_tables(figures, judge):
    """The tables' lines and the medians to plot; raises Problem."""
    sizes = [int(mib) for mib in figures["heap_mib"]]
    lines = []
    runner = figures.get("runner")
    if runner:
        table = [runner_row(runner, label, benchmark, kind, judge)
                 for label, benchmark, kind in ROWS]
        lines.append("glibc:")
        lines += render_table(RUNNER_HEADER, table)
        pooled = []
        for _, benchmark, kind in ROWS:
            if kind in ("success", "escape", "overshoot"):
                pooled.append(f"{benchmark} " + "/".join(
                    str(summary_of(runner, benchmark, role, "call", "n")) for role in ROLES))
        lines.append(f"calls pooled per figure (pidfd/fallback): {', '.join(pooled)}")
        variants = figures.get("variants", {})
        lines.append(f"variants: {variants.get('pidfd')} / {variants.get('poll-fallback')}")
        lines.append("")
    else:
        lines += ["(these figures hold no first table)", ""]
    memory_lines, plotted = caller_memory_tables(figures, sizes, judge)
    lines += memory_lines
    python = figures.get("python", {})
    if "skipped" in python:
        lines.append(f"python3 subprocess.run peer skipped: {python['skipped']}")
    else:
        lines.append(f"python3 subprocess.run peer: Python {python.get('version') or 'unknown'}, "
                     "run in its own process between the benchmark programs, not call by call")
    if figures.get("load"):
        lines.append(figures["load"])
    return lines, sizes, plotted


# --- the figure -----------------------------------------------------------------

# The figure's data file: one column per line of the plot, in this order.
PLOT_COLUMNS = ["pidfd", "poll-fallback", "posix_spawn", "fork_exec", "python"]


def machine_text():
    """The processor model and count, for the figure's caption."""
    model = platform.machine()
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("model name"):
                    model = line.partition(":")[2].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def write_figure(svg, sizes, plotted):
    """Draws the caller-memory figure with gnuplot; False if it failed."""
    data = os.path.splitext(svg)[0] + ".dat"
    values = []
    with open(data, "w") as handle:
        handle.write("# MiB, then the median call (ms) of: " + " ".join(PLOT_COLUMNS) + "\n")
        for mib in sizes:
            row = [plotted[mib].get(column) for column in PLOT_COLUMNS]
            values += [value for value in row if value is not None]
            handle.write(" ".join([str(mib)] + ["?" if value is None else f"{value:g}"
                                                for value in row]) + "\n")
    values = [value for value in values if value > 0]
    if not values:
        return False
    python = any("python" in plotted[mib] for mib in sizes)
    low = 10 ** math.floor(math.log10(min(values)))
    high = 10 ** math.ceil(math.log10(max(values)))
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmark_figure.gp")
    machine = machine_text().replace("\\", "").replace("'", "")
    result = subprocess.run(
        ["gnuplot", "-e", f"data='{data}'; output='{svg}'; machine='{machine}'; "
         f"python={int(python)}; ymin={low:g}; ymax={high:g}", script],
        check=False)
    return result.returncode == 0


# --- the command ----------------------------------------------------------------

def parse_sizes(argument):
    sizes = [int(item) for item in argument.split(",")]
    if not sizes or any(size < 0 for size in sizes):
        raise ValueError(argument)
    return sizes


def main(argv):
    directory = None
    figures_file = None
    sizes = list(DEFAULT_HEAP_MIB)
    svg = None
    judged = True
    for argument in argv[1:]:
        option, equals, value = argument.partition("=")
        try:
            if option == "--svg" and value:
                svg = value
            elif option == "--smoke" and not equals:
                judged = False
            elif option == "--heap-mib":
                sizes = parse_sizes(value)
            elif option == "--figures" and value:
                figures_file = value
            elif not argument.startswith("--") and directory is None:
                directory = argument
            else:
                raise ValueError(argument)
        except ValueError:
            print(__doc__, file=sys.stderr)
            return 2
    if (directory is None) == (figures_file is None):
        print(__doc__, file=sys.stderr)
        return 2

    if figures_file is not None:
        with open(figures_file) as handle:
            figures = json.load(handle)
    else:
        problems = []
        figures = read_results(directory, sizes, problems)
        if problems:
            print("\n".join(problems), file=sys.stderr)
            return 1
        with open(os.path.join(directory, "figures.json"), "w") as handle:
            json.dump(figures, handle, indent=1)
            handle.write("\n")
    try:
        lines, sizes, plotted = print_tables(figures, Judge(judged))
    except Problem as problem:
        print(f"cannot print the tables: {problem}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    if svg is not None:
        if not write_figure(svg, sizes, plotted):
            print(f"gnuplot could not draw {svg}", file=sys.stderr)
            return 1
        print(f"figure: {svg}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
