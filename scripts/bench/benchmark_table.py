#!/usr/bin/env python3
"""Prints the tables of the runner benchmarks' results.

    benchmark_table.py RESULTS_DIR [--heap-mib=0,1024,4096] [--svg=FIGURE.svg] [--smoke]

RESULTS_DIR holds the JSON reports of one or more rounds of each program,
for glibc pidfd-*.json and poll-fallback-*.json, for bionic (the same
programs built for x86_64 Android) bionic-pidfd-*.json and
bionic-poll-fallback-*.json, and, in samples/, the per-call figures the
programs appended there with --samples-dir.  The samples of all rounds are
pooled before the median, the p99 (nearest rank) and the maximum are taken.
A file bionic-skipped.txt says why the bionic programs did not run, and the
tables then say so instead.  The Python peer's samples sit there too
(python-subprocess__*), with its reports in python-peer-*.json; a file
python-peer-skipped.txt says why it did not run.  A file load.txt, with one
line "LABEL LOAD1 LOAD5 LOAD15" per sample of /proc/loadavg, adds a line on
the machine's load during the run.

For each C library a first table: rows are the figures; columns the median
and p99 on each runner path, the bare fork + exec + waitpid baseline
measured in the same loop, the ratio of each path's median to its own
baseline, and the goal for the figure with a verdict.  The CPU rows are the
caller's own CPU time per successful call (user and system of the calling
thread, children excluded); their goal is the fallback within 1.2 times the
pidfd path, which rules out a busy wait.

Then one table of the callers that hold each --heap-mib size of written
memory, both C libraries: the runner's two paths, posix_spawn + waitpid and
fork + exec + waitpid, measured call by call in the same loop (the peers'
figures pooled over both programs), on bionic also posix_spawn with
POSIX_SPAWN_USEVFORK, and on glibc Python's subprocess.run, measured in a
process of its own.  Its goal: the runner within 1.1 times the median and
1.5 times the p99 of posix_spawn + waitpid measured in the same program, at
every size; on bionic against both posix_spawn peers.

Exits with status 1 when a report holds an error or a figure has no
samples; a missed goal is reported, not treated as a failure.  --smoke is
for runs of a few calls per figure, too few to judge a goal by: the goals
are listed, and each verdict reads "not judged".

--svg also draws the caller-memory table as a figure with gnuplot
(benchmark_figure.gp): the median call against the caller's memory, one
panel per C library.  Its data file sits beside it, with the extension
.dat.
"""
import glob
import json
import math
import os
import platform
import subprocess
import sys

ROLES = ("pidfd", "poll-fallback")
SUCCESS_RATIO = {"pidfd": 1.5, "poll-fallback": 3.0}
SUCCESS_P99_MS = 5.0
NEAR_100_MS = 50.0
HEAP_RATIO = 1.1
HEAP_P99_RATIO = 1.5
CPU_RATIO = 1.2
DEFAULT_HEAP_MIB = (0, 1024, 4096)
PYTHON_VARIANT = "python-subprocess"
NO_DYNAMIC_FIXTURE = "none: every program of this build is static"


class Libc:
    """A C library's programs: the prefix of their variants, the peers
    their caller-memory figures hold (figure, name), and the peers the goal
    judges the runner against."""

    def __init__(self, name, prefix, peers, goal_peers):
        self.name = name
        self.prefix = prefix
        self.peers = peers
        self.goal_peers = goal_peers

    def variant(self, role):
        return self.prefix + role


POSIX_SPAWN = ("posix_spawn", "posix_spawn + waitpid")
FORK_EXEC = ("fork_exec", "fork + exec + waitpid")
LIBCS = (
    Libc("glibc", "", [POSIX_SPAWN, FORK_EXEC], ["posix_spawn"]),
    Libc("bionic", "bionic-",
         [POSIX_SPAWN,
          ("posix_spawn_vfork", "posix_spawn + waitpid, POSIX_SPAWN_USEVFORK"), FORK_EXEC],
         ["posix_spawn", "posix_spawn_vfork"]),
)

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


