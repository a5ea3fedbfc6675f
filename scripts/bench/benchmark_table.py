#!/usr/bin/env python3
"""Prints one table from the runner benchmarks' results.

    benchmark_table.py RESULTS_DIR [--heap-mib=0,1024,4096] [--svg=FIGURE.svg] [--smoke]

RESULTS_DIR holds the JSON reports of one or more rounds of each program
(pidfd-*.json, poll-fallback-*.json) and, in samples/, the per-call figures
the programs appended there with --samples-dir.  The samples of all rounds
are pooled before the median, the p99 (nearest rank) and the maximum are
taken.  The Python peer's samples sit there too (python-subprocess__*), with
its reports in python-peer-*.json; a file python-peer-skipped.txt says why
it did not run, and its rows then say so instead.

Rows are the figures; columns the median and p99 on each runner path, the
bare fork + exec + waitpid baseline measured in the same loop, the ratio of
each path's median to its own baseline, and the goal for the figure with a
verdict.  The CPU rows are the caller's own CPU time per successful call
(user and system of the calling thread, children excluded); their goal is
the fallback within 1.2 times the pidfd path, which rules out a busy wait.
A second table compares, for callers that hold each --heap-mib size of
written memory, the runner with posix_spawn + waitpid and fork +
exec + waitpid measured call by call in the same loop, and with Python's
subprocess.run measured in a process of its own.  Exits with status 1 when a
report holds an error or a figure has no samples; a missed goal is
reported, not treated as a failure.  --smoke is for runs of a few calls
per figure, too few to judge a goal by: the goals are listed, and each
verdict reads "not judged".

--svg also draws the second table as a figure with gnuplot
(benchmark_figure.gp): the median call against the caller's memory, one
line each for the runner's two paths, posix_spawn + waitpid and fork + exec
+ waitpid (each pooled over both programs' runs) and subprocess.run.  Its
data file sits beside it, with the extension .dat.
"""
import glob
import json
import math
import os
import platform
import subprocess
import sys

VARIANTS = ("pidfd", "poll-fallback")
SUCCESS_RATIO = {"pidfd": 1.5, "poll-fallback": 3.0}
SUCCESS_P99_MS = 5.0
NEAR_100_MS = 50.0
HEAP_RATIO = 1.1
HEAP_P99_RATIO = 1.5
CPU_RATIO = 1.2
DEFAULT_HEAP_MIB = (0, 1024, 4096)
PYTHON_VARIANT = "python-subprocess"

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
    ("peak RSS growth during a 200 ms flood (KiB; p99 column = max)",
     "limit_200ms/flood", "memory"),
    ("caller's own CPU per successful call, static fixture (ms)",
     "success/static_fixture", "cpu"),
    ("caller's own CPU per successful call, /bin/sh + echo script (ms)",
     "success/dash_script", "cpu"),
]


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


def load_samples(directory, variant, benchmark, figure):
    values = load_values(directory, variant, benchmark, figure)
    return summarise(values) if values else None


def check_reports(directory):
    """Errors in any round, and the context of each program's first round."""
    problems = []
    contexts = {}
    for variant in VARIANTS:
        paths = sorted(glob.glob(os.path.join(directory, f"{variant}-*.json")))
        if not paths:
            problems.append(f"{variant}: no report in {directory}")
        for path in paths:
            with open(path) as handle:
                report = json.load(handle)
            contexts.setdefault(variant, report.get("context", {}))
            for entry in report.get("benchmarks", []):
                if entry.get("error_occurred"):
                    problems.append(f"{os.path.basename(path)}: {entry['name']}: "
                                    f"{entry.get('error_message')}")
    return problems, contexts


# Set by --smoke: a handful of calls tells whether every figure is there,
# not whether a goal is met.
JUDGED = True


