"""The tables of what the test command proves: scripts/targets.tsv (the
targets) and scripts/runs.tsv (the runs on each), read in this one place."""
import os
from dataclasses import dataclass, field

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TARGETS = os.path.join(ROOT, "scripts", "targets.tsv")
RUNS = os.path.join(ROOT, "scripts", "runs.tsv")

WHATS = ("suites", "driver", "production")
NEEDS = ("user", "kernel", "device")
SELECT_KEYS = ("L", "E", "R", "X", "G")


class TableError(Exception):
    pass


@dataclass(frozen=True)
class Target:
    name: str
    klass: str
    abi: str
    arch: str
    libc: str
    preset: str
    needs: str  # "ndk" or ""


@dataclass(frozen=True)
class Run:
    targets: tuple
    name: str
    what: str
    select: dict = field(hash=False)
    alone: bool
    needs: str
    sdk: int  # 0: none
    filters: tuple  # Android releases, e.g. ("13", "14", "15")
    expect: str  # "pass" or "sigsys"
    pidfd_open: int  # -1: not counted
    env: tuple  # NAME=VALUE words
    why: str

    def label(self):
        return self.name


def _rows(path):
    """(line number, {column: value}) of a table's rows; "-" reads as ""."""
    header = None
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if header is None:
                header = fields
                continue
            if len(fields) != len(header):
                raise TableError("%s:%d: %d columns, the header has %d"
                                 % (path, number, len(fields), len(header)))
            yield number, {name: ("" if value == "-" else value) for name, value in zip(header, fields)}


def targets(path=TARGETS):
    found = {}
    from .arches import ARCHES
    for number, row in _rows(path):
        target = Target(row["target"], row["class"], row["abi"], row["arch"], row["libc"],
                        row["preset"], row["needs"])
        if target.arch not in ARCHES:
            raise TableError("%s:%d: no architecture %r" % (path, number, target.arch))
        if target.libc not in ("glibc", "bionic") or target.needs not in ("", "ndk"):
            raise TableError("%s:%d: cannot read %r" % (path, number, row))
        if target.name in found:
            raise TableError("%s:%d: target %s twice" % (path, number, target.name))
        found[target.name] = target
    return found


def _select(text, where):
    select = {}
    alone = False
    for word in text.split():
        if word == "alone":
            alone = True
            continue
        key, equals, value = word.partition("=")
        if not equals or key not in SELECT_KEYS or key in select or not value:
            raise TableError("%s: cannot read the select word %r" % (where, word))
        select[key] = value
    return select, alone


def runs(path=RUNS, known=None):
    known = known if known is not None else targets()
    names = set(known) | {t.klass for t in known.values()}
    found = []
    for number, row in _rows(path):
        where = "%s:%d" % (path, number)
        select, alone = _select(row["select"], where)
        expect, *rest = row["expect"].split() or [""]
        pidfd_open = -1
        for word in rest:
            key, _, value = word.partition("=")
            if key != "pidfd_open" or not value.isdigit():
                raise TableError("%s: cannot read the expectation %r" % (where, word))
            pidfd_open = int(value)
        run = Run(targets=tuple(row["targets"].split(",")), name=row["run"], what=row["what"],
                  select=select, alone=alone, needs=row["needs"],
                  sdk=int(row["sdk"]) if row["sdk"] else 0,
                  filters=tuple(row["filters"].split("+")) if row["filters"] else (),
                  expect=expect, pidfd_open=pidfd_open, env=tuple(row["env"].split()),
                  why=row["why"])
        if run.what not in WHATS or run.needs not in NEEDS or run.expect not in ("pass", "sigsys"):
            raise TableError("%s: cannot read %r" % (where, row))
        if run.what != "suites" and (select or alone):
            raise TableError("%s: only suites are chosen by select" % where)
        if run.expect == "sigsys" and not run.filters:
            raise TableError("%s: a SIGSYS control needs a filter" % where)
        for name in run.targets:
            klass, _, libc = name.partition("/")
            if klass not in names or libc not in ("", "glibc", "bionic"):
                raise TableError("%s: no target or class %r" % (where, name))
        for word in run.filters:
            release, _, kind = word.partition(":")
            if not release or kind not in ("", "plain"):
                raise TableError("%s: cannot read the filter %r" % (where, word))
        for word in run.env:
            if "=" not in word or not word.split("=", 1)[0].isidentifier():
                raise TableError("%s: %r is no NAME=VALUE" % (where, word))
        found.append(run)
    seen = set()
    for target in known.values():
        for run in runs_of(target, found):
            if (target.name, run.name) in seen:
                raise TableError("%s: run %s twice on %s" % (path, run.name, target.name))
            seen.add((target.name, run.name))
    return found


def runs_of(target, all_runs):
    """The runs whose first column names the target, its class, or its class
    on its C library (CLASS/LIBC)."""
    names = {target.name, target.klass, "%s/%s" % (target.klass, target.libc)}
    return [run for run in all_runs if names.intersection(run.targets)]
