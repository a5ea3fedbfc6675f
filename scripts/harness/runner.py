"""Carries out a target's jobs where host.executor puts them, and judges
each with the judge of its kind (verdict.py, judge_driver.py), whatever its
place: natively and under qemu-user here, two at a time, and on the
target's emulated machine in one boot."""
import concurrent.futures
import os
import shutil
import subprocess
import threading
import time

from . import binfmt, builds, device, jobs as jobs_module, judge_driver, machine, selinux, tools, \
    verdict
from .host import probe
from .table import ROOT

WITNESS = os.path.join(ROOT, "scripts", "emulation", "freeze-witness", "freeze_witness.cpp")
TRACER = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=pidfd_open", "-e", "signal=none"]


class Outcome:
    """A job's files, read back from wherever it ran."""

    def __init__(self, job, directory, problem="", staged=(), program=None):
        self.job = job
        self.program = program or job.program
        name = job.name
        self.status = verdict.ended(verdict.read(os.path.join(directory, name + ".status"), "r"))
        self.out = verdict.read(os.path.join(directory, name + ".out"))
        self.err = verdict.read(os.path.join(directory, name + ".err"))
        self.xml = verdict.read(os.path.join(directory, name + ".xml"))
        entries = os.path.join(directory, name + ".entries")
        self.entries = None
        if os.path.exists(entries):
            self.entries = [e for e in verdict.read(entries, "r").splitlines() if e]
            if job.device or job.selinux:
                # What was staged there, and the reports' directory, are the
                # harness's own.
                own = {os.path.basename(p) for p in (job.program,) + tuple(staged)}
                own.add(os.path.basename(device.RESULTS))
                self.entries = [e for e in self.entries if e not in own]
        limit = verdict.read(os.path.join(directory, name + ".limit"), "r").strip()
        self.limit = int(limit) if limit.isdigit() else 0
        self.strace = verdict.read(os.path.join(directory, name + ".strace"), "r")
        self.traced = os.path.exists(os.path.join(directory, name + ".strace"))
        self.problem = problem


def judge(outcome):
    job = outcome.job
    if outcome.problem:
        return verdict.Verdict(ok=False, faults=[outcome.problem], summary="not run")
    if job.judge == "gtest":
        result = verdict.gtest_verdict(outcome.status, outcome.xml, outcome.out + outcome.err)
        # In the device root every program is the target's own: a test skipped
        # because the filter killed the shell it starts would hide a fault, and
        # so would one that did not find the root or the directory it was
        # given.
        forbidden = any(w.startswith("BUSINESS_UID_HOLDER_TEST_FORBIDDEN_EXEC_DIR=") for w in job.env)
        for name, reason in result.skips:
            if (job.device or job.selinux) and (
                    reason.startswith("under the app seccomp filter of ")
                    or reason.startswith(("no /system/bin/pm here", "this /system/bin/pm is not"))
                    or (forbidden and "BUSINESS_UID_HOLDER_TEST_FORBIDDEN_EXEC_DIR" in reason)):
                result.ok = False
                result.faults.append("skipped in the device root: %s: %s" % (name, reason))
        return result
    if job.judge == "sigsys":
        return verdict.sigsys_verdict(outcome.status, outcome.out)
    if job.judge == "refused":
        return verdict.refused_verdict(outcome.status, outcome.out, outcome.err, outcome.program)
    limit = outcome.limit or _fixed_limit(job)
    if outcome.status.kind == "lost":
        return verdict.Verdict(ok=False, faults=[str(outcome.status)], summary="no status")
    mode = "production" if job.judge == "production" else "normal"
    result = judge_driver.driver_verdict(mode, str_status(outcome.status), outcome.out, outcome.err,
                                         outcome.entries, limit)
    lines = len(outcome.out.splitlines())
    verdict_ = verdict.Verdict(ok=result.ok, faults=list(result.faults),
                               summary="%d lines%s" % (lines, ", as they must be" if result.ok else ""))
    if job.trace and job.run.pidfd_open >= 0:
        if outcome.traced:
            calls = verdict.pidfd_open_calls(outcome.strace)
            verdict_.summary += "; %d pidfd_open calls" % calls
            if calls != job.run.pidfd_open:
                verdict_.ok = False
                verdict_.faults.append("%d pidfd_open calls, expected %d" % (calls, job.run.pidfd_open))
        else:
            verdict_.summary += "; pidfd_open not counted (no strace at this place)"
    if limit and job.judge == "driver":
        verdict_.summary += "; scenario limit %d ms" % limit
    return verdict_


