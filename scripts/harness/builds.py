"""A target's build, and the GoogleTest programs that ctest lists in it.

ctest's listing is the one statement of the tests: their programs, the
filters that split a program into several ctest tests, their labels, time
limits and directories.  A run of scripts/runs.tsv chooses among them with
ctest's own options; the harness runs each program once for the tests
chosen of it, and judges its XML report."""
import fcntl
import json
import os
import subprocess
from dataclasses import dataclass

from .table import ROOT

DEFAULT_TIMEOUT = 1500  # ctest's own default, in seconds
LONGEST_PROGRAM = 1800  # a program's whole run, however many tests it holds


class BuildError(Exception):
    pass


def build_dir(target):
    if target.libc == "bionic":
        # build/PRESET is the product's own build, which android-run.sh makes.
        return os.path.join(ROOT, "build", "bionic-tests", target.preset)
    return os.path.join(ROOT, "build", target.preset)


def _configure_arguments(target):
    if target.libc != "bionic":
        return ["--preset", target.preset]
    # The preset's ABI and level, linked statically (a device root has no
    # dynamic linker), with the tests, GoogleTest built for the target and the
    # test build's SDK level.
    return ["--preset", target.preset, "-B", build_dir(target),
            "-DCMAKE_EXE_LINKER_FLAGS=-static", "-DBUSINESS_UID_HOLDER_BUILD_TESTS=ON",
            "-DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=OFF",
            "-DBUSINESS_UID_HOLDER_GTEST_SOURCE_DIR=/usr/src/googletest",
            "-DBUSINESS_UID_HOLDER_TEST_SDK_LEVEL=ON"]


class Locked:
    """An exclusive lock on a build directory: steps that run side by side
    and their background preparations build the same directories."""

    def __init__(self, directory):
        self.path = directory.rstrip("/") + ".lock"

    def __enter__(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.handle = open(self.path, "w")
        fcntl.flock(self.handle, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.handle, fcntl.LOCK_UN)
        self.handle.close()


def build(target, log, targets=None, jobs=None):
    """Configures and builds the target's preset; its output goes to log."""
    directory = build_dir(target)
    with Locked(directory):
        for command in (["cmake"] + _configure_arguments(target),
                        ["cmake", "--build", directory, "-j", str(jobs or os.cpu_count() or 2)]
                        + (["--target"] + targets if targets else [])):
            log.write("$ %s\n" % " ".join(command))
            log.flush()
            done = subprocess.run(command, cwd=ROOT, stdout=log, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                raise BuildError("%s: `%s` failed (status %d)"
                                 % (target.name, " ".join(command[:3]), done.returncode))
    return directory


@dataclass
class CTest:
    name: str
    command: list
    labels: tuple
    timeout: int
    directory: str


def listing(directory, select=None):
    """The ctest tests of a build, all of them or those the run's select
    words choose."""
    arguments = ["ctest", "--test-dir", directory, "--show-only=json-v1"]
    for key, option in (("L", "-L"), ("E", "-LE"), ("R", "-R"), ("X", "-E")):
        if select and key in select:
            arguments += [option, select[key]]
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if done.returncode != 0:
        raise BuildError("ctest could not list the tests of %s: %s" % (directory, done.stderr))
    tests = []
    for test in json.loads(done.stdout).get("tests", []):
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if properties.get("ENVIRONMENT"):
            raise BuildError("%s sets an environment, which the harness does not" % test["name"])
        command = list(test.get("command") or [])
        # A cross build's commands start with its qemu-user emulator: the
        # harness runs the program itself where it runs.
        if command and os.path.basename(command[0]).startswith("qemu-"):
            command = command[1:]
        if not command:
            raise BuildError("%s has no command" % test["name"])
        tests.append(CTest(test["name"], command, tuple(properties.get("LABELS", [])),
                           int(float(properties.get("TIMEOUT", DEFAULT_TIMEOUT))),
                           properties.get("WORKING_DIRECTORY", os.path.dirname(command[0]))))
    return tests


@dataclass
class Program:
    """One run of a GoogleTest program: the tests chosen of it."""
    path: str
    arguments: list   # a --gtest_filter, or none: the whole program
    tests: list       # the ctest names it stands for
    timeout: int
    directory: str

    def short(self):
        name = os.path.basename(self.path)
        return name[len("business_uid_holder_"):] if name.startswith("business_uid_holder_") else name


def _filter_of(test):
    for argument in test.command[1:]:
        if argument.startswith("--gtest_filter="):
            return argument[len("--gtest_filter="):]
    return None


def programs(all_tests, chosen, gtest_filter=None):
    """The program runs for the chosen tests: a program whose every test is
    chosen runs whole; the tests that gtest_discover_tests made, one name
    each, run together under one filter; a test of a filter of its own
    (several ctest tests of one program, split by what they need) runs alone;
    a GoogleTest filter of the run's own replaces ctest's."""
    by_program = {}
    for test in chosen:
        by_program.setdefault(test.command[0], []).append(test)
    result = []
    for path, tests in by_program.items():
        every = [t for t in all_tests if t.command[0] == path]
        timeout = min(LONGEST_PROGRAM, sum(t.timeout for t in tests))
        directory = tests[0].directory
        names = [t.name for t in tests]
        if gtest_filter:
            result.append(Program(path, ["--gtest_filter=" + gtest_filter], names, timeout, directory))
        elif len(tests) == len(every):
            result.append(Program(path, [], names, timeout, directory))
        else:
            single = [t for t in tests if _filter_of(t) and not any(c in _filter_of(t) for c in "*?:-")]
            if len(single) == len(tests):
                joined = ":".join(_filter_of(t) for t in tests)
                result.append(Program(path, ["--gtest_filter=" + joined], names, timeout, directory))
            else:
                for test in tests:
                    result.append(Program(path, test.command[1:], [test.name],
                                          min(LONGEST_PROGRAM, test.timeout), directory))
    return sorted(result, key=lambda p: (p.path, p.arguments))