def verdict(ok):
    if not JUDGED:
        return "not judged"
    return "met" if ok else "MISSED"


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def goal_text(kind, figures):
    pidfd, fallback = figures["pidfd"], figures["poll-fallback"]
    if kind == "success":
        return (
            f"ratio <={SUCCESS_RATIO['pidfd']}x / <={SUCCESS_RATIO['poll-fallback']}x: "
            f"{verdict(pidfd['ratio'] <= SUCCESS_RATIO['pidfd'])}/"
            f"{verdict(fallback['ratio'] <= SUCCESS_RATIO['poll-fallback'])}; "
            f"p99 <{SUCCESS_P99_MS:g} ms: {verdict(pidfd['call']['p99'] < SUCCESS_P99_MS)}/"
            f"{verdict(fallback['call']['p99'] < SUCCESS_P99_MS)}; "
            f"max {fmt(pidfd['call']['max'], 1)}/{fmt(fallback['call']['max'], 1)} ms, "
            f"none near 100 ms: "
            f"{verdict(max(pidfd['call']['max'], fallback['call']['max']) < NEAR_100_MS)}")
    if kind == "escape":
        return (f"median <=2 ms / <=10 ms: {verdict(pidfd['call']['median'] <= 2.0)}/"
                f"{verdict(fallback['call']['median'] <= 10.0)}")
    if kind == "cpu":
        ratio = fallback["cpu"]["median"] / pidfd["cpu"]["median"]
        return (f"fallback <={CPU_RATIO:g}x pidfd median: {ratio:.2f}x, "
                f"{verdict(ratio <= CPU_RATIO)}")
    if kind == "overshoot":
        return (f"median <=2 ms: {verdict(pidfd['call']['median'] <= 2.0)}/"
                f"{verdict(fallback['call']['median'] <= 2.0)}")
    worst = max(pidfd["hwm_growth_kib"]["max"], fallback["hwm_growth_kib"]["max"])
    return f"< 1024 KiB: {verdict(worst < 1024)}"


def cells(kind, figures):
    pidfd, fallback = figures["pidfd"], figures["poll-fallback"]
    if kind == "cpu":
        a, b = pidfd["cpu"], fallback["cpu"]
        return [fmt(a["median"]), fmt(a["p99"]), fmt(b["median"]), fmt(b["p99"]),
                "-", "-", "-"]
    if kind == "memory":
        a, b = pidfd["hwm_growth_kib"], fallback["hwm_growth_kib"]
        return [fmt(a["median"], 0), fmt(a["max"], 0), fmt(b["median"], 0), fmt(b["max"], 0),
                "-", "-", "-"]
    row = [fmt(pidfd["call"]["median"]), fmt(pidfd["call"]["p99"]),
           fmt(fallback["call"]["median"]), fmt(fallback["call"]["p99"])]
    if kind == "success":
        row += [f"{fmt(pidfd['base']['median'])} / {fmt(fallback['base']['median'])}",
                fmt(pidfd["ratio"], 2), fmt(fallback["ratio"], 2)]
    else:
        row += ["-", "-", "-"]
    return row


def heap_label(mib):
    return f"{mib} MiB"


def python_peer(directory):
    """The Python peer's version, or None with the reason it was skipped."""
    skipped = os.path.join(directory, "python-peer-skipped.txt")
    if os.path.exists(skipped):
        with open(skipped) as handle:
            return None, handle.read().strip() or "skipped"
    version = None
    for path in sorted(glob.glob(os.path.join(directory, "python-peer-*.json"))):
        with open(path) as handle:
            version = json.load(handle).get("python", version)
    return version, None