def skipped_reason(directory, name):
    """Why a part of the run was left out, from NAME-skipped.txt, or None."""
    path = os.path.join(directory, f"{name}-skipped.txt")
    if not os.path.exists(path):
        return None
    with open(path) as handle:
        return handle.read().strip() or "skipped"


def check_reports(directory, libc):
    """Errors in any round of a C library's programs, and the context of
    each program's first round."""
    problems = []
    contexts = {}
    for role in ROLES:
        variant = libc.variant(role)
        paths = sorted(glob.glob(os.path.join(directory, f"{variant}-[0-9]*.json")))
        if not paths:
            problems.append(f"{variant}: no report in {directory}")
        for path in paths:
            with open(path) as handle:
                report = json.load(handle)
            contexts.setdefault(role, report.get("context", {}))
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


def figures_table(directory, libc, contexts, problems):
    """The first table's rows for one C library, and the calls pooled."""
    static_only = any(context.get("dynamic_fixture") == NO_DYNAMIC_FIXTURE
                      for context in contexts.values())
    table = []
    calls = []
    for label, benchmark, kind in ROWS:
        if static_only and benchmark == "success/dynamic_fixture":
            continue
        wanted = {"success": ("call", "base"), "escape": ("call",),
                  "overshoot": ("call",), "memory": ("hwm_growth_kib",),
                  "cpu": ("cpu",)}[kind]
        figures = {}
        for role in ROLES:
            figures[role] = {}
            for figure in wanted:
                summary = load_samples(directory, libc.variant(role), benchmark, figure)
                if summary is None:
                    problems.append(f"{libc.variant(role)}: no samples of {figure} "
                                    f"for {benchmark}")
                figures[role][figure] = summary
            if kind == "success" and all(figures[role].values()):
                base = figures[role]["base"]["median"]
                figures[role]["ratio"] = figures[role]["call"]["median"] / base
        if any(summary is None for role in ROLES for summary in figures[role].values()):
            continue
        if kind not in ("memory", "cpu"):
            calls.append(f"{benchmark} {figures['pidfd']['call']['n']}/"
                         f"{figures['poll-fallback']['call']['n']}")
        table.append([label] + cells(kind, figures) + [goal_text(kind, figures)])
    return table, calls, static_only


def python_peer(directory):
    """The Python peer's version, or None with the reason it was skipped."""
    skipped = skipped_reason(directory, "python-peer")
    if skipped is not None:
        return None, skipped
    version = None
    for path in sorted(glob.glob(os.path.join(directory, "python-peer-*.json"))):
        with open(path) as handle:
            version = json.load(handle).get("python", version)
    return version, None


def median_p99(summary):
    return f"{fmt(summary['median'])} / {fmt(summary['p99'])}"


