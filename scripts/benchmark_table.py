#!/usr/bin/env python3
"""Prints one table from the JSON reports of the two runner benchmarks.

    benchmark_table.py PIDFD.json FALLBACK.json

Rows are the figures, columns the median and p99 on each runner path, the
bare fork + exec + waitpid baseline measured alongside, the ratio of each
path's median to its baseline, and the goal for the figure with a verdict.
Exits with status 1 when a report is missing a benchmark or holds an error;
a missed goal is reported, not treated as a failure.
"""
import json
import sys

SUCCESS_RATIO = {"pidfd": 1.5, "fallback": 3.0}
SUCCESS_P99_MS = 5.0
NEAR_100_MS = 50.0

# (label, benchmark name, kind)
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
]


def load(path):
    with open(path) as handle:
        report = json.load(handle)
    results = {}
    for entry in report.get("benchmarks", []):
        # "success/static_fixture/iterations:400/manual_time" -> first two parts
        name = "/".join(entry["name"].split("/")[:2])
        results[name] = entry
    return report.get("context", {}), results


def verdict(ok):
    return "met" if ok else "MISSED"


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def goal_text(kind, pidfd, fallback):
    if kind == "success":
        ratios = [pidfd["ratio"], fallback["ratio"]]
        p99s = [pidfd["p99"], fallback["p99"]]
        maxima = [pidfd["max"], fallback["max"]]
        return (
            f"ratio <={SUCCESS_RATIO['pidfd']}x / <={SUCCESS_RATIO['fallback']}x: "
            f"{verdict(ratios[0] <= SUCCESS_RATIO['pidfd'])}/"
            f"{verdict(ratios[1] <= SUCCESS_RATIO['fallback'])}; "
            f"p99 <{SUCCESS_P99_MS} ms: {verdict(p99s[0] < SUCCESS_P99_MS)}/"
            f"{verdict(p99s[1] < SUCCESS_P99_MS)}; "
            f"max {fmt(maxima[0], 1)}/{fmt(maxima[1], 1)} ms, none near 100 ms: "
            f"{verdict(max(maxima) < NEAR_100_MS)}"
        )
    if kind == "escape":
        return (
            f"median <=2 ms / <=10 ms: {verdict(pidfd['median'] <= 2.0)}/"
            f"{verdict(fallback['median'] <= 10.0)}"
        )
    if kind == "overshoot":
        return (
            f"median <=2 ms: {verdict(pidfd['median'] <= 2.0)}/"
            f"{verdict(fallback['median'] <= 2.0)}"
        )
    if kind == "memory":
        worst = max(pidfd["hwm_growth_kib_max"], fallback["hwm_growth_kib_max"])
        note = "" if pidfd.get("hwm_reset") and fallback.get("hwm_reset") else \
            " (VmHWM could not be reset: growth understated)"
        return f"< 1024 KiB: {verdict(worst < 1024)}{note}"
    raise ValueError(kind)


def cells(kind, pidfd, fallback):
    if kind == "memory":
        return [fmt(pidfd["hwm_growth_kib_median"], 0), fmt(pidfd["hwm_growth_kib_max"], 0),
                fmt(fallback["hwm_growth_kib_median"], 0),
                fmt(fallback["hwm_growth_kib_max"], 0), "-", "-", "-"]
    row = [fmt(pidfd["median"]), fmt(pidfd["p99"]),
           fmt(fallback["median"]), fmt(fallback["p99"])]
    if kind == "success":
        row += [f"{fmt(pidfd['base_median'])} / {fmt(fallback['base_median'])}",
                fmt(pidfd["ratio"], 2), fmt(fallback["ratio"], 2)]
    else:
        row += ["-", "-", "-"]
    return row


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    contexts = {}
    reports = {}
    for variant, path in (("pidfd", argv[1]), ("fallback", argv[2])):
        contexts[variant], reports[variant] = load(path)

    problems = []
    for variant, results in reports.items():
        for _, name, _ in ROWS:
            entry = results.get(name)
            if entry is None:
                problems.append(f"{variant}: no result for {name}")
            elif entry.get("error_occurred"):
                problems.append(f"{variant}: {name}: {entry.get('error_message')}")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1

    header = ["figure", "pidfd median", "pidfd p99", "fallback median", "fallback p99",
              "baseline median (pidfd run / fallback run)", "ratio pidfd", "ratio fallback",
              "goal (pidfd/fallback)"]
    lines = [header]
    for label, name, kind in ROWS:
        pidfd = reports["pidfd"][name]
        fallback = reports["fallback"][name]
        lines.append([label] + cells(kind, pidfd, fallback) +
                     [goal_text(kind, pidfd, fallback)])

    widths = [max(len(line[column]) for line in lines) for column in range(len(header))]
    def render(line):
        return "| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths)) + " |"
    print(render(lines[0]))
    print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    for line in lines[1:]:
        print(render(line))

    calls = {name: (reports["pidfd"][name]["iterations"], reports["fallback"][name]["iterations"])
             for _, name, _ in ROWS}
    print()
    print("calls per figure (pidfd/fallback): " +
          ", ".join(f"{name} {a}/{b}" for name, (a, b) in calls.items()))
    print(f"variants: {contexts['pidfd'].get('runner_variant')} / "
          f"{contexts['fallback'].get('runner_variant')}; "
          f"load average at start: {contexts['pidfd'].get('load_avg')} / "
          f"{contexts['fallback'].get('load_avg')}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