def str_status(status):
    if status.kind in ("exit", "signal"):
        return "%s %d" % (status.kind, status.number)
    return "timeout"


def _fixed_limit(job):
    for word in job.env:
        if word.startswith("VORLANE_PROCESS_TEST_TIMEOUT_MS="):
            return int(word.split("=", 1)[1])
    return 200


# --- natively and under qemu-user -----------------------------------------

def _measure_limit(job, directory, trace):
    command = ([] if not trace else TRACER + ["-o", "/dev/null"]) + [job.limiter, job.program]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    with open(os.path.join(directory, job.name + ".limit-err"), "w") as handle:
        handle.write(done.stderr)
    value = done.stdout.strip()
    if done.returncode != 0 or not value.isdigit():
        raise RuntimeError("the scenario limit could not be measured (%s): %s"
                           % (job.limiter, done.stderr.strip()))
    with open(os.path.join(directory, job.name + ".limit"), "w") as handle:
        handle.write(value + "\n")
    return value


def run_here(job, directory, userland, host):
    """One job natively or under qemu-user; its files go to `directory`."""
    problem = ""
    root = os.path.join(directory, job.name + ".root")
    work_root = os.path.join(directory, job.name + ".work-root")
    try:
        arch = job.target.arch if job.place.kind == "native" else host.arch
        launch = tools.tool("launch", arch)
        if job.device:
            shutil.rmtree(root, ignore_errors=True)
            device.fill(root, userland, job.target.abi, job.run.sdk or 33, [job.program], reports=True)
        elif job.judge != "gtest":
            shutil.rmtree(work_root, ignore_errors=True)
            os.makedirs(work_root)
        trace = job.trace and shutil.which("strace") is not None
        extra = []
        if job.limiter:
            extra = ["--env", "VORLANE_PROCESS_TEST_TIMEOUT_MS=" + _measure_limit(job, directory, trace)]
        paths = jobs_module.Paths(directory, root, work_root,
                                  "/system/bin/sh" if job.device else os.path.join(userland or "", "mksh"))
        words = jobs_module.launch_words(job, paths)
        command = [launch, "--status", os.path.join(directory, job.name + ".status"),
                   "--out", os.path.join(directory, job.name + ".out"),
                   "--err", os.path.join(directory, job.name + ".err")] + extra + words
        if trace:
            command = TRACER + ["-o", os.path.join(directory, job.name + ".strace")] + command
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True)
        if done.returncode != 0:
            problem = "launch could not run the job (status %d): %s" % (done.returncode, done.stdout)
        if job.device:
            report = os.path.join(root, device.RESULTS.lstrip("/"), job.name + ".xml")
            if os.path.exists(report):
                shutil.copyfile(report, os.path.join(directory, job.name + ".xml"))
    except (OSError, RuntimeError, tools.ToolError) as error:
        problem = str(error)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work_root, ignore_errors=True)
    return Outcome(job, directory, problem)