def heap_table(directory, libcs, sizes, problems):
    """The caller-memory table's rows, the goal's verdicts, the calls pooled
    per size and the medians to plot, for the C libraries that ran."""
    version, python_skipped = python_peer(directory)
    rows = []
    verdicts = []
    calls = []
    plotted = {mib: {} for mib in sizes}
    for libc in libcs:
        # figures[role, figure][mib], and the peers pooled over both roles.
        python = None
        figures = {}
        pooled = {}
        for mib in sizes:
            benchmark = f"caller_heap/{mib}mib"
            for role in ROLES:
                for figure in ["call"] + [peer for peer, _ in libc.peers]:
                    summary = load_samples(directory, libc.variant(role), benchmark, figure)
                    if summary is None:
                        problems.append(f"{libc.variant(role)}: no samples of {figure} "
                                        f"for {benchmark}")
                    figures.setdefault((role, figure), {})[mib] = summary
            for peer, _ in libc.peers:
                values = sum((load_values(directory, libc.variant(role), benchmark, peer)
                              for role in ROLES), [])
                pooled.setdefault(peer, {})[mib] = summarise(values) if values else None
        if any(summary is None for by_size in figures.values() for summary in by_size.values()):
            continue

        def runner_ratios(peer_medians):
            return " / ".join(
                fmt(figures["pidfd", "call"][mib]["median"] / peer_medians[mib], 2)
                for mib in sizes)

        for role, name in (("pidfd", "runner, pidfd"), ("poll-fallback", "runner, poll fallback")):
            rows.append([libc.name, name]
                        + [median_p99(figures[role, "call"][mib]) for mib in sizes] + ["-"])
            for mib in sizes:
                plotted[mib][libc.name, role] = figures[role, "call"][mib]["median"]
        for peer, name in libc.peers:
            rows.append([libc.name, name]
                        + [median_p99(pooled[peer][mib]) for mib in sizes]
                        + [runner_ratios({mib: pooled[peer][mib]["median"] for mib in sizes})])
            for mib in sizes:
                plotted[mib][libc.name, peer] = pooled[peer][mib]["median"]
        if libc.name == "glibc":
            python_name = "python3 subprocess.run (own process)"
            python = {mib: load_samples(directory, PYTHON_VARIANT, f"caller_heap/{mib}mib", "call")
                      for mib in sizes} if python_skipped is None else None
            if python is None:
                rows.append([libc.name, python_name]
                            + [f"skipped: {python_skipped}"] + ["-"] * len(sizes))
            elif any(summary is None for summary in python.values()):
                problems.extend(f"{PYTHON_VARIANT}: no samples for caller_heap/{mib}mib"
                                for mib in sizes if python[mib] is None)
                python = None
            else:
                rows.append([libc.name, python_name]
                            + [median_p99(python[mib]) for mib in sizes]
                            + [runner_ratios({mib: python[mib]["median"] for mib in sizes})])
                for mib in sizes:
                    plotted[mib][libc.name, "python"] = python[mib]["median"]

        # The goal judges each path against the peer measured in its own loop.
        for peer in libc.goal_peers:
            peer_name = dict(libc.peers)[peer]
            parts = []
            for role in ROLES:
                misses = []
                for mib in sizes:
                    call = figures[role, "call"][mib]
                    other = figures[role, peer][mib]
                    median_ratio = call["median"] / other["median"]
                    p99_ratio = call["p99"] / other["p99"]
                    if median_ratio > HEAP_RATIO:
                        misses.append(f"{mib} MiB median {median_ratio:.2f}x")
                    if p99_ratio > HEAP_P99_RATIO:
                        misses.append(f"{mib} MiB p99 {p99_ratio:.2f}x")
                text = f"{role.replace('-', ' ')} {verdict(not misses)}"
                if misses and JUDGED:
                    text += f" ({', '.join(misses)})"
                parts.append(text)
            verdicts.append(f"{libc.name}, against {peer_name}: " + ", ".join(parts))
        calls.append(f"{libc.name}: " + ", ".join(
            f"{mib} MiB {figures['pidfd', 'call'][mib]['n']}/"
            f"{figures['poll-fallback', 'call'][mib]['n']}"
            + (f"/{python[mib]['n']}" if python else "")
            for mib in sizes))
    return rows, verdicts, calls, version, python_skipped, plotted


