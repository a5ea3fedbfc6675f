"""The tables of what the test command proves: scripts/targets.tsv (the
targets), scripts/releases.tsv (the Android releases) and scripts/runs.tsv
(the runs on each), read in this one place."""
import os
from dataclasses import dataclass, field

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TARGETS = os.path.join(ROOT, "scripts", "targets.tsv")
RUNS = os.path.join(ROOT, "scripts", "runs.tsv")
RELEASES = os.path.join(ROOT, "scripts", "releases.tsv")

WHATS = ("suites", "driver", "production")
NEEDS = ("user", "kernel", "device", "selinux")
EXPECTS = ("pass", "sigsys", "refused")
# The domains of selinux runs, and where their program may lie.
DOMAINS = ("shell", "untrusted_app", "untrusted_app_27")
PLACES = ("", "data", "local-tmp")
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
class Release:
    name: str
    sdk: int
    filter: str   # the release whose app filter its apps run under
    policy: str   # the release whose SELinux policy its machines boot with
    why: str


@dataclass(frozen=True)
class Run:
    targets: tuple
    name: str
    what: str
    select: dict = field(hash=False)
    alone: bool
    needs: str
    release: object  # a Release, or None
    filters: tuple  # filter words as written: app, RELEASE, RELEASE:plain
    domain: str  # a selinux run's domain, or ""
    location: str  # where a selinux run's program lies: "", "data" or "local-tmp"
    expect: str  # "pass", "sigsys" or "refused"
    pidfd_open: int  # -1: not counted
    denied: tuple  # a control's expected AVC denial: (permission, type), or ()
    env: tuple  # NAME=VALUE words
    why: str

    def label(self):
        return self.name

    @property
    def sdk(self):
        """The SDK level the runner reads, or 0."""
        return self.release.sdk if self.release else 0

    def filter_releases(self, releases=None):
        """The filter words with "app" and each release name made the
        release whose filter it is: ("13", "14:plain", ...)."""
        known = releases if releases is not None else globals()["releases"]()
        words = []
        for word in self.filters:
            name, colon, kind = word.partition(":")
            release = self.release if name == "app" else known[name]
            words.append(release.filter + colon + kind)
        return tuple(words)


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


def releases(path=RELEASES):
    found = {}
    for number, row in _rows(path):
        if not row["sdk"].isdigit() or not row["filter"] or not row["policy"]:
            raise TableError("%s:%d: cannot read %r" % (path, number, row))
        release = Release(row["release"], int(row["sdk"]), row["filter"], row["policy"], row["why"])
        if release.name in found:
            raise TableError("%s:%d: release %s twice" % (path, number, release.name))
        found[release.name] = release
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


def runs(path=RUNS, known=None, known_releases=None):
    known = known if known is not None else targets()
    known_releases = known_releases if known_releases is not None else releases()
    names = set(known) | {t.klass for t in known.values()}
    found = []
    for number, row in _rows(path):
        where = "%s:%d" % (path, number)
        select, alone = _select(row["select"], where)
        expect, *rest = row["expect"].split() or [""]
        pidfd_open = -1
        denied = ()
        for word in rest:
            key, _, value = word.partition("=")
            if key == "pidfd_open" and value.isdigit():
                pidfd_open = int(value)
            elif key == "denied" and value.count(":") == 1 and all(value.split(":")):
                denied = tuple(value.split(":"))
            else:
                raise TableError("%s: cannot read the expectation %r" % (where, word))
        if row["release"] and row["release"] not in known_releases:
            raise TableError("%s: no release %r (scripts/releases.tsv)" % (where, row["release"]))
        domain, _, location = row["domain"].partition(":")
        run = Run(targets=tuple(row["targets"].split(",")), name=row["run"], what=row["what"],
                  select=select, alone=alone, needs=row["needs"],
                  release=known_releases.get(row["release"]),
                  filters=tuple(row["filters"].split("+")) if row["filters"] else (),
                  domain=domain, location=location, expect=expect, pidfd_open=pidfd_open,
                  denied=denied, env=tuple(row["env"].split()), why=row["why"])
        if run.what not in WHATS or run.needs not in NEEDS or run.expect not in EXPECTS:
            raise TableError("%s: cannot read %r" % (where, row))
        if run.what != "suites" and (select or alone):
            raise TableError("%s: only suites are chosen by select" % where)
        if run.expect == "sigsys" and not run.filters:
            raise TableError("%s: a SIGSYS control needs a filter" % where)
        if (run.needs == "selinux") != bool(run.domain) or (
                run.domain and (run.domain not in DOMAINS or location not in PLACES
                                or (run.domain == "shell" and location))):
            raise TableError("%s: a selinux run, and only one, names a domain (%s), its program "
                             "where the domain allows (%s)" % (where, ", ".join(DOMAINS),
                                                                ", ".join(p for p in PLACES if p)))
        if run.needs == "selinux" and not run.release:
            raise TableError("%s: a selinux run names the release whose policy it runs under"
                             % where)
        if (run.denied or run.expect == "refused") and run.needs != "selinux":
            raise TableError("%s: only selinux runs expect a denial" % where)
        if run.expect == "refused" and not run.denied:
            raise TableError("%s: a refused exec names the denial that refuses it" % where)
        for name in run.targets:
            klass, _, libc = name.partition("/")
            if klass not in names or libc not in ("", "glibc", "bionic"):
                raise TableError("%s: no target or class %r" % (where, name))
        for word in run.filters:
            release, _, kind = word.partition(":")
            if kind not in ("", "plain") or not (
                    release in known_releases or (release == "app" and run.release)):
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
