"""Turns ctest's list of tests into the run_test lines of an emulated
machine's plan (scripts/emulation/machine-init/plan.sh).

    tests.py TESTS_JSON TESTS_OUT PROGRAMS_OUT DIRECTORIES_OUT

TESTS_JSON is what `ctest --show-only=json-v1` printed for the chosen tests.
Writes one run_test line a test to TESTS_OUT, the programs they start, one
path a line, to PROGRAMS_OUT, and the directories they run in, one a line,
to DIRECTORIES_OUT.  A cross build's commands start with its
qemu-user emulator, which the machine does not need: that is dropped, as is
the lister of an x86 bionic build made where nothing runs i386 programs
(scripts/android/bionic-build.sh).
Exits 1 when the list is empty or a test needs what the plan cannot give it.
"""
import json
import os
import shlex
import sys

DEFAULT_TIMEOUT = 1500  # ctest's own default, in seconds


def main():
    source, tests_out, programs_out, directories_out = sys.argv[1:5]
    with open(source, encoding="utf-8") as handle:
        listing = json.load(handle)
    lines = []
    programs = set()
    directories = set()
    for test in listing.get("tests", []):
        name = test["name"]
        command = list(test.get("command") or [])
        if command and (os.path.basename(command[0]).startswith("qemu-")
                        or os.path.basename(command[0]) == "list-through-x86_64"):
            command = command[1:]
        if not command:
            sys.exit(f"tests.py: {name} has no command")
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if properties.get("ENVIRONMENT"):
            sys.exit(f"tests.py: {name} sets an environment, which the plan does not")
        timeout = int(float(properties.get("TIMEOUT", DEFAULT_TIMEOUT)))
        directory = properties.get("WORKING_DIRECTORY", "/tmp")
        programs.add(command[0])
        directories.add(directory)
        lines.append(" ".join(["run_test"] + [shlex.quote(str(word)) for word in
                              [name, timeout, directory] + command]))
    if not lines:
        sys.exit("tests.py: no tests were chosen")
    with open(tests_out, "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines) + "\n")
    with open(programs_out, "w", encoding="utf-8") as handle:
        handle.write("\n".join(sorted(programs)) + "\n")
    with open(directories_out, "w", encoding="utf-8") as handle:
        handle.write("\n".join(sorted(directories)) + "\n")


if __name__ == "__main__":
    main()