# The figure's data file: one column per line of the plot, in this order.
PLOT_COLUMNS = [("glibc", "pidfd"), ("glibc", "poll-fallback"), ("glibc", "posix_spawn"),
                ("glibc", "fork_exec"), ("glibc", "python"),
                ("bionic", "pidfd"), ("bionic", "poll-fallback"), ("bionic", "posix_spawn"),
                ("bionic", "posix_spawn_vfork"), ("bionic", "fork_exec")]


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
        handle.write("# MiB, then the median call (ms) of: "
                     + " ".join(f"{libc}:{line}" for libc, line in PLOT_COLUMNS) + "\n")
        for mib in sizes:
            row = [plotted[mib].get(column) for column in PLOT_COLUMNS]
            values += [value for value in row if value is not None]
            handle.write(" ".join([str(mib)] + ["?" if value is None else f"{value:g}"
                                                for value in row]) + "\n")
    if not values:
        return False
    present = {libc for mib in sizes for libc, _ in plotted[mib]}
    python = any(("glibc", "python") in plotted[mib] for mib in sizes)
    # One y range for both panels, so that they compare at a glance.
    low = 10 ** math.floor(math.log10(min(values)))
    high = 10 ** math.ceil(math.log10(max(values)))
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmark_figure.gp")
    machine = machine_text().replace("\\", "").replace("'", "")
    result = subprocess.run(
        ["gnuplot", "-e", f"data='{data}'; output='{svg}'; machine='{machine}'; "
         f"python={int(python)}; bionic={int('bionic' in present)}; "
         f"ymin={low:g}; ymax={high:g}", script],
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

    problems = []
    ran = []
    skipped = {}
    sections = []
    for libc in LIBCS:
        reason = skipped_reason(directory, libc.name) if libc.name != "glibc" else None
        if reason is not None:
            skipped[libc.name] = reason
            continue
        libc_problems, contexts = check_reports(directory, libc)
        problems += libc_problems
        if libc_problems:
            continue
        ran.append(libc)
        table, calls, static_only = figures_table(directory, libc, contexts, problems)
        sections.append((libc, contexts, table, calls, static_only))
    heap_rows, heap_verdicts, heap_calls, python_version, python_skipped, plotted = heap_table(
        directory, ran, sizes, problems)

    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1

    header = ["figure", "pidfd median", "pidfd p99", "fallback median", "fallback p99",
              "baseline median (pidfd run / fallback run)", "ratio pidfd", "ratio fallback",
              "goal (pidfd/fallback)"]
    for libc, contexts, table, calls, static_only in sections:
        title = libc.name
        level = contexts["pidfd"].get("android_sdk_level")
        if level is not None:
            title += f" (static programs; the pidfd run at SDK level {level})"
        print(f"{title}:")
        render_table(header, table)
        print(f"calls pooled per figure (pidfd/fallback): {', '.join(calls)}")
        if static_only:
            print("no dynamic fixture: every program of this build is static")
        print(f"variants: {contexts['pidfd'].get('runner_variant')} / "
              f"{contexts['poll-fallback'].get('runner_variant')}")
        print()
    for name, reason in skipped.items():
        print(f"{name}: not run: {reason}")
        print()

    print("successful call of the static fixture from a caller holding written memory, "
          "median / p99 in ms; every call makes a process group or session of its own for "
          "the child, gives it /dev/null for input and one pipe for output and errors, reads "
          "the pipe to its end, reaps the child and checks \"Success\" and exit status 0; "
          "the peers take turns with the runner call by call, their figures pooled over both "
          "programs of their C library")
    render_table(["C library", "call"] + [f"{mib} MiB" for mib in sizes]
                 + ["runner pidfd / this, median per size"], heap_rows)
    print()
    listed = ", ".join(f"{mib} MiB" for mib in sizes)
    print(f"goal: the runner within {HEAP_RATIO:g}x the median and {HEAP_P99_RATIO:g}x the p99 "
          f"of posix_spawn + waitpid measured in the same program, at every size ({listed}):")
    for line in heap_verdicts:
        print(f"  {line}")
    print("calls pooled per size (pidfd/fallback[/python]): " + "; ".join(heap_calls))
    if python_skipped is not None:
        print(f"python3 subprocess.run peer skipped: {python_skipped}")
    else:
        print(f"python3 subprocess.run peer: Python {python_version or 'unknown'}, "
              "run in its own process between the benchmark programs, not call by call")
    load = load_text(directory)
    if load is not None:
        print(load)
    if svg is not None:
        if not write_figure(svg, sizes, plotted):
            print(f"gnuplot could not draw {svg}", file=sys.stderr)
            return 1
        print(f"figure: {svg}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