class Witness:
    """Watches the host while qemu-user runs: a test that overran its time
    by far may have been held up by the whole machine, which no test can
    tell from the inside (scripts/emulation/freeze-witness)."""

    def __init__(self, log_path):
        self.log_path = log_path
        binary = os.path.join(ROOT, "build", "harness", "freeze_witness")
        with builds.Locked(binary):
            if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(WITNESS):
                subprocess.run(["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-o",
                                binary + ".new", WITNESS], check=True)
                os.replace(binary + ".new", binary)
        self.process = subprocess.Popen([binary, log_path])

    def stop(self):
        self.process.terminate()
        self.process.wait()
        return verdict.read(self.log_path, "r")


# --- a target ---------------------------------------------------------------

class Report:
    def __init__(self, target, out):
        self.target = target
        self.out = out
        self.lock = threading.Lock()
        self.rows = []

    def job(self, job, result, took):
        word = "FAIL" if not result.ok else ("SKIP" if result.skipped else "pass")
        with self.lock:
            self.rows.append((job, result))
            self.out.write("%s %s: %s, %s%s (%.0f s): %s\n" % (
                word, self.target.name, job.name, job.where(),
                ", SDK %d" % job.run.sdk if job.run.sdk else "",
                took, result.summary))
            if job.judge == "gtest" and result.skips:
                reasons = {}
                for _, reason in result.skips:
                    reasons[reason] = reasons.get(reason, 0) + 1
                for reason, count in sorted(reasons.items()):
                    self.out.write("     %d skipped: %s\n" % (count, reason))
            for fault in result.faults:
                self.out.write("     " + fault.replace("\n", "\n     ") + "\n")
            self.out.flush()

    def skipped(self, job):
        with self.lock:
            result = verdict.Verdict(ok=True, skipped=True, summary=job.place.detail)
            self.rows.append((job, result))
            self.out.write("SKIP %s: %s: %s\n" % (self.target.name, job.name, job.place.describe()))

    def table(self):
        """run x place x SDK x filters, with the tests or lines of each."""
        self.out.write("\n%s: the table of runs\n" % self.target.name)
        self.out.write("| run | where | SDK | filters | passed | skipped | failed |\n|---|---|---|---|---|---|---|\n")
        grouped = {}
        for job, result in self.rows:
            key = (job.run.name, job.where(), job.run.sdk, "+".join(job.run.filter_releases()) or "-")
            entry = grouped.setdefault(key, [0, 0, 0])
            if job.judge == "gtest" and result.summary and "passed" in result.summary:
                entry[0] += len(result.passed)
                entry[1] += len(result.skips)
                entry[2] += len(result.failed) + (0 if result.ok else (0 if result.failed else 1))
            else:
                index = 2 if not result.ok else (1 if result.skipped else 0)
                entry[index] += 1
        for (run, where, sdk, filters), (passed, skipped, failed) in grouped.items():
            self.out.write("| %s | %s | %s | %s | %d | %d | %d |\n"
                           % (run, where, sdk or "-", filters, passed, skipped, failed))


