"""From a target's runs (scripts/runs.tsv) to the jobs that carry them out:
one job a program started, with where it runs (host.executor), what it is
started with, and how it is judged.  For runs by hand: HARNESS_RUNS, a
regular expression, keeps only the runs whose names it matches, and
HARNESS_ROUNDS=N makes N jobs of each (in one boot of a machine)."""
import os
import re
import shlex
from dataclasses import dataclass, field, replace

from . import builds, device, tools
from .host import executor
from .table import ROOT

WORK = os.path.join(ROOT, "build", "harness", "runs")


@dataclass
class Job:
    target: object
    run: object
    place: object
    name: str
    judge: str          # gtest, driver, production, sigsys or refused
    program: str        # the build tree's path of the program
    arguments: list
    env: list           # NAME=VALUE words, the run's own
    timeout: int
    cwd: str
    filters: list = field(default_factory=list)   # BPF files, host paths
    limiter: str = ""   # the build's scenario-limit program: measure first
    trace: bool = False  # count pidfd_open with strace (natively)
    gtest_tests: list = field(default_factory=list)  # the ctest tests it stands for

    @property
    def device(self):
        return self.run.needs == "device"

    @property
    def selinux(self):
        return self.run.needs == "selinux"

    @property
    def background(self):
        return self.judge == "production"

    def where(self):
        if self.selinux and self.place.kind != "skip":
            return "%s, Android %s's policy, %s%s" % (
                self.place.describe()[:-1], self.run.release.policy, self.run.domain,
                {"data": " from its data directory", "local-tmp": " from /data/local/tmp"}.get(
                    self.run.location, "") + ")")
        return self.place.describe()


def _driver(directory):
    return os.path.join(directory, "driver", "business_uid_holder_process_test")


def _limiter(directory):
    return os.path.join(directory, "tests", "driver", "business_uid_holder_scenario_limit")


def _filter_label(run, target):
    return "Android %s %s" % ("+".join(w.replace(":plain", " (plain policy)")
                                       for w in run.filter_releases()), target.abi)


def plan(target, host, directory, all_tests=None):
    """The jobs of every run on the target, with their places; runs that
    cannot run here come back as jobs whose place is a skip."""
    from .table import runs, runs_of
    jobs = []
    all_tests = all_tests if all_tests is not None else builds.listing(directory)
    only = os.environ.get("HARNESS_RUNS")
    for run in runs_of(target, runs()):
        if only and not re.search(only, run.name):
            continue
        place = executor(target, run.needs, host)
        # The run's own settings come last, and so win: a control may take
        # a C library's switch away.
        env = []
        if run.sdk:
            env.append("BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=%d" % run.sdk)
        filters = []
        if run.filters:
            env.append("BUSINESS_UID_HOLDER_TEST_APP_FILTER=" + _filter_label(run, target))
            env += tools.LIBC_SWITCHES[target.libc]
        env += run.env
        if run.what == "suites":
            chosen = builds.listing(directory, run.select)
            if not chosen:
                raise builds.BuildError("%s: run %s chooses no test" % (target.name, run.name))
            for program in builds.programs(all_tests, chosen, run.select.get("G")):
                if place.kind != "skip" and run.filters:
                    filters = [tools.app_filter(w, target, threads=True)
                               for w in run.filter_releases()]
                suffix = program.short()
                if len(program.tests) == 1 and program.tests[0] != os.path.basename(program.path):
                    suffix = program.tests[0]
                jobs.append(Job(target, run, place, "%s.%s" % (run.name, suffix), "gtest",
                                program.path, list(program.arguments), env, program.timeout,
                                program.directory, filters, gtest_tests=program.tests))
        else:
            if place.kind != "skip" and run.filters:
                filters = [tools.app_filter(w, target, threads=False)
                           for w in run.filter_releases()]
            judge = "production" if run.what == "production" else (
                run.expect if run.expect in ("sigsys", "refused") else "driver")
            arguments = ["--production-timeout"] if run.what == "production" else []
            measure = judge == "driver" and not any(
                w.startswith("VORLANE_PROCESS_TEST_TIMEOUT_MS=") for w in env)
            jobs.append(Job(target, run, place, run.name, judge, _driver(directory), arguments,
                            env, 420 if run.what == "production" else 300, ROOT, filters,
                            limiter=_limiter(directory) if measure else "",
                            trace=run.pidfd_open >= 0))
    rounds = int(os.environ.get("HARNESS_ROUNDS", "1"))
    if rounds > 1:
        jobs = [replace(job, name="%s.round%d" % (job.name, number))
                for number in range(1, rounds + 1) for job in jobs]
    return jobs


@dataclass
class Paths:
    """Where a job's files are at its place."""
    results: str        # the directory of NAME.out, .err, .status, ...
    device_root: str    # the device root, for device jobs
    work_root: str      # the driver's work root, outside a device root
    mksh: str           # the target's Android mksh, for @mksh


def program_in_place(job):
    return device.HOME + "/" + os.path.basename(job.program) if job.device else job.program


def launch_words(job, paths):
    """launch's options and the program's words for a job at its place
    (scripts/harness/launch.c), without --status, --out and --err."""
    words = ["--timeout", str(job.timeout)]
    env = [w.replace("@mksh", paths.mksh) for w in job.env]
    arguments = list(job.arguments)
    if job.judge == "gtest":
        report = (device.RESULTS if job.device else paths.results) + "/%s.xml" % job.name
        arguments.append("--gtest_output=xml:" + report)
    if job.device:
        words += ["--root", paths.device_root, "--user", "%d:%d" % (device.SHELL_ID, device.SHELL_ID),
                  "--cwd", device.HOME, "--clear-env", "--env", "PATH=/system/bin"]
        if job.judge != "gtest":
            words += ["--entries", paths.device_root + device.HOME, paths.results + "/%s.entries" % job.name]
    else:
        words += ["--cwd", job.cwd]
        if job.judge != "gtest":
            env.append("VORLANE_PROCESS_TEST_WORK_ROOT=" + paths.work_root)
            words += ["--entries", paths.work_root, paths.results + "/%s.entries" % job.name]
    for word in env:
        words += ["--env", word]
    for bpf in job.filters:
        words += ["--filter", bpf]
    return words + ["--", program_in_place(job)] + arguments


def quoted(words):
    return " ".join(shlex.quote(w) for w in words)