def heap_table(directory, sizes, problems):
    """Rows of the caller_heap comparison, the verdicts of its goal per
    runner path, and the calls pooled per size."""
    version, skipped = python_peer(directory)
    rows = []
    plotted = []
    met = {variant: True for variant in VARIANTS}
    calls = []
    for mib in sizes:
        benchmark = f"caller_heap/{mib}mib"
        figures = {}
        for variant in VARIANTS:
            for figure in ("call", "posix_spawn", "fork_exec"):
                summary = load_samples(directory, variant, benchmark, figure)
                if summary is None:
                    problems.append(f"{variant}: no samples of {figure} for {benchmark}")
                figures[variant, figure] = summary
        python = None
        if skipped is None:
            python = load_samples(directory, PYTHON_VARIANT, benchmark, "call")
            if python is None:
                problems.append(f"{PYTHON_VARIANT}: no samples for {benchmark}")
        if any(summary is None for summary in figures.values()) or (
                skipped is None and python is None):
            continue

        def pair(figure, key, digits=3):
            return " / ".join(fmt(figures[variant, figure][key], digits)
                              for variant in VARIANTS)

        def ratios(peer_median):
            return " / ".join(
                fmt(figures[variant, "call"]["median"] / peer_median(variant), 2)
                for variant in VARIANTS)

        verdicts = []
        p99_verdicts = []
        for variant in VARIANTS:
            call, spawn = figures[variant, "call"], figures[variant, "posix_spawn"]
            ok = call["median"] <= HEAP_RATIO * spawn["median"]
            p99_ok = call["p99"] <= HEAP_P99_RATIO * spawn["p99"]
            met[variant] = met[variant] and ok and p99_ok
            verdicts.append(verdict(ok))
            p99_verdicts.append(verdict(p99_ok))
        label = heap_label(mib)
        rows.append([label, "runner (pidfd / poll fallback)", pair("call", "median"),
                     pair("call", "p99"), "-",
                     f"<={HEAP_RATIO:g}x posix_spawn+waitpid median: " + "/".join(verdicts)
                     + f"; p99 <={HEAP_P99_RATIO:g}x its p99: " + "/".join(p99_verdicts)])
        for figure, name in (("posix_spawn", "posix_spawn + waitpid"),
                             ("fork_exec", "fork + exec + waitpid")):
            rows.append([label, f"{name} (in the pidfd / fallback runs)",
                         pair(figure, "median"), pair(figure, "p99"),
                         ratios(lambda variant, f=figure: figures[variant, f]["median"]),
                         ""])
        python_name = "python3 subprocess.run (own process)"
        if python is None:
            rows.append([label, python_name, f"skipped: {skipped}", "-", "-", ""])
        else:
            rows.append([label, python_name, fmt(python["median"]), fmt(python["p99"]),
                         ratios(lambda variant: python["median"]), ""])
        # The peers ran in both programs' loops: the figure pools the two.
        peers = [summarise(load_values(directory, VARIANTS[0], benchmark, figure)
                           + load_values(directory, VARIANTS[1], benchmark, figure))["median"]
                 for figure in ("posix_spawn", "fork_exec")]
        plotted.append([mib] + [figures[variant, "call"]["median"] for variant in VARIANTS]
                       + peers + [None if python is None else python["median"]])
        calls.append(f"{mib} MiB {figures['pidfd', 'call']['n']}/"
                     f"{figures['poll-fallback', 'call']['n']}"
                     + ("" if python is None else f"/{python['n']}"))
    return rows, met, calls, version, skipped, plotted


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


def write_figure(svg, plotted):
    """Draws the caller-memory figure with gnuplot; False if it failed."""
    data = os.path.splitext(svg)[0] + ".dat"
    with open(data, "w") as handle:
        handle.write("# MiB pidfd poll-fallback posix_spawn fork_exec python (median ms)\n")
        for row in plotted:
            handle.write(" ".join("?" if value is None else f"{value:g}" for value in row)
                         + "\n")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmark_figure.gp")
    machine = machine_text().replace("\\", "").replace("'", "")
    result = subprocess.run(
        ["gnuplot", "-e", f"data='{data}'; output='{svg}'; machine='{machine}'; "
         f"python={int(any(row[-1] is not None for row in plotted))}", script],
        check=False)
    return result.returncode == 0


def render_table(header, table):
    lines = [header] + table
    widths = [max(len(line[column]) for line in lines) for column in range(len(header))]

    def render(line):
        return "| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths)) + " |"

    print(render(header))
    print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    for line in table:
        print(render(line))