def _selinux_boot(target, release, jobs, userland, report, out):
    """One boot with a release's policy; every job is judged by its kind's
    judge and by its AVC lines."""
    run_dir = os.path.join(ROOT, "build", "emulated", target.arch, "%s-selinux-%s"
                           % (target.name, release))
    os.makedirs(run_dir, exist_ok=True)
    begun = time.monotonic()
    layouts = []
    with open(os.path.join(run_dir, "machine.log"), "w") as log:
        try:
            problem, layouts = selinux.boot(target, release, jobs, userland, run_dir, log)
        except (OSError, machine.MachineError, tools.ToolError, selinux.SelinuxError,
                selinux.sepolicy.Failure) as error:
            problem = str(error)
    out.write("%s: the %s machine under Android %s's policy ran %d jobs in %.0f s\n"
              % (target.name, target.arch, release, len(jobs), time.monotonic() - begun))
    results = os.path.join(run_dir, "results")
    kernel_log = verdict.read(os.path.join(results, "kernel.log"), "r")
    if not problem and layouts:
        found = selinux.boot_problems(kernel_log)
        if found:
            problem = "; ".join(found)
    pids = {}
    for job in jobs:
        pid = selinux.first_pid(verdict.read(os.path.join(results, job.name + ".status"), "r"))
        if pid:
            pids[job.name] = pid
    owned, others = selinux.attribute(kernel_log, layouts, pids) if layouts else ({}, [])
    # PID 1 labels the root in the kernel domain while permissive; any other
    # denial that no job's processes made is the machine's, and fails them all.
    stray = [l for l in others if " denied " in l and "permissive=1" not in l]
    with open(os.path.join(run_dir, "avc.log"), "w") as handle:
        for name in sorted(owned):
            handle.write("".join("%s: %s\n" % (name, l) for l in owned[name]))
        handle.write("".join("(no job's): %s\n" % l for l in others))
    if stray and not problem:
        problem = "AVC denials of no job's processes:\n" + "\n".join(stray)
    staged = [l.job.program for l in layouts if l.entry == "shell"] + \
             [l.job.limiter for l in layouts if l.job.limiter] + \
             [l.job.program for l in layouts if l.job.run.location]
    programs = {l.job.name: l.program for l in layouts}
    for job in jobs:
        outcome = Outcome(job, results, problem, staged, programs.get(job.name))
        result = judge(outcome)
        if not problem:
            avc = verdict.avc_verdict(owned.get(job.name, []), job.run.denied)
            result.ok = result.ok and avc.ok
            result.faults += avc.faults
            result.summary += "; " + avc.summary
            if job.name not in pids:
                result.ok = False
                result.faults.append("its status names no pid: its AVC lines cannot be found")
        report.job(job, result, outcome.status.ms / 1000)


def fetch(target, log):
    """Downloads what the target's runs need from outside: the sources of
    Android's mksh and toybox, the emulated machine's kernel and userland."""
    from .host import executor
    from .table import runs, runs_of
    host = probe()
    places = [executor(target, run.needs, host) for run in runs_of(target, runs())]
    if any(place.kind != "skip" for place in places) and any(
            run.needs == "device" or any("@mksh" in w for w in run.env)
            for run in runs_of(target, runs())):
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "android", "userland-build.sh"), "fetch"],
                       stdout=log, stderr=subprocess.STDOUT, check=True)
    if any(place.kind == "machine" for place in places):
        machine.fetch(target.arch, log)


def prepare(target, log):
    """Everything the target's jobs need, built: its preset, the tools, its
    Android userland, the filters, the machine's packages."""
    host = probe()
    if target.needs == "ndk" and not host.ndk:
        return None, None, []
    env_ndk = {"ANDROID_NDK_HOME": host.ndk} if host.ndk else {}
    os.environ.update(env_ndk)
    directory = builds.build(target, log)
    planned = jobs_module.plan(target, host, directory)
    places = {job.place.kind for job in planned}
    userland = None
    if any(job.device or job.selinux or any("@mksh" in w for w in job.env) for job in planned
           if job.place.kind != "skip"):
        userland = tools.userland(target, host, log)
    if "native" in places:
        tools.tool("launch", target.arch)
    if "qemu-user" in places:
        tools.tool("launch", host.arch)
    if "machine" in places:
        tools.tool("launch", target.arch)
        tools.tool("init", target.arch)
        machine.fetch(target.arch, log)
    on_selinux = [job for job in planned if job.selinux and job.place.kind == "machine"]
    if on_selinux:
        tools.tool("selinux-init", target.arch)
        for release in sorted(selinux.boots(on_selinux)):
            selinux.build_policy(release, target, log)
    return directory, userland, planned


# Why the last target run could not run here, for the caller's last line.
skip_reasons = {}


def _skipped(out, target, why):
    out.write("SKIP %s: %s\n" % (target.name, why))
    skip_reasons[target.name] = why
    return verdict.SKIPPED


def run(target, out):
    """Runs the target's jobs; returns 0, 1, or verdict.SKIPPED when nothing
    of it could run here."""
    host = probe()
    log_path = os.path.join(ROOT, "build", "harness", "logs", target.name + ".log")
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    started = time.monotonic()
    with open(log_path, "w") as log:
        try:
            directory, userland, planned = prepare(target, log)
        except (builds.BuildError, tools.ToolError, machine.MachineError,
                selinux.sepolicy.Failure) as error:
            out.write("%s: %s (the log: %s)\n" % (target.name, error, log_path))
            out.write(verdict.read(log_path, "r")[-4000:])
            return 1
    if directory is None:
        return _skipped(out, target, "no Android NDK: set ANDROID_NDK_HOME to a real NDK r25c")
    out.write("%s: %s, built in %s (%.0f s); %d jobs\n" % (
        target.name, target.preset, os.path.relpath(directory, ROOT), time.monotonic() - started,
        len(planned)))
    report = Report(target, out)
    results_dir = os.path.join(jobs_module.WORK, target.name)
    shutil.rmtree(results_dir, ignore_errors=True)
    os.makedirs(results_dir)

    here = [job for job in planned if job.place.kind in ("native", "qemu-user")]
    on_machine = [job for job in planned if job.place.kind == "machine"]
    for job in planned:
        if job.place.kind == "skip":
            report.skipped(job)

    def one(job):
        begun = time.monotonic()
        outcome = run_here(job, results_dir, userland, host)
        report.job(job, judge(outcome), time.monotonic() - begun)

    threads = []
    plain = [job for job in on_machine if not job.selinux]
    if plain:
        def boot():
            run_dir = os.path.join(ROOT, "build", "emulated", target.arch, target.name)
            os.makedirs(run_dir, exist_ok=True)
            begun = time.monotonic()
            with open(os.path.join(run_dir, "machine.log"), "w") as log:
                try:
                    problem = machine.boot(target, plain, userland, run_dir, log)
                except (OSError, machine.MachineError, tools.ToolError) as error:
                    problem = str(error)
            took = time.monotonic() - begun
            out.write("%s: the %s machine ran %d jobs in %.0f s\n" % (target.name, target.arch,
                                                                       len(plain), took))
            staged = [j.program for j in plain if j.device]
            for job in plain:
                outcome = Outcome(job, os.path.join(run_dir, "results"), problem, staged)
                report.job(job, judge(outcome), outcome.status.ms / 1000)
        threads.append(threading.Thread(target=boot))
    # One boot for each release's policy, side by side: their production
    # minutes mostly wait.
    for release, boot_jobs in sorted(selinux.boots([j for j in on_machine if j.selinux]).items()):
        threads.append(threading.Thread(target=_selinux_boot,
                                        args=(target, release, boot_jobs, userland, report, out)))
    for thread in threads:
        thread.start()

    witness = None
    if any(job.place.kind == "qemu-user" for job in here):
        binfmt.register(target.arch)
        witness = Witness(os.path.join(results_dir, "freeze-witness.log"))
    # The long ones first, so that the short ones fill the time beside them;
    # the jobs that must run alone after the rest.
    together = sorted([j for j in here if not j.run.alone], key=lambda j: -j.timeout)
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(one, together))
    for job in [j for j in here if j.run.alone]:
        one(job)
    if witness:
        out.write(witness.stop())
    for thread in threads:
        thread.join()

    report.table()
    failed = [job.name for job, result in report.rows if not result.ok]
    ran = [job for job, result in report.rows if not result.skipped]
    took = time.monotonic() - started
    if failed:
        out.write("%s: FAILED in %.0f s: %s\n" % (target.name, took, ", ".join(failed)))
        return 1
    if not ran:
        return _skipped(out, target, "nothing of it runs here")
    out.write("%s: passed in %.0f s: %d jobs, %d skipped\n"
              % (target.name, took, len(ran), len(report.rows) - len(ran)))
    return 0