def parse_sizes(argument):
    sizes = [int(item) for item in argument.split(",")]
    if not sizes or any(size < 0 for size in sizes):
        raise ValueError(argument)
    return sizes


def main(argv):
    global JUDGED
    arguments = argv[1:]
    sizes = list(DEFAULT_HEAP_MIB)
    svg = None
    while arguments and arguments[-1].startswith("--"):
        option, _, value = arguments.pop().partition("=")
        if option == "--svg" and value:
            svg = value
            continue
        if option == "--smoke" and not value:
            JUDGED = False
            continue
        try:
            if option != "--heap-mib":
                raise ValueError(option)
            sizes = parse_sizes(value)
        except ValueError:
            print(__doc__, file=sys.stderr)
            return 2
    if len(arguments) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    directory = arguments[0]
    problems, contexts = check_reports(directory)

    table = []
    calls = []
    for label, benchmark, kind in ROWS:
        wanted = {"success": ("call", "base"), "escape": ("call",),
                  "overshoot": ("call",), "memory": ("hwm_growth_kib",),
                  "cpu": ("cpu",)}[kind]
        figures = {}
        for variant in VARIANTS:
            figures[variant] = {}
            for figure in wanted:
                summary = load_samples(directory, variant, benchmark, figure)
                if summary is None:
                    problems.append(f"{variant}: no samples of {figure} for {benchmark}")
                figures[variant][figure] = summary
            if kind == "success" and all(figures[variant].values()):
                base = figures[variant]["base"]["median"]
                figures[variant]["ratio"] = figures[variant]["call"]["median"] / base
        if any(summary is None for variant in VARIANTS
               for summary in figures[variant].values()):
            continue
        if kind not in ("memory", "cpu"):
            calls.append(f"{benchmark} {figures['pidfd']['call']['n']}/"
                         f"{figures['poll-fallback']['call']['n']}")
        table.append([label] + cells(kind, figures) + [goal_text(kind, figures)])

    heap_rows, heap_met, heap_calls, python_version, python_skipped, plotted = heap_table(
        directory, sizes, problems)

    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1

    header = ["figure", "pidfd median", "pidfd p99", "fallback median", "fallback p99",
              "baseline median (pidfd run / fallback run)", "ratio pidfd", "ratio fallback",
              "goal (pidfd/fallback)"]
    render_table(header, table)
    print()
    print("calls pooled per figure (pidfd/fallback): " + ", ".join(calls))
    print()
    print("successful call of the static fixture from a caller holding written memory; "
          "every call makes a process group or session of its own for the child, gives "
          "it /dev/null for input and one pipe for output and errors, reads the pipe to "
          "its end, reaps the child and checks \"Success\" and exit status 0")
    render_table(["caller's touched memory", "call", "median (ms)", "p99 (ms)",
                  "runner / this, median (pidfd / fallback)", "goal (pidfd/fallback)"],
                 heap_rows)
    print()
    listed = ", ".join(heap_label(mib) for mib in sizes)
    print(f"goal: successful call against posix_spawn+waitpid from callers holding {listed}, "
          f"<={HEAP_RATIO:g}x its median and <={HEAP_P99_RATIO:g}x its p99 at every size: "
          f"pidfd {verdict(heap_met['pidfd'])}, "
          f"poll fallback {verdict(heap_met['poll-fallback'])}")
    print("calls pooled per size (pidfd/fallback/python): " + ", ".join(heap_calls))
    if python_skipped is not None:
        print(f"python3 subprocess.run peer skipped: {python_skipped}")
    else:
        print(f"python3 subprocess.run peer: Python {python_version or 'unknown'}, "
              "run in its own process between the benchmark programs, not call by call")
    print(f"variants: {contexts['pidfd'].get('runner_variant')} / "
          f"{contexts['poll-fallback'].get('runner_variant')}")
    if svg is not None:
        if not write_figure(svg, plotted):
            print(f"gnuplot could not draw {svg}", file=sys.stderr)
            return 1
        print(f"figure: {svg}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
